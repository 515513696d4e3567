// The Moa driver without traffic: creation, sizes, progress bookkeeping and the receiver of the
// watch's own requests.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/NspHost.h"
#include "support/LogCapture.h"

using testsupport::LogCapture;

namespace {

NspExtendedDeviceInfo info(const char* name, std::uint8_t hardwareMajor) {
    NspExtendedDeviceInfo record;
    std::memcpy(record.name, name, std::strlen(name));
    record.hwVersion.major = hardwareMajor;
    record.maxDataSize = 1024;
    return record;
}

// The driver the device framework makes: over an NSP host, its identity from the matcher.
std::unique_ptr<MoaDevice> fromCache(std::uint8_t hardwareMajor) {
    DeviceInfoCache cache;
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(info("Moa", hardwareMajor));
    return std::make_unique<MoaDevice>(std::make_shared<Parley::NspHost>(), cache);
}

// Shows what the base keeps of the external flash, and can lose its hardware version.
class ProbedMoa : public MoaDevice {
public:
    using MoaDevice::MoaDevice;
    std::uint32_t imageSize() const { return mImageSize; }
    bool getHardwareVersion(int* major, int* minor, int* patch) override {
        return versionKnown && MoaDevice::getHardwareVersion(major, minor, patch);
    }
    bool versionKnown = true;
};

struct Report {
    void* context;
    Task::DeviceTask* task;
    float fraction;
};

}  // namespace

// Only an NSP host carries the watch: both factories give none on a CSP host, with the line.
TEST(MoaDevice, FactoriesRefuseOtherHosts) {
    const auto csp = std::make_shared<Parley::CspHost>();
    DeviceInfoCache cache;
    LogCapture log;
    EXPECT_EQ(nullptr, MoaDevice::create(csp, cache));
    EXPECT_EQ(nullptr, MoaDevice::create(csp));
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR,
                                    "MoaDevice::create: Invalid protocol, expected NspHost"));

    std::unique_ptr<EndDevice> made = fromCache(66);
    EXPECT_EQ("MoaDevice", made->getClassName());
    EXPECT_TRUE(made->isValid());
    EXPECT_EQ("", static_cast<MoaDevice&>(*made).getRealSerial());
}

// External flash by hardware major (4 MiB before 66), and the log volume's image behind the
// first 262144 bytes when made over a host; the other constant answers.
TEST(MoaDevice, MemorySizesFollowTheHardware) {
    struct Row {
        std::uint8_t major;
        unsigned extFlash;
    };
    for (const Row& row : {Row{10, 4194304u}, Row{64, 4194304u}, Row{65, 4194304u},
                           Row{66, 8388608u}, Row{67, 8388608u}, Row{72, 8388608u}}) {
        SCOPED_TRACE(static_cast<int>(row.major));
        DeviceInfoCache cache;
        cache.valid = true;
        cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(info("Moa", row.major));
        ProbedMoa device(std::make_shared<Parley::NspHost>(), cache);
        EXPECT_EQ(row.extFlash, device.getExtFlashSize());
        EXPECT_EQ(row.extFlash - 262144u, device.imageSize());
    }

    // A watch that does not tell its hardware version gets the large size.
    DeviceInfoCache cache;
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(info("Moa", 64));
    ProbedMoa device(std::make_shared<Parley::NspHost>(), cache);
    device.versionKnown = false;
    EXPECT_EQ(8388608u, device.getExtFlashSize());

    // A driver made from a known record keeps the base's image size.
    ProbedMoa known(info("Moa", 64), std::make_shared<Parley::NspHost>());
    EXPECT_EQ(0u, known.imageSize());
    EXPECT_EQ(65536u, known.getRamSize());
    EXPECT_EQ(524288u, known.getFlashSize());
    EXPECT_TRUE(known.binKflChunkMustFitIntoOneNspPacket());
    EXPECT_TRUE(known.supportsBinaryArea());
}

// Steps of weight report the finished weight plus the running step's share, capped at 1; the
// first step has nothing to report.
TEST(MoaDevice, ProgressOfWeightedSteps) {
    std::vector<Report> reports;
    MoaDevice::ProgressHandler handler;
    int context = 0;
    handler.callback = [&](void* user, Task::DeviceTask* task, float fraction) {
        reports.push_back({user, task, fraction});
    };
    handler.context = &context;
    handler.total = 10;

    handler.beginStep(4);
    EXPECT_TRUE(reports.empty());
    handler.beginStep(4);
    ASSERT_EQ(1u, reports.size());
    EXPECT_FLOAT_EQ(0.4f, reports[0].fraction);
    EXPECT_EQ(nullptr, reports[0].task);
    EXPECT_EQ(&context, reports[0].context);

    auto* task = reinterpret_cast<Task::DeviceTask*>(&handler);  // only passed along
    MoaDevice::ProgressHandler::progressCB(&handler, task, 0.5f);
    ASSERT_EQ(2u, reports.size());
    EXPECT_FLOAT_EQ(0.6f, reports[1].fraction);
    EXPECT_EQ(task, reports[1].task);

    handler.weightDone = 8;
    MoaDevice::ProgressHandler::progressCB(&handler, task, 1.0f);
    EXPECT_FLOAT_EQ(1.0f, reports.back().fraction);

    // Without a total nothing is reported; cleared, nothing at all.
    handler.total = 0;
    MoaDevice::ProgressHandler::progressCB(&handler, task, 0.5f);
    handler.total = 10;
    handler.clear();
    EXPECT_EQ(0u, handler.total);
    EXPECT_EQ(0u, handler.stepWeight);
    EXPECT_EQ(0u, handler.weightDone);
    handler.beginStep(3);
    handler.beginStep(3);
    MoaDevice::ProgressHandler::progressCB(&handler, task, 0.5f);
    EXPECT_EQ(3u, reports.size());
}

// Set up without a callback of the caller's, progress lands in the driver for getProgress;
// with one, the caller's callback and context get it.
TEST(MoaDevice, SetupProgressReportsToTheCallersCallbackOrTheDriver) {
    std::unique_ptr<MoaDevice> device = fromCache(66);
    device->setupProgress(100);
    MoaDevice::ProgressHandler& handler = device->progressHandler();
    handler.beginStep(30);
    handler.beginStep(70);
    EXPECT_FLOAT_EQ(0.3f, device->getProgress());
    MoaDevice::ProgressHandler::progressCB(&handler, nullptr, 0.5f);
    EXPECT_FLOAT_EQ(0.65f, device->getProgress());

    std::vector<Report> reports;
    int context = 0;
    device->setProgressCB(
        [&](void* user, Task::DeviceTask* task, float fraction) {
            reports.push_back({user, task, fraction});
        },
        &context);
    device->setupProgress(4);
    EXPECT_EQ(0u, handler.weightDone);
    handler.beginStep(1);
    handler.beginStep(3);
    ASSERT_EQ(1u, reports.size());
    EXPECT_FLOAT_EQ(0.25f, reports[0].fraction);
    EXPECT_EQ(&context, reports[0].context);
}

namespace {

struct Receiver {
    int calls = 0;
    static bool callback(void* context, bool isSet, const std::string& request,
                         std::string& response) {
        auto* self = static_cast<Receiver*>(context);
        ++self->calls;
        response = std::string(isSet ? "set " : "get ") + request;
        return true;
    }
};

}  // namespace

// The request handler's callback forwards to the installed one; without one it answers false.
TEST(MoaDevice, RequestsForwardToTheInstalledCallbackOnly) {
    std::unique_ptr<MoaDevice> device = fromCache(66);
    std::string response;
    EXPECT_FALSE(MoaDevice::nspRequestCB(device.get(), true, "<kfl/>", response));

    Receiver receiver;
    device->setRequestCallback(&Receiver::callback, &receiver);
    EXPECT_TRUE(MoaDevice::nspRequestCB(device.get(), true, "<kfl/>", response));
    EXPECT_EQ("set <kfl/>", response);
    EXPECT_TRUE(device->handleNspRequest(nullptr, false, "<kfl/>", response));
    EXPECT_EQ("get <kfl/>", response);
    EXPECT_EQ(2, receiver.calls);

    device->setRequestCallback(nullptr, &receiver);
    response.clear();
    EXPECT_FALSE(MoaDevice::nspRequestCB(device.get(), true, "<kfl/>", response));
    EXPECT_EQ("", response);
    EXPECT_EQ(2, receiver.calls);
}

// A watch that is not valid is asked again; when that fails too it is not valid, with the line.
TEST(MoaDevice, InvalidWatchIsQueriedAgain) {
    enddevicetest::NspWait wait(20);
    devicetest::NspRig rig;  // its peer never answers
    MoaDevice device{std::shared_ptr<Parley::NspHost>(rig.host)};
    LogCapture log;
    const std::size_t before = rig.peer.requests.size();
    EXPECT_FALSE(device.isValid());
    EXPECT_GT(rig.peer.requests.size(), before);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO,
                                "MoaDevice::isValid: device is not valid and query failed."));
}
