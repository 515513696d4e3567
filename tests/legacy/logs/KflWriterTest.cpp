/*
 * Builds property trees of a device, its logs and perhaps settings, has the KFL writer turn them
 * into files in a fresh temporary directory, and checks file names, XML content and logged
 * messages. The static builders supply a complete device, a minimal log and full personal
 * settings, so a test spells out just what differs. files() lists the directory, and its result
 * usually feeds read() or text(), which load a document back as a tree or as raw bytes. Cases that
 * share one test also share the directory, so it is emptied wherever leftovers would disturb the
 * next check.
 */
#include "legacy/logs/KFL.h"

#include "core/common/Version.h"
#include "legacy/logs/KflNamespace.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using boost::property_tree::ptree;
using Logging::KFL;
using testsupport::LogCapture;

class KflWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each percent sign is replaced by a random hexadecimal digit, so test runs going on at
        // the same time do not meet in one directory.
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-kfl-%%%%%%%%");
        fs::create_directories(mDir);
    }
    void TearDown() override {
        boost::system::error_code error;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of TearDown.
        fs::remove_all(mDir, error);
    }

    // Dots in the keys separate path steps, so the three version entries become children of one
    // version node. The serial is the one parameter because it becomes part of the generated file
    // name.
    static ptree device(const std::string& serial = "1234") {
        ptree d;
        d.put("name", "Tern");
        d.put("serial", serial);
        d.put("version.software", "1.6.10");
        d.put("version.hardware", "B");
        d.put("version.bsl", "1.0.2");
        return d;
    }
    // The header with its DateTime is the part a raw log cannot do without: a log with no header
    // is skipped, and one with a header but no DateTime makes the call throw.
    static ptree log(const std::string& dateTime) {
        ptree l;
        l.put("header.DateTime", dateTime);
        l.put("header.Duration", "60");
        return l;
    }
    // A complete set. PersonalData removes or spoils one of these values to show that the whole
    // Personal element then disappears.
    static ptree settings() {
        ptree s;
        s.put("personal.birthyear", "1980");
        s.put("personal.gender", "1");
        s.put("personal.height", "180");
        s.put("personal.weight", "72.5");
        s.put("personal.heartrate.rest", "55");
        s.put("personal.heartrate.max", "190");
        s.put("personal.activitylevel", "1.1");
        return s;
    }
    static ptree input(const std::vector<ptree>& logs, const ptree& dev = device()) {
        ptree in;
        in.add_child("device", dev);
        // add_child returns a reference to the node stored inside the tree, so the loop has to
        // append through it. Repeated add_child calls keep all logs under the same key in their
        // given order, where put_child would replace the one before.
        ptree& out = in.add_child("logs", ptree());
        for (const auto& l : logs) out.add_child("log", l);
        return in;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(mDir))
            names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, so the names are sorted before they are compared
        // with a literal list or picked by index.
        std::sort(names.begin(), names.end());
        return names;
    }
    ptree read(const std::string& name) const {
        ptree doc;
        // Trimming keeps the writer's indentation out of the values that the tests compare.
        pt::read_xml((mDir / name).string(), doc, pt::xml_parser::trim_whitespace);
        return doc;
    }
    std::string text(const std::string& name) const {
        // Binary mode avoids any conversion of line ends, so the comparison sees the bytes as
        // written. A file that cannot be opened gives an empty string.
        std::ifstream in((mDir / name).string(), std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Lists the direct children in document order with duplicates kept, which is how the tests
    // check the order of elements.
    static std::vector<std::string> keys(const ptree& node) {
        std::vector<std::string> out;
        for (const auto& child : node) out.push_back(child.first);
        return out;
    }

    fs::path mDir;
    // As a member it is built anew with the fixture, before SetUp runs, so messages of one test do
    // not count in another.
    LogCapture capture;
};

// Compares a whole document byte for byte, so tabs, element order and the final line break are all
// fixed by this test.
TEST_F(KflWriterTest, OneDocumentAsWritten) {
    ptree l = log("2014-05-12T10:20:30");
    // The device node built by device() has no build date. This value comes from the log itself
    // and still has to appear in the Device block after the three versions.
    l.put("Device.Info.SWBuildDateTime", "2014-01-01T00:00:00");
    ptree first;
    first.put("Time", "0");
    first.put("HR", "100");
    ptree second;
    second.put("Time", "1");
    l.add_child("Samples.s", first);
    // The second call finds Samples already there and appends another s beside the first. Each s
    // then comes out as one Sample element.
    l.add_child("Samples.s", second);
    l.put("IBI", "800 810");
    ptree in = input({l});
    in.add_child("settings", settings());
    ASSERT_TRUE(KFL().saveLogs(in, mDir));
    ASSERT_EQ(std::vector<std::string>{"1234-2014-05-12T10_20_30-0.kfl"}, files());
    // SdkVersion follows the running build, while Modified is a constant text and not the time of
    // the run. The settings are translated on the way: birth year 1980 becomes the day 1980-01-01,
    // gender 1 becomes Male and height becomes Length. The activity level 1.1 shows up as
    // 1.10000002, which is its nearest single precision value at nine significant digits, while
    // 72.5 is exact and stays as it is.
    EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + "<kfl SdkVersion=\"" +
                  Vellum::getVersionString() +
                  "\" Modified=\"2012-09-22T10:39:51\" "
                  "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                  "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\"" +
                  Logging::kKflNamespace +
                  "\">\n"
                  "\t<DeviceLog>\n"
                  "\t\t<Header>\n"
                  "\t\t\t<DateTime>2014-05-12T10:20:30</DateTime>\n"
                  "\t\t\t<Duration>60</Duration>\n"
                  "\t\t\t<Personal>\n"
                  "\t\t\t\t<BirthDay>1980-01-01</BirthDay>\n"
                  "\t\t\t\t<Gender>Male</Gender>\n"
                  "\t\t\t\t<Length>180</Length>\n"
                  "\t\t\t\t<Weight>72.5</Weight>\n"
                  "\t\t\t\t<RestHR>55</RestHR>\n"
                  "\t\t\t\t<MaxHR>190</MaxHR>\n"
                  "\t\t\t\t<ActivityLevel>1.10000002</ActivityLevel>\n"
                  "\t\t\t</Personal>\n"
                  "\t\t</Header>\n"
                  "\t\t<Device>\n"
                  "\t\t\t<Name>Tern</Name>\n"
                  "\t\t\t<SerialNumber>1234</SerialNumber>\n"
                  "\t\t\t<Info>\n"
                  "\t\t\t\t<SW>1.6.10</SW>\n"
                  "\t\t\t\t<HW>B</HW>\n"
                  "\t\t\t\t<BSL>1.0.2</BSL>\n"
                  "\t\t\t\t<SWBuildDateTime>2014-01-01T00:00:00</SWBuildDateTime>\n"
                  "\t\t\t</Info>\n"
                  "\t\t</Device>\n"
                  "\t\t<Samples>\n"
                  "\t\t\t<Sample>\n"
                  "\t\t\t\t<Time>0</Time>\n"
                  "\t\t\t\t<HR>100</HR>\n"
                  "\t\t\t</Sample>\n"
                  "\t\t\t<Sample>\n"
                  "\t\t\t\t<Time>1</Time>\n"
                  "\t\t\t</Sample>\n"
                  "\t\t</Samples>\n"
                  "\t\t<R-R>\n"
                  "\t\t\t<Data>800 810</Data>\n"
                  "\t\t</R-R>\n"
                  "\t</DeviceLog>\n"
                  "</kfl>\n",
              text(files()[0]));
}

TEST_F(KflWriterTest, ALogWithoutHeaderIsSkippedAndDoesNotCount) {
    ptree noHeader;
    noHeader.put("Samples", "");
    ASSERT_TRUE(KFL().saveLogs(
        input({log("2014-05-12T10:20:30"), noHeader, log("2014-05-13T08:00:00")}), mDir));
    // The number at the end of the name counts written documents, not positions in the input: the
    // third log gets 1 because the second was skipped.
    EXPECT_EQ((std::vector<std::string>{"1234-2014-05-12T10_20_30-0.kfl",
                                        "1234-2014-05-13T08_00_00-1.kfl"}),
              files());
    EXPECT_EQ(
        1u, capture.count(LOG_LEVEL_ERROR, "saveLogs: found invalid log without header, skipping"));
    EXPECT_EQ("2014-05-13T08:00:00",
              read("1234-2014-05-13T08_00_00-1.kfl").get("kfl.DeviceLog.Header.DateTime", ""));
}

TEST_F(KflWriterTest, FileNames) {
    struct Case {
        std::vector<std::string> times;
        std::string serial;
        std::vector<std::string> names;
    };
    // The name is serial, time and counter joined by hyphens, with the colons of the time turned
    // into underscores. In the last case slashes and the backslash become underscores too while
    // dots stay, so the serial ../12\34 gives .._12_34.
    const Case cases[] = {
        {{"2014-05-12T10:20:30"}, "1234", {"1234-2014-05-12T10_20_30-0.kfl"}},
        // A fraction is no extension: the counter stays and ".kfl" is appended.
        {{"2014-05-12T10:20:30.5"}, "1234", {"1234-2014-05-12T10_20_30.5-0.kfl"}},
        {{"2014-05-12T10:20:30.2", "2014-05-12T10:20:30.7"},
         "1234",
         {"1234-2014-05-12T10_20_30.2-0.kfl", "1234-2014-05-12T10_20_30.7-1.kfl"}},
        // Device texts stay one name inside the directory.
        {{"2014/05/12T10:20:30"}, "../12\\34", {".._12_34-2014_05_12T10_20_30-0.kfl"}},
    };
    for (const auto& c : cases) {
        // files() returns everything in the directory, so documents of the case before would break
        // the comparison.
        fs::remove_all(mDir);
        fs::create_directories(mDir);
        std::vector<ptree> logs;
        for (const auto& t : c.times) logs.push_back(log(t));
        ASSERT_TRUE(KFL().saveLogs(input(logs, device(c.serial)), mDir));
        ASSERT_EQ(c.names, files()) << c.times[0];
        for (size_t i = 0; i < c.names.size(); ++i) {
            // The replacements apply to the file name alone: inside the document the time keeps
            // its original text.
            EXPECT_EQ(c.times[i], read(c.names[i]).get("kfl.DeviceLog.Header.DateTime", ""));
        }
    }
}

TEST_F(KflWriterTest, PersonalData) {
    struct Case {
        const char* gender;
        const char* expected;
    };
    // Of these three values just 0 means Female. Nothing is cleaned up between the rounds because
    // serial, time and counter stay the same, so each save replaces the document of the round
    // before and files()[0] is the new one.
    for (const Case& c : {Case{"0", "Female"}, Case{"1", "Male"}, Case{"2", "Male"}}) {
        ptree in = input({log("2014-05-12T10:20:30")});
        ptree s = settings();
        s.put("personal.gender", c.gender);
        in.add_child("settings", s);
        ASSERT_TRUE(KFL().saveLogs(in, mDir));
        const ptree personal = read(files()[0]).get_child("kfl.DeviceLog.Header.Personal");
        EXPECT_EQ(c.expected, personal.get("Gender", "")) << c.gender;
        EXPECT_EQ("1980-01-01", personal.get("BirthDay", ""));
    }

    // One missing or unreadable value: no document of the call has personal data.
    for (const char* broken : {"activitylevel", "weight"}) {
        fs::remove_all(mDir);
        fs::create_directories(mDir);
        // The check below expects exactly one message, so those of the previous round have to go.
        capture.clear();
        ptree in = input({log("2014-05-12T10:20:30"), log("2014-05-12T11:20:30")});
        ptree s = settings();
        // The two cases fail differently: here the node is gone, in the other it exists but its
        // text is no number.
        if (std::string(broken) == "activitylevel") {
            s.get_child("personal").erase("activitylevel");
        } else {
            s.put("personal.weight", "heavy");
        }
        in.add_child("settings", s);
        ASSERT_TRUE(KFL().saveLogs(in, mDir));
        ASSERT_EQ(2u, files().size());
        for (const auto& name : files()) {
            EXPECT_FALSE(read(name).get_child_optional("kfl.DeviceLog.Header.Personal")) << broken;
        }
        // Two documents but one message: the decision is reported per call, not per log.
        EXPECT_EQ(1u, capture.count(LOG_LEVEL_DEBUG,
                                    "KFL::saveLogs: skipping personal info because not available "
                                    "on the device"))
            << broken;
    }
}

TEST_F(KflWriterTest, LapsAreManualLapsAndComeLast) {
    ptree l = log("2014-05-12T10:20:30");
    // The laps go into the tree first, so their place at the end of the document cannot come from
    // the input order. Their mere presence also sets ManualLaps in the header.
    l.put("Laps.Lap.Time", "30");
    l.put("IBI", "800");
    l.put("Apps.App.Name", "Rule");
    l.put("Samples.s.Time", "0");
    ASSERT_TRUE(KFL().saveLogs(input({l}), mDir));
    const ptree deviceLog = read(files()[0]).get_child("kfl.DeviceLog");
    EXPECT_EQ((std::vector<std::string>{"Header", "Device", "Apps", "Samples", "R-R", "Laps"}),
              keys(deviceLog));
    EXPECT_EQ("Yes", deviceLog.get("Header.ManualLaps", ""));
    EXPECT_EQ("30", deviceLog.get("Laps.Lap.Time", ""));

    // A log without samples' children gets no Samples element, one without laps no ManualLaps.
    fs::remove_all(mDir);
    fs::create_directories(mDir);
    ptree bare = log("2014-05-12T10:20:30");
    // The Samples node exists here but is empty, which has to be treated like a log that has none.
    bare.put("Samples", "");
    ASSERT_TRUE(KFL().saveLogs(input({bare}), mDir));
    const ptree plain = read(files()[0]).get_child("kfl.DeviceLog");
    EXPECT_EQ((std::vector<std::string>{"Header", "Device"}), keys(plain));
    EXPECT_FALSE(plain.get_child_optional("Header.ManualLaps"));
}

// A tree that already holds kfl.DeviceLog keeps its content and is brought into order, and it is
// written under the file name passed in. The device node of the other tree fills in what the log's
// Device block lacks.
TEST_F(KflWriterTest, AKflLogIsCompletedInPlaceInTheFixedOrder) {
    ptree l;
    ptree& deviceLog = l.add_child("kfl.DeviceLog", ptree());
    // The children go in as Samples, Laps, Header, Device and have to come out as Header, Device,
    // Samples, Laps.
    deviceLog.put("Samples.Sample.Time", "0");
    deviceLog.put("Laps.Lap.Time", "30");
    deviceLog.put("Header.DateTime", "2014-05-12T10:20:30");
    deviceLog.put("Device.Info.SW", "1.7.0");
    deviceLog.put("Device.Extra", "dropped");
    ptree tree;
    tree.add_child("device", device());
    ASSERT_TRUE(KFL().saveLog("copy.kfl", tree, l, mDir));
    ASSERT_EQ(std::vector<std::string>{"copy.kfl"}, files());
    const ptree doc = read("copy.kfl");
    const ptree& written = doc.get_child("kfl.DeviceLog");
    EXPECT_EQ((std::vector<std::string>{"Header", "Device", "Samples", "Laps"}), keys(written));
    EXPECT_EQ("Yes", written.get("Header.ManualLaps", ""));
    // The log's own software version wins; the device block holds only its six fields.
    EXPECT_EQ("1.7.0", written.get("Device.Info.SW", ""));
    EXPECT_EQ("B", written.get("Device.Info.HW", ""));
    EXPECT_FALSE(written.get_child_optional("Device.Extra"));
    // Neither the log nor the device supplies a build date, so the element is left out instead of
    // being written empty.
    EXPECT_FALSE(written.get_child_optional("Device.Info.SWBuildDateTime"));
    EXPECT_EQ(Logging::kKflNamespace, doc.get("kfl.<xmlattr>.xmlns", ""));
    // Completed in place too.
    EXPECT_EQ("Header", l.get_child("kfl.DeviceLog").begin()->first);
}

TEST_F(KflWriterTest, ARawLogGetsItsGeneratedName) {
    ptree tree;
    tree.add_child("device", device());
    tree.add_child("settings", settings());
    ptree raw = log("2014-05-12T10:20:30");
    // The passed name is not used for a raw log. It gets the same generated name as in saveLogs,
    // with the counter at 0.
    ASSERT_TRUE(KFL().saveLog("ignored.kfl", tree, raw, mDir));
    ASSERT_EQ(std::vector<std::string>{"1234-2014-05-12T10_20_30-0.kfl"}, files());
    EXPECT_TRUE(read(files()[0]).get_child_optional("kfl.DeviceLog.Header.Personal"));

    // Without a device nothing is written.
    ptree noDevice;
    // A missing device is not reported as a failure: both calls return true, and the single file
    // counted below is still the one from the first save.
    ASSERT_TRUE(KFL().saveLog("x.kfl", noDevice, raw, mDir));
    ASSERT_TRUE(KFL().saveLogs(noDevice, mDir));
    EXPECT_EQ(1u, files().size());
}

TEST_F(KflWriterTest, FailuresLeaveTheCallAndKeepEarlierDocuments) {
    ptree noTime;
    // With a header present this log is not skipped, but the required DateTime is missing and its
    // lookup throws.
    noTime.put("header.Duration", "1");
    EXPECT_THROW(KFL().saveLogs(input({log("2014-05-12T10:20:30"), noTime}), mDir),
                 pt::ptree_bad_path);
    // The first log was already on disk when the second one failed, and it is not rolled back.
    EXPECT_EQ(std::vector<std::string>{"1234-2014-05-12T10_20_30-0.kfl"}, files());

    // The writer does not create the target directory, so saving into one that does not exist ends
    // in the XML parser's error.
    EXPECT_THROW(KFL().saveLogs(input({log("2014-05-12T10:20:30")}), mDir / "missing"),
                 pt::xml_parser_error);
    // No temporary file is left behind.
    EXPECT_EQ(1u, files().size());
}

}  // namespace
