/*
 * Runs the log library against real files in a scratch directory: loading by file name, loading by
 * device and time, and writing KFL copies. A test first writes a file, then adds a device entry
 * that names it, and then loads. Loading by name picks the reader from the extension and gives the
 * short form of a KFL file, while loading by entry goes through the recorded names and gives a
 * whole KFL document for a KFL copy or a binlog. The entry also carries state between calls,
 * namely the content status after a failed read and the name of the KFL copy once one is saved.
 */
#include "StoredLogsSupport.h"
#include "legacy/logs/KFL.h"
#include "support/LogCapture.h"

#include <boost/property_tree/exceptions.hpp>

using namespace librarytest;
using testsupport::LogCapture;
namespace pt = boost::property_tree;

namespace {

// Serves as the lookup key of the entries and is also the start time found in the decoded exercise
// and in the document from writeKfl, so these must change together.
const char* const kTime = "2016-05-03T10:30:00";

// The helpers share one device, serial 123, with one log at kTime. A test that needs a fresh entry
// removes the device first, otherwise the state of the earlier entry could show through.
class StoredLogs : public StoredLogsTest {
protected:
    // Device 123 of model Tern, software 1.2.0, with one log entry.
    void addLog(const ptree& entry) {
        lib().addDeviceLog(info("123"), entry);
        lib().save();
    }
    static ptree entry(const std::string& file, const std::string& kfl = std::string()) {
        ptree log = logEntry(kTime, file);
        // An empty name leaves the key out, so a test that wants an empty KflFilename has to put
        // it into the entry itself.
        if (!kfl.empty()) log.put("KflFilename", kfl);
        return log;
    }
    // Gives an empty string when no status is recorded, which the tests take as "no failed read so
    // far".
    std::string status() { return lib().getDeviceLog("123", kTime).get("ContentStatus", ""); }
    static std::string document(const std::string& marker) {
        // The blanks around the marker are deliberate input: the tests compare with the bare word,
        // so the reader has to trim text.
        return "<?xml version=\"1.0\"?>\n<log>\n  <marker> " + marker + " </marker>\n</log>\n";
    }
    // A KFL document of two samples as the writer makes it.
    std::string writeKfl(const std::string& serial) {
        ptree in;
        in.add_child("device", info(serial));
        ptree log;
        log.put("header.DateTime", "2016-05-03T10:30:00");
        log.put("Apps.App.Name", "Rule");
        log.put("IBI", "800 810");
        ptree sample;
        sample.put("Time", "0");
        sample.put("HR", "100");
        log.add_child("Samples.s", sample);
        // Only Time is replaced; HR stays at 100, so both samples carry it.
        sample.put("Time", "1");
        log.add_child("Samples.s", sample);
        in.add_child("logs.log", log);
        Logging::KFL().saveLogs(in, mDir);
        // Rebuilds the name the writer gives the file: serial, start time with colons turned into
        // underscores, then a counter. Serial 9 gives "9-2016-05-03T10_30_00-0.kfl". If the
        // writer's naming changes, this line must follow.
        return serial + "-2016-05-03T10_30_00-0.kfl";
    }
    void catalogueForTern() {
        const ptree log = testsupport::imageDefinition();
        // Software 1.2.0 of device 123 passes "gte 1.0.0". Other models, such as Heron, are left
        // without options.
        writeCatalogue({catalogueDevice("Tern", "Tern", {{"gte", "1.0.0"}}, &log)});
    }
    LogCapture capture;
};

TEST_F(StoredLogs, ByNameTheExtensionDecides) {
    writeText(mDir / "a.BIN", document("upper"));
    writeText(mDir / "a.xml", document("xml"));
    // No entry is added for serial 9: XML and KFL files load by name alone.
    const std::string kfl = writeKfl("9");
    ptree out;
    // Extensions compare exactly: ".BIN" is read as XML.
    ASSERT_TRUE(lib().loadLog("a.BIN", out));
    EXPECT_EQ("upper", out.get("log.marker", ""));
    ASSERT_TRUE(lib().loadLog("a.xml", out));
    EXPECT_EQ("xml", out.get("log.marker", ""));

    // By name, a KFL file is turned into the short form: the header and samples move to the top
    // level, the intervals given as IBI appear under R-R.Data, and the `kfl` root is gone.
    ptree shortForm;
    ASSERT_TRUE(lib().loadLog(kfl, shortForm));
    EXPECT_EQ(kTime, shortForm.get("header.DateTime", ""));
    EXPECT_EQ(2u, shortForm.get_child("Samples").count("Sample"));
    EXPECT_EQ("Rule", shortForm.get("Apps.App.Name", ""));
    EXPECT_EQ("800 810", shortForm.get("R-R.Data", ""));
    EXPECT_FALSE(shortForm.get_child_optional("kfl"));

    // A ".bin" without a log entry, and files that are not there.
    writeText(mDir / "lost.bin", "PMEM");
    EXPECT_FALSE(lib().loadLog("lost.bin", out));
    EXPECT_FALSE(lib().loadLog("none.xml", out));
    EXPECT_FALSE(lib().loadLog("none.kfl", out));
}

TEST_F(StoredLogs, TheStreamedReadEqualsTheWholeRead) {
    const std::string kfl = writeKfl("9");
    ptree whole;
    ptree streamed;
    ASSERT_TRUE(lib().loadRawLog(mDir / kfl, whole, false));
    ASSERT_TRUE(lib().loadRawLog(mDir / kfl, streamed, true));
    // Tree equality covers keys, values and child order, so the streamed read must also put the
    // samples back in their place.
    EXPECT_EQ(whole, streamed);
    // Guards against two trees that are equal only because both lack the samples.
    EXPECT_EQ("100", streamed.get_child("kfl.DeviceLog.Samples").begin()->second.get("HR", ""));

    // Without samples, and cut inside a sample.
    writeText(mDir / "nosamples.kfl",
              "<kfl><DeviceLog><Header><DateTime>x</DateTime></Header>"
              "</DeviceLog></kfl>");
    ASSERT_TRUE(lib().loadRawLog(mDir / "nosamples.kfl", streamed, true));
    EXPECT_EQ("x", streamed.get("kfl.DeviceLog.Header.DateTime", ""));
    writeText(mDir / "cut.kfl",
              "<kfl><DeviceLog><Samples><Sample><Time>0</Time></Sample><Sample><Ti");
    // The parse error is caught and logged, and the call returns false. The tree still holds the
    // "x" of the file before, so a result is handed over only after a complete read.
    EXPECT_FALSE(lib().loadRawLog(mDir / "cut.kfl", streamed, true));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "LogLibrary: exception catched when reading xml: "));
    EXPECT_EQ("x", streamed.get("kfl.DeviceLog.Header.DateTime", "")) << "output untouched";
}

// A stored log nested past the bound, whole or in one sample, and one whose comment hides as
// deep a nesting, reads as no log; the program lives.
TEST_F(StoredLogs, ALogNestedTooDeepReadsAsNoLog) {
    std::string deep;
    // The tags are never closed, so the text is malformed as well and a false result alone would
    // not prove the bound. The message checked at the end shows that the depth limit was what
    // stopped a read.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    const std::string cases[] = {
        "<kfl>" + deep,
        "<kfl><!---->" + deep,
        "<kfl><DeviceLog><Samples><Sample>" + deep,
        "<kfl><DeviceLog><Samples><Sample><!---->" + deep,
    };
    LogCapture capture;
    for (const std::string& text : cases) {
        writeText(mDir / "deep.kfl", text);
        ptree out;
        // The label is cut to 40 characters because the nested part alone is 300,000 characters
        // long.
        EXPECT_FALSE(lib().loadRawLog(mDir / "deep.kfl", out, false)) << text.substr(0, 40);
        EXPECT_FALSE(lib().loadRawLog(mDir / "deep.kfl", out, true)) << text.substr(0, 40);
        EXPECT_FALSE(lib().loadLog("deep.kfl", out)) << text.substr(0, 40);
    }
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "nested too deep"));
}

TEST_F(StoredLogs, AnEntryIsReadThroughItsKflCopy) {
    writeText(mDir / "log-123.xml", document("stored"));
    const std::string kfl = writeKfl("123");
    // Both files exist. The stored XML has a `log` root and the copy a `kfl` root, so the root of
    // the result tells which one was read.
    addLog(entry("log-123.xml", kfl));
    ptree out;
    ASSERT_TRUE(lib().loadLog(info("123"), kTime, out));
    EXPECT_EQ(kTime, out.get("kfl.DeviceLog.Header.DateTime", ""));
    EXPECT_EQ("", status());
    // The time must match exactly; one second off finds no entry.
    EXPECT_FALSE(lib().loadLog(info("123"), "2016-05-03T10:30:01", out));
}

TEST_F(StoredLogs, EveryFailedReadMovesTheContentStatus) {
    addLog(entry("missing.xml"));
    ptree out;
    // The status starts empty, and the third failure returns to "suspicious", so failed reads
    // swing between the two words instead of staying at "invalid".
    for (const char* expected : {"suspicious", "invalid", "suspicious"}) {
        EXPECT_FALSE(lib().loadLog(info("123"), kTime, out));
        EXPECT_EQ(expected, status());
        // Saved at once.
        EXPECT_NE(std::string::npos,
                  readText(libraryFile()).find(std::string("<ContentStatus>") + expected));
    }
}

TEST_F(StoredLogs, RecordedNamesCountOnlyInsideTheLibrary) {
    const fs::path other = mDir / "other";
    fs::create_directories(other);
    // These files hold "outside" markers. If a recorded directory were followed, that marker would
    // come back, or a load that must fail would succeed.
    writeText(other / "a.xml", document("outside"));
    writeText(other / "k.kfl", document("outside kfl"));
    struct Case {
        const char* filename;
        const char* kflFilename;  // null: no key
        const char* inside;       // file written in the library, or null
        const char* marker;       // read, or null for a failed read
    };
    const std::string a = (other / "a.xml").string();
    // Only the last part of a recorded name is used, looked up directly in the library directory.
    // "../other/a.xml" thus reads the library's own a.xml, and "other/" leaves an empty name,
    // which fails.
    const Case cases[] = {
        {a.c_str(), nullptr, "a.xml", "inside"},
        {a.c_str(), nullptr, nullptr, nullptr},
        {"../other/a.xml", nullptr, "a.xml", "inside"},
        {"..\\other\\a.xml", nullptr, nullptr, nullptr},
        {"a.xml", "other/k.kfl", "k.kfl", "inside"},
        {"a.xml", "../other/k.kfl", nullptr, nullptr},
        // An empty copy name counts as absent.
        {"a.xml", "", "a.xml", "inside"},
        {"", nullptr, nullptr, nullptr},
        {"other/", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        lib().removeDevice("123");
        // Files of the row before must go, or a row that expects a failed read would find them.
        fs::remove(mDir / "a.xml");
        fs::remove(mDir / "k.kfl");
        if (c.inside) writeText(mDir / c.inside, document("inside"));
        ptree log = entry(c.filename);
        // Set here and not through entry(), which would drop the empty copy name that one row
        // needs.
        if (c.kflFilename) log.put("KflFilename", c.kflFilename);
        addLog(log);
        ptree out;
        const std::string label =
            std::string(c.filename) + " / " + (c.kflFilename ? c.kflFilename : "-");
        EXPECT_EQ(c.marker != nullptr, lib().loadLog(info("123"), kTime, out)) << label;
        if (c.marker) {
            EXPECT_EQ(c.marker, out.get("log.marker", "")) << label;
        }
    }
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "LogLibrary: empty file name in Log.KflFilename"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "LogLibrary: empty file name in Log.Filename"));
}

TEST_F(StoredLogs, AStoredBinlogIsDecodedWithItsCatalogueOptions) {
    catalogueForTern();
    struct Case {
        const char* magic;
        const char* name;
    };
    // Only the value handed to storedExercise differs between the rows; the time, the heart rate
    // and the read by entry must come out alike.
    for (const Case& c : {Case{"PMEM", "binlog_a.bin"}, Case{"PM\0\0", "binlog_b.bin"},
                          Case{nullptr, "binlog_c.bin"}}) {
        lib().removeDevice("123");
        writeBytes(c.name, storedExercise(c.magic));
        // The entry has to be there before the load by name, as it leads from the file name to the
        // device and so to the catalogue options.
        addLog(entry(c.name));
        ptree byName;
        ASSERT_TRUE(lib().loadLog(c.name, byName)) << c.name;
        EXPECT_EQ(kTime, byName.get("header.DateTime", "")) << c.name;
        // 100 beats a minute, in hertz.
        EXPECT_EQ("1.6666666666666667", byName.get_child("Samples").begin()->second.get("HR", ""))
            << c.name;
        // Unlike a KFL file read by name, a decoded binlog keeps this one branch under `kfl` in
        // its short form.
        EXPECT_TRUE(byName.get_child_optional("kfl.DeviceLog.parsingResume")) << c.name;

        // Read for its entry, the log comes as a KFL document.
        ptree byEntry;
        ASSERT_TRUE(lib().loadLog(info("123"), kTime, byEntry)) << c.name;
        EXPECT_EQ(kTime, byEntry.get("kfl.DeviceLog.Header.DateTime", "")) << c.name;
        EXPECT_EQ("", status());
    }
    EXPECT_TRUE(capture.has(LOG_LEVEL_INFO, "LogLibrary::readBinaryLogFile: Reading of log "));

    // An empty file, and a device whose model the catalogue does not know.
    lib().removeDevice("123");
    // The entry and the options are both in order here, so it is the empty content that makes the
    // load fail.
    writeText(mDir / "binlog_empty.bin", "");
    addLog(entry("binlog_empty.bin"));
    ptree out;
    EXPECT_FALSE(lib().loadLog("binlog_empty.bin", out));
    EXPECT_TRUE(
        capture.has(LOG_LEVEL_ERROR, "LogLibrary::readBinaryLogFile: failed to read file: "));
    writeBytes("binlog_other.bin", storedExercise("PMEM"));
    // The bytes are the ones that decoded above; what is lacking is a catalogue element for Heron.
    lib().addDeviceLog(info("5", "Heron", "Heron"), logEntry(kTime, "binlog_other.bin"));
    EXPECT_FALSE(lib().loadLog("binlog_other.bin", out));
}

TEST_F(StoredLogs, TheKflCopyOfABinlogIsPreferredOnceWritten) {
    catalogueForTern();
    writeBytes("binlog_x.bin", storedExercise("PMEM"));
    addLog(entry("binlog_x.bin"));
    ptree log;
    ASSERT_TRUE(lib().loadLog(info("123"), kTime, log));
    ASSERT_TRUE(lib().saveAsKfl(info("123"), lib().getDeviceLog("123", kTime), log));
    // The copy is named after the slice: "binlog_x.bin" loses its "binlog_" prefix and its
    // extension and gains "-0.kfl". This fixed rule lets loadBinLog find the copy from the slice's
    // path alone.
    EXPECT_EQ("x-0.kfl", lib().getDeviceLog("123", kTime).get("KflFilename", ""));
    ASSERT_TRUE(fs::exists(mDir / "x-0.kfl"));

    // The copy is read, not the slice, even once the slice is gone.
    fs::remove(mDir / "binlog_x.bin");
    ptree again;
    ASSERT_TRUE(lib().loadBinLog(mDir / "binlog_x.bin", again, true));
    EXPECT_EQ("123", again.get("kfl.DeviceLog.Device.SerialNumber", ""));
    ptree viaEntry;
    ASSERT_TRUE(lib().loadLog(info("123"), kTime, viaEntry));
    // Both ways lead to the same copy, one from the slice's name and one from the recorded
    // KflFilename.
    EXPECT_EQ(again, viaEntry);
    // Without the preference the slice itself is wanted.
    EXPECT_FALSE(lib().loadBinLog(mDir / "binlog_x.bin", again, false));
}

TEST_F(StoredLogs, KflCopyNames) {
    ptree kflLog;
    kflLog.put("kfl.DeviceLog.Header.DateTime", "2014-05-12T10:22:33");
    ptree rawLog;
    // Without a `kfl` root this counts as a raw log. Its half second makes a name from the writer
    // differ from one built here.
    rawLog.put("header.DateTime", "2014-05-12T10:22:33.5");
    struct Case {
        const char* filename;
        const ptree* log;
        const char* serial;
        const char* name;
    };
    // A stored file name gives the base of the copy's name, without "binlog_" and the extension.
    // With an empty one, serial and start time take its place. Slashes in a serial become
    // underscores, so "../1/2" turns into ".._1_2" and cannot lead out of the directory.
    const Case cases[] = {
        {"binlog_2014-05-12T10_22_33.bin", &kflLog, "123", "2014-05-12T10_22_33-0.kfl"},
        {"", &kflLog, "123", "123-2014-05-12T10_22_33-0.kfl"},
        {"log-1.xml", &kflLog, "123", "log-1-0.kfl"},
        // A name from elsewhere keeps only its last part.
        {"../../elsewhere/binlog_z.bin", &kflLog, "123", "z-0.kfl"},
        // A raw log is named by the writer: the fraction stays and the copy is there.
        {"log-2.xml", &rawLog, "123", "123-2014-05-12T10_22_33.5-0.kfl"},
        {"", &kflLog, "../1/2", ".._1_2-2014-05-12T10_22_33-0.kfl"},
    };
    for (const auto& c : cases) {
        // Several rows use the same serial and time, so the directory is emptied and loaded again;
        // otherwise a KflFilename or a copy from an earlier row could satisfy the checks.
        fs::remove_all(mDir);
        fs::create_directories(mDir);
        lib().load(mDir);
        const ptree device = info(c.serial);
        lib().addDeviceLog(device, logEntry(kTime, c.filename));
        // The rows share the trees, so each call gets a copy of its own.
        ptree log = *c.log;
        ASSERT_TRUE(lib().saveAsKfl(device, lib().getDeviceLog(c.serial, kTime), log));
        EXPECT_EQ(c.name, lib().getDeviceLog(c.serial, kTime).get("KflFilename", "")) << c.filename;
        EXPECT_TRUE(fs::exists(mDir / c.name)) << c.name;
        EXPECT_NE(std::string::npos, readText(libraryFile()).find(c.name)) << "saved";
    }

    // No Filename at all; a raw log the writer skips (no header) is not recorded.
    ptree noName;
    // A missing Filename key throws, whereas an empty value falls back to serial and time as in
    // the rows above.
    noName.put("LogTime", kTime);
    ptree log = kflLog;
    EXPECT_THROW(lib().saveAsKfl(info("123"), noName, log), pt::ptree_bad_path);
    ptree headless;
    headless.put("Samples", "");
    lib().addDeviceLog(info("7"), logEntry(kTime, "log-7.xml"));
    // The call returns true although no copy is recorded, so a caller must look at KflFilename to
    // learn whether there is one.
    ASSERT_TRUE(lib().saveAsKfl(info("7"), lib().getDeviceLog("7", kTime), headless));
    EXPECT_FALSE(lib().getDeviceLog("7", kTime).get_child_optional("KflFilename"));
}

TEST_F(StoredLogs, FileNameBuilders) {
    EXPECT_EQ((mDir / "x.xml").string(), lib().buildLogFilename("x.xml"));
    // JSON files live in a "moves" directory below the device's serial, unlike logs, which lie
    // directly in the library directory.
    EXPECT_EQ((mDir / "123/moves/m.json").string(), lib().buildJsonFilename("123", "m.json"));
    const std::string timeline = lib().getTimelineFilename("123");
    // A find result of 0 means the name starts with this text. What lies between it and the
    // extension is left unchecked.
    EXPECT_EQ(0u, timeline.find("timeline-123-20"));
    EXPECT_EQ(".xml", timeline.substr(timeline.size() - 4));
}

}  // namespace
