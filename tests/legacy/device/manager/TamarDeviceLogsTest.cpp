#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "legacy/device/manager/TamarRig.h"
#include "support/LogCapture.h"

using namespace tamartest;
using boost::property_tree::ptree;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

const std::string kSerial = legacysim::SimIdentity().serial;

// Progress values the device reports while it walks.
struct Progress {
    static void record(void* user, Task::DeviceTask* task, float value) {
        auto* self = static_cast<Progress*>(user);
        self->values.push_back(value);
        self->withTask = self->withTask || task != nullptr;
    }
    void attach(TamarDevice& device) { device.setProgressCB(&Progress::record, this); }
    std::vector<float> values;
    bool withTask = false;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<ptree> libraryLogs() {
    std::vector<ptree> logs;
    for (const auto& log : Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial))
        logs.push_back(log.second);
    return logs;
}

std::vector<std::string> keysOf(const ptree& tree) {
    std::vector<std::string> keys;
    for (const auto& child : tree) keys.push_back(child.first);
    return keys;
}

}  // namespace

// Each new log becomes a tab-indented "utf-8" KFL file named from its kind, serial, device
// file name and time, with a library entry; progress counts the entries seen; the library is
// saved.
TEST(TamarDeviceLogs, StoresNewLogs) {
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/dives/1A.LOG", logOf("2021-03-04T05:06:07.123"));
    found.files().addFile("0:/dives/1B.LOG", logOf("2021-03-05T06:07:08"));
    found.files().addFile("0:/rndlogs/R1.LOG", logOf("2021-03-06T07:08:09", kSerial, "RnDLog"));
    Progress progress;
    progress.attach(*found.device);

    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDevice());

    const std::string first = "dive-" + kSerial + "-1A-2021-03-04T05_06_07.kfl";
    const std::string second = "dive-" + kSerial + "-1B-2021-03-05T06_07_08.kfl";
    const std::string rnd = "rnd-" + kSerial + "-R1-2021-03-06T07_08_09.kfl";
    for (const std::string& name : {first, second, rnd})
        EXPECT_TRUE(fs::exists(library.dir() / name)) << name;
    const std::string text = readText(library.dir() / first);
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>")) << text;
    EXPECT_NE(std::string::npos, text.find("\n\t<DeviceLog>")) << text;
    EXPECT_NE(std::string::npos, text.find("\n\t\t<Header>")) << text;
    ptree stored;
    boost::property_tree::read_xml((library.dir() / first).string(), stored);
    EXPECT_EQ("2021-03-04T05:06:07.123", stored.get<std::string>("kfl.DeviceLog.Header.DateTime"));
    EXPECT_EQ(kSerial, stored.get<std::string>("kfl.DeviceLog.Device.SerialNumber"));

    const std::vector<ptree> logs = libraryLogs();
    ASSERT_EQ(3u, logs.size());
    // The rnd folder is walked before the dives.
    const ptree& entry = logs[1];
    const std::vector<std::string> fields{"LogTime", "SyncedTime", "Filename", "DeviceFilename",
                                          "LogType"};
    const std::vector<std::string> keys = keysOf(entry);
    ASSERT_LE(5u, keys.size());
    EXPECT_EQ(fields, std::vector<std::string>(keys.begin(), keys.begin() + 5));
    EXPECT_EQ("2021-03-04T05:06:07.123", entry.get<std::string>("LogTime"));
    EXPECT_EQ(19u, entry.get<std::string>("SyncedTime").size());
    EXPECT_EQ(first, entry.get<std::string>("Filename"));
    EXPECT_EQ("1A.LOG", entry.get<std::string>("DeviceFilename"));
    EXPECT_EQ("dive", entry.get<std::string>("LogType"));
    EXPECT_EQ("rnd", logs[0].get<std::string>("LogType"));
    EXPECT_EQ("2021-03-05T06:07:08", logs[2].get<std::string>("LogTime"));

    // Per walk: entries seen / all entries for each log, then 1.0. The event folder holds
    // only its "FILECNT.DAT", the rnd folder that and one log, the dives folder two logs
    // listed before it.
    EXPECT_EQ((std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f / 3, 2.0f / 3, 1.0f}), progress.values);
    EXPECT_FALSE(progress.withTask);

    // Saved: a fresh load of the library knows the logs.
    Vellum::LogLibrary::appInstance()->load(library.dir());
    EXPECT_EQ(3u, libraryLogs().size());

    // A second walk reads no log again.
    const unsigned reads = found.watch().count(16, 1);
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDevice());
    EXPECT_EQ(reads, found.watch().count(16, 1));
    EXPECT_EQ(3u, libraryLogs().size());
}

// A log the library knows by its device file name, in any letter case, is not read; one it
// knows by its time is read but not stored again, and still counts as progress.
TEST(TamarDeviceLogs, KnownLogsAreSkipped) {
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/dives/DIVE0001.LOG", logOf("2021-03-04T05:06:07"));
    found.files().addFile("0:/dives/DIVE0002.LOG", logOf("2021-03-05T05:06:07"));
    ptree entry;
    entry.put("LogTime", "2021-03-05T05:06:07");
    entry.put("Filename", "elsewhere.kfl");
    entry.put("DeviceFilename", "other.log");
    Vellum::LogLibrary::appInstance()->addDeviceLog(found.device->getDeviceInfoTree(), entry);
    entry.put("LogTime", "2000-01-01T00:00:00");
    entry.put("DeviceFilename", "dive0001.log");
    Vellum::LogLibrary::appInstance()->addDeviceLog(found.device->getDeviceInfoTree(), entry);
    Progress progress;
    progress.attach(*found.device);

    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDiveLogs());
    EXPECT_EQ(std::vector<std::string>{"0:/dives/DIVE0002.LOG"}, requestedPaths(found.watch(), 0));
    EXPECT_EQ(2u, libraryLogs().size());
    EXPECT_EQ((std::vector<float>{2.0f / 3, 1.0f}), progress.values);
}

TEST(TamarDeviceLogs, MissingFolders) {
    struct Case {
        std::vector<std::string> remove;
        DeviceResult result;
    };
    const Case cases[] = {
        {{"0:/taevlog", "0:/rndlogs"}, DEVICE_RESULT_OK},
        {{"0:/taevlog", "0:/rndlogs", "0:/dives"}, DEVICE_RESULT_ERROR},
    };
    for (const Case& c : cases) {
        kfltest::LibraryFolder library;
        FoundTamar found;
        ASSERT_TRUE(found.device);
        found.files().addFile("0:/dives/1A.LOG", logOf("2021-03-04T05:06:07"));
        for (const std::string& folder : c.remove) found.files().remove(folder);
        EXPECT_EQ(c.result, found.device->loadDevice());
        EXPECT_EQ(c.result == DEVICE_RESULT_OK ? 1u : 0u, libraryLogs().size());
    }
}

TEST(TamarDeviceLogs, FolderWithoutLogsStoresNothing) {
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/dives/SUB/1A.LOG", logOf("2021-03-04T05:06:07"));
    Progress progress;
    progress.attach(*found.device);
    ASSERT_FALSE(fs::exists(library.dir() / "library.xml"));
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->processLogDirectory("0:/dives", "dive"));
    EXPECT_EQ(std::vector<float>{1.0f}, progress.values);
    EXPECT_TRUE(libraryLogs().empty());
    EXPECT_EQ(0u, found.watch().count(16, 0));
    EXPECT_TRUE(fs::exists(library.dir() / "library.xml"));
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->processLogDirectory("0:/dives", "move"));
}

// Texts of the device name one file inside the library folder.
TEST(TamarDeviceLogs, SerialWithPathStaysInTheLibrary) {
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/dives/1A.LOG", logOf("2021-03-04T05:06:07", "../../x"));
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDiveLogs());
    const std::string name = "dive-.._.._x-1A-2021-03-04T05_06_07.kfl";
    EXPECT_TRUE(fs::exists(library.dir() / name));
    EXPECT_FALSE(fs::exists(library.dir().parent_path() / "x-1A-2021-03-04T05_06_07.kfl"));
    ASSERT_EQ(1u, libraryLogs().size());
    EXPECT_EQ(name, libraryLogs()[0].get<std::string>("Filename"));
}

// Logs that cannot be read, decoded, timed or named are skipped; the walk goes on.
TEST(TamarDeviceLogs, BadLogsAreSkipped) {
    LogCapture log;
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/dives/1.LOG", Bytes{'K', 'B', 'E', 'M', 0xFF, 0xFF});
    found.files().addFile("0:/dives/2.LOG", logOf("not a time"));
    found.files().addFile("0:/dives/3.LOG", logOf(""));
    found.files().addFile("0:/dives/4.LOG", logOf("2021-03-04T05:06:07", ""));
    found.files().addFile("0:/dives/5.LOG", logOf("2021-03-04T05:06:07", kSerial, "RnDLog"));
    found.files().addFile("0:/dives/6", logOf("2021-03-04T05:06:07"));
    found.files().addFile("0:/dives/7.LOG", Bytes());
    found.files().addFile("0:/dives/8.LOG", logOf("2021-03-08T05:06:07"));
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDiveLogs());
    ASSERT_EQ(1u, libraryLogs().size());
    EXPECT_EQ("8.LOG", libraryLogs()[0].get<std::string>("DeviceFilename"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "Tamar: Failed to parse log 1.LOG"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "Tamar: Log is missing header, skipping it"));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "Tamar: Unexcpected log filename -> skiping file"));
}

// A stored file that cannot be written adds no entry, so the next walk tries again.
TEST(TamarDeviceLogs, FailedWriteAddsNoEntry) {
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/dives/1A.LOG", logOf("2021-03-04T05:06:07"));
    const fs::path blocked = library.dir() / ("dive-" + kSerial + "-1A-2021-03-04T05_06_07.kfl");
    fs::create_directories(blocked / "in-the-way");
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDiveLogs());
    EXPECT_TRUE(libraryLogs().empty());
    fs::remove_all(blocked);
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDiveLogs());
    EXPECT_EQ(1u, libraryLogs().size());
    EXPECT_TRUE(fs::is_regular_file(blocked));
}

// The stored name ends in the log's time to the second and ".kfl": a fraction goes, and a dot
// in the serial or the device's name takes nothing of the time, so two logs never share a
// file.
TEST(TamarDeviceLogs, StoredNamesKeepTheirTime) {
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/dives/A.B.LOG", logOf("2021-03-04T05:06:07", "S.1"));
    found.files().addFile("0:/dives/A.B.OLD", logOf("2021-03-05T05:06:07.250", "S.1"));
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDiveLogs());
    EXPECT_TRUE(fs::exists(library.dir() / "dive-S.1-A.B-2021-03-04T05_06_07.kfl"));
    EXPECT_TRUE(fs::exists(library.dir() / "dive-S.1-A.B-2021-03-05T05_06_07.kfl"));
    ASSERT_EQ(2u, libraryLogs().size());
    EXPECT_EQ("2021-03-05T05:06:07.250", libraryLogs()[1].get<std::string>("LogTime"));
}

// A long folder beside a library that holds its logs, by device file name or by time, is
// walked in work linear in both (at this size, asking the library once per file takes
// minutes): only the logs it knows by time alone and the new one are read, and a new log
// listed twice is stored once.
TEST(TamarDeviceLogs, LongFolderBesideALongLibrary) {
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    constexpr int kLogs = 8000;
    const auto timeOf = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "2021-03-04T%02d:%02d:%02d", i / 3600, i / 60 % 60,
                      i % 60);
        return std::string(text);
    };
    Vellum::LogLibrary* stored = Vellum::LogLibrary::appInstance();
    for (int i = 0; i < kLogs; ++i) {
        ptree entry;
        entry.put("LogTime", timeOf(i));
        entry.put("DeviceFilename", "d" + std::to_string(i) + ".log");
        stored->addDeviceLog(found.device->getDeviceInfoTree(), entry);
        found.files().addFile("0:/dives/D" + std::to_string(i) + ".LOG", Bytes{});
    }
    found.files().addFile("0:/dives/KNOWN.LOG", logOf(timeOf(kLogs / 2)));
    found.files().addFile("0:/dives/NEW1.LOG", logOf(timeOf(kLogs)));
    found.files().addFile("0:/dives/NEW2.LOG", logOf(timeOf(kLogs)));

    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDiveLogs());
    EXPECT_EQ(
        (std::vector<std::string>{"0:/dives/KNOWN.LOG", "0:/dives/NEW1.LOG", "0:/dives/NEW2.LOG"}),
        requestedPaths(found.watch(), 0));
    const std::vector<ptree> logs = libraryLogs();
    ASSERT_EQ(static_cast<std::size_t>(kLogs + 1), logs.size());
    EXPECT_EQ("NEW1.LOG", logs.back().get<std::string>("DeviceFilename"));
    EXPECT_EQ(timeOf(kLogs), logs.back().get<std::string>("LogTime"));
}
