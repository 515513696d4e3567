/*
 * Exercises a device library that is held as a property tree and stored as an XML file. The tests
 * fill the tree through lib() and look at it from two sides: the getters show the state in memory,
 * readText(libraryFile()) the state on disk. updateDevice, updateDeviceData and setLastSyncStatus
 * write the file themselves, while a log added by addDeviceLog waits for a later write. load(mDir)
 * replaces the tree by what the file holds, so checks after it prove what was really written. The
 * later tests cover damaged input, failing writes, the save at stop and concurrent writers.
 */
#include "LibraryTestSupport.h"
#include "legacy/model/base/ModelTestSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

using namespace librarytest;
using modeltest::LogCapture;
namespace pt = boost::property_tree;
using boost::posix_time::time_from_string;

namespace {

TEST_F(LibraryTest, WritesTheDocumentWithTabsAndNoAttributes) {
    // No save() follows: updateDevice alone must produce the file. The trailing " BSL" of the name
    // is cut before it is stored.
    lib().updateDevice(info("123", "Tern BSL"));
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Devices>\n"
        "\t<Device>\n"
        "\t\t<Serial>123</Serial>\n"
        "\t\t<Name>Tern</Name>\n"
        "\t\t<Model>Tern</Model>\n"
        "\t\t<HwVersion>A</HwVersion>\n"
        "\t</Device>\n"
        "</Devices>\n",
        readText(libraryFile()));
}

TEST_F(LibraryTest, EverythingSurvivesAReload) {
    ptree device = info("123");
    device.put("realserial", "R-9");
    lib().updateDevice(device);
    lib().addDeviceLog(device, logEntry("2020-01-02T03:04:05.500"));
    // Written with the named constant and read back below as group 2, so the constant and the
    // number must keep naming the same group, also in files already stored.
    lib().setLastSyncStatus("123", Vellum::LogLibrary::kSyncSettings, true, "2021-05-06T07:08:09");
    lib().save();

    // Without this load the checks below would only see the tree still in memory.
    lib().load(mDir);
    EXPECT_EQ((std::vector<std::string>{"123"}), lib().getDevices());
    const ptree log = lib().getDeviceLog("123", "2020-01-02T03:04:05.500");
    EXPECT_EQ("log.bin", log.get("Filename", ""));
    EXPECT_EQ("1.2.0", log.get("SwVersion", ""));
    std::string time;
    // The time was set under the serial "123"; reading it through the real serial shows that
    // RealSerial survived the reload too.
    lib().getLastSyncStatus("R-9", 2, true, time);
    EXPECT_EQ("2021-05-06T07:08:09", time);
    // getDeviceInfo turns the entry back into the key style of the input: Name is found as "name",
    // HwVersion as "version.hardware".
    const ptree back = lib().getDeviceInfo("123");
    EXPECT_EQ("Tern", back.get("name", "?"));
    EXPECT_EQ("A", back.get("version.hardware", "?"));
}

// One leading '#' is ignored on either side and the rest must be equal, including case and blanks.
// "#123" and "123" match, but "##123" still keeps one '#' and does not. An empty wanted serial
// finds nothing.
TEST_F(LibraryTest, SerialsMatchWithOneLeadingHashOnly) {
    struct Case {
        const char* stored;
        const char* wanted;
        bool found;
    };
    const Case cases[] = {
        {"123", "123", true},    {"#123", "123", true},   {"123", "#123", true},
        {"##123", "123", false}, {"123", "##123", false}, {" 123", "123", false},
        {"abc", "ABC", false},   {"123", "", false},
    };
    for (const auto& c : cases) {
        // The file is absent at this point, so the load empties the tree. A device left from an
        // earlier case could otherwise answer for this one.
        lib().load(mDir);
        lib().updateDevice(info(c.stored));
        EXPECT_EQ(c.found, lib().hasDevice(c.wanted)) << c.stored << " / " << c.wanted;
        // updateDevice has just written the file; left in place, it would bring the device back at
        // the next load.
        fs::remove(libraryFile());
    }
}

// Lookups differ in what they accept as a serial: hasDevice, hasLog, getDeviceLogs and
// getDeviceData also take the real serial, whereas findLogNode and removeDevice go by the plain
// serial only.
TEST_F(LibraryTest, RealSerialFindsTheDeviceButNotItsLogsByTimeOrItsRemoval) {
    ptree device = info("S-1");
    device.put("realserial", "R-1");
    lib().addDeviceLog(device, logEntry("2020-01-01T00:00:00"));
    EXPECT_TRUE(lib().hasDevice("R-1"));
    // The '#' rule holds for the plain serial alone; a real serial has to match as it is.
    EXPECT_FALSE(lib().hasDevice("#R-1"));
    EXPECT_TRUE(lib().hasLog("R-1", "2020-01-01T00:00:00"));
    EXPECT_EQ(1u, lib().getDeviceLogs("R-1").size());
    EXPECT_EQ("S-1", lib().getDeviceData("R-1").get("Serial", ""));
    EXPECT_EQ(nullptr, lib().findLogNode("R-1", "2020-01-01T00:00:00"));
    EXPECT_NE(nullptr, lib().findLogNode("#S-1", "2020-01-01T00:00:00"));
    // A real serial removes nothing here and raises no error, so the device must still be there
    // afterwards.
    lib().removeDevice("R-1");
    EXPECT_TRUE(lib().hasDevice("S-1"));
    lib().removeDevice("#S-1");
    EXPECT_FALSE(lib().hasDevice("S-1"));
}

TEST_F(LibraryTest, RefreshingADeviceEntry) {
    struct Case {
        const char* name;
        const char* stored;
    };
    // Only the exact ending " BSL" is cut. Without the blank before it, or with another blank
    // after it, the name stays whole; a name that is nothing but the ending becomes empty.
    const Case names[] = {
        {"Tern BSL", "Tern"}, {"TernBSL", "TernBSL"}, {"Tern BSL ", "Tern BSL "}, {" BSL", ""}};
    for (const auto& c : names) {
        lib().updateDevice(info("1", c.name));
        EXPECT_EQ(c.stored, lib().getDeviceData("1").get("Name", "?")) << c.name;
    }

    ptree device = info("1");
    device.put("realserial", "R-1");
    lib().updateDevice(device);
    // A refresh that lacks fields does not keep the old ones: Model and Name become empty strings.
    // RealSerial is the exception and stays, as it would otherwise be lost with the first sparse
    // update.
    ptree sparse;
    sparse.put("serial", "1");
    lib().updateDevice(sparse);
    const ptree entry = lib().getDeviceData("1");
    EXPECT_EQ("", entry.get("Model", "?"));
    EXPECT_EQ("", entry.get("Name", "?"));
    EXPECT_EQ("R-1", entry.get("RealSerial", "?"));
    // All updates above used serial "1" and must have refreshed one entry instead of adding more.
    EXPECT_EQ(1u, lib().getDevicesTree().size());
}

TEST_F(LibraryTest, ADeviceWithoutSerialChangesNothing) {
    ptree noSerial = info("");
    lib().updateDevice(noSerial);
    // An empty serial and a missing one are separate inputs; both must leave tree and disk
    // untouched.
    noSerial.erase("serial");
    lib().updateDevice(noSerial);
    EXPECT_FALSE(fs::exists(libraryFile()));
    EXPECT_TRUE(lib().getDevicesTree().empty());
}

TEST_F(LibraryTest, LogsAreKeptAsGivenAndMatchedByExactTime) {
    lib().addDeviceLog(info("1"), logEntry("2020-01-02T03:04:05"));
    // The same log is added twice on purpose. addDeviceLog does not look for duplicates, so a
    // caller that wants none has to ask hasLog first.
    lib().addDeviceLog(info("1"), logEntry("2020-01-02T03:04:05"));
    EXPECT_EQ(2u, lib().getDeviceLogs("1").size());
    // The device entry was saved, the logs wait for the driver's save.
    EXPECT_EQ(std::string::npos, readText(libraryFile()).find("<Logs>"));
    EXPECT_TRUE(lib().hasLog(info("1"), time_from_string("2020-01-02 03:04:05")));
    // Fractions count: the stored time has none, so half a second more is another log. In the
    // other direction, 06.5 matches the stored text "06.500", while the text "06" does not.
    EXPECT_FALSE(lib().hasLog(info("1"), time_from_string("2020-01-02 03:04:05.500")));
    lib().addDeviceLog(info("1"), logEntry("2020-01-02T03:04:06.500"));
    EXPECT_TRUE(lib().hasLog(info("1"), time_from_string("2020-01-02 03:04:06.5")));
    EXPECT_FALSE(lib().hasLog("1", "2020-01-02T03:04:06"));
    EXPECT_FALSE(lib().hasLog("2", "2020-01-02T03:04:05"));

    ptree noSoftware = info("3");
    noSoftware.erase("version");
    // The exception has to come before the entry is added, otherwise a device without its version
    // data would stay in the tree.
    EXPECT_THROW(lib().addDeviceLog(noSoftware, logEntry("x")), pt::ptree_bad_path);
    EXPECT_FALSE(lib().hasDevice("3"));
}

TEST_F(LibraryTest, ALogOfALaterEntryWithAMatchingSerialIsFound) {
    // Both serials match "7" under the '#' rule, so the file holds two entries for one device,
    // each with a log of its own.
    writeText(libraryFile(),
              "<Devices><Device><Serial>#7</Serial><Logs><Log><LogTime>A</LogTime></Log></Logs>"
              "</Device><Device><Serial>7</Serial><Logs><Log><LogTime>B</LogTime></Log></Logs>"
              "</Device></Devices>");
    lib().load(mDir);
    EXPECT_NE(nullptr, lib().findLogNode("7", "A"));
    // findLogNode goes on to the second entry when the first lacks the time.
    EXPECT_NE(nullptr, lib().findLogNode("7", "B"));
    // The other lookups stop at the first entry.
    EXPECT_FALSE(lib().hasLog("7", "B"));
}

TEST_F(LibraryTest, SyncTimesPerGroup) {
    LogCapture log;
    lib().updateDevice(info("1"));
    fs::remove(libraryFile());
    // Groups are bits that can be combined: 12 is 4 + 8 and sets Sgee and Glonass in one call.
    // Move is 1 and Settings is 2.
    lib().setLastSyncStatus("1", 12, true, "T12");
    const ptree sync = lib().getDeviceData("1").get_child("RvkSync");
    EXPECT_EQ(2u, sync.size());
    EXPECT_EQ("T12", sync.get("Sgee.LastSuccessfulTime", ""));
    EXPECT_EQ("T12", sync.get("Glonass.LastSuccessfulTime", ""));

    // With the file removed, its existence after the next call proves a new write.
    fs::remove(libraryFile());
    // 0 has no group bit set, so the two groups from before stay the only ones.
    lib().setLastSyncStatus("1", 0, false, "T0");
    EXPECT_TRUE(fs::exists(libraryFile()));  // saved although nothing changed
    EXPECT_EQ(2u, lib().getDeviceData("1").get_child("RvkSync").size());
    fs::remove(libraryFile());
    // An unknown device gets no entry, yet this call writes the file as well.
    lib().setLastSyncStatus("unknown", 1, true, "T");
    EXPECT_TRUE(fs::exists(libraryFile()));

    // An empty time is replaced by a generated time stamp, whose form the expression below checks;
    // the milliseconds may be left out.
    lib().setLastSyncStatus("1", "Move", false, "");
    // The name is no known group, so its time must not turn up in the file; the last check of this
    // test looks for it.
    lib().setLastSyncStatus("1", "Weather", false, "never");
    std::string time = "kept";
    lib().getLastSyncStatus("1", 1, false, time);
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?)")))
        << time;
    time = "kept";
    // Reading takes exactly one group. 3 is 1 + 2, which setting accepts but reading reports as
    // unknown, leaving the caller's string as it was.
    lib().getLastSyncStatus("1", 3, true, time);
    EXPECT_EQ("kept", time);
    EXPECT_EQ(1u,
              log.count(LOG_LEVEL_ERROR, "LogLibrary::getLastSyncStatus: unknown syncGroup (3)"));
    lib().getLastSyncStatus("unknown", 4, true, time);
    EXPECT_EQ("kept", time);
    // Device and group are known here but no time was ever set, so the string is overwritten with
    // an empty one. An unknown device leaves it alone instead.
    lib().getLastSyncStatus("1", 2, true, time);
    EXPECT_EQ("", time);
    EXPECT_EQ(std::string::npos, readText(libraryFile()).find("never"));
}

TEST_F(LibraryTest, DeviceDataMergeKeepsIdentityLogsAndOtherSyncGroups) {
    lib().addDeviceLog(info("1"), logEntry("2020-01-01T00:00:00"));
    lib().setLastSyncStatus("1", 1 + 2, true, "old");
    ptree data;
    // The merge must ignore Serial, SwVersion and Logs. Taking them over would rename the device,
    // put log data into its entry or wipe its logs.
    data.put("Serial", "2");
    data.put("SwVersion", "9.9.9");
    data.put("Logs", "gone");
    data.put("RvkSync.Move.LastFailedTime", "new");
    data.put("Nickname", "Mine");
    data.put("Settings.Units", "metric");
    EXPECT_TRUE(lib().updateDeviceData("1", data));
    // No device "2" exists, which also shows that the Serial in the data did not rename device
    // "1".
    EXPECT_FALSE(lib().updateDeviceData("2", data));

    lib().load(mDir);
    const ptree entry = lib().getDeviceData("1");
    EXPECT_EQ("1", entry.get("Serial", ""));
    EXPECT_FALSE(entry.get_child_optional("SwVersion"));
    EXPECT_EQ(1u, entry.get_child("Logs").size());
    EXPECT_EQ("new", entry.get("RvkSync.Move.LastFailedTime", ""));
    // A sync group in the data replaces the stored group of that name whole, so the old success
    // time of Move is gone while Settings keeps its own.
    EXPECT_EQ("", entry.get("RvkSync.Move.LastSuccessfulTime", ""));
    EXPECT_EQ("old", entry.get("RvkSync.Settings.LastSuccessfulTime", ""));
    EXPECT_EQ("Mine", entry.get("Nickname", ""));
    EXPECT_EQ("metric", entry.get("Settings.Units", ""));
}

TEST_F(LibraryTest, UpdateOrAddDevice) {
    ptree noSerial;
    noSerial.put("Nickname", "x");
    EXPECT_FALSE(lib().updateOrAddDevice(noSerial));
    EXPECT_FALSE(fs::exists(libraryFile()));

    ptree fresh;
    fresh.put("Serial", "9");
    fresh.put("Nickname", "New");
    fresh.put("Extra.Deep", "1");
    EXPECT_TRUE(lib().updateOrAddDevice(fresh));
    // A new device is stored as given, nested nodes included, hence the comparison of whole trees.
    EXPECT_EQ(fresh, lib().getDeviceData("9"));

    ptree known;
    known.put("Serial", "#9");
    known.put("Nickname", "Renamed");
    // "#9" finds the stored "9": the entry is updated, no second one appears, and the stored
    // serial keeps its form.
    EXPECT_TRUE(lib().updateOrAddDevice(known));
    EXPECT_EQ(1u, lib().getDevices().size());
    EXPECT_EQ("Renamed", lib().getDeviceData("9").get("Nickname", ""));
    EXPECT_EQ("9", lib().getDeviceData("9").get("Serial", ""));
}

TEST_F(LibraryTest, AVanishedFirmwareIsDroppedAtLoad) {
    writeText(mDir / "kept.zip", "image");
    writeText(libraryFile(),
              "<Firmwares><Firmware><Filename>kept.zip</Filename></Firmware>"
              "<Firmware><Filename>gone.zip</Filename></Firmware>"
              "<Firmware><Model>NoName</Model></Firmware></Firmwares>");
    lib().load(mDir);
    // load drops the entries in memory only. The file still names gone.zip until something saves;
    // an entry without a file name goes the same way.
    EXPECT_NE(std::string::npos, readText(libraryFile()).find("gone.zip"));
    lib().save();
    const std::string saved = readText(libraryFile());
    EXPECT_NE(std::string::npos, saved.find("kept.zip"));
    EXPECT_EQ(std::string::npos, saved.find("gone.zip"));
    EXPECT_EQ(std::string::npos, saved.find("NoName"));
}

TEST_F(LibraryTest, ADamagedFileLoadsEmptyAndIsKeptAside) {
    LogCapture log;
    const std::string damaged = "<Devices><Device><Serial>1</Serial></Dev";
    writeText(libraryFile(), damaged);
    lib().load(mDir);
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "LogLibrary: exception catched when reading xml"));
    EXPECT_TRUE(lib().getDevicesTree().empty());
    lib().updateDevice(info("2"));
    // The next write replaces the library file, so by then the unreadable text must be kept byte
    // for byte under the other name.
    EXPECT_EQ(damaged, readText(mDir / "library.xml.bad"));
    lib().load(mDir);
    EXPECT_EQ((std::vector<std::string>{"2"}), lib().getDevices());
}

// A document nested past the bound (a name from a watch that opens elements) is damaged
// alike, and a tree the file could not be read back as is never written.
TEST_F(LibraryTest, ADocumentNestedTooDeepIsDamagedAndNeverWritten) {
    std::string deep = "<Devices>";
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    writeText(libraryFile(), deep);
    LogCapture log;
    lib().load(mDir);
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "LogLibrary: exception catched when reading xml"));
    EXPECT_TRUE(lib().getDevicesTree().empty());
    lib().updateDevice(info("2"));
    EXPECT_EQ(deep, readText(mDir / "library.xml.bad"));

    ptree data;
    // The key holds markup. Written unescaped as an element name, each entry gives <a><a>1</a><a>,
    // which opens three elements and closes one. 40000 entries would thus nest about 80000 levels
    // deep.
    for (int i = 0; i < 40000; ++i) data.add("Names.a><a", "1");
    // The update counts as done because the tree took it, although the file is left alone. The
    // reload then finds the last good file: device "2" without the names.
    ASSERT_TRUE(lib().updateDeviceData("2", data));
    lib().load(mDir);
    EXPECT_EQ((std::vector<std::string>{"2"}), lib().getDevices());
    EXPECT_FALSE(lib().getDeviceData("2").get_child_optional("Names"));
}

TEST_F(LibraryTest, AFailedSaveIsLoggedAndKeepsTheTree) {
    lib().updateDevice(info("1"));
    const std::string before = readText(libraryFile());
    fs::remove(libraryFile());
    fs::create_directory(libraryFile());  // a directory cannot be replaced by the file
    LogCapture log;
    lib().updateDevice(info("2"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "LogLibrary: cannot write"));
    // A failed write does not undo the change in memory, so the save after the obstacle is gone
    // can still bring device "2" to disk.
    EXPECT_TRUE(lib().hasDevice("2"));
    fs::remove(libraryFile());
    lib().save();
    EXPECT_NE(std::string::npos, readText(libraryFile()).find("<Serial>2</Serial>"));
    EXPECT_NE(before, readText(libraryFile()));
}

TEST_F(LibraryTest, TheStopSavesALogAddedWithoutASave) {
    const ptree device = info("123");
    lib().updateDevice(device);
    lib().addDeviceLog(device, logEntry("2020-01-02T03:04:05.500"));
    EXPECT_EQ(std::string::npos, readText(libraryFile()).find("2020-01-02T03:04:05.500"));
    // The stop is the last chance for logs that no one saved; the check before it shows that this
    // one was not yet on disk.
    Vellum::LogLibrary::saveOnStop();
    EXPECT_NE(std::string::npos, readText(libraryFile()).find("2020-01-02T03:04:05.500"));
}

TEST(LibraryStopTest, AStopMakesNoLibrary) {
    // The library outlives a single test, so this case can only run in a process where none has
    // been made yet.
    if (Vellum::LogLibrary::existing() != nullptr) {
        GTEST_SKIP() << "an earlier test of this process made the library";
    }
    // A library never loaded would be saved in the current directory.
    const fs::path before = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-nolibrary-%%%%%%%%");
    fs::create_directories(dir);
    // The empty directory becomes the current one, so that a file written by mistake shows up in
    // it.
    fs::current_path(dir);
    Vellum::LogLibrary::saveOnStop();
    // Restored before the directory is removed and before other tests run, which may use relative
    // paths.
    fs::current_path(before);
    EXPECT_EQ(nullptr, Vellum::LogLibrary::existing());
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

TEST_F(LibraryTest, ConcurrentWritersAlwaysLeaveAWholeFile) {
    constexpr int kThreads = 8;
    constexpr int kLogs = 25;
    std::atomic<int> broken{0};
    std::atomic<bool> done{false};
    // Reads the file without any lock shared with the writers. Each parse error counts as broken,
    // so a save must never show a half-written file under the final name.
    std::thread reader([&] {
        while (!done) {
            try {
                ptree tree;
                if (fs::exists(libraryFile())) pt::read_xml(libraryFile().string(), tree);
            } catch (const std::exception&) {
                ++broken;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            const ptree device = info("W" + std::to_string(t));
            for (int i = 0; i < kLogs; ++i) {
                // 10 + i runs from 10 to 34, which keeps the seconds at two digits.
                const std::string time = "2020-01-01T00:00:" + std::to_string(10 + i);
                // Asking and adding are two calls with a gap between them. It does no harm here
                // because each writer has its own serial.
                if (!lib().hasLog(device, time)) lib().addDeviceLog(device, logEntry(time));
                lib().setLastSyncStatus(device.get<std::string>("serial"), 1, true, time);
                lib().save();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // Set only after the writers are joined, so the reader covers all of their saves.
    done = true;
    reader.join();
    EXPECT_EQ(0, broken.load());
    // Counts come from disk: 8 devices with 25 logs each, so no writer's save may have dropped
    // what another had added.
    lib().load(mDir);
    EXPECT_EQ(static_cast<size_t>(kThreads), lib().getDevices().size());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(static_cast<size_t>(kLogs), lib().getDeviceLogs("W" + std::to_string(t)).size());
    }
}

}  // namespace
