/*
 * Drives a KelvorDeviceServiceImplementation through its public interface with fake devices and
 * checks it from three sides: the events a recording client hears, the captured log lines and the
 * service's own queries. Devices enter through the found callback, which hands them to the
 * service's thread to be added and reported, so tests wait after finding one; a loss has taken
 * effect by the time its callback returns. The device manager is one instance for the whole
 * process, so the fixture resets it after each test. The callbacks exist only after a successful
 * init, which therefore comes before any device is found.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Json.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/LogbookListener.h"
#include "legacy/service/ServiceFakes.h"
#include "legacy/webservice/WebService.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using servicetest::FakeEndDevice;
using servicetest::FakeWatch;
using servicetest::RecordingApp;
using testsupport::LogCapture;
using testsupport::waitFor;
using Vellum::MobileService::ConnectedDevice;
using Vellum::MobileService::KelvorDeviceServiceImplementation;

namespace {

// The shipped files are only read here. Each test works on copies of them, so one may delete or
// change its configuration without touching the originals.
const fs::path kShipped = fs::path(KDX_TEST_SOURCE_DIR) / ".." / ".." / ".." / "config";

// A started service over fresh directories with the shipped configuration. Devices reach it
// through the callbacks it installed in the device manager; the manager itself never runs.
class ServiceTest : public ::testing::Test {
protected:
    // Builds the service but does not initialise it, so a test can still remove a file, replace
    // the timing or choose its own client before init. The unique directory name keeps runs at the
    // same time apart. Only the config directory is created beforehand; the data and tmp paths are
    // merely passed on.
    void SetUp() override {
        root = fs::temp_directory_path() / fs::unique_path("service-%%%%-%%%%");
        fs::create_directories(root / "config");
        fs::copy_file(kShipped / "Devices.xml", root / "config" / "Devices.xml");
        fs::copy_file(kShipped / "ServiceAdapter.xml", root / "config" / "ServiceAdapter.xml");
        service = std::make_shared<KelvorDeviceServiceImplementation>(
            root / "data", root / "config", root / "tmp");
        ConnectedDevice::Timing timing;
        // Upper limit, in real time, for a restarting device to come back. It is long enough that
        // a test expecting a wait to end early can tell that apart from the limit running out.
        timing.restartWait = 20s;
        // Device timing reads the fixture's own clock, so settling time passes only when a test
        // moves it. The lambda refers to the fixture, which therefore has to outlive whatever
        // still reads the clock.
        timing.clock = [this] { return std::chrono::steady_clock::time_point(now.load()); };
        service->setDeviceTiming(timing);
    }
    // The service goes first, as it uses the manager, the directories and the client; its end also
    // takes its callbacks out of the manager. The error code keeps a directory that cannot be
    // removed from throwing out of the teardown.
    void TearDown() override {
        service.reset();
        DeviceManager::appInstance()->reset();
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void start() {
        // Uses the plain-pointer form, so the client stays the fixture's and has to live as long
        // as the service. Tests that need another client or a backend call init themselves
        // instead.
        ASSERT_TRUE(service->init(&app));
        // The start-up sets the level from the settings.
        Vellum::setDebugLevel(LOG_LEVEL_TRACE);
    }
    // Plays the manager's part by calling the installed callback with its user data, on the test's
    // thread. Needs a completed init, since there is no callback before it. On return the device
    // may still be waiting for the service thread, so use connect, add or settle before checking
    // the outcome.
    static void found(const std::shared_ptr<EndDevice>& device) {
        DeviceManager* manager = DeviceManager::appInstance();
        manager->mFoundCallback(manager->mpFoundUserData, device);
    }
    // Counterpart of found for a device that is gone. Unlike there, callers can check the result
    // as soon as it returns.
    static void lost(const std::shared_ptr<EndDevice>& device) {
        DeviceManager* manager = DeviceManager::appInstance();
        manager->mLostCallback(manager->mpLostUserData, device);
    }
    // Found, and reported to the client.
    std::shared_ptr<FakeEndDevice> connect(const std::string& serial) {
        auto device = std::make_shared<FakeEndDevice>(serial);
        // Counted before the device is found, so that a serial found a second time waits for a new
        // report: with one already recorded for A1, the wait is for two. The blank at the end
        // keeps Z1 from matching Z10.
        const size_t before = app.count("connected Fake " + serial + " ");
        found(device);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one. The same holds for add.
        EXPECT_TRUE(app.waitFor("connected Fake " + serial + " ", before + 1)) << serial;
        return device;
    }
    // Any driver, found and added.
    template <class Device>
    std::shared_ptr<Device> add(std::shared_ptr<Device> device) {
        found(device);
        const std::string serial = device->getSerialNumber();
        // Waits on the service's record instead of the client's event, so it does not depend on
        // the name under which a driver is reported. Comparing the pointer makes sure it is this
        // driver and not an earlier one with the same serial.
        EXPECT_TRUE(waitFor([&] { return service->getDevice(serial) == device; })) << serial;
        return device;
    }
    // The service thread has handled everything found so far: a marker device found last has
    // been reported.
    void settle() {
        // The number grows over all tests of the process, so each marker has a serial of its own.
        // Markers stay connected: they appear in later lists of connected devices, and one becomes
        // the current device if there is none.
        static int marker = 0;
        connect("Z" + std::to_string(++marker));
    }

    fs::path root;
    // Declared before the service and so destroyed after it, since the service is given only its
    // address.
    RecordingApp app;
    // Time since the clock's epoch, as told to the devices. Atomic because other threads read it
    // while the test moves it forward.
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
    std::shared_ptr<KelvorDeviceServiceImplementation> service;
    LogCapture log;
};

}  // namespace

TEST_F(ServiceTest, TheFirstConnectedDeviceIsCurrentUntilItIsLost) {
    start();
    auto first = connect("A1");
    EXPECT_EQ("A1", service->getCurrentDeviceSerial());
    connect("B1");
    EXPECT_EQ("A1", service->getCurrentDeviceSerial());
    EXPECT_EQ((std::vector<std::string>{"A1", "B1"}), service->getConnectedDevices());
    // An empty serial asks for the current device, here A1.
    EXPECT_EQ(first, service->getDevice(""));

    lost(first);
    // No wait is needed, as the loss is reported before the callback returns.
    EXPECT_EQ("disconnected A1 A1", app.events().back());
    EXPECT_EQ("", service->getCurrentDeviceSerial());
    EXPECT_EQ((std::vector<std::string>{"B1"}), service->getConnectedDevices());
    // Drops earlier lines, so the one looked for below can only come from the next call.
    LogCapture::clear();
    EXPECT_EQ(nullptr, service->getConnectedDevice(""));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "KelvorDeviceServiceImplementation::getConnectedDevice: No default device connected"));

    // No other device takes over until the next one connects.
    connect("C1");
    // B1 was connected all along and still was not chosen: the current place is filled by a new
    // connection or by setCurrentDevice, not from the devices already there.
    EXPECT_EQ("C1", service->getCurrentDeviceSerial());
    EXPECT_TRUE(service->setCurrentDevice("B1"));
    EXPECT_EQ("B1", service->getCurrentDeviceSerial());
}

// Two separate records can exist for one serial, plain and with a leading '#'. A request for P1
// finds the plain one while it is alone, and the marked one as soon as both are there.
TEST_F(ServiceTest, APSerialAlsoFindsTheMarkedEntryWhichWins) {
    start();
    connect("P1");
    auto unmarked = service->getConnectedDevice("P1");
    connect("#P1");
    auto marked = service->getConnectedDevice("#P1");
    ASSERT_NE(nullptr, marked);
    EXPECT_NE(unmarked, marked);
    EXPECT_EQ(marked, service->getConnectedDevice("P1"));
    // The lookup does not rewrite the serial: the driver found under P1 still gives its own,
    // marked one.
    EXPECT_EQ("#P1", service->getDevice("P1")->getSerialNumber());

    // Only serials beginning with 'P' have the marked form.
    connect("#Q1");
    EXPECT_EQ(nullptr, service->getConnectedDevice("Q1"));
}

// The record is the lasting identity of a serial and the driver inside it is exchanged. Code
// holding the record from before therefore reaches the new driver without asking the service
// again, and the serial is listed once.
TEST_F(ServiceTest, ADeviceFoundAgainKeepsItsRecordWithTheNewDriver) {
    start();
    connect("A1");
    auto record = service->getConnectedDevice("A1");
    auto again = connect("A1");
    EXPECT_EQ(record, service->getConnectedDevice("A1"));
    EXPECT_EQ(again, record->getDevice());
    EXPECT_EQ((std::vector<std::string>{"A1"}), service->getConnectedDevices());
}

TEST_F(ServiceTest, AnInvalidDeviceIsIgnored) {
    start();
    auto invalid = std::make_shared<FakeEndDevice>("X1");
    // Set before the device is found, because from then on the service may look at it at any
    // moment.
    invalid->mValid = false;
    found(invalid);
    // That something was not reported proves nothing until the service thread has passed it, hence
    // the marker before the checks.
    settle();
    EXPECT_EQ(nullptr, service->getConnectedDevice("X1"));
    EXPECT_EQ(0u, app.count("soon Fake X1"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, " pDevice->isValid: false"));
}

// A device that reports no serial names no stored device: it neither takes over the current
// device's record when found nor disconnects it when lost.
TEST_F(ServiceTest, AnEmptySerialNeverStandsForTheCurrentDevice) {
    start();
    auto current = connect("A1");
    auto record = service->getConnectedDevice("A1");
    // Lookups take an empty serial to mean the current device, so this driver's serial used as a
    // key would lead straight to A1.
    auto nameless = std::make_shared<FakeEndDevice>("");
    found(nameless);
    EXPECT_TRUE(waitFor([] {
        return LogCapture::has(LOG_LEVEL_ERROR,
                               "KelvorDeviceServiceImplementation: could not add connected "
                               "device due to missing serial");
    }));
    EXPECT_EQ(current, record->getDevice());
    EXPECT_EQ(record, service->getConnectedDevice("A1"));

    lost(nameless);
    // Gives a wrong disconnect time to show. The marker does not become current, as A1 still holds
    // that place.
    settle();
    EXPECT_EQ(0u, app.count("disconnected"));
    EXPECT_EQ("A1", service->getCurrentDeviceSerial());
    EXPECT_EQ(current, service->getDevice("A1"));
}

TEST_F(ServiceTest, ASecondInitIsRefused) {
    auto client = std::make_shared<RecordingApp>();
    ASSERT_TRUE(service->init(client));
    EXPECT_TRUE(service->isInit());
    EXPECT_EQ(client, service->getClient().lock());
    // Refused for both ways of handing over a client. The first client is unchanged afterwards,
    // and devices are still reported to it, so the refusal leaves the running service as it was.
    EXPECT_FALSE(service->init(&app));
    // The client in use stays the service's, also when another is offered to keep.
    EXPECT_FALSE(service->init(std::make_shared<RecordingApp>()));
    EXPECT_EQ(client, service->getClient().lock());
    found(std::make_shared<FakeEndDevice>("A1"));
    EXPECT_TRUE(client->waitFor("connected Fake A1 "));
}

// A client (or a listener behind it) that throws while a device is reported ends that report
// with an ERROR line; the service thread goes on with the next device.
TEST_F(ServiceTest, AThrowingClientEndsOnlyItsReport) {
    // Fails at the first step of a report, before the device is announced as connected, and
    // records the rest like its base. That is why no connected event may appear for either X
    // device.
    class ThrowingApp : public RecordingApp {
    public:
        void deviceConnectingSoon(const std::string& name, const std::string& serial,
                                  const std::string& visible) override {
            if (serial == "X1") throw std::runtime_error("listener failed");
            // Not derived from std::exception, so a handler for that type alone would miss it. Its
            // log line can carry no message text, unlike the one for X1.
            if (serial == "X2") throw 7;
            RecordingApp::deviceConnectingSoon(name, serial, visible);
        }
    };
    auto client = std::make_shared<ThrowingApp>();
    ASSERT_TRUE(service->init(client));
    found(std::make_shared<FakeEndDevice>("X1"));
    found(std::make_shared<FakeEndDevice>("X2"));
    found(std::make_shared<FakeEndDevice>("A1"));
    // A1 was found last, so once it is reported both failures have been handled and their log
    // lines can be counted without another wait.
    EXPECT_TRUE(client->waitFor("connected Fake A1 "));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "KelvorDeviceServiceImplementation: reporting a device failed: listener failed"));
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR,
                                    "KelvorDeviceServiceImplementation: reporting a device failed"));
    EXPECT_EQ(0u, client->count("connected Fake X"));
}

// Without a client a found device is kept but reported to nobody, with an ERROR line.
TEST_F(ServiceTest, WithoutAClientDevicesAreKeptAndNotReported) {
    // The cast selects the plain-pointer form of init. A null client is accepted there and the
    // service starts all the same.
    ASSERT_TRUE(service->init(static_cast<Vellum::MobileApp::MobileApp*>(nullptr)));
    auto device = std::make_shared<FakeEndDevice>("A1");
    found(device);
    // With no client there is no event to wait for, so connect cannot be used and the service
    // itself is asked.
    EXPECT_TRUE(waitFor([&] { return service->getDevice("A1") == device; }));
    EXPECT_TRUE(waitFor([] {
        return LogCapture::has(LOG_LEVEL_ERROR,
                               "KelvorDeviceServiceImplementation: no client to report device A1 to");
    }));
    lost(device);
    EXPECT_EQ(nullptr, service->getDevice("A1"));
}

// A client given by address is not owned, so getClient has nothing to lock. The caller has to keep
// such a client alive; one passed as a shared pointer can be had back from getClient.
TEST_F(ServiceTest, APlainClientIsNotHeld) {
    start();
    EXPECT_EQ(nullptr, service->getClient().lock());
}

TEST_F(ServiceTest, WithoutTheAdapterFileTheServiceDoesNotStart) {
    fs::remove(root / "config" / "ServiceAdapter.xml");
    EXPECT_FALSE(service->init(&app));
    EXPECT_FALSE(service->isInit());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "KelvorDeviceServiceImplementation: Failed to initialize: "
                                "ServiceAdapter.xml file is missing."));
    // The failed init ends without a callback in the manager, so no device can reach a service
    // that has not started.
    EXPECT_EQ(nullptr, DeviceManager::appInstance()->mFoundCallback);
}

// Becoming current takes both a record and a driver in it. X1 has neither and B1 ends up with a
// record only; both get the same answer and log line, and the current device stays what it was.
TEST_F(ServiceTest, OnlyAConnectedDeviceWithADriverCanBecomeCurrent) {
    start();
    connect("A1");
    auto b = connect("B1");
    EXPECT_FALSE(service->setCurrentDevice("X1"));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "KelvorDeviceServiceImplementation::setCurrentDevice: Device (X1) not connected"));

    // Lost while a restart is awaited: still known, but without a driver.
    service->getConnectedDevice("B1")->setWaitForDevice(true);
    lost(b);
    EXPECT_EQ(nullptr, service->getDevice("B1"));
    EXPECT_FALSE(service->setCurrentDevice("B1"));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "KelvorDeviceServiceImplementation::setCurrentDevice: Device (B1) not connected"));
    EXPECT_EQ("A1", service->getCurrentDeviceSerial());
}

// A device restarted by an update: lost, it stays known without a disconnect; found again it
// waits in the boot queue until it has settled and answers, which ends the update's wait.
TEST_F(ServiceTest, ARestartingDeviceIsKeptAndAwaited) {
    start();
    auto before = connect("A1");
    auto record = service->getConnectedDevice("A1");
    // Has to come before the loss: this flag is what makes the service keep the record instead of
    // disconnecting the device.
    record->setWaitForDevice(true);
    // The wait blocks, so it runs on its own thread. The future from std::async joins that thread
    // when destroyed, and as it is declared after the record, the record captured by reference
    // outlives it.
    auto waiter =
        std::async(std::launch::async, [&] { return record->waitForDeviceRestart(20.0f); });

    lost(before);
    EXPECT_EQ((std::vector<std::string>{"A1"}), service->getConnectedDevices());
    EXPECT_EQ(nullptr, record->getDevice());

    auto after = std::make_shared<FakeEndDevice>("A1");
    // Back on the connection but not answering, which lets the test separate the two conditions
    // for the end of the wait.
    after->mAlive = false;
    found(after);
    // Handled in order: once a device found later is reported, this one is in the boot queue.
    settle();
    // The record already has the new driver while the wait goes on: being found again is not
    // enough to end it.
    EXPECT_EQ(after, record->getDevice());
    // Moves the fake clock to just before the end of the settling time. The next step brings it to
    // 21 s in all, past that end, so from then on only the missing answer holds the wait.
    now = now.load() + 19s;
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(100ms)) << "still settling";
    now = now.load() + 2s;
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(100ms)) << "not answering yet";
    after->mAlive = true;
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(20s));
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(record, service->getConnectedDevice("A1"));
    // Lets late reports arrive before they are counted. The return is no second connection for the
    // client: one connected event in all and no disconnect.
    settle();
    EXPECT_EQ(0u, app.count("disconnected"));
    EXPECT_EQ(1u, app.count("connected Fake A1 "));
}

TEST_F(ServiceTest, ARestartingDeviceThatNeverReturnsEndsTheWaitWithFalse) {
    // Replaces the fixture's timing as a whole, so the clock is the default one and not the one
    // driven by the test. The short limit lets the wait run out quickly in real time.
    ConnectedDevice::Timing timing;
    timing.restartWait = 100ms;
    service->setDeviceTiming(timing);
    start();
    auto device = connect("A1");
    auto record = service->getConnectedDevice("A1");
    record->setWaitForDevice(true);
    lost(device);
    EXPECT_FALSE(record->waitForDeviceRestart(20.0f));
    // After a restart that failed, waiting for the boot fails as well instead of hanging.
    EXPECT_FALSE(record->waitForDeviceBoot());
    EXPECT_EQ(0u, app.count("disconnected"));
}

// The service goes with the program: it takes the device manager down and tells the client
// nothing.
TEST_F(ServiceTest, StoppingForgetsTheDevicesSilently) {
    start();
    auto device = connect("A1");
    auto record = service->getConnectedDevice("A1");
    // The fixture has the only reference, so the service is destroyed on this line. With both
    // callbacks gone from the manager, nothing found or lost later can reach the destroyed object.
    service.reset();
    EXPECT_EQ(nullptr, DeviceManager::appInstance()->mFoundCallback);
    EXPECT_EQ(nullptr, DeviceManager::appInstance()->mLostCallback);
    EXPECT_EQ(0u, app.count("disconnected"));
    // A record still held elsewhere keeps its driver.
    EXPECT_EQ(device, record->getDevice());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "KelvorDeviceServiceImplementation: exiting"));
}

// A loss that comes while the service thread is adding the device waits for it, and then
// disconnects it: the device does not stay connected after it is gone.
TEST_F(ServiceTest, ALossWhileTheDeviceIsBeingAddedStillDisconnectsIt) {
    start();
    // Takes the current place, so X1 is not the current device, and remains as the one entry
    // expected in the list at the end.
    connect("A1");
    auto device = std::make_shared<FakeEndDevice>("X1");
    // Two signals make the overlap certain: this one says the service thread has reached the
    // device, the gate holds it there until the loss is under way.
    std::promise<void> taken;
    std::promise<void> gate;
    std::shared_future<void> release = gate.get_future().share();
    // The first request is the found callback's, the second the service thread's once it has
    // taken the device from its queue.
    device->mOnSerial = [&](int call) {
        // Call 1 is made inside found on the test's own thread, so blocking there would stop the
        // test itself. Calls after the second must pass too, as a promise can be set only once.
        if (call != 2) return;
        taken.set_value();
        release.wait();
    };
    found(device);
    ASSERT_EQ(std::future_status::ready, taken.get_future().wait_for(20s));
    // Runs on its own thread because it has to block until the add is finished; on the test's
    // thread the gate below would never be opened.
    auto loss = std::async(std::launch::async, [&] { lost(device); });
    EXPECT_EQ(std::future_status::timeout, loss.wait_for(100ms));
    gate.set_value();
    ASSERT_EQ(std::future_status::ready, loss.wait_for(20s));
    EXPECT_TRUE(app.waitFor("disconnected X1 X1"));
    EXPECT_EQ(nullptr, service->getConnectedDevice("X1"));
    EXPECT_EQ((std::vector<std::string>{"A1"}), service->getConnectedDevices());
}

TEST_F(ServiceTest, WithoutABackendThereIsNoWebService) {
    start();
    // Without a key and a backend passed to init, the service has no web service object at all,
    // whereas each device still gets one that is merely unconfigured.
    EXPECT_EQ(nullptr, service->getWebService());
    connect("A1");
    // A device's own web service has no environment, so it reaches nothing.
    const auto webService = service->getConnectedDevice("A1")->getWebService();
    ASSERT_NE(nullptr, webService);
    EXPECT_EQ(Ravenmark::UNKNOWN, webService->getServiceType());
    EXPECT_EQ("", webService->getServerUrl());
}

TEST_F(ServiceTest, TheBackendMakesTheWebServiceOfTheServiceAndOfNewDevices) {
    ASSERT_TRUE(service->init(&app, "K", Ravenmark::LOCALHOST));
    const auto webService = service->getWebService();
    ASSERT_NE(nullptr, webService);
    EXPECT_EQ(Ravenmark::LOCALHOST, webService->getServiceType());
    EXPECT_EQ("K", webService->getAppKey());
    EXPECT_EQ("http://localhost:1417", webService->getServerUrl());
    connect("A1");
    const auto deviceService = service->getConnectedDevice("A1")->getWebService();
    ASSERT_NE(nullptr, deviceService);
    // Key and backend are passed on, the object is not: the device has a web service of its own.
    EXPECT_NE(webService, deviceService);
    EXPECT_EQ("K", deviceService->getAppKey());
    EXPECT_EQ(Ravenmark::LOCALHOST, deviceService->getServiceType());
    // The key is never logged.
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "WebService::create. appKey=***, serviceType=5"));
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_DEBUG, "appKey=K"));
}

namespace {

// A dive computer whose logbook read reports the progress values it is given.
class LogbookDevice : public FakeEndDevice {
public:
    using FakeEndDevice::FakeEndDevice;
    // Reports synchronously from inside the read, so a listener has heard everything by the time
    // the call returns. The callback may be unset, in which case the values are dropped.
    bool initLogbook() override {
        for (const float progress : mProgress)
            if (mProgressCB) mProgressCB(mpProgressUser, nullptr, progress);
        return true;
    }
    // Echoes the request, which lets a test see that it arrived unchanged.
    DeviceResult loadLogbook(std::string& out, const ltjson::Json& request) override {
        out = "logbook " + request.dump();
        return DEVICE_RESULT_OK;
    }
    // The second stream is optional and may be null.
    DeviceResult loadLogEntryToStreams(unsigned index, std::ostream& out,
                                       std::ostream* second) override {
        out << "entry " << index;
        if (second) *second << "second";
        return DEVICE_RESULT_OK;
    }
    // Any value but 0 would do, as 0 is the service's answer for a device that is not connected.
    int getBatteryLevel() override { return 57; }
    bool hasProgressCallback() const { return static_cast<bool>(mProgressCB); }

    // Fractions to report in this order; fill it before the read.
    std::vector<float> mProgress;
};

class Progress : public Vellum::LogbookListener {
public:
    void doUpdateProgress(int percent, const std::string& serial) override {
        heard.emplace_back(percent, serial);
    }
    std::vector<std::pair<int, std::string>> heard;
};

// A third-generation watch without a host: its logbook and synced flags come from here.
class FakeMoa : public MoaDevice {
public:
    // The identity comes from a static function because it is needed for the base class, before
    // this object exists.
    explicit FakeMoa(const std::string& serial) : MoaDevice(identity(serial), nullptr) {}
    bool isAlive() override { return true; }
    // Fills the tree even when the result is a failure, so it is up to the caller to look at the
    // result first.
    DeviceResult loadLogBookInfo(boost::property_tree::ptree& tree) override {
        tree = mLogBook;
        return mResult;
    }
    // Answers true whatever was marked before; the fake keeps no flags, only the list of calls.
    DeviceResult getLogSyncState(const std::string& time, bool& synced) override {
        mCalls.push_back("get " + time);
        synced = true;
        return mResult;
    }
    DeviceResult markLogSyncState(const std::string& time, bool synced) override {
        mCalls.push_back("mark " + time + (synced ? " true" : " false"));
        return mResult;
    }
    DeviceResult markLogsSynced() override {
        mCalls.push_back("all");
        return mResult;
    }

    boost::property_tree::ptree mLogBook;
    // Shared by all the overridden logbook and flag operations, so changing it makes each of them
    // fail from then on.
    DeviceResult mResult = DEVICE_RESULT_OK;
    std::vector<std::string> mCalls;

private:
    static NspExtendedDeviceInfo identity(const std::string& serial) {
        NspExtendedDeviceInfo info;
        std::memcpy(info.name, "Moa", 3);
        // Copies no more than the field holds, so a longer serial is cut instead of running over
        // the end.
        std::memcpy(info.serial, serial.data(), std::min(serial.size(), sizeof info.serial));
        return info;
    }
};

}  // namespace

// Each progress value heard as a whole percentage, each percentage once; the callback goes
// with the read.
TEST_F(ServiceTest, TheLogbookReadReportsEachPercentageOnce) {
    start();
    auto device = std::make_shared<LogbookDevice>("D1");
    device->mProgress = {0.0f, 0.25f, 0.254f, 0.26f, 1.5f, -0.1f, 1.0f};
    add(device);
    Progress progress;
    EXPECT_TRUE(service->initLogbook("D1", progress));
    // 0.25 and 0.254 both give 25, which is heard once. The values out of range, 1.5 and -0.1,
    // bring neither a number outside 0 to 100 nor a second 0.
    EXPECT_EQ(
        (std::vector<std::pair<int, std::string>>{{0, "D1"}, {25, "D1"}, {26, "D1"}, {100, "D1"}}),
        progress.heard);
    // The listener is a local object of the caller, so a callback left in the driver would point
    // to it after its end.
    EXPECT_FALSE(device->hasProgressCallback());

    std::string logbook;
    // The empty serial again means the current device: D1 was the first to connect.
    EXPECT_EQ(DEVICE_RESULT_OK,
              service->getLogbook("", ltjson::Json(ltjson::Json::object{{"a", 1}}), logbook));
    EXPECT_EQ("logbook {\"a\": 1}", logbook);
    std::ostringstream entry;
    std::ostringstream second;
    EXPECT_EQ(DEVICE_RESULT_OK, service->getLogEntry("D1", 7, entry, &second));
    EXPECT_EQ("entry 7", entry.str());
    EXPECT_EQ("second", second.str());
    EXPECT_EQ(57, service->getBatteryLevel("D1"));
}

TEST_F(ServiceTest, OperationsOnAnUnknownSerialAnswerTheirFailure) {
    start();
    connect("A1");
    // One operation with the end of its log line and its expected answer. Results of different
    // types are turned into int so that one table holds them all.
    struct Case {
        const char* text;
        std::function<int(KelvorDeviceServiceImplementation&)> call;
        int failure;
    };
    Progress progress;
    // Passed to the operations that write text, to show that a failed lookup leaves the caller's
    // string alone.
    std::string out = "kept";
    bool synced = false;
    std::ostringstream stream;
    // Operations returning a DeviceResult answer NOT_FOUND, the others 0, that is false or an
    // empty battery. A1 is connected and current, so a 0 also shows that an unknown serial does
    // not fall back on the current device.
    const Case cases[] = {
        {"initLogbook: No device with serial number 'X9'",
         [&](auto& s) { return static_cast<int>(s.initLogbook("X9", progress)); }, 0},
        {"getLogbook: No device with serial number 'X9'",
         [&](auto& s) { return s.getLogbook("X9", ltjson::Json(), out); }, DEVICE_RESULT_NOT_FOUND},
        {"getLogEntry: No device with serial number 'X9'",
         [&](auto& s) { return s.getLogEntry("X9", 1, stream, nullptr); }, DEVICE_RESULT_NOT_FOUND},
        {"getSyncedState: No device with serial number 'X9'",
         [&](auto& s) { return s.getSyncedState("X9", 1, synced); }, DEVICE_RESULT_NOT_FOUND},
        {"putSyncedState: No device with serial number 'X9'",
         [&](auto& s) { return s.putSyncedState("X9", 1, true); }, DEVICE_RESULT_NOT_FOUND},
        {"putAllSynced: No device with serial number 'X9'",
         [&](auto& s) { return s.putAllSynced("X9"); }, DEVICE_RESULT_NOT_FOUND},
        {"getBatteryLevel: Device (X9) not connected",
         [&](auto& s) { return static_cast<int>(s.getBatteryLevel("X9")); }, 0},
        {"getLogBook: Device (X9) not connected",
         [&](auto& s) { return static_cast<int>(s.getLogBook(out, "X9")); }, 0},
        {"getConnectedDeviceInfo: Device (X9) not connected",
         [&](auto& s) { return static_cast<int>(s.getConnectedDeviceInfo(out, "X9")); }, 0},
    };
    for (const Case& c : cases) {
        // Each case has to produce its own line; one left from the case before must not count.
        LogCapture::clear();
        EXPECT_EQ(c.failure, c.call(*service)) << c.text;
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                    std::string("KelvorDeviceServiceImplementation::") + c.text))
            << c.text;
    }
    EXPECT_EQ("kept", out);
    EXPECT_TRUE(service->getConnectedDeviceInfo("X9").empty());
}

TEST_F(ServiceTest, SyncedFlagsBelongToTheirWatchFamilies) {
    start();
    connect("D1");
    add(std::make_shared<FakeWatch>("W1"));
    auto moa = add(std::make_shared<FakeMoa>("M1"));
    bool synced = false;
    // A plain dive computer and another kind of watch are both connected and found, yet have no
    // synced flags: the answer is NOT_SUPPORTED, distinct from NOT_FOUND for an unknown serial.
    for (const char* serial : {"D1", "W1"}) {
        LogCapture::clear();
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, service->getSyncedState(serial, 1, synced));
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, service->putSyncedState(serial, 1, true));
        const std::string name = std::string("Device '") + serial + "' not supported";
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                    "KelvorDeviceServiceImplementation::getSyncedState: " + name));
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                    "KelvorDeviceServiceImplementation::putSyncedState: " + name));
    }
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, service->putAllSynced("D1"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "KelvorDeviceServiceImplementation::putAllSynced: Device 'D1' not "
                                "supported"));

    // A log is named on the watch by its time.
    EXPECT_EQ(DEVICE_RESULT_OK, service->getSyncedState("M1", 1000000000, synced));
    EXPECT_TRUE(synced);
    EXPECT_EQ(DEVICE_RESULT_OK, service->putSyncedState("M1", 1000000000, false));
    EXPECT_EQ(DEVICE_RESULT_OK, service->putAllSynced("M1"));
    // The service turns seconds since 1970 into text in UTC: 1000000000 becomes
    // 2001-09-09T01:46:40, with no zone written. Marking all logs needs no time.
    EXPECT_EQ((std::vector<std::string>{"get 2001-09-09T01:46:40", "mark 2001-09-09T01:46:40 false",
                                        "all"}),
              moa->mCalls);
    // A failure on the watch itself is handed to the caller unchanged.
    moa->mResult = DEVICE_RESULT_DEVICE_LOST;
    EXPECT_EQ(DEVICE_RESULT_DEVICE_LOST, service->putSyncedState("M1", 1, true));
}

TEST_F(ServiceTest, TheMoaLogbookIsItsKflSubtreeAsXml) {
    start();
    add(std::make_shared<FakeWatch>("W1"));
    auto moa = add(std::make_shared<FakeMoa>("M1"));
    // The kfl node is only the container: its child becomes the root element of the XML, and
    // anything beside kfl is left out.
    moa->mLogBook.put("kfl.DeviceLogBook.Summary.LogCount", "2");
    moa->mLogBook.put("other", "not written");

    std::string xml = "old";
    EXPECT_TRUE(service->getLogBook(xml, "M1"));
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DeviceLogBook>\n\t<Summary>\n"
        "\t\t<LogCount>2</LogCount>\n\t</Summary>\n</DeviceLogBook>\n",
        xml);

    // An empty tree counts as success and gives empty text without an XML header. The old text is
    // replaced, unlike on a failure, where it is kept.
    moa->mLogBook = {};
    EXPECT_TRUE(service->getLogBook(xml, "M1"));
    EXPECT_EQ("", xml);

    moa->mResult = DEVICE_RESULT_PROTOCOL_ERROR;
    xml = "kept";
    EXPECT_FALSE(service->getLogBook(xml, "M1"));
    EXPECT_EQ("kept", xml);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "KelvorDeviceServiceImplementation::getLogBook: "
                                "Failed to load from device (M1)"));

    // Other watches have no such logbook: not an error.
    LogCapture::clear();
    EXPECT_FALSE(service->getLogBook(xml, "W1"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                "KelvorDeviceServiceImplementation::getLogBook: "
                                "Device (W1) model not supported"));
    EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, "getLogBook"));
}

TEST_F(ServiceTest, DeviceInformationNamesBothSerialsAndNotTheDevicesOwn) {
    start();
    add(std::make_shared<FakeWatch>("W1"));
    auto moa = add(std::make_shared<FakeMoa>("M1"));
    const boost::property_tree::ptree watch = service->getConnectedDeviceInfo("W1");
    EXPECT_EQ("W1", watch.get<std::string>("deviceInfo.serialInternal"));
    EXPECT_EQ("W1", watch.get<std::string>("deviceInfo.serialVisible"));
    // The driver's own serial entry is taken out, leaving the internal and the visible serial as
    // the only two and no third one that could be mistaken for either.
    EXPECT_EQ(0u, watch.get_child("deviceInfo").count("serial"));
    EXPECT_EQ("1.6.3", watch.get<std::string>("deviceInfo.version.software"));

    // The third-generation watch shows its real serial; on this hostless one it is unread, so
    // the watch is shown under its own.
    const boost::property_tree::ptree third = service->getConnectedDeviceInfo("M1");
    // Confirms the precondition: the real serial is empty, so the visible one below can only come
    // from the fallback to M1.
    EXPECT_EQ("", moa->getRealSerial());
    EXPECT_EQ("M1", third.get<std::string>("deviceInfo.serialInternal"));
    EXPECT_EQ("M1", third.get<std::string>("deviceInfo.serialVisible"));

    std::string xml;
    EXPECT_TRUE(service->getConnectedDeviceInfo(xml, "W1"));
    // Position 0 means the text starts with the header and the root element, without the root
    // appearing twice or anything in front of it.
    EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<deviceInfo>\n\t<"));
    EXPECT_NE(std::string::npos, xml.find("\t<serialVisible>W1</serialVisible>\n"));
    EXPECT_EQ(std::string::npos, xml.find("<serial>"));
}

// The firmware operations find the device and hand it the image; a URI loses only its first
// "file://". Without a web service nothing is found to install.
TEST_F(ServiceTest, FirmwareUpdatesGoToTheConnectedDeviceWithTheImagePath) {
    start();
    connect("FW1");
    // Three bytes, too few to be accepted as an image. The update then ends early with a message
    // that proves the file was found and opened under the path given.
    const fs::path image = root / "short.kfi";
    {
        std::ofstream out(image.string(), std::ios::binary);
        out << "KFI";
    }
    const std::string tooShort = "finished 4 FW1 File too short";
    // This form answers with a status number, the one with a leading bool with a sync result. Both
    // lead to the same event for the client.
    EXPECT_EQ(500, service->updateFirmware("FW1", image.string(), true));
    EXPECT_EQ(1u, app.count(tooShort));
    // With the prefix removed the path names the same file, hence the same message a second time.
    EXPECT_EQ(Vellum::MobileService::SYNC_RESULT_ERROR,
              service->updateFirmware(false, "FW1", "file://" + image.string(), true));
    EXPECT_EQ(2u, app.count(tooShort));
    // One prefix remains after the first is removed, and no file has that name, so the message
    // changes.
    EXPECT_EQ(Vellum::MobileService::SYNC_RESULT_ERROR,
              service->updateFirmware(false, "FW1", "file://file://" + image.string(), true));
    EXPECT_EQ(1u, app.count("finished 4 FW1 File does not exist"));

    // Nothing to install without a web service, and the device is not asked.
    const std::size_t ends = app.count("finished ");
    EXPECT_FALSE(service->isFirmwareUpdateAvailable("FW1", true));
    // An empty path asks the service to look for the firmware itself, which it cannot do without a
    // web service.
    EXPECT_EQ(Vellum::MobileService::SYNC_RESULT_ERROR,
              service->updateFirmware(false, "FW1", "", true));
    EXPECT_EQ(ends, app.count("finished "));

    EXPECT_EQ(Vellum::MobileService::SYNC_RESULT_DEVICE_NOT_CONNECTED,
              service->updateFirmware(false, "NOPE", image.string(), true));
    EXPECT_EQ(404, service->updateFirmware("NOPE", image.string(), true));

    // Started on a thread of its own: the end reaches the client later.
    service->startUpdateFirmware(false, "FW1", "file://" + image.string(), true);
    // The third such message: two came from the direct calls above.
    EXPECT_TRUE(app.waitFor(tooShort, 3));
}

// A stop ends the restart waits of the devices connected then, and of those connected after,
// at once and as failed; here each would otherwise last the fixture's 20 s.
TEST_F(ServiceTest, AStopEndsTheRestartWaitsOfEveryDeviceAtOnce) {
    start();
    connect("A1");
    const auto waiting = service->getConnectedDevice("A1");
    ASSERT_NE(nullptr, waiting);
    waiting->setWaitForDevice(true);
    auto waiter =
        std::async(std::launch::async, [&] { return waiting->waitForDeviceRestart(10.0f); });
    // Makes sure the wait is still running when the stop comes, so that its end is the work of the
    // stop.
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(100ms));
    // Taken before the stop, so the time measured at the end covers both waits together.
    const auto stopped = std::chrono::steady_clock::now();
    service->stopDeviceWaits();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(5s));
    EXPECT_FALSE(waiter.get());

    connect("B1");
    const auto later = service->getConnectedDevice("B1");
    ASSERT_NE(nullptr, later);
    later->setWaitForDevice(true);
    // Called directly on the test's thread: the stop stays in force, so this returns at once
    // although no new stop was made. The 5 s allowed below are far less than the 20 s limit.
    EXPECT_FALSE(later->waitForDeviceRestart(10.0f));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
}

TEST(ServiceTranslations, DeviceAndWebServiceResultsBecomeStatusNumbers) {
    EXPECT_EQ(200, KelvorDeviceServiceImplementation::translateDeviceResult(DEVICE_RESULT_OK));
    // A lost device reads as not found, whereas a general device error is a 500.
    EXPECT_EQ(404,
              KelvorDeviceServiceImplementation::translateDeviceResult(DEVICE_RESULT_DEVICE_LOST));
    EXPECT_EQ(500, KelvorDeviceServiceImplementation::translateDeviceResult(DEVICE_RESULT_ERROR));
    // Only ServiceOk counts as success: accepted and still running give 500. So does
    // ServiceNotFound, unlike a lost device, which is a 404.
    const std::vector<std::pair<Tether::ServiceCode, int>> web{
        {Tether::ServiceOk, 200},           {Tether::ServiceNotAuthorized, 401},
        {Tether::ServiceNotAvailable, 503}, {Tether::ServiceNotFound, 500},
        {Tether::ServiceAccepted, 500},     {Tether::ServiceRunning, 500}};
    for (const auto& entry : web)
        EXPECT_EQ(entry.second,
                  KelvorDeviceServiceImplementation::translateWebServiceResult(entry.first))
            << entry.first;
}
