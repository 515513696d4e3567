/*
 * Tests the steps that keep a watch's settings across a firmware update: read the rules, fetch the
 * files, map them to the new rules, re-encode them and write them back. The first tests run the
 * conversion and the rule look-up on data in memory; the later ones run the whole chain against a
 * simulated watch. There backup() fills one shared settings object and restore() changes it in
 * place and uploads it, so a backup comes first and the test swaps the watch's folder in between.
 * The watch's answers are scripted before a step starts, and its command log shows afterwards
 * which commands reached it.
 */
#include "resources/firmware/SettingsSteps.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "SettingsFixture.h"
#include "SettingsSimulator.h"
#include "resources/devices/DeviceWorker.h"
#include "support/LogCapture.h"

using namespace KDX;
using namespace KDX::LT::FirmwareSequencer;
using KDX::LT::DeviceSettings;
using testsupport::LogCapture;
namespace sf = settingsfixture;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One byte per character and no terminator, so the result compares directly with what file() reads
// from the watch's folder.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The service's server, except that a subscriber to the watch's restore status is told the end
// of the last restore before its subscription is answered, as a status resource that answers
// a new subscriber with its last value does.
class StaleStatusServer : public Server {
public:
    // The real server is held by reference and must outlive this object.
    StaleStatusServer(const Server& real, std::string statusUri)
        : mReal(real), mStatusUri(std::move(statusUri)) {}

    using Server::del;
    using Server::get;
    using Server::post;
    using Server::put;

    // A subscription is recognised by its body, which carries the status uri, and not by the uri
    // that is posted to. Posts that do not mention the status go straight to the real server.
    std::uint32_t post(const std::string& uri, const std::string& body,
                       const Callback& callback) const override {
        if (body.find(mStatusUri) != std::string::npos) {
            // Body 2 is the value that ends a restore successfully, the same one the scripts below
            // send as the last of "1 2".
            const std::string stale =
                ltjson::Json(
                    ltjson::Json::object{{"Uri", mStatusUri}, {"Method", "PUT"}, {"Body", 2}})
                    .dump();
            // Called on the poster's own thread before the post is forwarded, so the old end
            // arrives ahead of the answer to the subscription. The text is a local string, and the
            // pointer to it is good only during this call.
            callback(0, PUT, Header(OK, mStatusUri, stale.size(), {}, 0), &stale);
            ++mStaleTold;
        }
        // The real subscription is still made, so the watch's own events follow the stale one.
        return mReal.post(uri, body, callback);
    }
    // Like put and del below, handed on unchanged: the early event in post is the one difference
    // from the real server.
    std::uint32_t get(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mReal.get(uri, body, callback);
    }
    std::uint32_t put(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mReal.put(uri, body, callback);
    }
    std::uint32_t del(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mReal.del(uri, body, callback);
    }

    // Lets a test prove that the stale event was really delivered; without that check it could
    // pass with nothing stale ever told.
    int staleTold() const { return mStaleTold; }

private:
    const Server& mReal;
    std::string mStatusUri;
    // Mutable because post is const, and atomic so that it can be read while another thread posts.
    mutable std::atomic<int> mStaleTold{0};
};

// The device whose update runs the steps: only its stop matters here.
class Worker : public DeviceWorker {
public:
    // No connection stands behind this worker, so it claims to have one, and a reset has nothing
    // to do.
    bool connected() override { return true; }
    void resetDeviceConnection(const std::string&) override {}
};

// The files of a block as name and bytes, in order.
std::vector<std::pair<std::string, Bytes>> filesOf(const DeviceSettings::Block& block) {
    // Pairs compare by value where the block holds pointers, so a single EXPECT_EQ covers names,
    // contents and order.
    std::vector<std::pair<std::string, Bytes>> out;
    for (const auto& file : block.files) out.emplace_back(file->name, file->bytes);
    return out;
}

// The old layout has Volume in chunk 1 and Brightness in chunk 2, both uint8; the new one has
// Brightness in 7 and Volume in 9, both uint16. The updater has to carry 3 and 200 over by their
// paths, as neither ids nor widths agree. The file's bytes are replaced in place.
TEST(SettingsUpdaterTest, ReEncodesFromTheOldDescriptorToTheNew) {
    const std::string json = sf::settings(3, 200);
    DeviceSettings::File oldDescriptor{"config/descript.kbm", sf::oldDescriptor(), false};
    DeviceSettings::File newDescriptor{"config/descript.kbm", sf::newDescriptor(), false};
    DeviceSettings::File file{"a.bin", sf::encode(sf::oldDescriptor(), json), false};
    ASSERT_TRUE(SettingsUpdater::kbemUpdater(oldDescriptor, newDescriptor, file));
    EXPECT_EQ(sf::encode(sf::newDescriptor(), json), file.bytes);
    // Shows that the two layouts really give different bytes; if they were equal, the check above
    // would also pass for an updater that did nothing.
    EXPECT_NE(sf::encode(sf::oldDescriptor(), json), file.bytes);
}

// Each case breaks the conversion at another point: the output holds no data, the input cannot be
// decoded, or the new descriptor is no descriptor. The file must keep its bytes in all three, so
// that it can still be judged or written as it was.
TEST(SettingsUpdaterTest, AConversionThatCannotBeMadeLeavesTheFileAsItWas) {
    const Bytes original = sf::encode(sf::oldDescriptor(), sf::settings(3, 200));
    struct Case {
        const char* what;
        Bytes oldDescriptor;
        Bytes newDescriptor;
        Bytes bytes;
        const char* logged;
    } cases[] = {
        // Nothing of the file fits the new layout: the header alone is no settings file.
        {"no data", sf::oldDescriptor(), sf::unrelatedDescriptor(), original,
         "KFL Parser decoder failed: output data missing"},
        {"not KBEM", sf::oldDescriptor(), sf::newDescriptor(), text("settings"),
         "Error decoding a.bin"},
        {"bad new descriptor", sf::oldDescriptor(), text("descriptor"), original,
         "Error encoding a.bin"},
    };
    for (const Case& c : cases) {
        // A capture for each case, so that the count of one below is that case's own error and not
        // a sum over the loop.
        LogCapture log;
        DeviceSettings::File file{"a.bin", c.bytes, false};
        // The descriptors get names of their own, "o" and "n", while the expected decoding and
        // encoding errors name the settings file, a.bin.
        EXPECT_FALSE(SettingsUpdater::kbemUpdater({"o", c.oldDescriptor, false},
                                                  {"n", c.newDescriptor, false}, file))
            << c.what;
        EXPECT_EQ(c.bytes, file.bytes) << c.what;
        EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, c.logged)) << c.what;
    }
}

TEST(SettingsUpdaterTest, OnlyBlocksWithBothDescriptorsAreConverted) {
    const std::string json = sf::settings(5, 90);
    auto settings = std::make_shared<DeviceSettings>();
    // Builds a block with one file and adds it to the settings. Empty descriptor bytes mean that
    // the block has no such descriptor, and the member then stays as constructed.
    const auto block = [&](const char* name, Bytes oldDescriptor, Bytes newDescriptor,
                           Bytes bytes) {
        auto b = std::make_shared<DeviceSettings::Block>();
        b->name = name;
        if (!oldDescriptor.empty()) b->descriptor = {"old.kbm", oldDescriptor, false};
        if (!newDescriptor.empty()) b->newDescriptor = {"new.kbm", newDescriptor, false};
        b->files.push_back(std::make_shared<DeviceSettings::File>(
            DeviceSettings::File{std::string(name) + ".bin", std::move(bytes), false}));
        settings->blocks.push_back(b);
        return b;
    };
    const Bytes old = sf::encode(sf::oldDescriptor(), json);
    const auto converted = block("converted", sf::oldDescriptor(), sf::newDescriptor(), old);
    const auto noNew = block("noNew", sf::oldDescriptor(), {}, old);
    // The content is not KBEM on purpose: an attempt to convert it would fail and set the failed
    // flag, which is checked at the end.
    const auto noOld = block("noOld", {}, sf::newDescriptor(), text("plain"));
    // Has both descriptors but a file that cannot be decoded. The file is marked as failed, while
    // the step itself still answers OK and the other blocks are converted.
    const auto broken = block("broken", sf::oldDescriptor(), sf::newDescriptor(), text("x"));
    const auto skipped = block("skipped", sf::oldDescriptor(), sf::newDescriptor(), old);
    // Set after the block went into the settings; both hold the same object, so the updater sees
    // it.
    skipped->skip = true;

    std::vector<std::uint64_t> progress;
    SettingsUpdater updater(settings, [&](std::uint64_t blocks) { progress.push_back(blocks); });
    EXPECT_EQ(OK, updater.step().status());
    // Each call carries the number of blocks, not a running index: five files in five blocks give
    // 5, 5, 5, 5, 5. The skipped block and those without a descriptor count as well.
    EXPECT_EQ(std::vector<std::uint64_t>(5, 5), progress);
    EXPECT_EQ(sf::encode(sf::newDescriptor(), json), converted->files[0]->bytes);
    EXPECT_EQ(old, noNew->files[0]->bytes);
    EXPECT_EQ(text("plain"), noOld->files[0]->bytes);
    EXPECT_TRUE(broken->files[0]->failed);
    EXPECT_EQ(old, skipped->files[0]->bytes);
    EXPECT_FALSE(converted->files[0]->failed || noNew->files[0]->failed ||
                 noOld->files[0]->failed || skipped->files[0]->failed);
}

// The built-in rules are JSON text and must parse with the same parser as a watch's own rules. The
// order of the blocks is part of what is checked here.
TEST(SettingsRulesTest, BuiltInRulesAndBlockLookUp) {
    std::string error;
    const auto rules = ltjson::Json::parse(RulesDownloader::builtInRules(), error);
    ASSERT_EQ("", error);
    EXPECT_EQ(1, rules["BackupFileVersion"].int_value());
    const auto& blocks = rules["BackupBlocks"].array_items();
    ASSERT_EQ(4u, blocks.size());
    EXPECT_EQ("ActivityDailyLogs", blocks[0]["Name"].string_value());
    // The look-ahead leaves out just the exact name: "descript.kbm" does not match, while "day1"
    // does, and so does "descript.kbm2", because the $ stands inside the look-ahead. The
    // descriptor is thus not kept as a settings file too.
    EXPECT_EQ("(?!descript\\.kbm$).*", blocks[0]["Files"][0].string_value());
    EXPECT_TRUE(blocks[0]["AllowMissingDescriptor"].bool_value());
    EXPECT_EQ("activitytimeline/descript.kbm", blocks[0]["KbemDescriptorFile"].string_value());
    EXPECT_EQ("settings/ble", blocks[1]["Directory"].string_value());
    EXPECT_EQ("SGEE", blocks[2]["Name"].string_value());
    EXPECT_EQ("ui\\.txt", blocks[3]["Files"][0].string_value());
    EXPECT_EQ(4u, blocks[3]["Files"].array_items().size());

    // The look-up is exact and case-sensitive. An unknown name, a name that is no text and rules
    // that are null all give a null Json rather than an error.
    EXPECT_EQ(blocks[2], SettingsPreprocessor::findBlockByName(rules, "SGEE"));
    EXPECT_EQ(ltjson::Json(), SettingsPreprocessor::findBlockByName(rules, "sgee"));
    EXPECT_EQ(ltjson::Json(), SettingsPreprocessor::findBlockByName(rules, ltjson::Json(1)));
    EXPECT_EQ(ltjson::Json(), SettingsPreprocessor::findBlockByName(ltjson::Json(), "SGEE"));
}

TEST(SettingsRulesTest, EachKeptBlockFindsItsRuleByOneLookUp) {
    // 20,000 kept blocks against 20,000 rules in the reverse order, with a rule named twice
    // (the first wins, as in findBlockByName), rules without a text name and a block the new
    // rules lack.
    constexpr int kBlocks = 20000;
    ltjson::Json::array rules;
    // A rule whose name is a number stands first, so the index over the names has to pass over it
    // and go on.
    rules.push_back(ltjson::Json::object{{"Name", 7}, {"Directory", "number"}});
    // Reverse order makes a search per block expensive: B19999 is the 2nd rule but B0 the
    // 20,001st, so block i would cost 20,001 - i visits, about 200 million together.
    for (int i = kBlocks - 1; i >= 0; --i)
        rules.push_back(ltjson::Json::object{{"Name", "B" + std::to_string(i)},
                                             {"Directory", "dir" + std::to_string(i)}});
    // A second rule for B5 with another directory. Block B5 must still get "dir5", so a later rule
    // may not overwrite an earlier one of the same name.
    rules.push_back(ltjson::Json::object{{"Name", "B5"}, {"Directory", "second"}});
    rules.push_back(ltjson::Json::object{{"Directory", "unnamed"}});
    // The list is copied into the object, so rules.size() can still be used at the end: 1 numbered
    // + 20,000 + 1 repeated + 1 unnamed = 20,003 visits expected.
    auto newRules = std::make_shared<ltjson::Json>(
        ltjson::Json::object{{"BackupFileVersion", 1}, {"BackupBlocks", rules}});
    auto settings = std::make_shared<DeviceSettings>();
    // The bound is inclusive: 20,001 blocks are made, and the last of them has no rule and must
    // come out as skipped.
    for (int i = 0; i <= kBlocks; ++i) {
        auto block = std::make_shared<DeviceSettings::Block>();
        block->name = "B" + std::to_string(i);  // B20000 is not in the rules
        settings->blocks.push_back(block);
    }
    LogCapture log;
    SettingsPreprocessor step("SN", settings, newRules, nullptr);
    EXPECT_EQ(step.step().status(), OK);
    EXPECT_EQ(settings->blocks[5]->targetDirectory, "dir5");
    EXPECT_EQ(settings->blocks[19999]->targetDirectory, "dir19999");
    EXPECT_FALSE(settings->blocks[19999]->skip);
    EXPECT_TRUE(settings->blocks[kBlocks]->skip);
    // ASSERT stops at the first wrong block, where EXPECT could print up to 20,000 failures.
    for (int i = 0; i < kBlocks; ++i)
        ASSERT_EQ(settings->blocks[i]->targetDirectory, "dir" + std::to_string(i)) << i;
    // One walk of the rules: a search per block would visit some 200,000,000.
    EXPECT_EQ(step.rulesVisited(), static_cast<std::uint64_t>(rules.size()));
}

// ---- against the simulated watch ------------------------------------------------------------

// One update's backup and restore, with short waits: the shared objects the orchestrator
// keeps and what the callbacks were told.
class SettingsStepsTest : public KDX::test::SettingsSimulator {
protected:
    // Ten seconds leave room for a slow machine. Tests that want a wait to run out lower these
    // values before they call backup() or restore().
    void SetUp() override {
        SettingsSimulator::SetUp();
        timing.subscribeTimeoutMs = 10000;
        timing.eventTimeoutMs = 10000;
    }

    // Fills settings, oldRules and defaultRules from the watch as it is now. Blocks from an
    // earlier call are not cleared here; tests that run it again and look at the blocks do that
    // themselves.
    Response backup() {
        // Run as the orchestrator runs its steps.
        Response rules = RulesDownloader(mSerial, oldRules, defaultRules, [this] { ++ticks; })();
        // Rules that cannot be read or followed end the backup here, before the downloader is
        // built, so the settings are not touched.
        if (rules.status() != OK) return rules;
        SettingsDownloader downloader(
            mSerial, settings, defaultRules, server(), oldRules,
            [this](std::uint64_t files) { restoreFiles.push_back(files); },
            [this](std::uint64_t blocks) { backupProgress.push_back(blocks); });
        // Timing and worker must be set before the call, which blocks until the backup is done,
        // has failed or is stopped.
        downloader.setTiming(timing);
        downloader.stopWith(stopWorker);
        return downloader();
    }

    // The order matters: the preprocessor gives each block its target directory or marks it as
    // skipped, the updater converts the bytes, and the uploader writes the result. The bytes are
    // changed inside settings, so a second call starts from what the first left; the tests that
    // repeat it use a block without descriptors, which is not converted. No flag is given to the
    // rules download, so defaultRules keeps what backup() found.
    Response restore() {
        Response rules = RulesDownloader(mSerial, newRules, nullptr, [this] { ++ticks; })();
        if (rules.status() != OK) return rules;
        // One callback serves all three steps, so restoreProgress holds their calls one after the
        // other.
        const auto progress = [this](std::uint64_t blocks) { restoreProgress.push_back(blocks); };
        Response r = SettingsPreprocessor(mSerial, settings, newRules, progress)();
        if (r.status() != OK) return r;
        r = SettingsUpdater(settings, progress)();
        if (r.status() != OK) return r;
        SettingsUploader uploader(mSerial, settings, defaultRules, server(), progress);
        uploader.setTiming(timing);
        // The pause lies between the last file written and the restore command; see the stop test,
        // which holds the uploader there.
        uploader.setRestorePause(restorePause);
        uploader.stopWith(stopWorker);
        return uploader();
    }

    // Null means that the block was not kept, which many tests check for. Otherwise the pointer
    // belongs to settings and is good only while the block stays in its list.
    const DeviceSettings::Block* block(const std::string& name) const {
        for (const auto& b : settings->blocks) {
            if (b->name == name) return b.get();
        }
        return nullptr;
    }

    // Asked anew in each backup() and restore(), so a test can put another server in between the
    // two.
    const Server* server() const { return eventServer != nullptr ? eventServer : mServer.get(); }

    // Handed to the steps when they are built; a change takes effect with the next backup() or
    // restore().
    UpdateCommandHandler::Timing timing;
    std::chrono::milliseconds restorePause{1};
    // The server the steps subscribe through; the service's own unless set.
    const Server* eventServer = nullptr;
    // Not owned: the test keeps the worker alive while a step uses it. It stays null in tests that
    // stop nothing.
    DeviceWorker* stopWorker = nullptr;
    std::shared_ptr<DeviceSettings> settings = std::make_shared<DeviceSettings>();
    // Set by the backup when the watch has no rules of its own and read by the uploader, which
    // then sends no restore command.
    Flag defaultRules = std::make_shared<bool>(false);
    Rules oldRules = std::make_shared<ltjson::Json>();
    Rules newRules = std::make_shared<ltjson::Json>();
    // Counts the calls of the rules download's callback, from backup and restore together.
    int ticks = 0;
    // Gets one entry, the number of files kept, when a backup succeeds; it stays empty when one
    // fails, so a test can tell failure from success by it.
    std::vector<std::uint64_t> restoreFiles;
    std::vector<std::uint64_t> backupProgress;
    std::vector<std::uint64_t> restoreProgress;
};

// Plain has no descriptor here, so its files are kept as they are.
const char* const kOldRules = R"({"BackupFileVersion": 1, "BackupBlocks": [
  {"Name": "Config", "Directory": "config", "Recursive": false,
   "Files": ["(?!descript\\.kbm$).*"], "KbemDescriptorFile": "config/descript.kbm"},
  {"Name": "Plain", "Directory": "plain", "Recursive": true, "Files": [".*"]}]})";

// The blocks stand in the other order and in other directories, so a restore that matched them by
// position would put files in the wrong place. Plain now names a descriptor, which it did not have
// when it was kept.
const char* const kNewRules = R"({"BackupFileVersion": 1, "BackupBlocks": [
  {"Name": "Plain", "Directory": "plain2", "Recursive": true, "Files": [".*"],
   "KbemDescriptorFile": "plain2/descript.kbm"},
  {"Name": "Config", "Directory": "config2", "Recursive": false,
   "Files": ["(?!descript\\.kbm$).*"], "KbemDescriptorFile": "config2/descript.kbm"}]})";

// The whole way once: keep the files under the old rules, replace the watch's folder with the new
// firmware's, and write them back. Config is re-encoded and moves from config to config2; Plain
// only moves.
TEST_F(SettingsStepsTest, BackupThenRestoreReEncodesForTheNewFirmware) {
    const std::string json = sf::settings(4, 120);
    putFile("settings/BackupRules.json", kOldRules);
    putFile("config/descript.kbm", sf::oldDescriptor());
    putFile("config/a.bin", sf::encode(sf::oldDescriptor(), json));
    putFile("plain/p.txt", "hello");
    putFile("plain/sub/q.txt", "deeper");

    const Response backedUp = backup();
    ASSERT_EQ(OK, backedUp.status()) << backedUp.errorText();
    EXPECT_FALSE(*defaultRules);
    EXPECT_EQ("backup", commandLog());
    // a.bin, p.txt and sub/q.txt: the descriptor is kept beside its block and is not counted as a
    // file.
    EXPECT_EQ(std::vector<std::uint64_t>{3}, restoreFiles);
    // One call for each of the two blocks, each carrying the total of 2.
    EXPECT_EQ(std::vector<std::uint64_t>(2, 2), backupProgress);
    EXPECT_EQ(2, ticks);
    ASSERT_EQ(2u, settings->blocks.size());
    ASSERT_NE(nullptr, block("Config"));
    EXPECT_EQ("config/descript.kbm", block("Config")->descriptor.name);
    EXPECT_EQ(sf::oldDescriptor(), block("Config")->descriptor.bytes);
    ASSERT_EQ(1u, block("Config")->files.size());
    EXPECT_EQ("a.bin", block("Config")->files[0]->name);
    ASSERT_NE(nullptr, block("Plain"));
    // The flag is kept with the block because sub/q.txt is only found by descending into the
    // folder.
    EXPECT_TRUE(block("Plain")->recursive);
    EXPECT_EQ(2u, block("Plain")->files.size());

    // The new firmware: the old files are gone, the rules and descriptors are its own.
    boost::filesystem::remove_all(fsroot());
    putFile("settings/BackupRules.json", kNewRules);
    putFile("config2/descript.kbm", sf::newDescriptor());
    putFile("plain2/descript.kbm", sf::newDescriptor());

    const Response restored = restore();
    ASSERT_EQ(OK, restored.status()) << restored.errorText();
    EXPECT_EQ("backup restore", commandLog());
    EXPECT_EQ(sf::encode(sf::newDescriptor(), json), file("config2/a.bin"));
    // A block kept without descriptor goes back byte for byte, whatever the new rules say.
    EXPECT_EQ(text("hello"), file("plain2/p.txt"));
    EXPECT_EQ(text("deeper"), file("plain2/sub/q.txt"));
    // Two calls for each rules download, one download in backup() and one in restore().
    EXPECT_EQ(4, ticks);
    // Pre-processing, updating (once per file) and upload.
    EXPECT_EQ(std::vector<std::uint64_t>(2 + 3 + 2, 2), restoreProgress);
}

TEST_F(SettingsStepsTest, WithoutRulesTheBuiltInOnesAreUsedAndTheWatchIsNotCommanded) {
    putFile("settings/ui.txt", "ui");
    putFile("settings/time", "t");
    putFile("settings/other", "not named by the rules");
    putFile("sgee/almanac", "sgee");
    putFile("activitytimeline/day1", "no descriptor: the block is left out");

    const Response backedUp = backup();
    ASSERT_EQ(OK, backedUp.status()) << backedUp.errorText();
    EXPECT_TRUE(*defaultRules);
    // ui.txt, time and almanac. settings/other matches no pattern, and day1 goes with its block,
    // which lacks its descriptor.
    EXPECT_EQ(std::vector<std::uint64_t>{3}, restoreFiles);
    // The activity block needs its descriptor; the BLE folder the watch lacks is kept empty.
    EXPECT_EQ(nullptr, block("ActivityDailyLogs"));
    ASSERT_NE(nullptr, block("FallbackBLE"));
    EXPECT_TRUE(block("FallbackBLE")->files.empty());
    // The comparison covers the order as well: ui.txt, which the first pattern names, stands
    // before time.
    ASSERT_NE(nullptr, block("FallbackSettings"));
    EXPECT_EQ(
        (std::vector<std::pair<std::string, Bytes>>{{"ui.txt", text("ui")}, {"time", text("t")}}),
        filesOf(*block("FallbackSettings")));

    // The folder is empty now, so the restore falls back to the built-in rules again and has to
    // create the directories it writes to.
    boost::filesystem::remove_all(fsroot());
    const Response restored = restore();
    ASSERT_EQ(OK, restored.status()) << restored.errorText();
    EXPECT_EQ(text("ui"), file("settings/ui.txt"));
    EXPECT_EQ(text("t"), file("settings/time"));
    EXPECT_EQ(text("sgee"), file("sgee/almanac"));
    EXPECT_FALSE(exists("settings/other"));
    // The log covers both halves: neither a backup nor a restore command was sent.
    EXPECT_EQ("", commandLog());
}

// Seven rules, each with its own fate. Kept, Loose and Gone give files, Cache opts out, Bad has no
// usable directory, Unlisted names a folder that does not exist, and NoDescriptor names a
// descriptor that does not exist. None of them makes the backup as a whole fail.
TEST_F(SettingsStepsTest, TheRulesDecideWhatIsKeptAndWhereItGoes) {
    const std::string json = sf::settings(9, 30);
    putFile("settings/BackupRules.json", R"({"BackupFileVersion": 1, "BackupBlocks": [
      {"Name": "Kept", "Directory": "kept", "Recursive": false, "Files": ["(?!d\\.kbm$).*"],
       "KbemDescriptorFile": "kept/d.kbm"},
      {"Name": "Loose", "Directory": "loose", "Recursive": false, "Files": ["(?!d\\.kbm$).*"],
       "KbemDescriptorFile": "loose/d.kbm"},
      {"Name": "Gone", "Directory": "gone", "Recursive": false, "Files": [".*"]},
      {"Name": "Cache", "Directory": "cache", "Recursive": false, "Files": [".*"],
       "Backup": false},
      {"Name": "Bad", "Directory": 7, "Recursive": false, "Files": [".*"]},
      {"Name": "Unlisted", "Directory": "none", "Recursive": false, "Files": [".*"]},
      {"Name": "NoDescriptor", "Directory": "nodesc", "Recursive": false, "Files": [".*"],
       "KbemDescriptorFile": "nodesc/d.kbm"}]})");
    for (const char* dir : {"kept", "loose"}) {
        putFile(std::string(dir) + "/d.kbm", sf::oldDescriptor());
        putFile(std::string(dir) + "/s.bin", sf::encode(sf::oldDescriptor(), json));
    }
    putFile("gone/g", "g");
    putFile("cache/c", "c");
    putFile("nodesc/n", "n");

    LogCapture log;
    ASSERT_EQ(OK, backup().status());
    // kept/s.bin, loose/s.bin and gone/g.
    EXPECT_EQ(std::vector<std::uint64_t>{3}, restoreFiles);
    // Rules that keep nothing are counted too, so the progress still reaches all seven.
    EXPECT_EQ(std::vector<std::uint64_t>(7, 7), backupProgress);
    EXPECT_EQ(nullptr, block("Cache"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_INFO, "Block \"Cache\" is marked not to be backed up"));
    EXPECT_EQ(nullptr, block("Bad"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "Invalid/missing Directory"));
    EXPECT_EQ(nullptr, block("NoDescriptor"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "Could not read descriptor from nodesc/d.kbm"));
    // A folder that cannot be listed leaves an empty block behind and an error in the log, whereas
    // a missing descriptor drops the block.
    ASSERT_NE(nullptr, block("Unlisted"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "Could not get file listing from none"));

    boost::filesystem::remove_all(fsroot());
    // Gone is no longer named, Loose may go without its descriptor, and Cache, which the backup
    // left out, is now wanted.
    putFile("settings/BackupRules.json", R"({"BackupFileVersion": 1, "BackupBlocks": [
      {"Name": "Kept", "Directory": "kept", "Recursive": false, "Files": [".*"],
       "KbemDescriptorFile": "kept/d.kbm"},
      {"Name": "Loose", "Directory": "loose", "Recursive": false, "Files": [".*"],
       "KbemDescriptorFile": "loose/d.kbm", "AllowMissingDescriptor": true},
      {"Name": "Cache", "Directory": "cache", "Recursive": false, "Files": [".*"]}]})");
    // Only Kept gets a new descriptor; loose/d.kbm stays missing on purpose.
    putFile("kept/d.kbm", sf::newDescriptor());
    const Response restored = restore();
    ASSERT_EQ(OK, restored.status()) << restored.errorText();
    EXPECT_EQ(sf::encode(sf::newDescriptor(), json), file("kept/s.bin"));
    // Without its new descriptor the block goes back as it was.
    EXPECT_EQ(sf::encode(sf::oldDescriptor(), json), file("loose/s.bin"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_INFO, "Block Loose allows missing descriptor"));
    EXPECT_FALSE(exists("gone/g"));
    // The block is reported twice, as information when no rule is found for it and as an error
    // when the upload passes over it. The restore still answers OK.
    EXPECT_EQ(1u, log.count(LOG_LEVEL_INFO, "Block missing in new rules, not restoring \"Gone\""));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "Not restoring block Gone due to update error"));
    EXPECT_FALSE(exists("cache/c"));
    EXPECT_EQ("backup restore", commandLog());
}

// An unknown version is logged and nothing is kept, yet the step answers OK, so it does not hold
// up the update. The backup command is sent all the same.
TEST_F(SettingsStepsTest, OtherRuleVersionsAndEmptyBackupsTouchNothing) {
    putFile("settings/BackupRules.json",
            R"({"BackupFileVersion": 2, "BackupBlocks": [
                {"Name": "S", "Directory": "settings", "Recursive": false, "Files": [".*"]}]})");
    LogCapture log;
    ASSERT_EQ(OK, backup().status());
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "Not supported BackupRules version: 2"));
    EXPECT_TRUE(settings->blocks.empty());
    // Not even a zero is told when no rules were followed.
    EXPECT_TRUE(restoreFiles.empty());
    EXPECT_EQ("backup", commandLog());

    // Nothing written back: no pause, no restore command.
    SettingsUploader uploader(mSerial, settings, defaultRules, mServer.get(), nullptr);
    uploader.setTiming(timing);
    uploader.setRestorePause(std::chrono::milliseconds(1));
    EXPECT_EQ(OK, uploader.step().status());
    EXPECT_EQ("backup", commandLog());
}

// A language set through the script shows in the resource but not in the log; only the PUT adds an
// entry, so the log holds "language=2" alone.
TEST_F(SettingsStepsTest, TheSimulatedWatchKeepsItsLanguage) {
    LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
    const std::string language = "/net/" + mSerial + "/Settings/General/Language";
    ASSERT_EQ(OK, script(R"({"language": 11})"));
    EXPECT_EQ(11, sync.get(language, "", 10000).mBody["Content"].int_value());
    EXPECT_EQ(OK, sync.put(language, R"({"Value": 2})", 10000).status());
    EXPECT_EQ(2, sync.get(language, "", 10000).mBody["Content"].int_value());
    EXPECT_EQ("language=2", commandLog());
}

TEST_F(SettingsStepsTest, AFailedBackupAnswersWithItsReason) {
    putFile("settings/BackupRules.json", R"({"BackupFileVersion": 1, "BackupBlocks": [
      {"Name": "Plain", "Directory": "plain", "Recursive": false, "Files": [".*"]}]})");
    putFile("plain/p", "p");
    const std::string command = "/net/" + mSerial + "/Settings/Device/Backup/Command";
    // The script keeps what a later one does not mention: the second case sets the status back to
    // 200 after the 503, and the third relies on that. In the events 0 and 1 mean that the watch
    // goes on, 2 ends the backup, and 7 is taken as a failure with that code.
    struct Case {
        const char* script;
        const char* reason;
    } cases[] = {
        {R"({"backupStatus": 503})", "Failed to command watch ("},
        {R"({"backupStatus": 200, "backupEvents": "0 1 7"})",
         "FirmwareSequencer::UpdateCommandHandler: Event handling failed with code 7"},
        {R"({"backupEvents": "1"})", "Failed to receive \"Completed\" event from watch, code 0"},
    };
    // The third case sends a 1 and then nothing, so it lasts until this wait runs out; code 0 in
    // its message stands for no end received.
    timing.eventTimeoutMs = 300;
    for (const Case& c : cases) {
        ASSERT_EQ(OK, script(c.script));
        settings->blocks.clear();
        restoreFiles.clear();
        const Response r = backup();
        EXPECT_EQ(INTERNAL_SERVER_ERROR, r.status()) << c.script;
        // Position 0 means that the text begins with the reason; what follows it, such as the
        // command's uri, is left open.
        EXPECT_EQ(0u, r.errorText().find(c.reason)) << r.errorText();
        EXPECT_TRUE(settings->blocks.empty()) << c.script;
        EXPECT_TRUE(restoreFiles.empty()) << c.script;
    }
    // The lambda scripts a refusal and runs the backup while the comparison is being made; here
    // the whole message is compared, with the uri in brackets.
    EXPECT_EQ("Failed to command watch (" + command + ")", [&] {
        EXPECT_EQ(OK, script(R"({"backupStatus": 404})"));
        return backup().errorText();
    }());
    // Three cases and the 404: refused commands are in the log as well.
    EXPECT_EQ("backup backup backup backup", commandLog());

    // Without a server nothing can wait for the watch's events: not even the command goes.
    ASSERT_EQ(OK, script(R"({"backupStatus": 200, "backupEvents": "2"})"));
    // Built directly and not through backup(), which would put in the fixture's server. The
    // callbacks are null too, and the step fails before it has anything to tell.
    SettingsDownloader noServer(mSerial, settings, defaultRules, nullptr, oldRules, nullptr,
                                nullptr);
    const Response r = noServer.step();
    EXPECT_EQ(INTERNAL_SERVER_ERROR, r.status());
    EXPECT_EQ(0u, r.errorText().find("FirmwareSequencer::UpdateCommandHandler: Failed to "
                                     "construct event collector: "))
        << r.errorText();
    EXPECT_EQ("backup backup backup backup", commandLog());

    // A file the watch lists but cannot give.
    boost::filesystem::create_symlink(fsroot() / "plain" / "missing", fsroot() / "plain" / "q");
    // plain/q is a link to a file that does not exist, so it is listed but cannot be read. One
    // unreadable file fails the whole backup, unlike a folder that cannot be listed.
    const Response unreadable = backup();
    EXPECT_EQ(INTERNAL_SERVER_ERROR, unreadable.status());
    EXPECT_EQ("Could not read file from plain/q", unreadable.errorText());
    EXPECT_TRUE(restoreFiles.empty());

    // Rules the watch gives but that cannot be followed.
    for (const char* rules :
         {R"({"BackupFileVersion": 1, )", R"({"BackupFileVersion": "1"})", "null"}) {
        putFile("settings/BackupRules.json", rules);
        *oldRules = ltjson::Json();
        const Response bad = backup();
        EXPECT_EQ(INTERNAL_SERVER_ERROR, bad.status()) << rules;
        EXPECT_TRUE(bad.errorText().find("Invalid") == 0) << bad.errorText();
        // The rules were emptied before the call, so this shows that refused rules are not stored,
        // not even in part.
        EXPECT_EQ(ltjson::Json(), *oldRules) << rules;
    }
    EXPECT_EQ("Invalid/missing BackupFileVersion format", [&] {
        putFile("settings/BackupRules.json", R"({"BackupBlocks": []})");
        return backup().errorText();
    }());
}

TEST_F(SettingsStepsTest, AWatchThatIsAlwaysStillWorkingIsGivenUpOn) {
    putFile("settings/BackupRules.json", R"({"BackupFileVersion": 1, "BackupBlocks": [
      {"Name": "Plain", "Directory": "plain", "Recursive": false, "Files": [".*"]}]})");
    putFile("plain/p", "p");
    // More than a second of "still working", an event every few milliseconds, then
    // "completed": no single event wait runs out, only the wait for the command as a whole.
    std::string events;
    // Gives 120 events that say the watch goes on, before the 2 that would end the backup.
    for (int i = 0; i < 60; ++i) events += "0 1 ";
    events += "2";
    ASSERT_EQ(OK, script(R"({"backupEvents": ")" + events + R"("})"));
    // The wait for one event is longer than the total of 500 ms, so only the total can end this
    // backup.
    timing.eventTimeoutMs = 1000;
    timing.totalTimeoutMs = 500;
    const Response r = backup();
    EXPECT_EQ(INTERNAL_SERVER_ERROR, r.status());
    // The same message as for a watch that falls silent: the caller is not told which of the two
    // limits ran out.
    EXPECT_EQ("Failed to receive \"Completed\" event from watch, code 0", r.errorText());
    EXPECT_TRUE(settings->blocks.empty());
    EXPECT_TRUE(restoreFiles.empty());
}

// The first half mixes a failed write with a refused command, the second tries the command's
// outcomes with all writes succeeding, and the last uses rules that cannot be parsed.
TEST_F(SettingsStepsTest, AFailedRestoreIsReportedAfterEveryWrite) {
    putFile("settings/BackupRules.json", R"({"BackupFileVersion": 1, "BackupBlocks": [
      {"Name": "Plain", "Directory": "plain", "Recursive": false, "Files": [".*"]}]})");
    putFile("plain/a", "a");
    putFile("plain/b", "b");
    putFile("plain/c", "c");
    ASSERT_EQ(OK, backup().status());
    ASSERT_EQ(std::vector<std::uint64_t>{3}, restoreFiles);

    // A folder where a file goes, and a watch that refuses to take the files over.
    boost::filesystem::remove_all(fsroot() / "plain");
    // A directory named b cannot be opened as a file, so the write of plain/b fails, while a
    // before it and c after it can succeed.
    boost::filesystem::create_directories(fsroot() / "plain" / "b");
    ASSERT_EQ(OK, script(R"({"restoreStatus": 500})"));
    const Response r = restore();
    EXPECT_EQ(INTERNAL_SERVER_ERROR, r.status());
    // Both the write and the command fail here; the write's error is the one reported.
    EXPECT_EQ("Could not write file to plain/b", r.errorText());
    EXPECT_EQ(text("a"), file("plain/a"));
    EXPECT_EQ(text("c"), file("plain/c"));
    // The restore command goes out although a file could not be written, so the watch still takes
    // over those that were.
    EXPECT_EQ("backup restore", commandLog());

    boost::filesystem::remove_all(fsroot() / "plain");
    // An event 3 fails the restore as a refused command does, and with the same text. An empty
    // reason stands for success. The last case keeps the status 200 set by the one before it.
    const struct {
        const char* script;
        const char* reason;
    } commands[] = {
        {R"({"restoreStatus": 500})", "Failed to (fully) restore settings in watch"},
        {R"({"restoreStatus": 200, "restoreEvents": "1 3"})",
         "Failed to (fully) restore settings in watch"},
        {R"({"restoreEvents": "1 2"})", ""},
    };
    for (const auto& c : commands) {
        ASSERT_EQ(OK, script(c.script));
        const Response again = restore();
        EXPECT_EQ(c.reason[0] == 0 ? OK : INTERNAL_SERVER_ERROR, again.status()) << c.script;
        EXPECT_EQ(c.reason, again.errorText()) << c.script;
        EXPECT_EQ(text("b"), file("plain/b")) << c.script;
    }
    // One restore from the first half and three from the loop; refused ones are logged too.
    EXPECT_EQ("backup restore restore restore restore", commandLog());

    // New rules that cannot be followed: nothing is written.
    boost::filesystem::remove_all(fsroot() / "plain");
    putFile("settings/BackupRules.json", "{");
    const Response bad = restore();
    EXPECT_EQ(INTERNAL_SERVER_ERROR, bad.status());
    EXPECT_EQ(0u, bad.errorText().find("Invalid format in settings/BackupRules.json: "))
        << bad.errorText();
    // restore() ends at the rules, before any step that writes.
    EXPECT_FALSE(exists("plain/a"));
}

}  // namespace

namespace {

// Checks the stop at two points: while the downloader waits for the watch's events, and while the
// uploader pauses before its command. Both waits are set to ten minutes, so a quick end can only
// come from the stop.
TEST_F(SettingsStepsTest, TheServicesStopEndsTheWaitForTheWatchAndTheRestorePause) {
    putFile("settings/BackupRules.json", R"({"BackupFileVersion": 1, "BackupBlocks": [
      {"Name": "Plain", "Directory": "plain", "Recursive": false, "Files": [".*"]}]})");
    putFile("plain/p", "p");
    Worker worker;
    stopWorker = &worker;
    using Clock = std::chrono::steady_clock;

    // The watch takes the backup command and then says nothing, for longer than the test.
    ASSERT_EQ(OK, script(R"({"backupEvents": "none"})"));
    timing.eventTimeoutMs = 600000;
    // backup() blocks, so it runs on a thread of its own while this one watches the log and stops
    // the worker.
    auto waiting = std::async(std::launch::async, [this] { return backup(); });
    // Waits until the watch has the command; a stop sent earlier could end the backup before the
    // wait that is to be tested.
    ASSERT_TRUE(testsupport::waitFor([&] { return commandLog() == "backup"; }));
    const auto stopped = Clock::now();
    worker.stopJobs();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(10)));
    const Response r = waiting.get();
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
    EXPECT_EQ(INTERNAL_SERVER_ERROR, r.status());
    EXPECT_EQ("The service stops", r.errorText());
    EXPECT_TRUE(restoreFiles.empty());

    // Files written back before the stop stay written; the watch is not commanded to take them.
    Worker running;
    // A fresh worker, because the first has already been stopped.
    stopWorker = &running;
    ASSERT_EQ(OK, script(R"({"backupEvents": "2"})"));
    // The object is shared by both parts of the test, so it is emptied before the next backup
    // fills it.
    settings->blocks.clear();
    ASSERT_EQ(OK, backup().status());
    boost::filesystem::remove_all(fsroot() / "plain");
    restorePause = std::chrono::minutes(10);
    auto restoring = std::async(std::launch::async, [this] { return restore(); });
    // Once the content is there the write is done, and the uploader has only the pause and the
    // command left.
    ASSERT_TRUE(testsupport::waitFor([&] { return file("plain/p") == text("p"); }));
    running.stopJobs();
    ASSERT_EQ(std::future_status::ready, restoring.wait_for(std::chrono::seconds(10)));
    const Response restored = restoring.get();
    EXPECT_EQ(INTERNAL_SERVER_ERROR, restored.status());
    EXPECT_EQ("The service stops", restored.errorText());
    // Two backups and no restore: the stop came between the files and the command.
    EXPECT_EQ("backup backup", commandLog());
}

}  // namespace

namespace {

TEST_F(SettingsStepsTest, AStaleCompletedToldBeforeTheCommandDoesNotEndTheRestore) {
    putFile("settings/BackupRules.json", R"({"BackupFileVersion": 1, "BackupBlocks": [
      {"Name": "Plain", "Directory": "plain", "Recursive": false, "Files": [".*"]}]})");
    putFile("plain/p", "p");
    ASSERT_EQ(OK, backup().status());
    ASSERT_EQ(std::vector<std::uint64_t>{1}, restoreFiles);
    // The uri has no "/net/" in front, since it must be found as it stands in the body of the
    // subscription.
    const StaleStatusServer stale(*mServer, mSerial + "/Settings/Device/Restore/Status");
    // Set only after the backup, which ran through the real server.
    eventServer = &stale;

    // The watch takes the restore command and never completes it: only the old end could end
    // the wait, and it does not.
    ASSERT_EQ(OK, script(R"({"restoreEvents": "1"})"));
    // Half a second is enough: the wait has to run out, as the watch sends only a 1.
    timing.eventTimeoutMs = 500;
    const Response waited = restore();
    // Without this count the failure below would prove nothing, since a stale event that was never
    // told could not end the wait either.
    EXPECT_EQ(1, stale.staleTold());
    EXPECT_EQ(INTERNAL_SERVER_ERROR, waited.status());
    EXPECT_EQ("Failed to (fully) restore settings in watch", waited.errorText());

    // The watch's own end is the one that counts.
    ASSERT_EQ(OK, script(R"({"restoreEvents": "1 2"})"));
    timing.eventTimeoutMs = 10000;
    const Response completed = restore();
    // The count goes on from the first restore: each restore subscribes once and is told the old
    // end once.
    EXPECT_EQ(2, stale.staleTold());
    EXPECT_EQ(OK, completed.status()) << completed.errorText();
    EXPECT_EQ("backup restore restore", commandLog());
}

}  // namespace
