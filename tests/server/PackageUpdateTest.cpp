// A whole package update run in the process against the simulated watch: the watch restarts
// into each mode, pulls the images, has its settings backed up, converted for the new firmware
// and written back, and ends in its application.
#include "resources/firmware/DeviceUpdater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "resources/firmware/FirmwarePackage.h"
#include "resources/firmware/FirmwareProvider.h"
#include "resources/firmware/FirmwareUpdateProgress.h"
#include "resources/firmware/FlasherImpl.h"
#include "resources/firmware/SettingsFixture.h"
#include "server/FirmwareOverWebsocket.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

namespace sf = settingsfixture;
using Bytes = std::vector<std::uint8_t>;
using ltjson::Json;

// The parser's error text is dropped, so a malformed answer shows up only through the expectations
// on the fields read from it.
Json parsed(const std::string& text) {
    std::string error;
    return Json::parse(text, error);
}

// Stands in for the client that is told about the update. It records what it is told and can be
// made to throw from either callback, which is how the tests bring exceptions into a run.
class RecordingClient : public FirmwareUpdateReport {
public:
    void firmwareUpdateProgress(int percent, const std::string&) override {
        std::function<void(int)> hook;
        {
            // The hook is copied under the lock and called after it is released. A hook may then
            // call progressSeen() without locking the same mutex twice, and the percentage is
            // already recorded if the hook throws.
            std::lock_guard<std::mutex> guard(mMutex);
            progress.push_back(percent);
            hook = onProgress;
        }
        if (hook) hook(percent);
    }
    void firmwareUpdateFinished(int result, const std::string&,
                                const std::string& details) override {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            finished.emplace_back(result, details);
        }
        // Thrown only after the result has been recorded, so a second report would show up as a
        // second entry in finished.
        if (throwOnFinish) throw std::runtime_error("client gone");
    }
    // Returns a copy made under the lock, so the caller can walk through it while further reports
    // come in.
    std::vector<int> progressSeen() {
        std::lock_guard<std::mutex> guard(mMutex);
        return progress;
    }

    // Called on the reporting thread with every percentage.
    std::function<void(int)> onProgress;
    bool throwOnFinish = false;
    std::vector<int> progress;
    // One entry for each finish report, as result and details. The tests compare the whole vector,
    // which also checks that there was exactly one report.
    std::vector<std::pair<int, std::string>> finished;

private:
    std::mutex mMutex;
};

// The watch's own flasher, whose switch back to the application throws.
class ThrowingBack : public LT::Flasher {
public:
    // The wrapped flasher must not be null; the methods forward to it without a check.
    explicit ThrowingBack(std::shared_ptr<LT::Flasher> real) : mReal(std::move(real)) {}
    int switchMode(Mode mode) override {
        // Switches to other modes reach the real flasher, so the watch does enter its update modes
        // and is then left there. A test using this class has to bring it back to the application
        // itself.
        if (mode == Application) throw std::runtime_error("link gone");
        return mReal->switchMode(mode);
    }
    int erase(EraseType type) override { return mReal->erase(type); }
    Mode checkMode(Mode mode) override { return mReal->checkMode(mode); }
    Response flash(const std::string& path, std::shared_ptr<std::istream> stream,
                   std::uint64_t size, DeviceWorker* worker) override {
        return mReal->flash(path, std::move(stream), size, worker);
    }
    Response tryUpdatePeripherals(bool force, DeviceWorker* worker) override {
        return mReal->tryUpdatePeripherals(force, worker);
    }
    Response updatePeripherals(bool force, DeviceWorker* worker) override {
        return mReal->updatePeripherals(force, worker);
    }
    std::string getSerial() const override { return mReal->getSerial(); }

private:
    std::shared_ptr<LT::Flasher> mReal;
};

// The names of the steps the updater ran, in order, from its log.
class StepLog {
public:
    // The callback is a plain function without an object, so the lines live in static storage and
    // have to be emptied for each log. Only one StepLog may exist at a time, since the destructor
    // removes whatever callback is set.
    StepLog() {
        lines().clear();
        Vellum::setDebugLogCallback(&StepLog::capture);
    }
    ~StepLog() { Vellum::setDebugLogCallback(nullptr); }
    static std::vector<std::string> steps() {
        std::lock_guard<std::mutex> guard(mutex());
        return lines();
    }

private:
    static bool capture(LogLevel, const char* line) {
        // Must match the updater's log text exactly, or no step is found. A line ending in
        // "Firmware flashing sequence step: Peripheral Updater" is stored as "Peripheral Updater";
        // lines without the text are passed over.
        static const std::string kStep = "Firmware flashing sequence step: ";
        const std::string text(line);
        const auto at = text.find(kStep);
        if (at != std::string::npos) {
            std::lock_guard<std::mutex> guard(mutex());
            lines().push_back(text.substr(at + kStep.size()));
        }
        return false;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

const char* const kOldRules = R"({"BackupFileVersion": 1, "BackupBlocks": [
  {"Name": "Config", "Directory": "config", "Recursive": false,
   "Files": ["(?!descript\\.kbm$).*"], "KbemDescriptorFile": "config/descript.kbm"},
  {"Name": "Plain", "Directory": "plain", "Recursive": false, "Files": [".*"]}]})";

// The block names are those of the old rules and only the directories differ, so what was saved
// from config and plain has to come back in config2 and plain2.
const char* const kNewRules = R"({"BackupFileVersion": 1, "BackupBlocks": [
  {"Name": "Config", "Directory": "config2", "Recursive": false,
   "Files": ["(?!descript\\.kbm$).*"], "KbemDescriptorFile": "config2/descript.kbm"},
  {"Name": "Plain", "Directory": "plain2", "Recursive": false, "Files": [".*"]}]})";

// Runs the real updater against the simulator. Tests reach the watch in two ways: by requests that
// script its answers or read its counters, and by files placed straight into its file system
// folder.
class PackageUpdateTest : public test::FirmwareOverWebsocket {
protected:
    void SetUp() override {
        FirmwareOverWebsocket::SetUp();
        // A fatal failure in the base class returns only from its own SetUp, so it has to be asked
        // for before the device is used.
        if (HasFatalFailure()) return;
        lattice::Lattice::getInstance().getCommunication()->setTimingForTest(
            200, lattice::LatticeCommunication::kLivenessMs, 200);
        // Every switch restarts the watch into the mode asked; nothing to do for peripherals.
        ASSERT_NO_FATAL_FAILURE(put("/SimFlash/Mode", R"({"modeStatus":202,"downMs":300})"));
        ASSERT_NO_FATAL_FAILURE(put("/SimFlash/Script", R"({"startStatus":406})"));
        putFile("settings/BackupRules.json", kOldRules);
        putFile("config/descript.kbm", sf::oldDescriptor());
        // Encoded with the old descriptor. The normal-sequence test later expects the same
        // settings encoded with the new one, which a plain copy of this file would not satisfy.
        putFile("config/a.bin", sf::encode(sf::oldDescriptor(), kSettings));
        putFile("plain/p.txt", "hello");
    }

    // The assertion leaves only this helper. Callers that must not go on after a refused request
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    void put(const std::string& path, const std::string& body) {
        const Response done = onDevice(ltclient::Operation::PUT, path, body);
        ASSERT_EQ(OK, done.status()) << path << " " << done.message();
    }
    std::string get(const std::string& path) {
        return onDevice(ltclient::Operation::GET, path, "").message();
    }

    void putFile(const std::string& name, const Bytes& bytes) const {
        const auto file = fsroot() / name;
        boost::filesystem::create_directories(file.parent_path());
        std::ofstream(file.string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    void putFile(const std::string& name, const std::string& text) const {
        putFile(name, Bytes(text.begin(), text.end()));
    }
    // A file that does not exist reads as empty, so it fails a comparison with expected content
    // without an exception.
    Bytes file(const std::string& name) const {
        std::ifstream in((fsroot() / name).string(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The simulator leaves a flashed image in its root folder as <image>.img, where the test can
    // compare it with what was packed.
    std::string kept(const std::string& image) const {
        const Bytes bytes = file(image + ".img");
        return {bytes.begin(), bytes.end()};
    }
    boost::filesystem::path fsroot() const { return dir / "sim" / "fsroot"; }

    // The watch connects again as another variant and version ("<variant> <sw>").
    void reconnectAs(const std::string& identity) {
        // The identity has to be in place before the watch connects again. For "QuarrymoorC
        // 1.7.30" the part before the space, QuarrymoorC, is the variant waited for at the end.
        putFile("sim-identity", identity);
        node->removeRoute(serial, LT::ConnectionType::Tcp, address);
        // Waits for the old connection to be seen as gone; otherwise the wait at the end could
        // look at the old connection.
        ASSERT_TRUE(testsupport::waitFor([&] { return !device->connected(); }));
        connector->doLtDeviceDiscovered(LT::ConnectionType::Tcp, serial, "Simulator", address,
                                        address);
        std::map<std::string, ltjson::Json> options;
        ASSERT_TRUE(node->addRoute(serial, LT::ConnectionType::Tcp, address, options));
        const std::string variant = identity.substr(0, identity.find(' '));
        ASSERT_TRUE(testsupport::waitFor([&] {
            // The fixture's device is replaced here, so an updater made afterwards works on the
            // device as it is now known. It may be null or still without the new variant for a
            // while, hence the three conditions.
            device = connector->findDevice(serial);
            return device != nullptr && device->connected() &&
                   device->getDeviceInfo()["variant"].string_value() == variant;
        }));
    }

    // The firmware's flash takes the old settings with it and brings its own rules and layout.
    void installNewFirmwareOnFirstFlash() {
        // The first percentages, 0 to 2, belong to the start and the rules; 10 and above mean
        // flashing. Acting at the first value from 10 on puts the change after the backup and
        // before the rules are read again. The flag keeps later reports from wiping the restored
        // files.
        client->onProgress = [this](int percent) {
            if (percent < 10 || newFirmware) return;
            newFirmware = true;
            boost::filesystem::remove_all(fsroot() / "config");
            boost::filesystem::remove_all(fsroot() / "plain");
            putFile("settings/BackupRules.json", kNewRules);
            putFile("config2/descript.kbm", sf::newDescriptor());
        };
    }

    // What the simulated watch counted of its flashing service.
    std::map<std::string, int> counts() {
        // The answer is a list of words such as "modeSwitch=6 lastMode=5", and each is split at
        // its equals sign. Words without one are ignored. A name that was not reported reads as 0
        // when a test looks it up with operator[].
        std::map<std::string, int> result;
        const Json answer = parsed(get("/SimFlash/Counts"));
        std::istringstream words(answer["Content"].string_value());
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) {
                result[word.substr(0, equals)] = std::stoi(word.substr(equals + 1));
            }
        }
        return result;
    }
    // What the watch was told of its settings: "backup", "restore", "language=<n>".
    std::string settingsLog() { return parsed(get("/SimSettings/Log"))["Content"].string_value(); }

    // Shortens the pauses and polling intervals that a run really sits through to milliseconds,
    // while the limits on waiting for the watch stay long, so a slow machine does not fail the
    // test.
    static DeviceUpdater::Timing shortTiming() {
        DeviceUpdater::Timing timing;
        // Upper bounds only: the watch is back long before.
        timing.switchWaitSeconds = 30;
        timing.returnWaitSeconds = 30;
        timing.flasher.transferPoll = std::chrono::milliseconds(5);
        timing.flasher.peripheralSettle = std::chrono::milliseconds(1);
        timing.flasher.spontaneousReset = std::chrono::seconds(0);
        timing.flasher.afterReset = std::chrono::milliseconds(1);
        timing.flasher.reconnect = std::chrono::seconds(5);
        timing.flasher.peripheralPoll = std::chrono::milliseconds(1);
        timing.flasher.launcherStart = std::chrono::milliseconds(1);
        timing.flasher.retryPause = std::chrono::milliseconds(1);
        timing.commands.eventTimeoutMs = 20000;
        timing.restorePause = std::chrono::milliseconds(1);
        return timing;
    }

    // A null flasher leaves it to the updater to use its own. The device and server are passed as
    // plain pointers and stay owned by the fixture, so the updater must not outlive them. The
    // client is the one set at the time of the call.
    std::unique_ptr<DeviceUpdater> makeUpdater(std::shared_ptr<LT::Flasher> flasher = nullptr) {
        return std::make_unique<DeviceUpdater>(device.get(), server.get(), client,
                                               server->getFirmwareProvider(), std::move(flasher),
                                               nullptr, DeviceUpdater::Services{}, shortTiming());
    }

    // Performs one complete update with a new updater. It returns after the finish report has been
    // made, so the tests can check client and done straight away. A failed prepare() ends it
    // before anything is updated.
    void run(const std::string& package, std::shared_ptr<LT::Flasher> flasher = nullptr) {
        auto updater = makeUpdater(std::move(flasher));
        updater->setUpdateParams(serial, package, false, 0, true, [this] { ++done; });
        const Response prepared = updater->prepare("HW-T1");
        ASSERT_EQ(prepared.status(), OK) << prepared.errorText();
        updater->update();
    }

    // Repeatable content that differs by seed. The i / 7 term keeps it from repeating every 256
    // bytes: with seed 13, byte 0 is 0 and byte 256 is 36. A block written to the wrong place or
    // written twice therefore changes the comparison.
    static std::string image(std::size_t size, int seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * seed + i / 7);
        return bytes;
    }

    // The settings in plain form; tests encode them with the old or the new descriptor as needed.
    const std::string kSettings = sf::settings(4, 120);
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    // Set once the simulated new firmware has replaced the settings folders, so that it happens a
    // single time.
    bool newFirmware = false;
    // Counts the calls of the on-done callback. Tests that run more than one update set it back to
    // 0 in between.
    int done = 0;
};

TEST_F(PackageUpdateTest, NormalSequenceBacksUpFlashesAndRestoresForTheNewFirmware) {
    // The three images differ in size and seed, so one flashed in place of another would be
    // noticed.
    const std::string bootloader = image(700, 13);
    const std::string app = image(1500, 31);
    const std::string filesystem = image(900, 7);
    testsupport::FirmwarePackage package({{"LowPowerBootloader", bootloader},
                                          {"LowPowerApplication", app},
                                          {"LowPowerFilesystem", filesystem}});
    installNewFirmwareOnFirstFlash();
    StepLog log;

    ASSERT_NO_FATAL_FAILURE(run(package.path()));

    // A single entry means one finish report, and 0 with no details means success.
    ASSERT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{0, ""}}));
    EXPECT_EQ(done, 1);
    // The rules are downloaded twice: the first time they are the old firmware's and steer the
    // backup, the second time the new firmware's and steer the restore. The bootloader comes
    // before the application, and the erase directly before the application image.
    EXPECT_EQ(StepLog::steps(),
              (std::vector<std::string>{
                  "Rules Downloader", "Settings Downloader", "Mode Switch to UpdateBootloader",
                  "Image Flash UpdateLpMiro", "Mode Switch to UpdateApplication",
                  "Erasing Flash area IntFlash", "Image Flash UpdateLpApp",
                  "Image Flash UpdateLpFilesystem", "Mode Switch to UpdatePeripherals",
                  "Peripheral Updater", "Mode Switch to FileSynchronization", "Rules Downloader",
                  "Settings Preprocessor", "Settings Updater", "Settings Uploader"}));
    // The sanity check, the five planned switches... and back to the application.
    auto seen = counts();
    // Four of the six are the "Mode Switch" steps in the list above. The other two, the sanity
    // check and the way back to the application, are not logged as steps; the failed backup in the
    // next test shows these two alone.
    EXPECT_EQ(seen["modeSwitch"], 6);
    EXPECT_EQ(seen["lastMode"], 5);
    EXPECT_EQ(seen["intErase"], 1);
    EXPECT_EQ(kept("UpdateLpMiro"), bootloader);
    EXPECT_EQ(kept("UpdateLpApp"), app);
    EXPECT_EQ(kept("UpdateLpFilesystem"), filesystem);
    EXPECT_EQ(settingsLog(), "backup restore");
    // Converted to the new firmware's layout, in the new firmware's places.
    EXPECT_EQ(file("config2/a.bin"), sf::encode(sf::newDescriptor(), kSettings));
    EXPECT_EQ(file("plain2/p.txt"), Bytes({'h', 'e', 'l', 'l', 'o'}));

    // 0 first, the rules ticks, the flash band, the restore bands; never down, never 100.
    const auto progress = client->progressSeen();
    // Fatal, because front() below may not be called on an empty vector.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    // Equal neighbours are accepted, so a percentage may be reported twice but may not fall.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    const auto has = [&](int low, int high) {
        return std::any_of(progress.begin(), progress.end(),
                           [&](int p) { return p >= low && p <= high; });
    };
    // Both rules ticks have to appear, 1 and 2; for the wider bands that follow one value inside
    // is enough.
    EXPECT_TRUE(has(1, 1) && has(2, 2));
    EXPECT_TRUE(has(10, 60));
    EXPECT_TRUE(has(82, 99));
    // The end of the update is told by the finish report and not by a progress of 100.
    EXPECT_FALSE(has(100, 1000));
}

// Two runs against the same watch. The first must stop before it changes anything, the second gets
// past the flash and fails afterwards; both must leave the watch in its application.
TEST_F(PackageUpdateTest, AFailedBackupFlashesNothingAndAFailedRestoreIsReported) {
    testsupport::FirmwarePackage package(
        {{"LowPowerBootloader", image(500, 3)}, {"LowPowerApplication", image(800, 5)}});
    const std::string command = "/net/" + serial + "/Settings/Device/";

    // The watch refuses to prepare its backup: nothing is erased or flashed.
    put("/SimSettings/Script", R"({"backupStatus":503})");
    ASSERT_NO_FATAL_FAILURE(run(package.path()));
    // The failure names the command that was refused, so the expected text is built from the
    // serial of this run.
    EXPECT_EQ(client->finished,
              (std::vector<std::pair<int, std::string>>{
                  {3, "Failed to command watch (" + command + "Backup/Command)"}}));
    auto seen = counts();
    EXPECT_EQ(seen["intErase"], 0);
    // The simulator would have kept each flashed image as a file, so the missing files show that
    // no image arrived.
    EXPECT_FALSE(boost::filesystem::exists(fsroot() / "UpdateLpMiro.img"));
    EXPECT_FALSE(boost::filesystem::exists(fsroot() / "UpdateLpApp.img"));
    // Sanity check and back.
    EXPECT_EQ(seen["modeSwitch"], 2);
    EXPECT_EQ(seen["lastMode"], 5);
    EXPECT_EQ(done, 1);

    // It refuses to take the restored files over: the flash is done, the restore failed.
    client = std::make_shared<RecordingClient>();
    // The recorder and the counter start again for the second run, while the simulator's own
    // counts go on.
    done = 0;
    put("/SimSettings/Script", R"({"backupStatus":200,"restoreStatus":503})");
    ASSERT_NO_FATAL_FAILURE(run(package.path()));
    // A different result code from the failed backup: here the new firmware is already on the
    // watch and only its settings are in doubt.
    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{
                                    {8, "Failed to (fully) restore settings in watch"}}));
    seen = counts();
    // The count was 0 after the first run, so this one erase belongs to the second.
    EXPECT_EQ(seen["intErase"], 1);
    EXPECT_EQ(seen["lastMode"], 5);
    EXPECT_EQ(done, 1);
}

TEST_F(PackageUpdateTest, WithoutRulesTheBuiltInOnesAreUsedAndTheWatchIsNotCommanded) {
    boost::filesystem::remove(fsroot() / "settings" / "BackupRules.json");
    // Placed in the folder that the built-in rules are expected to cover; without it there might
    // be nothing to back up.
    putFile("settings/ui.txt", "ui");
    testsupport::FirmwarePackage package({{"LowPowerApplication", image(800, 5)}});
    StepLog log;

    ASSERT_NO_FATAL_FAILURE(run(package.path()));

    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{0, ""}}));
    EXPECT_EQ(settingsLog(), "");
    // The built-in rules found the settings file: it was backed up and written back.
    const auto steps = StepLog::steps();
    // This run does not wipe the settings folder, so the file's content alone would not prove that
    // anything was written. The upload step in the log does.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Settings Uploader"), 1);
    EXPECT_EQ(file("settings/ui.txt"), Bytes({'u', 'i'}));
}

TEST_F(PackageUpdateTest, AChineseWatchIsUpdatedInEnglishAndGetsItsLanguageBack) {
    // The watch comes back as the variant and version that need it.
    ASSERT_NO_FATAL_FAILURE(reconnectAs("QuarrymoorC 1.7.30"));
    testsupport::FirmwarePackage package({{"LowPowerApplication", image(800, 5)}});

    put("/SimSettings/Script", R"({"language":11})");
    ASSERT_NO_FATAL_FAILURE(run(package.path()));
    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{0, ""}}));
    // The language is changed before the backup and put back after the restore, so both settings
    // commands are carried out in language 2. The log keeps growing over the runs, and the later
    // comparisons therefore begin with this text.
    EXPECT_EQ(settingsLog(), "language=2 backup restore language=11");

    // After a failed step.
    client = std::make_shared<RecordingClient>();
    put("/SimSettings/Script", R"({"backupStatus":503})");
    ASSERT_NO_FATAL_FAILURE(run(package.path()));
    // Fatal, since the next line reads the first entry.
    ASSERT_EQ(client->finished.size(), 1u);
    EXPECT_EQ(client->finished[0].first, 3);
    // The second run adds "language=2 backup language=11": no restore follows the refused backup,
    // yet the language still returns to 11.
    EXPECT_EQ(settingsLog(), "language=2 backup restore language=11 language=2 backup language=11");

    // After an exception in the run: switched back, on-done once, reported unknown.
    client = std::make_shared<RecordingClient>();
    // Throws at the first percentage reported, before the backup command. That is why this run
    // adds only the two language changes to the log.
    client->onProgress = [](int) { throw std::runtime_error("client gone"); };
    done = 0;
    put("/SimSettings/Script", R"({"backupStatus":200})");
    ASSERT_NO_FATAL_FAILURE(run(package.path()));
    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{11, ""}}));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(counts()["lastMode"], 5);
    EXPECT_EQ(settingsLog(),
              "language=2 backup restore language=11 language=2 backup "
              "language=11 language=2 language=11");

    // The switch back throws: the language still goes back, on-done and the report once.
    client = std::make_shared<RecordingClient>();
    done = 0;
    // A real flasher for the wrapper to forward to, with its progress sent to the new client. The
    // 800 is the size of the package's one image.
    const auto real = std::make_shared<LT::FlasherImpl>(
        serial, std::make_shared<FirmwareUpdateProgress>(serial, client, 800),
        server->getFirmwareProvider(), shortTiming().flasher);
    ASSERT_NO_FATAL_FAILURE(run(package.path(), std::make_shared<ThrowingBack>(real)));
    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{11, ""}}));
    EXPECT_EQ(done, 1);
    const std::string thrown = settingsLog();
    // Only the end is compared: whatever else this run logged, the last entry has to be the return
    // to language 11. The leading space makes it match a whole word.
    EXPECT_EQ(thrown.substr(thrown.size() - std::string(" language=11").size()), " language=11")
        << thrown;
    // Back in the application for what follows, switched as the updater switches: the device
    // is expected to leave and come back, so that a slow return does not count as a loss.
    const Response back =
        LT::FirmwareSequencer::Switch(real, device.get(), LT::Flasher::Application, 30)();
    ASSERT_EQ(OK, back.status()) << back.errorText();

    // Another software version is left alone.
    ASSERT_NO_FATAL_FAILURE(reconnectAs("QuarrymoorC 1.7.31"));
    client = std::make_shared<RecordingClient>();
    // With 1.7.31 the log gains only a backup and a restore, though the variant is the same.
    // Everything up to the length of the saved text belongs to earlier runs and is cut off.
    ASSERT_NO_FATAL_FAILURE(run(package.path()));
    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{0, ""}}));
    EXPECT_EQ(settingsLog().substr(thrown.size()), " backup restore");
}

// The exception comes from the report of a successful run. It must not lead to a second report, as
// an exception during the run does with code 11, and on-done must still be called exactly once.
TEST_F(PackageUpdateTest, AFinishReportThatThrowsIsMadeOnce) {
    testsupport::FirmwarePackage package({{"LowPowerApplication", image(800, 5)}});
    client->throwOnFinish = true;
    ASSERT_NO_FATAL_FAILURE(run(package.path()));
    EXPECT_EQ(client->finished, (std::vector<std::pair<int, std::string>>{{0, ""}}));
    EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace KDX
