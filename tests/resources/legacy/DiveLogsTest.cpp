/*
 * Calls the DiveLogs node directly, without a server, and checks how a driver's load result
 * becomes a status and an error text. Each test request carries a serial in its body; the node
 * looks it up in a fake service, which maps serials to connected devices, and runs the load of the
 * driver it finds. Scripted drivers return a chosen result and count their loads, so the test sees
 * both the answer and whether the device was asked at all. Devices must be added to the service
 * before the request that names them.
 */
#include "resources/legacy/DiveLogs.h"

#include "RoutesFakes.h"
#include "legacy/device/nspdevice/TamarDevice.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace KDX {
namespace {

using Vellum::MobileService::ConnectedDevice;
using Vellum::MobileService::KelvorDeviceServiceImplementation;

// A driver whose dive-log load answers as scripted.
class DiveWatch : public legacytest::FakeWatch {
public:
    using FakeWatch::FakeWatch;
    // Counts the call before answering, so failed loads are counted too.
    DeviceResult loadDiveLogs() override {
        ++mLoads;
        return static_cast<DeviceResult>(mResult);
    }
    int mResult = DEVICE_RESULT_OK;
    int mLoads = 0;
};

// Its dives load but its events time out, which shows that for this kind of device the node loads
// the events as well and reports their failure with a text of its own.
class EventlessComputer : public TamarDevice {
public:
    EventlessComputer() : TamarDevice(NspExtendedDeviceInfo(), nullptr) {}
    DeviceResult loadDiveLogs() override { return DEVICE_RESULT_OK; }
    DeviceResult loadEventLogs() override { return DEVICE_RESULT_ERROR_TIMEOUT; }
};

// The service's connected devices by serial; "" is the current device.
class FakeService : public KelvorDeviceServiceImplementation {
public:
    std::shared_ptr<ConnectedDevice> getConnectedDevice(const std::string& serial) const override {
        const auto found = mDevices.find(serial);
        return found == mDevices.end() ? nullptr : found->second;
    }
    // A null device still gets an entry, but one without a driver. That differs from an unknown
    // serial, for which the lookup gives null.
    void add(const std::string& serial, std::shared_ptr<EndDevice> device) {
        auto connected = std::make_shared<ConnectedDevice>(nullptr);
        if (device) connected->setDevice(std::move(device));
        mDevices[serial] = connected;
    }
    std::map<std::string, std::shared_ptr<ConnectedDevice>> mDevices;
};

class DiveLogsTest : public ::testing::Test {
protected:
    // The URI is the same for every request; the device is chosen by the body alone.
    Response get(const ltjson::Json& body) {
        Header header;
        header.mUri = "kelvor://KDX/DiveLogs";
        return mNode->forward(GET, header, body);
    }
    static void expectRefused(const Response& answer, Status status, const std::string& text) {
        EXPECT_EQ(answer.status(), status) << answer.errorText();
        EXPECT_EQ(answer.errorText(), text);
    }

    // Declared before mNode, since members are initialised in order of declaration and the node
    // takes this pointer in its constructor.
    std::shared_ptr<FakeService> mService = std::make_shared<FakeService>();
    std::shared_ptr<DiveLogs> mNode = std::make_shared<DiveLogs>(nullptr, mService);
};

TEST_F(DiveLogsTest, EachDeviceAnswersByWhatItsDriverLoads) {
    testsupport::LogCapture log;
    const auto diver = std::make_shared<DiveWatch>("D1");
    const auto watch = std::make_shared<DiveWatch>("W1");
    watch->mResult = DEVICE_RESULT_NOT_IMPLEMENTED;
    mService->add("D1", diver);
    mService->add("W1", watch);
    mService->add("T1", std::make_shared<EventlessComputer>());
    // Known to the service but still without its driver, as while it restarts.
    mService->add("B1", nullptr);

    EXPECT_EQ(get(ltjson::Json::object{{"Serial", "D1"}}).status(), OK);
    EXPECT_EQ(diver->mLoads, 1);
    expectRefused(get(ltjson::Json::object{{"Serial", "W1"}}), INTERNAL_SERVER_ERROR,
                  "Error loading dive logs");
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error loading dive logs: DEVICE_RESULT_NOT_IMPLEMENTED"));
    expectRefused(get(ltjson::Json::object{{"Serial", "T1"}}), INTERNAL_SERVER_ERROR,
                  "Error loading event logs");
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error loading event logs: DEVICE_RESULT_ERROR_TIMEOUT"));
    expectRefused(get(ltjson::Json::object{{"Serial", "B1"}}), NOT_FOUND, "Serial B1 not found");
    expectRefused(get(ltjson::Json::object{{"Serial", "X1"}}), NOT_FOUND, "Serial X1 not found");
    // No serial, or none as text, is the current device; there is none.
    expectRefused(get(ltjson::Json::object{}), NOT_FOUND, "Serial  not found");
    expectRefused(get(ltjson::Json::object{{"Serial", 5}}), NOT_FOUND, "Serial  not found");
    // The same driver is now also the current device, so a request with a null body reaches it and
    // its count goes from 1 to 2.
    mService->add("", diver);
    EXPECT_EQ(get(ltjson::Json()).status(), OK);
    EXPECT_EQ(diver->mLoads, 2);
}

}  // namespace
}  // namespace KDX
