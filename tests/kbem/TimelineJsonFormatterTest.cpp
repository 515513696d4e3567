/*
 * Tests that carry timeline JSON through splitting, file output and the folding of sample
 * attributes into strings and back. Small helpers build sample texts and join them into a
 * "Samples" document, and the formatter returns either the parts as JSON texts or, when given a
 * path, the names of the files it wrote. Descriptors live in a registry that the tests hold by
 * shared pointer and also hand on as a weak one, so several cases run with no registry at all. The
 * last two tests go through the parser: one checks the table of arrays it derives from descriptor
 * paths, the other decodes a binary message straight into split parts.
 */
#include "kbem/TimelineJsonFormatter.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "platform/json/JsonText.h"

using namespace BKFL;
using Options = TimelineJsonFormatter::Options;

namespace {

// A failed read is reported with its text but does not stop the test, so the caller still gets a
// value back.
sjson::Value parse(const std::string& text) {
    sjson::Value v;
    EXPECT_TRUE(sjson::read(text, v)) << text;
    return v;
}

// A null time or source leaves its member out, so sample(5) gives {"N":5}. Nothing is escaped, so
// both must be free of quotes and backslashes.
std::string sample(int i, const char* time = nullptr, const char* source = nullptr) {
    std::string s = "{\"N\":" + std::to_string(i);
    if (time) s += std::string(",\"TimeISO8601\":\"") + time + "\"";
    if (source) s += std::string(",\"Source\":\"") + source + "\"";
    return s + "}";
}

// Samples are joined as raw JSON, so an entry need not be an object: "7" becomes a bare number in
// the list. The empty weak pointer means splitting has to work without descriptors.
std::vector<std::string> split(const std::vector<std::string>& samples, Options options,
                               const std::string& path = "") {
    std::string doc = "{\"Samples\":[";
    for (size_t i = 0; i < samples.size(); ++i) doc += (i ? "," : "") + samples[i];
    auto value = parse(doc + "]}");
    TimelineJsonFormatter formatter(std::weak_ptr<KflDescriptor>(), options, path);
    return formatter.split(value);
}

// The caller must keep the returned pointer for as long as the beats are converted. The uint16
// format bounds a beat at 65535, which the 70000 case further down relies on.
std::shared_ptr<KflDescriptor> ibiRegistry() {
    auto registry = std::make_shared<KflDescriptor>();
    auto payload =
        descriptorPayload(1, "<PTH>Samples.Attributes.kelvor/kfl.R-R.IBI\n<FRM>uint16\n");
    registry->parseDescriptor(payload.data(), payload.size());
    return registry;
}

}  // namespace

TEST(TimelineJsonFormatterTest, TimeTexts) {
    using boost::posix_time::time_from_string;
    // The offset is subtracted to reach UTC: 11:31:46 at +03:00 is 08:31:46.
    EXPECT_EQ(time_from_string("2017-05-17 08:31:46"),
              TimelineJsonFormatter::iso8601TimeConversion("2017-05-17T11:31:46.000+03:00"));
    // The minus sign covers the minutes too: 11:31 plus 5:30 is 17:01, where adding the hours but
    // subtracting the minutes would give 16:01.
    EXPECT_EQ(time_from_string("2017-05-17 17:01:46"),
              TimelineJsonFormatter::iso8601TimeConversion("2017-05-17T11:31:46.000-05:30"));
    // The sign has to be read apart from the hour number, since an hour of -00 is plain zero and
    // would lose it.
    EXPECT_EQ(time_from_string("2017-05-17 12:01:46"),
              TimelineJsonFormatter::iso8601TimeConversion("2017-05-17T11:31:46.000-00:30"));
    // A "Z" suffix is not taken as an offset here; the result is one of Boost's special values
    // rather than a time.
    EXPECT_TRUE(
        TimelineJsonFormatter::iso8601TimeConversion("2017-05-17T11:31:46.000Z").is_special());
    // An offset without its colon is ignored, and the local time comes back unshifted.
    EXPECT_EQ(time_from_string("2017-05-17 11:31:46"),
              TimelineJsonFormatter::iso8601TimeConversion("2017-05-17T11:31:46.000+03300"));
}

TEST(TimelineJsonFormatterTest, SplitsByCountDaysAndSource) {
    // Zero days switches the day limit off, so the count alone decides: seven samples at three per
    // part give 3, 3 and 1.
    Options byCount;
    byCount.samplesPerFile = 3;
    byCount.daysPerFile = 0;
    std::vector<std::string> seven;
    for (int i = 0; i < 7; ++i) seven.push_back(sample(i));
    EXPECT_EQ((std::vector<std::string>{R"({"Samples":[{"N":0},{"N":1},{"N":2}]})",
                                        R"({"Samples":[{"N":3},{"N":4},{"N":5}]})",
                                        R"({"Samples":[{"N":6}]})"}),
              split(seven, byCount));

    // The default options limit a part to seven days. Sample 3 comes after sample 2 in the input
    // yet lands in the first part, so grouping follows the times and not the input order.
    // Substring checks leave the order inside a part open.
    Options byDays;
    auto parts = split(
        {sample(0, "2020-01-01T00:00:00.000+00:00"), sample(1, "2020-01-04T00:00:00.000+00:00"),
         sample(2, "2020-01-09T00:00:00.000+00:00"), sample(3, "2020-01-07T21:00:00.000+00:00"),
         sample(4, "2020-01-08T00:00:00.000+00:00"), sample(5), "7"},
        byDays);
    ASSERT_EQ(3u, parts.size());
    EXPECT_NE(std::string::npos, parts[0].find(R"("N":0)"));
    EXPECT_NE(std::string::npos, parts[0].find(R"("N":3)"));
    EXPECT_EQ(std::string::npos, parts[0].find(R"("N":4)"));  // exactly 7 days after the first
    EXPECT_NE(std::string::npos, parts[1].find(R"("N":2)"));
    EXPECT_NE(std::string::npos, parts[1].find(R"("N":4)"));
    EXPECT_EQ(R"({"Samples":[{"N":5}]})", parts[2]);  // untimed; the number 7 is in no part

    // Samples 0 and 2 share a part although sample 1 lies between them: samples are gathered by
    // source, not cut at each change of source.
    Options bySource;
    bySource.splitBySource = true;
    EXPECT_EQ(
        (std::vector<std::string>{R"({"Samples":[{"N":0,"Source":"a"},{"N":2,"Source":"a"}]})",
                                  R"({"Samples":[{"N":1,"Source":"b"}]})"}),
        split({sample(0, nullptr, "a"), sample(1, nullptr, "b"), sample(2, nullptr, "a")},
              bySource));
    EXPECT_EQ(1u, split({sample(0, nullptr, "a"), sample(1, nullptr, "a")}, bySource).size());

    // An empty list gives no parts, while a document without "Samples" comes back whole as a
    // single part.
    EXPECT_TRUE(split({}, Options()).empty());
    auto whole = parse(R"({"Other":1})");
    TimelineJsonFormatter formatter(std::weak_ptr<KflDescriptor>(), Options(), "");
    EXPECT_EQ((std::vector<std::string>{R"({"Other":1})"}), formatter.split(whole));
}

TEST(TimelineJsonFormatterTest, WritesNumberedFiles) {
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kbem-formatter-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::filesystem::path dir(pattern);
    std::filesystem::create_directories(dir);
    Options options;
    // One sample per file combined with the source split makes three files from one "a" and two
    // "b" samples, and the numbering runs on across the sources.
    options.samplesPerFile = 1;
    options.daysPerFile = 0;
    options.splitBySource = true;
    const std::string d = dir.string();
    // A path without a conversion gets "-N" before its extension, and ".json" is added where there
    // is none. A %d conversion is replaced by the number, its width kept, so "log%02d" gives
    // "log01.json". Other conversions, an escaped percent that leaves no place for the number, and
    // a directory that does not exist all give an empty list.
    struct Case {
        std::string path;
        std::vector<std::string> names;
    } cases[] = {
        {d + "/log.json", {d + "/log-1.json", d + "/log-2.json", d + "/log-3.json"}},
        {d + "/log", {d + "/log-1.json", d + "/log-2.json", d + "/log-3.json"}},
        {d + "/log%02d", {d + "/log01.json", d + "/log02.json", d + "/log03.json"}},
        {d + "/log%d.txt", {d + "/log1.txt", d + "/log2.txt", d + "/log3.txt"}},
        {d + "/log%s", {}},
        {d + "/log%%d", {}},
        {d + "/log%n", {}},
        {d + "/missing/log.json", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.names,
                  split({sample(0, nullptr, "a"), sample(1, nullptr, "b"), sample(2, nullptr, "b")},
                        options, c.path))
            << c.path;
    }
    // This file comes from the "%02d" case above, so it can only be read after the loop and before
    // the directory is removed.
    std::ifstream first(d + "/log01.json");
    std::stringstream content;
    content << first.rdbuf();
    EXPECT_EQ(R"({"Samples":[{"N":0,"Source":"a"}]})", content.str());
    std::filesystem::remove_all(dir);
}

TEST(TimelineJsonFormatterTest, EmbedsAndExpandsRrAndAttributes) {
    auto registry = ibiRegistry();
    TimelineJsonFormatter formatter(registry, Options(), "");
    EXPECT_TRUE(formatter.hasIbi());
    auto doc =
        parse(R"({"Samples":[{"Attributes":{"kelvor/kfl":{"R-R":{"IBI":[812,790,"x"]}}}}]})");
    // The beat list becomes comma-separated text under "Data", then the whole "Attributes" object
    // becomes one string. The "x" is no number and is dropped.
    TimelineJsonFormatter::embedNodes(registry, doc);
    EXPECT_EQ(R"({"Samples":[{"Attributes":"{\"kelvor/kfl\":{\"R-R\":{\"Data\":\"812,790\"}}}"}]})",
              sjson::write(doc));
    // Expanding undoes both steps, but what embedding dropped stays lost: 812 and 790 return, "x"
    // does not.
    TimelineJsonFormatter::expandEmbeddedNodes(registry, doc);
    EXPECT_EQ(R"({"Samples":[{"Attributes":{"kelvor/kfl":{"R-R":{"IBI":[812,790]}}}}]})",
              sjson::write(doc));

    // Leading spaces before the brace are accepted, while text that holds an array or does not
    // parse stays a string. 70000 does not fit uint16, so no beat is left and "Data" goes without
    // an "IBI" taking its place. Empty or non-text "Data" is left alone.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"Attributes":"  {\"a\":1}"})", R"({"Attributes":{"a":1}})"},
        {R"({"Attributes":"[1]"})", R"({"Attributes":"[1]"})"},
        {R"({"Attributes":"{bad"})", R"({"Attributes":"{bad"})"},
        {R"({"Attributes":{"kelvor/kfl":{"R-R":{"Data":"70000"}}}})",
         R"({"Attributes":{"kelvor/kfl":{"R-R":{}}}})"},
        {R"({"Attributes":{"kelvor/kfl":{"R-R":{"Data":""}}}})",
         R"({"Attributes":{"kelvor/kfl":{"R-R":{"Data":""}}}})"},
        {R"({"Attributes":{"kelvor/kfl":{"R-R":{"Data":5}}}})",
         R"({"Attributes":{"kelvor/kfl":{"R-R":{"Data":5}}}})"},
    };
    for (const auto& c : cases) {
        auto s = parse(c.in);
        // Attributes are expanded first because the beat conversion looks inside the object, not
        // inside its text form. Both steps change the sample in place.
        formatter.expandAttributes(s.getObject());
        formatter.convertDatatoIBI(s.getObject());
        EXPECT_EQ(c.out, sjson::write(s)) << c.in;
    }
}

TEST(TimelineJsonFormatterTest, ASampleWhoseBeatsAreNoListLosesOnlyItsBeats) {
    // The capture has to exist before the call that logs, or the errors would not be counted.
    testsupport::LogCapture log;
    auto registry = ibiRegistry();
    auto doc = parse(R"({"Samples":[{"Attributes":{"kelvor/kfl":{"R-R":{"IBI":"812"}}}},)"
                     R"({"Attributes":{"kelvor/kfl":{"R-R":{"IBI":{"a":1}}}}},)"
                     R"({"Attributes":{"kelvor/kfl":{"R-R":{"IBI":[700]}}}}]})");
    TimelineJsonFormatter::embedNodes(registry, doc);
    EXPECT_EQ(R"({"Samples":[{"Attributes":"{\"kelvor/kfl\":{\"R-R\":{}}}"},)"
              R"({"Attributes":"{\"kelvor/kfl\":{\"R-R\":{}}}"},)"
              R"({"Attributes":"{\"kelvor/kfl\":{\"R-R\":{\"Data\":\"700\"}}}"}]})",
              sjson::write(doc));
    // One error for each of the two bad samples; the valid third one adds none.
    EXPECT_EQ(2u, testsupport::LogCapture::count(LOG_LEVEL_ERROR, "R-R.IBI is not an array"));
}

TEST(TimelineJsonFormatterTest, ArrayTable) {
    // Descriptor ids count up from 1 in list order, so each path gets its own id.
    auto table = [](std::initializer_list<const char*> descriptors, uint32_t version) {
        auto registry = std::make_shared<KflDescriptor>();
        registry->setVersion(version);
        uint16_t id = 1;
        for (const char* text : descriptors) {
            auto payload = descriptorPayload(id++, text);
            registry->parseDescriptor(payload.data(), payload.size());
        }
        // The stale entry shows that the table is rebuilt rather than added to, since no expected
        // table contains it.
        std::map<std::string, std::string> arrays{{"stale", "x"}};
        KflParser::findArrays(registry, arrays);
        return arrays;
    };
    using Table = std::map<std::string, std::string>;
    // The plus sign parts the array from its element: "Moves+Move.Time" maps "Moves" to "Move",
    // and a second field of the same element adds no entry.
    EXPECT_EQ((Table{{"Moves", "Move"}}),
              table({"<PTH>Moves+Move.Time\n", "<PTH>Moves+Move.Pace\n"}, kKbemVersion0102));
    // With two kinds of element under "Moves" there is no single element name, so each full path
    // becomes a key with an empty name.
    EXPECT_EQ((Table{{"Moves.Move", ""}, {"Moves.Lap", ""}}),
              table({"<PTH>Moves+Move.Time\n", "<PTH>Moves+Move.Pace\n", "<PTH>Moves+Lap.Time\n"},
                    kKbemVersion0102));
    // A sibling whose name only begins like the element's makes the elements of several kinds.
    EXPECT_EQ((Table{{"Moves.Move", ""}}),
              table({"<PTH>Moves+Move.Time\n", "<PTH>Moves.Movement\n", "<PTH>Moves-x.Time\n"},
                    kKbemVersion0102));
    // A descriptor for the element itself, "Moves.Move", is no second kind, nor are paths outside
    // the array such as "Moves-x.Time".
    EXPECT_EQ((Table{{"Moves", "Move"}}), table({"<PTH>Moves+Move.Time\n", "<PTH>Moves.Move\n",
                                                 "<PTH>Moves-x.Time\n", "<PTH>Move.Time\n"},
                                                kKbemVersion0102));
    EXPECT_EQ((Table{{"", ""}}), table({"<PTH>+Time\n"}, kKbemVersion0102));
    // The same path yields no array at the earlier version and one at the later, so the version
    // must be set for the result to be right.
    EXPECT_EQ((Table{}),
              table({"<PTH>Settings.CustomModes.CustomMode+MoveTags\n"}, kKbemVersion0102));
    EXPECT_EQ((Table{{"Settings.CustomModes.CustomMode", "MoveTags"}}),
              table({"<PTH>Settings.CustomModes.CustomMode+MoveTags\n"}, kKbemVersion0112));
    // "Log{Moves" makes "Log" an alias, which takes over the element name of "Moves" even though
    // its descriptor comes first.
    EXPECT_EQ((Table{{"Moves", "Move"}, {"Log", "Move"}}),
              table({"<PTH>Log{Moves\n", "<PTH>Moves+Move.Time\n", "<PTH>Moves+Move.Pace\n"},
                    kKbemVersion0102));
    // Aliases of each other end instead of recursing without end.
    auto cyclic = table({"<PTH>A{B\n", "<PTH>B{A\n", "<PTH>A+X.T\n"}, kKbemVersion0102);
    // Indexing adds an empty text for a missing key, so a lost entry would fail here as "" against
    // "X".
    EXPECT_EQ("X", cyclic["A"]);
    std::map<std::string, std::string> none{{"stale", "x"}};
    // Even without a registry the old entries must be cleared.
    KflParser::findArrays(std::weak_ptr<KflDescriptor>(), none);
    EXPECT_TRUE(none.empty());
}

TEST(TimelineJsonFormatterTest, FacadeSplitsDecodedMoves) {
    auto message = MessageBuilder("0102")
                       .descriptor(1, {"<PTH>Samples+Sample.Time", "<FRM>uint32"})
                       .chunk(1, le(1, 4))
                       .chunk(1, le(2, 4))
                       .chunk(1, le(3, 4))
                       .bytes();
    Options options;
    options.samplesPerFile = 2;
    options.daysPerFile = 0;
    KflParser parser;
    // The old entry must be gone after decoding, as the output list is replaced and not appended
    // to.
    std::vector<std::string> parts{"old"};
    parser.decodeToJson(message.data(), message.size(), parts, options);
    EXPECT_EQ((std::vector<std::string>{R"({"Samples":[{"Time":1},{"Time":2}]})",
                                        R"({"Samples":[{"Time":3}]})"}),
              parts);

    char pattern[] = "/tmp/kbem-facade-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    // With a path the same list receives file names instead of JSON texts, again replacing what
    // the earlier call left.
    parser.decodeToJson(message.data(), message.size(), dir + "/move.json", parts, options);
    EXPECT_EQ((std::vector<std::string>{dir + "/move-1.json", dir + "/move-2.json"}), parts);
    EXPECT_TRUE(std::filesystem::exists(dir + "/move-2.json"));
    // No file with the temporary suffix may remain beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(dir + "/move-2.json.tmp"));
    std::filesystem::remove_all(dir);
}
