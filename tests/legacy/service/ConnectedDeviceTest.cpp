/*
 * Drives a ConnectedDevice through restart waits and connection changes, then checks its readiness
 * answers, the events that reach the recording application and the records in the log library.
 * Boot delays are measured on the clock the fixture injects, so a test passes them by moving
 * `now`, while the wait for a restart itself runs in real time. A boot is seen by polling
 * isBootReady, and that poll also releases a thread blocked in waitForDeviceRestart. The last
 * tests check the texts and statuses given for device and web service results, and need no
 * fixture.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/Paths.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/DeviceResultText.h"
#include "legacy/webservice/ServiceCode.h"
#include "legacy/service/ServiceFakes.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using servicetest::FakeEndDevice;
using servicetest::FakeWatch;
using servicetest::RecordingApp;
using testsupport::LogCapture;
using Vellum::MobileService::ConnectedDevice;

namespace {

class ConnectedDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / fs::unique_path("connected-%%%%-%%%%");
        fs::create_directories(root);
        Vellum::LogLibrary::appInstance()->load(root);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // A device whose boot timer runs on the test's clock, `now` from its start.
    std::shared_ptr<ConnectedDevice> make(std::chrono::milliseconds restartWait = 20s) {
        ConnectedDevice::Timing timing;
        timing.restartWait = restartWait;
        // The device reads the fixture's `now` through this captured pointer, so it must not use
        // its clock once the fixture is gone.
        timing.clock = [this] { return std::chrono::steady_clock::time_point(now.load()); };
        return std::make_shared<ConnectedDevice>(&app, timing);
    }

    fs::path root;
    RecordingApp app;
    // Atomic because a waiting thread may read the clock while the test thread moves it. It starts
    // at one hour, so a default time point of zero already lies an hour in the past.
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
    LogCapture log;
};

}  // namespace

TEST_F(ConnectedDeviceTest, AFreshDeviceIsNotAwaitedAndCountsAsBooted) {
    auto device = make();
    EXPECT_FALSE(device->waitForDeviceBoot());
    EXPECT_TRUE(device->isBootReady());
    EXPECT_EQ(nullptr, device->getDevice());
}

TEST_F(ConnectedDeviceTest, AnAwaitedDeviceThatDoesNotComeBackIsNeverReady) {
    auto device = make();
    device->setWaitForDevice(true);
    // No device was set and no boot timer restarted, so even an hour on the clock does not make it
    // ready. Asking does not end the wait either: the flag still stands afterwards.
    now = now.load() + 1h;
    EXPECT_FALSE(device->isBootReady());
    EXPECT_TRUE(device->waitForDeviceBoot());
    // A failed restart command takes the wait back.
    device->setWaitForDevice(false);
    EXPECT_TRUE(device->isBootReady());
}

// The device comes back during the wait: ready only after the boot delay and once it answers;
// that releases the waiting thread with true.
TEST_F(ConnectedDeviceTest, TheBootWaitEndsWhenTheDeviceIsBackSettledAndAlive) {
    auto device = make();
    auto driver = std::make_shared<FakeEndDevice>("S1");
    driver->mAlive = false;
    // The 10.0f is the boot delay in seconds on the test's clock. How long the thread may block is
    // the restart wait, here the 20 s default of make(), in real time.
    auto waiter =
        std::async(std::launch::async, [&] { return device->waitForDeviceRestart(10.0f); });
    // The waiter has set its boot delay with the flag.
    ASSERT_TRUE(testsupport::waitFor([&] { return device->waitForDeviceBoot(); }));
    device->setDevice(driver);
    device->restartBootTimer();

    // The timer was restarted with the clock standing still, so this is 9.5 s into a 10 s delay.
    // The next step brings it to 10.5 s, past the delay, and from there only mAlive holds
    // readiness back.
    now = now.load() + 9500ms;
    EXPECT_FALSE(device->isBootReady());
    now = now.load() + 1s;
    EXPECT_FALSE(device->isBootReady()) << "not alive yet";
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(50ms));
    driver->mAlive = true;
    EXPECT_TRUE(device->isBootReady());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Boot ready"));
    // The waiter's own 20 s began earlier than this limit, so a missed release would show up as
    // false from get() rather than as a hang.
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(20s));
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(device->waitForDeviceBoot());
}

// The injected clock never moves here, so giving up after 100 ms can only come from real time.
// Giving up also clears the awaited flag, which leaves the device as if no restart had been asked
// for.
TEST_F(ConnectedDeviceTest, TheBootWaitGivesUpAfterTheRestartWait) {
    auto device = make(100ms);
    device->setWaitForDevice(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(device->waitForDeviceRestart(10.0f));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_FALSE(device->waitForDeviceBoot());
}

// The device was found booted before the updating thread began to wait: the wait ends at once
// with true rather than sleeping through the whole restart wait.
TEST_F(ConnectedDeviceTest, ABootSeenBeforeTheWaitStillCounts) {
    auto device = make(1h);
    device->setWaitForDevice(true);
    device->setDevice(std::make_shared<FakeEndDevice>("S1"));
    device->restartBootTimer();
    // No waitForDeviceRestart has handed over a boot delay yet, so the one the device starts with
    // applies, and 21 s is enough to pass it.
    now = now.load() + 21s;
    EXPECT_TRUE(device->isBootReady());
    auto waiter =
        std::async(std::launch::async, [&] { return device->waitForDeviceRestart(10.0f); });
    // The restart wait is an hour, so finishing within 20 s proves that the earlier boot was
    // remembered.
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(20s));
    EXPECT_TRUE(waiter.get());
}

TEST_F(ConnectedDeviceTest, ConnectingReportsTheDeviceAndRecordsItInTheLibrary) {
    auto device = make();
    auto watch = std::make_shared<FakeWatch>("W1");
    device->setDevice(watch);
    device->setConnected(true);
    const std::string name = watch->getFriendlyName();
    // The serial stands twice because the last field is the real serial, which for this fake watch
    // equals the ordinary one.
    EXPECT_EQ((std::vector<std::string>{
                  "soon " + name + " W1 W1",
                  "connected " + name + " W1 " + watch->getModel() + " 71.0.0 1.6.3 W1"}),
              app.events());
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasDevice("W1"));

    device->setConnected(false);
    EXPECT_EQ("disconnected W1 W1", app.events().back());
}

TEST_F(ConnectedDeviceTest, AClientThatDoesNotHandleTheLongFormGetsTheShortOne) {
    // With mHandled false the application declines the long report, and the device must then fall
    // back to the short one.
    app.mHandled = false;
    auto device = make();
    auto driver = std::make_shared<FakeEndDevice>("S1");
    device->setDevice(driver);
    device->setConnected(true);
    EXPECT_EQ("short Fake S1 S1 1.6.3 0 S1", app.events().back());
}

TEST_F(ConnectedDeviceTest, WithoutADriverNothingIsReported) {
    auto device = make();
    device->setConnected(true);
    device->setConnected(false);
    EXPECT_TRUE(app.events().empty());
    // Connecting and disconnecting each log the error once, hence two.
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR, "ConnectedDevice::setConnected: No device"));
}

TEST(DeviceResultText, NamesTheKnownResultsOnly) {
    // -12 is a known result and -13, one step further, is not; 1 tries the positive side. Unknown
    // values print as an empty text.
    const std::pair<int, const char*> cases[] = {{0, "DEVICE_RESULT_OK"},
                                                 {-5, "DEVICE_RESULT_DEVICE_LOST"},
                                                 {-12, "DEVICE_RESULT_NOT_FOUND"},
                                                 {-13, ""},
                                                 {1, ""}};
    for (const auto& c : cases) {
        std::ostringstream out;
        out << static_cast<DeviceResult>(c.first);
        EXPECT_EQ(c.second, out.str()) << c.first;
    }
}

// A lost device becomes 404, while DEVICE_RESULT_NOT_FOUND, despite its name, ends as a 500.
TEST(ConnectedDeviceResults, DeviceResultsAsStatuses) {
    EXPECT_EQ(200, ConnectedDevice::translateDeviceResult(DEVICE_RESULT_OK));
    EXPECT_EQ(404, ConnectedDevice::translateDeviceResult(DEVICE_RESULT_DEVICE_LOST));
    EXPECT_EQ(500, ConnectedDevice::translateDeviceResult(DEVICE_RESULT_NOT_FOUND));
}

// Only success and a refused login pass.
TEST(ConnectedDeviceResults, WebServiceResultsAsStatuses) {
    // ServiceNotFound also becomes 500, and a raw 302 cast into the enum is not handed through as
    // a status.
    const std::pair<Tether::ServiceCode, int> cases[] = {
        {Tether::ServiceOk, 200},           {Tether::ServiceNotAuthorized, 401},
        {Tether::ServiceNotAvailable, 500}, {Tether::ServiceNotFound, 500},
        {Tether::ServiceInvalidData, 500},  {Tether::ServiceRunning, 500},
        {Tether::ServiceDataUpdated, 500},  {static_cast<Tether::ServiceCode>(302), 500},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, ConnectedDevice::translateWebServiceResult(c.first)) << c.first;
}
