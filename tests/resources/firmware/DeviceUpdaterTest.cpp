// The package update run in the process with a recording flasher and worker: which sequence
// is planned, what a failure or an exception reports, the package and battery checks.
#include "resources/firmware/DeviceUpdater.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/common/Paths.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/ServerNode.h"
#include "resources/devices/DeviceWorker.h"
#include "resources/firmware/FirmwarePackage.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using LT::Flasher;

// The flasher, the device record, the battery node and the client's checks share this serial, so a
// report for another serial fails the test and a lookup for another one gets NOT_FOUND.
const std::string kSerial = "UPDTEST01";

// Records the device operations; a switch lands in the mode asked unless told otherwise.
class RecordingFlasher : public Flasher {
public:
    // Answers 202 wherever the device lands, so the landing shows only through checkMode. With
    // landIn[FileSynchronization] = UpdateApplication, asking for FileSynchronization is recorded
    // under that name while mMode becomes UpdateApplication.
    int switchMode(Mode mode) override {
        // Recorded before the lock is taken, because record locks the same non-recursive mutex and
        // would deadlock under it.
        record(std::string("switch ") + LT::modeName(mode));
        std::lock_guard<std::mutex> guard(mMutex);
        const auto landing = landIn.find(mode);
        mMode = landing == landIn.end() ? mode : landing->second;
        return 202;
    }
    int erase(EraseType type) override {
        record(std::string("erase ") + LT::eraseTypeName(type));
        // The stop arrives in the middle of the step, yet the erase still answers 200. The run
        // then has to end because of the stop and not because of a failed step.
        if (stopOnErase) stopOnErase->stopJobs();
        return failErase ? 500 : 200;
    }
    // Ignores the mode asked about and gives the last landing, or Application before the first
    // switch.
    Mode checkMode(Mode) override {
        std::lock_guard<std::mutex> guard(mMutex);
        return mMode;
    }
    Response flash(const std::string& path, std::shared_ptr<std::istream> stream,
                   std::uint64_t size, DeviceWorker*) override {
        // Draining the stream lets the record show bytes received against the size declared, as in
        // "700/700". A stream cut short would give two different numbers.
        const std::string bytes{std::istreambuf_iterator<char>(*stream),
                                std::istreambuf_iterator<char>()};
        record("flash " + path + " " + std::to_string(bytes.size()) + "/" +
               std::to_string(size));
        // Thrown after recording, so the flash that broke still appears among the calls.
        if (throwOnFlash) throw std::runtime_error("image stream broke");
        return Response(OK, {}, {}, {});
    }
    Response tryUpdatePeripherals(bool force, DeviceWorker*) override {
        record(force ? "peripherals forced" : "peripherals");
        return Response(OK, {}, {}, {});
    }
    // Both entry points leave the same record, so the expected sequences do not depend on which
    // one the updater uses.
    Response updatePeripherals(bool force, DeviceWorker* worker) override {
        return tryUpdatePeripherals(force, worker);
    }
    std::string getSerial() const override { return kSerial; }

    // Returns a copy made under the lock, which the caller can walk without holding it.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mCalls;
    }

    // Maps the mode asked to the mode reached; a mode without an entry is reached as asked.
    std::map<Mode, Mode> landIn;
    bool failErase = false;
    bool throwOnFlash = false;
    // Not owned: the worker has to outlive the run that erases. Null means no stop is requested.
    DeviceWorker* stopOnErase = nullptr;

private:
    // Takes mMutex itself, so no caller may hold it already.
    void record(std::string call) {
        std::lock_guard<std::mutex> guard(mMutex);
        mCalls.push_back(std::move(call));
    }

    std::mutex mMutex;
    std::vector<std::string> mCalls;
    // Independent of the "Mode" in the device record: a test that changes the record leaves this
    // value at Application.
    Mode mMode = Application;
};

// A worker whose device is always back at once.
class InstantWorker : public DeviceWorker {
public:
    bool connected() override { return true; }
    void resetDeviceConnection(const std::string&) override {}
    // Ignores the timeout and reports kReady at once, so a wait for the device's return costs the
    // tests no time.
    ConnectionState waitForStateChange(unsigned) override {
        setConnectionState(kReady);
        return kReady;
    }
};

// Keeps the reports in order of arrival. The lock covers only the writes; the tests read both
// lists directly once update() has returned.
class RecordingClient : public FirmwareUpdateReport {
public:
    void firmwareUpdateProgress(int percent, const std::string& serial) override {
        EXPECT_EQ(serial, kSerial);
        std::lock_guard<std::mutex> guard(mMutex);
        progress.push_back(percent);
    }
    void firmwareUpdateFinished(int result, const std::string& serial,
                                const std::string& details) override {
        EXPECT_EQ(serial, kSerial);
        std::lock_guard<std::mutex> guard(mMutex);
        finished.emplace_back(result, details);
    }
    std::vector<int> progress;
    // Result code and details text of each final report. A run is expected to add exactly one
    // entry, with 0 and an empty text on success.
    std::vector<std::pair<int, std::string>> finished;

private:
    std::mutex mMutex;
};

class RecordingManager : public LegacyDeviceManagerControl {
public:
    // Keeps each value in order, so a complete run reads {true, false}: halted at the start,
    // released at the end.
    void halt(bool halted) override { calls.push_back(halted); }
    std::vector<bool> calls;
};

class RecordingStore : public FirmwareFileStore {
public:
    bool removeFirmware(const std::string& path) override {
        removed.push_back(path);
        return managed;
    }
    std::vector<std::string> removed;
    // The answer removeFirmware gives; the path is recorded either way.
    bool managed = false;
};

// The device's record as the connected devices give it, and its battery level.
class DeviceRecord : public ServerNode<JsonBody> {
public:
    DeviceRecord() : ServerNode("ConnectedDevices", nullptr, true) {}
    // Served under "DeviceInfo" on each request, so a test sets the starting mode by replacing
    // this before the run. The case names further down pair 5 with Application.
    ltjson::Json info = ltjson::Json::object{{"Mode", 5}};

protected:
    using ServerNode<JsonBody>::get;
    // Declaring this overload would hide the base class's other get overloads, which is why the
    // using line above it is needed.
    Response get(const Header&, const ltjson::Json& body) override {
        if (body["Serial"].string_value() != kSerial) return Response::makeError(NOT_FOUND, "");
        return Response(OK, ltjson::Json(ltjson::Json::object{{"DeviceInfo", info}}).dump(), {},
                        {});
    }
};

class Battery : public ServerNode<JsonBody> {
public:
    // The node's name is the serial itself; SetUp adds it with an empty parent path, while the
    // device record goes under the API root.
    Battery() : ServerNode(kSerial, nullptr, true) {}
    // A negative level makes the node answer NOT_FOUND, which stands for a battery that cannot be
    // read.
    std::atomic<int> level{100};
    std::atomic<int> asked{0};

protected:
    using ServerNode<JsonBody>::get;
    Response get(const Header&, const ltjson::Json&) override {
        // Counted before the level is looked at, so a failed read counts as a request too.
        ++asked;
        if (level < 0) return Response::makeError(NOT_FOUND, "no such resource");
        return Response(OK, ltjson::Json(ltjson::Json::object{{"Content", level.load()}}).dump(),
                        {}, {});
    }
};

class DeviceUpdaterTest : public ::testing::Test {
protected:
    // The folders must exist before the server gets their paths, and the server is initialised
    // before the two nodes are added. The doubles made by member initialisers are already there;
    // only the manager and the store are created here.
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-updater-%%%%%%%%");
        for (const char* sub : {"data", "config", "tmp"}) fs::create_directories(mDir / sub);
        mServer = std::make_unique<ServerImpl>(path("data"), path("config"), path("tmp"), "KDX");
        mServer->init();
        ASSERT_TRUE(mServer->addResource(record, Vellum::getApiRoot()));
        ASSERT_TRUE(mServer->addResource(battery, ""));
        manager = std::make_shared<RecordingManager>();
        store = std::make_shared<RecordingStore>();
    }
    void TearDown() override {
        // The server goes first, so that it no longer uses the folders when they are removed. The
        // error_code overload keeps a failed removal from throwing out of the teardown.
        mServer.reset();
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    std::string path(const char* sub) const { return (mDir / sub).string(); }

    // Hands over the flasher and client the fixture holds at this moment, so a test that swaps
    // them has to do it before this call. The worker and the server are passed as plain pointers
    // and must outlive the updater. The waits are cut to a second or less.
    std::unique_ptr<DeviceUpdater> makeUpdater() {
        DeviceUpdater::Timing timing;
        timing.switchWaitSeconds = 1;
        timing.returnWaitSeconds = 1;
        timing.commands.subscribeTimeoutMs = 1000;
        timing.commands.eventTimeoutMs = 1000;
        timing.restorePause = std::chrono::milliseconds(1);
        return std::make_unique<DeviceUpdater>(&worker, mServer.get(), client, nullptr, flasher,
                                               nullptr, DeviceUpdater::Services{manager, store},
                                               timing);
    }

    // Sets the parameters and runs the update as the firmware resource does.
    void run(const std::string& package, bool backupRestore) {
        auto updater = makeUpdater();
        // The 0 is the minimum battery level, which means that the battery is not asked. Each call
        // of the on-done callback raises done, so a second call would show.
        updater->setUpdateParams(kSerial, package, false, 0, backupRestore, [this] { ++done; });
        // A failed assertion here leaves only this helper: update() is skipped, but the calling
        // test goes on to its own checks.
        ASSERT_EQ(updater->prepare("HW-T1").status(), OK);
        updater->update();
    }

    static std::vector<std::string> flashOf(const std::vector<std::string>& images) {
        std::vector<std::string> calls;
        for (const auto& image : images) calls.push_back("flash /Dev/System/" + image);
        return calls;
    }

    // The calls with the flashed sizes cut off.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (auto call : flasher->calls()) {
            // Cuts at the last space: "flash /Dev/System/UpdateLpMiro 700/700" becomes "flash
            // /Dev/System/UpdateLpMiro". Other calls, such as "erase IntFlash", contain spaces too
            // and must stay whole, hence the prefix test.
            if (call.rfind("flash ", 0) == 0) call = call.substr(0, call.rfind(' '));
            out.push_back(call);
        }
        return out;
    }

    fs::path mDir;
    std::unique_ptr<ServerImpl> mServer;
    std::shared_ptr<DeviceRecord> record = std::make_shared<DeviceRecord>();
    std::shared_ptr<Battery> battery = std::make_shared<Battery>();
    // The fixture shares ownership of the doubles, so their records can still be read after the
    // updater made by run is gone.
    std::shared_ptr<RecordingFlasher> flasher = std::make_shared<RecordingFlasher>();
    InstantWorker worker;
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    std::shared_ptr<RecordingManager> manager;
    std::shared_ptr<RecordingStore> store;
    int done = 0;
};

// The order here is only the order in the package; the order of flashing is the updater's
// decision, and several cases below expect the application before the bootloader.
const std::vector<testsupport::FirmwarePackage::Image> kAllImages = {
    {"LowPowerBootloader", std::string(700, 'b')},
    {"LowPowerApplication", std::string(1500, 'a')},
    {"LowPowerFilesystem", std::string(900, 'f')},
};

// Each case gives a starting mode and whether a backup and restore is asked for, and pins the
// complete list of device calls. With backup and restore the run opens with a sanity switch to
// FileSynchronization; without it the reported mode alone decides which loader comes first and
// whether its switch is needed.
TEST_F(DeviceUpdaterTest, PlansTheSequenceTheWatchNeeds) {
    const std::vector<std::string> bootloader = {"switch UpdateBootloader",
                                                 "flash /Dev/System/UpdateLpMiro"};
    const std::vector<std::string> app = {"switch UpdateApplication", "erase IntFlash",
                                          "flash /Dev/System/UpdateLpApp",
                                          "flash /Dev/System/UpdateLpFilesystem"};
    const std::vector<std::string> peripherals = {"switch UpdatePeripherals", "peripherals"};
    const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const std::vector<std::string> back = {"switch Application"};
    // A device already in a loader's mode is not switched to it again, so the first entry is
    // dropped: mode 12 starts directly with the bootloader image, mode 14 with the erase.
    const std::vector<std::string> noSwitchBootloader(bootloader.begin() + 1, bootloader.end());
    const std::vector<std::string> noSwitchApp(app.begin() + 1, app.end());
    const std::vector<std::string> sanity = {"switch FileSynchronization"};
    // A switch that lands elsewhere is tried in a second pass after a serial-port reset.
    const std::vector<std::string> failedSanity = {"switch FileSynchronization",
                                                   "switch FileSynchronization"};

    const struct {
        const char* name;
        bool backupRestore;
        // The mode the device record reports, not the one the flasher starts in.
        int mode;
        // Makes the switch to FileSynchronization land in UpdateApplication, which turns the
        // sanity check into the emergency order with the application first.
        bool stuckInLoader;
        std::vector<std::string> expected;
    } cases[] = {
        {"normal", true, 5, false, join({sanity, bootloader, app, peripherals, back})},
        {"emergency", true, 14, true, join({failedSanity, app, bootloader, peripherals, back})},
        {"minimal from Application", false, 5, false, join({bootloader, app, peripherals, back})},
        {"minimal from UpdatePeripherals", false, 13, false,
         join({bootloader, app, peripherals, back})},
        {"minimal from FileSynchronization", false, 15, false,
         join({bootloader, app, peripherals, back})},
        {"minimal from UpdateBootloader", false, 12, false,
         join({noSwitchBootloader, app, peripherals, back})},
        {"minimal from UpdateApplication", false, 14, false,
         join({noSwitchApp, bootloader, peripherals, back})},
        {"minimal from an unknown mode", false, 0, false,
         join({app, bootloader, peripherals, back})},
        {"minimal from another mode", false, 2, false,
         join({app, bootloader, peripherals, back})},
    };
    testsupport::FirmwarePackage package(kAllImages);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new flasher for each case, since recorded calls, landings and the last mode would
        // otherwise carry over into the next comparison.
        flasher = std::make_shared<RecordingFlasher>();
        // The sanity check finds the watch in the application loader.
        if (c.stuckInLoader) flasher->landIn[Flasher::FileSynchronization] = Flasher::UpdateApplication;
        record->info = ltjson::Json::object{{"Mode", c.mode}};
        client = std::make_shared<RecordingClient>();
        // The manager is made once in SetUp and shared by all cases, so its list is cleared rather
        // than replaced.
        manager->calls.clear();
        done = 0;

        run(package.path(), c.backupRestore);

        EXPECT_EQ(calls(), c.expected);
        // Has to stop the test on failure, because the next line reads finished[0].
        ASSERT_EQ(client->finished.size(), 1u);
        EXPECT_EQ(client->finished[0], std::make_pair(0, std::string()));
        ASSERT_FALSE(client->progress.empty());
        EXPECT_EQ(client->progress.front(), 0);
        EXPECT_EQ(done, 1);
        // The legacy manager is halted once and released once, in that order.
        EXPECT_EQ(manager->calls, (std::vector<bool>{true, false}));
    }
}

// The package lists the application first and has no filesystem image. The bootloader must still
// be flashed first, and the absent image must lead to no flash call rather than to an error.
TEST_F(DeviceUpdaterTest, FlashesWhatThePackageCarriesWhole) {
    testsupport::FirmwarePackage package({{"LowPowerApplication", std::string(1500, 'a')},
                                          {"LowPowerBootloader", std::string(700, 'b')}});
    run(package.path(), false);
    std::vector<std::string> flashed;
    // Reads the flasher's own calls and not the fixture's shortened ones, because the sizes are
    // what is checked here.
    for (const auto& call : flasher->calls()) {
        if (call.rfind("flash ", 0) == 0) flashed.push_back(call);
    }
    EXPECT_EQ(flashed, (std::vector<std::string>{"flash /Dev/System/UpdateLpMiro 700/700",
                                                 "flash /Dev/System/UpdateLpApp 1500/1500"}));
    ASSERT_EQ(client->finished.size(), 1u);
    EXPECT_EQ(client->finished[0].first, 0);
}

// Covers a step that fails midway and a sanity check that fails before any step. Both must end
// with the switch to Application, one report with code 9 and one on-done call.
TEST_F(DeviceUpdaterTest, AFailureEndsTheRunWithTheWatchSwitchedBack) {
    testsupport::FirmwarePackage package(kAllImages);

    // A failed step: nothing after it runs, the watch goes back, the step's text is reported.
    flasher->failErase = true;
    run(package.path(), false);
    // The erase fails after the bootloader is flashed, so the application, filesystem and
    // peripherals steps are missing and only the switch back follows.
    std::vector<std::string> expected = {"switch UpdateBootloader",
                                         "flash /Dev/System/UpdateLpMiro",
                                         "switch UpdateApplication", "erase IntFlash",
                                         "switch Application"};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(client->finished,
              (std::vector<std::pair<int, std::string>>{{9, "Flash erase failure"}}));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(manager->calls, (std::vector<bool>{true, false}));

    // A sanity check that cannot read the mode: back at once, no progress, nothing flashed.
    flasher = std::make_shared<RecordingFlasher>();
    flasher->landIn[Flasher::FileSynchronization] = Flasher::Unknown;
    // A new client starts with empty lists, so the first run's report and progress cannot satisfy
    // or spoil the checks below.
    client = std::make_shared<RecordingClient>();
    done = 0;
    run(package.path(), true);
    // Allows any number of sanity switches, since a switch that lands elsewhere is tried again;
    // what matters is that no erase, flash or peripherals call appears.
    for (const auto& call : calls()) {
        EXPECT_TRUE(call == "switch FileSynchronization" || call == "switch Application") << call;
    }
    EXPECT_EQ(calls().back(), "switch Application");
    EXPECT_EQ(client->finished,
              (std::vector<std::pair<int, std::string>>{
                  {9, "Sanity check error: Unknown mode, requested FileSynchronization"}}));
    EXPECT_TRUE(client->progress.empty());
    EXPECT_EQ(done, 1);
}

// The calls are the same as for a failed erase, but here the erase succeeded. Only the text "The
// service stops" tells the two endings apart.
TEST_F(DeviceUpdaterTest, AStopOfTheServiceEndsTheRunAfterTheStepWithTheWatchSwitchedBack) {
    testsupport::FirmwarePackage package(kAllImages);
    flasher->stopOnErase = &worker;
    run(package.path(), false);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "switch UpdateBootloader", "flash /Dev/System/UpdateLpMiro",
                           "switch UpdateApplication", "erase IntFlash", "switch Application"}));
    EXPECT_EQ(client->finished,
              (std::vector<std::pair<int, std::string>>{{9, "The service stops"}}));
    EXPECT_EQ(done, 1);
}

TEST_F(DeviceUpdaterTest, AnExceptionSwitchesBackCallsOnDoneOnceAndReportsUnknownError) {
    testsupport::FirmwarePackage package(kAllImages);
    flasher->throwOnFlash = true;
    run(package.path(), false);
    const auto made = calls();
    ASSERT_FALSE(made.empty());
    // Only the last call is pinned: however far the run got before the exception, the device must
    // end up switched back.
    EXPECT_EQ(made.back(), "switch Application");
    // An exception is reported as 11 without a text, unlike a failed step, which gives 9 and its
    // message.
    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{11, ""}}));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(manager->calls, (std::vector<bool>{true, false}));

    // On-done itself throwing is not called again, and the end is still reported once.
    flasher = std::make_shared<RecordingFlasher>();
    client = std::make_shared<RecordingClient>();
    manager->calls.clear();
    int calledDone = 0;
    auto updater = makeUpdater();
    // Built by hand because run installs a callback that only counts. This one counts before it
    // throws, so a repeated call would give 2.
    updater->setUpdateParams(kSerial, package.path(), false, 0, false, [&] {
        ++calledDone;
        throw std::runtime_error("worker gone");
    });
    ASSERT_EQ(updater->prepare("HW-T1").status(), OK);
    updater->update();
    EXPECT_EQ(calledDone, 1);
    // The flasher does not throw this time, so the 11 comes from the callback alone. The manager
    // must still be released afterwards.
    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{11, ""}}));
    EXPECT_EQ(manager->calls, (std::vector<bool>{true, false}));
}

// Checks prepare alone; no case starts an update. The package is checked before the battery, so a
// bad package leaves the battery unasked.
TEST_F(DeviceUpdaterTest, PrepareChecksThePackageAndTheBattery) {
    testsupport::FirmwarePackage package(kAllImages);
    const std::string bad = path("tmp") + "/broken.zip";
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before prepare opens it.
    std::ofstream(bad) << "not a zip";
    const std::string lowBattery =
        "Battery charge must be over 50 percent for safe firmware update.";
    const struct {
        const char* name;
        std::string path;
        // A level equal to the minimum passes: with 50, a level of 49 is refused and 50 is
        // accepted. With 0 the battery is not asked at all.
        std::uint32_t minimum;
        // -1 makes the battery answer NOT_FOUND; such an unreadable level does not block the
        // update.
        int level;
        Status status;
        std::string error;
        int batteryAsked;
    } cases[] = {
        {"bad package", bad, 50, 100, BAD_REQUEST, "", 0},
        {"battery below the minimum", package.path(), 50, 49, FORBIDDEN, lowBattery, 1},
        {"battery at the minimum", package.path(), 50, 50, OK, "", 1},
        {"battery unreadable", package.path(), 50, -1, OK, "", 1},
        {"no minimum", package.path(), 0, 1, OK, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->removed.clear();
        // The battery node stays in the server across the cases, so its level and its request
        // counter are set anew for each.
        battery->level = c.level;
        battery->asked = 0;
        auto updater = makeUpdater();
        updater->setUpdateParams(kSerial, c.path, false, c.minimum, true, [] {});
        const Response answer = updater->prepare("HW-T1");
        EXPECT_EQ(answer.status(), c.status) << answer.errorText();
        // A case without an expected text leaves the wording open; for the bad package only the
        // status is pinned.
        if (!c.error.empty()) {
            EXPECT_EQ(answer.errorText(), c.error);
        }
        EXPECT_EQ(battery->asked, c.batteryAsked);
        // Only a package that failed its check is handed to the log library for removal.
        EXPECT_EQ(store->removed, c.status == BAD_REQUEST ? std::vector<std::string>{bad}
                                                          : std::vector<std::string>{});
    }

    auto unset = makeUpdater();
    EXPECT_EQ(unset->prepare("HW-T1"),
              Response::makeError(INTERNAL_SERVER_ERROR, "Firmware update parameters are not set."));
    // Without parameters there is no run: the legacy side is left alone.
    unset->update();
    // No case above called update either, so both lists must still be as empty as SetUp left them.
    EXPECT_TRUE(manager->calls.empty());
    EXPECT_TRUE(flasher->calls().empty());
}

}  // namespace
}  // namespace KDX
