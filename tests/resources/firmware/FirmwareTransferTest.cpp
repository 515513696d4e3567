// What the transfer resource reads from an image: its format, descriptor and package id; and
// what it leaves behind when a transfer cannot start.
#include "resources/firmware/FirmwareTransfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "TransferSimulator.h"
#include "resources/devices/Device.h"

namespace KDX {
namespace {

// A format-1 header: name, version 2.14.3.7, kind 'r', package id.
std::vector<std::uint8_t> namedImage(const std::string& name, std::uint32_t packageId,
                                     std::size_t size = 64) {
    std::vector<std::uint8_t> data(size, 0xAA);
    const char magic[] = "KOF1";
    std::copy(magic, magic + 4, data.begin());
    for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<std::uint8_t>(packageId >> (8 * i));
    if (size < 41) return data;
    std::fill(data.begin() + 16, data.begin() + 32, 0);
    std::copy(name.begin(), name.begin() + std::min<std::size_t>(name.size(), 16),
              data.begin() + 16);
    data[32] = 2;
    data[33] = 14;
    data[34] = 3;
    data[35] = 0;
    data[36] = 7;
    data[37] = data[38] = data[39] = 0;
    data[40] = 'r';
    return data;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(FirmwareTransferImage, DescriptorAndPackageIdComeFromTheHeaderOrTheFileName) {
    struct Case {
        const char* what;
        std::string uri;
        std::vector<std::uint8_t> data;
        std::uint8_t format;
        std::string descriptor;
        std::uint32_t packageId;
    };
    const Case cases[] = {
        {"format 2 by file name", "file:///tmp/pkg-00001234.img", bytes("KOF2......"), 2,
         "pkg-00001234", 0x1234},
        {"format 1 header", "file:///tmp/x-9.img", namedImage("ABC", 42), 1,
         "ABC-fw_2.14.3.7-r-0000002a", 42},
        {"full name field", "/tmp/y.img", namedImage("ABCDEFGHIJKLMNOP", 0xdeadbeef), 1,
         "ABCDEFGHIJKLMNOP-fw_2.14.3.7-r-deadbeef", 0xdeadbeef},
        // Too short for the name: the descriptor from the file, the id still from the header.
        {"format 1 of 30 bytes", "C:\\images\\short-ff.kof", namedImage("ABC", 77, 30), 1,
         "short-ff", 77},
        {"format 1 of 6 bytes", "/tmp/tiny-10.img", bytes("KOF1ab"), 1, "tiny-10", 0},
        {"no dash", "/tmp/plain.img", bytes("KOF3xx"), 3, "plain", 0},
        {"not a number", "/tmp/pkg-zz.img", bytes("KOF3xx"), 3, "pkg-zz", 0},
        {"not KOF", "/tmp/pkg-12.img", bytes("KOX2......"), 0, "pkg-12", 0x12},
        {"four bytes", "/tmp/pkg-12.img", bytes("KOF2"), 0, "pkg-12", 0x12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format, FirmwareTransfer::getKOFFormat(c.data)) << c.what;
        EXPECT_EQ(c.descriptor, FirmwareTransfer::getDescriptor(c.uri, c.data)) << c.what;
        EXPECT_EQ(c.packageId, FirmwareTransfer::getPackageId(c.uri, c.data)) << c.what;
    }
}

// A device whose worker takes no job: refuses it, or cannot make its thread.
class JoblessDevice : public Device {
public:
    JoblessDevice(const std::string& serial, bool throws)
        : Device(serial, nullptr, std::weak_ptr<TaskManager>(), std::weak_ptr<LT::LatticeBase>(),
                 std::weak_ptr<DeviceConnector>(), ltjson::Json::object{{"Serial", serial}}),
          mThrows(throws) {}

    Response startWorking(DeviceWorker::State, Job) override {
        if (mThrows) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return Response::makeError(SERVICE_UNAVAILABLE, "No worker");
    }

private:
    bool mThrows;
};

class TransferNode : public FirmwareTransfer {
public:
    using FirmwareTransfer::FirmwareTransfer;
    using FirmwareTransfer::start;
};

using FirmwareTransferStart = test::TransferSimulator;

// A transfer whose job never starts leaves no engine behind: a cancel, a new image or the
// shutdown would otherwise wait for ever on a transfer that never runs.
TEST_F(FirmwareTransferStart, AJobThatDoesNotStartLeavesNoEngine) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 1024, "subBlockSize": 256})"), OK);
    const auto storage = std::make_shared<FirmwareTransfer::TransporterStorage>();
    const auto node = std::make_shared<TransferNode>(
        mServer.get(), std::weak_ptr<ConnectedDevices>(), mLattice, storage);
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "refuses");
        const auto device = std::make_shared<JoblessDevice>(mSerial, throws);
        const std::string uri = "file:///tmp/pkg-00001234.img";
        if (throws) {
            EXPECT_THROW(node->start(device, mSerial, uri, bytes("KOF2 image")), std::system_error);
        } else {
            EXPECT_EQ(node->start(device, mSerial, uri, bytes("KOF2 image")).status(),
                      SERVICE_UNAVAILABLE);
        }
        EXPECT_EQ(storage->get(mSerial), nullptr);
    }
}

// A device whose worker runs its jobs.
class WorkingDevice : public Device {
public:
    explicit WorkingDevice(const std::string& serial)
        : Device(serial, nullptr, std::weak_ptr<TaskManager>(), std::weak_ptr<LT::LatticeBase>(),
                 std::weak_ptr<DeviceConnector>(), ltjson::Json::object{{"Serial", serial}}) {}
};

// The stop of a device's jobs (the service stops, and waits for them) ends a transfer that
// waits for its finalisation as a stop of the transfer would: cancelled, its engine gone.
TEST_F(FirmwareTransferStart, TheStopOfTheDeviceJobsEndsATransferAsCancelled) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 1024, "subBlockSize": 256})"), OK);
    const auto storage = std::make_shared<FirmwareTransfer::TransporterStorage>();
    const auto node = std::make_shared<TransferNode>(
        mServer.get(), std::weak_ptr<ConnectedDevices>(), mLattice, storage);
    node->setFinalizationWaitTime(std::chrono::hours(1));
    const auto device = std::make_shared<WorkingDevice>(mSerial);
    std::vector<std::uint8_t> image = makeImage(1024);
    std::copy_n("KOF2", 4, image.begin());
    ASSERT_EQ(
        node->start(device, mSerial, "file:///tmp/pkg-00001234.img", std::move(image)).status(),
        ACCEPTED);
    ASSERT_TRUE(testsupport::waitFor([&] {
        const auto engine = storage->get(mSerial);
        return engine && engine->getPhase() == Finalize;
    }));

    auto stopped = std::async(std::launch::async, [&] { device->waitForJobs(); });
    const bool prompt = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the stop waits for the transfer's finalisation";
    if (!prompt) {
        if (const auto engine = storage->get(mSerial)) engine->stop();
    }
    stopped.get();
    // The transfer reported its end (CANCELLED), which takes its engine out.
    EXPECT_EQ(storage->get(mSerial), nullptr);
}

}  // namespace
}  // namespace KDX
