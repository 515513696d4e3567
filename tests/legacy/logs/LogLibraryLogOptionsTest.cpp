/*
 * Checks which log block of the device catalogue answers for a model and software version, and how
 * long that answer is kept. The first fixture writes its own Devices.xml in which a marker letter
 * names each block, so a test can see which element was chosen from the marker that comes back.
 * Later tests cover the version comparison alone, then run the same lookup and a binlog decode
 * against the shipped config directory. The library reads the catalogue on demand, so the file has
 * to be in place before the first lookup of a model and version.
 */
#include "StoredLogsSupport.h"
#include "legacy/model/base/NspVersion.h"
#include "support/LogCapture.h"

#include <boost/property_tree/xml_parser.hpp>

using namespace librarytest;
using testsupport::LogCapture;
namespace pt = boost::property_tree;

namespace {

// A null version leaves the attribute out altogether, which is not the same as an empty one: block
// F uses it to show that no version is invented for the caller.
ptree logOptions(const std::string& marker, const char* version = "2.0") {
    ptree log;
    log.put("<xmlattr>.type", "PMEM");
    if (version) log.put("<xmlattr>.version", version);
    log.put("marker", marker);
    return log;
}

class LogOptions : public StoredLogsTest {
protected:
    void SetUp() override {
        StoredLogsTest::SetUp();
        const ptree a = logOptions("A");
        const ptree b = logOptions("B");
        const ptree c = logOptions("C");
        const ptree d = logOptions("D");
        const ptree e = logOptions("E", "1.0");
        const ptree f = logOptions("F", nullptr);
        const ptree g = logOptions("G");
        // This entry has no version test, so if it were taken for a device it would answer G for
        // every Siskin version, even 1.6.12, which must find nothing.
        ptree other = catalogueDevice("Siskin", "Siskin", {}, &g);
        // Order matters, as elements are tried from the top. Siskin 1.6.7 passes "lt 1.6.10" of
        // the first element and gets A, although "gte 1.6.8" would refuse it and the second
        // element names it exactly. Siskin 1.6.12 fails both elements and gets no block.
        writeCatalogue({
            catalogueDevice("Siskin", "Siskin", {{"lt", "1.6.10"}, {"gte", "1.6.8"}}, &a),
            catalogueDevice("Siskin", "Siskin", {{"eq", "1.6.7"}}, &b),
            // Without a model attribute the host's match names the model.
            catalogueDevice("", "Plover", {}, &c),
            catalogueDevice("Moa", "Moa", {{"", "1.0.0"}, {"gte", "9.0.0"}}, &d),
            catalogueDevice("Moa", "Moa", {}, &e),
            catalogueDevice("Avocet", "Avocet", {}, &f),
            catalogueDevice("Heron", "Heron", {}, nullptr),
            catalogueDevice("Wader", "Wader", {{"gte", "one.two"}}, &g),
            // A word that is not a version test never holds.
            catalogueDevice("Grebe", "Grebe", {{"le", "9.0.0"}}, &g),
            // The attribute must agree with the match.
            catalogueDevice("Linnet", "Siskin", {}, &g),
            catalogueDevice("", "", {}, &g),
        });
        // Only `device` elements count.
        ptree catalogue;
        pt::read_xml((mDir / "config" / "Devices.xml").string(), catalogue);
        // Put in front of the devices, the port entry would win over block A if element names were
        // ignored.
        catalogue.get_child("devices").push_front(ptree::value_type("port", other));
        pt::write_xml((mDir / "config" / "Devices.xml").string(), catalogue);
    }
    LogCapture capture;
};

TEST_F(LogOptions, TheFirstPassingElementDecides) {
    struct Case {
        const char* model;
        const char* version;
        const char* marker;  // null: no options
        // Null means the version attribute must be absent. Plover shows the other change: its
        // block stores "2.0", which comes back as "2.0.1" for software 1.0.0 but as "2.0" for an
        // empty version.
        const char* logVersion;
    };
    const Case cases[] = {
        // Only the first version test of an element counts.
        {"Siskin", "1.6.7", "A", "2.0"},
        {"Siskin", "1.6.9", "A", "2.0"},
        {"Siskin", "1.6.12", nullptr, nullptr},
        // An empty version skips the tests.
        {"Siskin", "", "A", "2.0"},
        {"Plover", "1.0.0", "C", "2.0.1"},
        {"Plover", "", "C", "2.0"},
        // A test without `op` is "eq"; the UTF-8 capable version gets "2.0.1".
        {"Moa", "1.0.0", "D", "2.0"},
        {"Moa", "2.0.0", "E", "1.0"},
        {"Avocet", "2.0.0", "F", nullptr},
        {"Heron", "1.0.0", nullptr, nullptr},
        {"Wader", "1.0.0", nullptr, nullptr},
        {"Grebe", "1.0.0", nullptr, nullptr},
        {"Linnet", "1.0.0", nullptr, nullptr},
        {"Kite", "1.0.0", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        ptree out;
        const std::string label = std::string(c.model) + " " + c.version;
        // Stops the test on a mismatch, since the checks below need a filled tree.
        ASSERT_EQ(c.marker != nullptr, lib().readLogOptions(c.model, c.version, out)) << label;
        if (!c.marker) continue;
        EXPECT_EQ(c.marker, out.get("marker", "")) << label;
        EXPECT_EQ("PMEM", out.get("<xmlattr>.type", "")) << label;
        if (c.logVersion) {
            EXPECT_EQ(c.logVersion, out.get("<xmlattr>.version", "")) << label;
        } else {
            EXPECT_FALSE(out.get_optional<std::string>("<xmlattr>.version")) << label;
        }
    }
    // Heron has an element without a log block and Kite has no element at all; both end in the
    // same message.
    EXPECT_TRUE(capture.has(LOG_LEVEL_DEBUG,
                            "LogLibrary::readLogOptions failed - no options for model Heron"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_DEBUG,
                            "LogLibrary::readLogOptions failed - no options for model Kite"));
    // The malformed version test of Wader.
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_DEBUG, "LogLibrary::readLogOptions bad lexical cast"));
}

TEST_F(LogOptions, AnswersAreCachedUntilTheNextLoad) {
    ptree out;
    ASSERT_TRUE(lib().readLogOptions("Siskin", "1.6.7", out));
    // The empty version is a key of its own, so both answers are now held and both are asked for
    // again below.
    ASSERT_TRUE(lib().readLogOptions("Siskin", "", out));
    // Versions are cache keys as they are: 1.6 is not the way to 1.6.7.
    EXPECT_FALSE(lib().readLogOptions("Siskin", "1.6", out));
    EXPECT_TRUE(capture.has(LOG_LEVEL_DEBUG, "LogLibrary::readLogOptions bad lexical cast"));
    // With the file gone, a right answer can come only from the cache.
    fs::remove(mDir / "config" / "Devices.xml");
    for (const char* version : {"1.6.7", ""}) {
        ptree cached;
        ASSERT_TRUE(lib().readLogOptions("Siskin", version, cached)) << version;
        EXPECT_EQ("A", cached.get("marker", "")) << version;
    }
    // 1.6.8 was not asked before, so the file is needed, and the parser's exception reaches the
    // caller instead of a false result.
    EXPECT_THROW(lib().readLogOptions("Siskin", "1.6.8", out), pt::xml_parser_error);
    // Loading drops the cache even for the same directory: 1.6.7 answered a moment ago and now
    // throws.
    lib().load(mDir);
    EXPECT_THROW(lib().readLogOptions("Siskin", "1.6.7", out), pt::xml_parser_error);

    // The failed read left nothing behind, so the new file is seen without another load. It is
    // well formed but has no `devices` root, which gives false, not an exception.
    writeText(mDir / "config" / "Devices.xml", "<catalogue/>");
    EXPECT_FALSE(lib().readLogOptions("Siskin", "1.6.7", out));
    EXPECT_TRUE(capture.has(LOG_LEVEL_DEBUG, "LogLibrary::readLogOptions failed"));
    // The false answer was not kept either: the same key goes back to the file and meets the
    // broken XML.
    writeText(mDir / "config" / "Devices.xml", "<devices><device>");
    EXPECT_THROW(lib().readLogOptions("Siskin", "1.6.7", out), pt::xml_parser_error);
}

TEST(VersionMatch, TheSixWordsAndNoOther) {
    // The pair tells number order from text order: 8 is below 10, yet "1.6.10" sorts before
    // "1.6.8" as text.
    const NspVersion low(1, 6, 8);
    const NspVersion high(1, 6, 10);
    struct Case {
        const char* op;
        bool lowHigh;  // low against high
        bool same;     // high against high
        bool highLow;
    };
    // The last three rows are false in every column, so an unknown, upper-case or empty word
    // matches nothing. Reading a missing `op` as "eq" is therefore up to the catalogue lookup, not
    // to this function.
    const Case cases[] = {
        {"eq", false, true, false},  {"ne", true, false, true},    {"lt", true, false, false},
        {"gt", false, false, true},  {"lte", true, true, false},   {"gte", false, true, true},
        {"le", false, false, false}, {"GTE", false, false, false}, {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.lowHigh, Vellum::versionMatch(c.op, low, high)) << c.op;
        EXPECT_EQ(c.same, Vellum::versionMatch(c.op, high, high)) << c.op;
        EXPECT_EQ(c.highLow, Vellum::versionMatch(c.op, high, low)) << c.op;
    }
}

// The catalogue the program ships carries empty sample definitions: a real watch log decodes
// to its header only.
class ShippedCatalogue : public StoredLogsTest {
protected:
    void SetUp() override {
        StoredLogsTest::SetUp();
        // Set after the base SetUp, so that this directory is the one in force when the test body
        // runs.
        Vellum::setConfigDirectory(fs::path(KDX_TEST_SOURCE_DIR) / "../../../config");
    }
    LogCapture capture;
};

TEST_F(ShippedCatalogue, AWatchModelHasItsLogBlock) {
    struct Case {
        const char* model;
        const char* version;
        const char* logVersion;
    };
    for (const Case& c : {Case{"Siskin", "1.6.10", "2.0"}, Case{"Siskin", "1.6.7", "2.0"},
                          Case{"Moa", "2.0.0", "2.0.1"}, Case{"Linnet", "", "2.0"}}) {
        ptree out;
        ASSERT_TRUE(lib().readLogOptions(c.model, c.version, out)) << c.model;
        EXPECT_EQ("PMEM", out.get("<xmlattr>.type", "")) << c.model;
        EXPECT_EQ(c.logVersion, out.get("<xmlattr>.version", "")) << c.model;
        // Looks only for the presence of the node; it may well be empty.
        EXPECT_TRUE(out.get_child_optional("training.periodic")) << c.model;
    }
}

TEST_F(ShippedCatalogue, AStoredBinlogDecodesHeaderOnly) {
    writeBytes("binlog_w.bin", storedExercise("PMEM"));
    // The entry ties the file name to a model and version, and these select the options. A ".bin"
    // without an entry cannot be loaded by name.
    lib().addDeviceLog(info("77", "Strata", "Siskin", "1.6.10"),
                       logEntry("2016-05-03T10:30:00", "binlog_w.bin"));
    ptree out;
    ASSERT_NO_THROW(EXPECT_TRUE(lib().loadLog("binlog_w.bin", out)));
    EXPECT_EQ("2016-05-03T10:30:00", out.get("header.DateTime", ""));
    // No periodic samples: only the records of fixed layout (events, min/max) remain.
    for (const auto& sample : out.get_child("Samples", ptree())) {
        EXPECT_TRUE(sample.second.get_child_optional("Events") ||
                    sample.second.get_child_optional("SampleType"));
        EXPECT_FALSE(sample.second.get_child_optional("SeaLevelPressure"));
    }
    // The header still decodes and the load succeeds, although the samples without a definition
    // are logged as errors.
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "no descriptor found"));
}

}  // namespace
