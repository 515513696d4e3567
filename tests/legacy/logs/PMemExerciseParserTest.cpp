/*
 * Feeds hand-built binary records to PMemExerciseParser and checks the log, the parser's state and
 * the messages that come out. Descriptor records fix where the fields of a periodic record lie,
 * and the property tree definition, joined to them by id, says how the bytes become values; so
 * descriptors must be fed before periodic records. The parameterised tests share a fixture that
 * builds a parser on a JSON or property tree container, feeds it and reads back its samples. Later
 * tests cover a slice written by the logger itself, the constructor variants and the number
 * clamping helper.
 */
#include "legacy/logs/PMemExerciseParser.h"

#include "ExerciseRecords.h"
#include "support/LogCapture.h"
#include "PMemTestSupport.h"
#include "core/common/DateTime.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <limits>

using namespace testsupport;
using boost::property_tree::ptree;
using Logging::PMemExerciseParser;
using testsupport::LogCapture;
using Vellum::LogContainer;

namespace {

// Periodic fields of the test definition: Time (u32 ms) at 0, Speed (u16 cm/s, 65535 not
// measured) at 4, HR (u8 bpm) at 6, Altitude (i16, limited, kept as maximum) at 7, Temp (float,
// two decimals) at 9, RuleOutput3 (u16) at 13, RuleOutput7 (u16) at 15, Raw (double) at 17.
ptree testDefinition() {
    // The definition holds ids, types and conversions but no byte offsets. The ids 1 to 8 must
    // agree with those in kAllDescriptors, which supplies offset and size.
    ptree definition;
    ptree periodic;
    periodic.add_child("sample", sampleDefinition(1, "Time", "uint32", {{"unit", "ms"}}));
    periodic.add_child("sample", sampleDefinition(2, "Speed", "uint16",
                                                  {{"unit", "cm/s"}, {"ignoreif", "65535"}}));
    periodic.add_child("sample", sampleDefinition(3, "HR", "uint8", {{"unit", "bpm"}}));
    periodic.add_child(
        "sample", sampleDefinition(
                      4, "Altitude", "int16",
                      {{"limit.min", "-500"}, {"limit.max", "9000"}, {"savemax", "MaxAltitude"}}));
    periodic.add_child("sample", sampleDefinition(5, "Temp", "float", {{"precision", "2"}}));
    periodic.add_child("sample", sampleDefinition(6, "RuleOutput3", "uint16"));
    periodic.add_child("sample", sampleDefinition(7, "RuleOutput7", "uint16"));
    periodic.add_child("sample", sampleDefinition(8, "Raw", "double", {{"scale", "2"}}));
    definition.add_child("training.periodic", periodic);
    definition.add_child("training.episodic", ptree());
    return definition;
}

// Triples of id, offset and size. The fields are packed without gaps, so each offset is the
// previous offset plus the previous size, for example Temp at 7 + 2 = 9, and the record ends at 17
// + 8 = 25 bytes. Changing one size means moving all later offsets here and the writes in
// periodic().
const Bytes kAllDescriptors = descriptorBlock(
    {{1, 0, 4}, {2, 4, 2}, {3, 6, 1}, {4, 7, 2}, {5, 9, 4}, {6, 13, 2}, {7, 15, 2}, {8, 17, 8}});

// Values of one periodic record before encoding, in raw device units. The defaults pass the ignore
// value and limits of the definition, so a test sets just the fields it cares about.
struct Fields {
    std::uint32_t timeMs = 0;
    std::uint16_t speed = 500;
    std::uint8_t hr = 120;
    std::int16_t altitude = 100;
    float temp = 12.5f;
    std::uint16_t rule3 = 7;
    std::uint16_t rule7 = 9;
    double raw = 1.5;
};

// Writes the fields one by one instead of copying the struct, because the compiler may pad the
// struct while the record has no gaps. The order must match the offsets in kAllDescriptors.
Bytes periodic(const Fields& f) {
    Bytes out;
    putLE(out, f.timeMs, 4);
    putLE(out, f.speed, 2);
    out.push_back(f.hr);
    // The cast to unsigned 16 bits keeps the two's complement pattern, so a negative altitude
    // would be written as its two raw bytes.
    putLE(out, static_cast<std::uint16_t>(f.altitude), 2);
    putFloat(out, f.temp);
    putLE(out, f.rule3, 2);
    putLE(out, f.rule7, 2);
    putDouble(out, f.raw);
    return periodicBlock(out);
}

// Gives an empty container of the wanted kind; anything other than JSON becomes a property tree.
std::shared_ptr<LogContainer> newLog(LogContainer::ContainerType kind) {
    if (kind == LogContainer::JSON) return std::make_shared<Vellum::LogContainerJsonImpl>();
    return std::make_shared<Vellum::LogContainerPtreeImpl>();
}

// The parameter selects the container kind. GoogleTest builds a new fixture for each test, so the
// definition and the captured messages start afresh, while within one test the message counts add
// up over all records fed.
class ExerciseParserTest : public ::testing::TestWithParam<LogContainer::ContainerType> {
protected:
    // Replaces the fixture's container and hands the definition over as it stands now, so a test
    // that alters the definition must do so before this call. The false leaves the log unwrapped,
    // and "dev" is the device tag that appears as [dev] in the expected messages.
    std::unique_ptr<PMemExerciseParser> makeParser(bool timeline = false) {
        container = newLog(GetParam());
        return std::make_unique<PMemExerciseParser>(definition, container, false, timeline, "dev");
    }
    // Passes one whole record, including the leading byte that holds the block id.
    static void feed(PMemExerciseParser& parser, const Bytes& record) {
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    }
    // Samples is absent until a sample has been stored, so its absence counts as zero instead of
    // being looked up.
    static size_t sampleCount(PMemExerciseParser& parser) {
        auto log = parser.getLog();
        return log->hasProperty("Samples") ? log->getArray("Samples")->size() : 0;
    }
    // Does not check the index; compare sampleCount first when the number of samples is in doubt.
    static std::shared_ptr<LogContainer> sample(PMemExerciseParser& parser, size_t i) {
        return parser.getLog()->getArray("Samples")->getContainer(i);
    }

    LogCapture capture;
    ptree definition = testDefinition();
    std::shared_ptr<LogContainer> container;
};

TEST_P(ExerciseParserTest, PeriodicFieldsDecodeByTheirDefinitions) {
    auto parser = makeParser();
    // Without descriptors the parser has no layout for the bytes, so the record must yield no
    // sample at all.
    feed(*parser, periodic({}));
    EXPECT_EQ(0u, sampleCount(*parser)) << "no descriptors yet";

    feed(*parser, kAllDescriptors);
    Fields f;
    f.timeMs = 10000;
    feed(*parser, periodic(f));
    f.timeMs = 11000;
    // 65535 is the ignoreif value of Speed, so the field counts as not measured and is left out
    // without an error, unlike the altitude below, which breaks a limit and is logged.
    f.speed = 65535;
    f.altitude = 9001;  // above its limit
    feed(*parser, periodic(f));
    ASSERT_EQ(2u, sampleCount(*parser));

    auto first = sample(*parser, 0);
    // Values are stored in base units: 10000 ms becomes 10 s, 500 cm/s becomes 5 m/s, and 120 bpm
    // becomes 120 / 60 = 2 beats per second. Raw is 1.5 times its scale of 2.
    EXPECT_DOUBLE_EQ(10.0, first->getDouble("Time"));
    EXPECT_DOUBLE_EQ(5.0, first->getDouble("Speed"));
    EXPECT_DOUBLE_EQ(2.0, first->getDouble("HR"));
    EXPECT_DOUBLE_EQ(100.0, first->getDouble("Altitude"));
    // Outside timeline mode a field with a precision is stored as text with that many decimals,
    // hence the trailing zero.
    EXPECT_EQ("12.50", first->getString("Temp"));
    EXPECT_DOUBLE_EQ(3.0, first->getDouble("Raw"));
    EXPECT_EQ("periodic", first->getString("SampleType"));
    EXPECT_FALSE(first->hasProperty("RuleOutput3")) << "a valid slot is never stored by name";
    EXPECT_FALSE(first->hasProperty("AppsData")) << "no app in slot 3";
    // RuleOutput7 does not name a valid slot, so it is handled as an ordinary field and stored
    // under its own name, in addition to the errors expected below.
    EXPECT_DOUBLE_EQ(9.0, first->getDouble("RuleOutput7"));

    auto second = sample(*parser, 1);
    // A rejected field is missing from the sample, but the rest of the record is still stored. The
    // rejected 9001 must not reach the maximum either, so MaxAltitude on the log stays at the 100
    // of the first record.
    EXPECT_FALSE(second->hasProperty("Speed"));
    EXPECT_FALSE(second->hasProperty("Altitude"));
    EXPECT_DOUBLE_EQ(100.0, parser->getLog()->getDouble("MaxAltitude"));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processPeriodic: value Altitude is "
                                "outside unit type max limit (actual: 9001.000000, limit: "
                                "9000.000000)"));
    // Two, because both records carry the field and the complaint is repeated per record.
    EXPECT_EQ(2u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processPeriodic: invalid rule slot: "
                                "RuleOutput7"));
    EXPECT_EQ(2u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processPeriodic: possibly invalid rule "
                                "name: RuleOutput7"));
}

TEST_P(ExerciseParserTest, TimelineModeStoresNumbersAndRuleOutputsGoToTheirApps) {
    auto parser = makeParser(true);
    PMemExerciseParser::AppData app;
    app.appNumber = 2;
    app.ruleId = 77;
    struct Case {
        std::uint8_t format;
        std::uint16_t raw;
        const char* text;  // null: an integer
        std::int32_t integer;
    };
    // The format of the app decides how its raw value is stored. Formats 10 and 100 divide and
    // give text with one or two decimals, so 1234 becomes "123.4" or "12.34". Formats 1 and 255
    // keep the integer, and the unknown 7 also keeps it but logs an error.
    const Case cases[] = {{1, 1234, nullptr, 1234},
                          {255, 61, nullptr, 61},
                          {10, 1234, "123.4", 0},
                          {100, 1234, "12.34", 0},
                          {7, 42, nullptr, 42}};
    feed(*parser, kAllDescriptors);
    // Slot names count from one and the array from zero, so RuleOutput3 looks up index 2. The slot
    // holds a pointer to the local app, which is why changing app.format in the loop takes effect
    // on the next record.
    parser->mRuleSlotApps[2] = &app;
    for (size_t i = 0; i < std::size(cases); ++i) {
        app.format = cases[i].format;
        Fields f;
        // Each case feeds one record with its own time, so sample i belongs to case i.
        f.timeMs = static_cast<std::uint32_t>(i * 1000);
        f.rule3 = cases[i].raw;
        feed(*parser, periodic(f));
        auto s = sample(*parser, i);
        EXPECT_DOUBLE_EQ(12.5, s->getDouble("Temp")) << "numbers in timeline mode";
        EXPECT_EQ(2u, s->getUint("AppsData.AppData.AppNumber"));
        if (cases[i].text) {
            EXPECT_EQ(cases[i].text, s->getString("AppsData.AppData.Value"));
        } else {
            EXPECT_EQ(cases[i].integer, s->getInt("AppsData.AppData.Value"));
        }
    }
    // One message in total shows that the four other formats are accepted silently.
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processPeriodic: ruleid 77 unknown "
                                "scaler: 7"));
}

TEST_P(ExerciseParserTest, DescriptorsWithoutDefinitionAreSkippedAndBadFieldsDropped) {
    auto parser = makeParser();
    // Id 99 is unknown; HR's size disagrees with its type; Speed lies past the record.
    feed(*parser, descriptorBlock({{1, 0, 4}, {99, 4, 2}, {3, 4, 2}, {2, 40, 2}}));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "PMemExerciseParser::processDescriptors: no descriptor found for "
                                "data ID 99"));
    // The record is six bytes long: Time in bytes 0 to 3, then two bytes described as HR. HR is a
    // one-byte type, so a size of 2 drops it, and Speed at offset 40 lies outside the record. Time
    // must survive both bad neighbours.
    Bytes fields;
    putLE(fields, 2000, 4);
    putLE(fields, 120, 2);
    feed(*parser, periodicBlock(fields));
    ASSERT_EQ(1u, sampleCount(*parser));
    auto s = sample(*parser, 0);
    EXPECT_DOUBLE_EQ(2.0, s->getDouble("Time"));
    EXPECT_FALSE(s->hasProperty("HR"));
    EXPECT_FALSE(s->hasProperty("Speed"));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_DEBUG,
                                "PMem: Data type HR has invalid type/size (uint8 (1), size should "
                                "be 2)"));

    // Empty and cut blocks.
    for (const Bytes& record : {Bytes{0}, Bytes{2}, Bytes{3}, Bytes{0, 5}, Bytes{3, 1, 2, 3, 4}})
        feed(*parser, record);
    // Exactly one message per function for the five records above: a record with nothing after its
    // block id counts as empty, while one cut short after some payload must not be reported that
    // way.
    for (const char* function : {"processDescriptors", "processEpisodic"})
        EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR, std::string("[dev] PMemExerciseParser::") +
                                                         function + ": size == 0"));
    // An unknown block id is passed over with a trace message, not an error.
    feed(*parser, Bytes{9, 1});
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_TRACE,
                                "[dev] PMemExerciseParser::processDataBuffer: unhandled data "
                                "block id 9"));
}

TEST_P(ExerciseParserTest, PeriodicTimeWrapIsCorrected) {
    auto parser = makeParser(true);
    feed(*parser, descriptorBlock({{1, 0, 4}}));
    // The clock restarts after 131072 s. The first record is at 131071 s, so the jump back to 0.5
    // s is taken as a wrap and becomes 131072 + 0.5 = 131072.5.
    for (std::uint32_t ms : {131071000u, 500u, 1000u}) {
        Bytes fields;
        putLE(fields, ms, 4);
        feed(*parser, periodicBlock(fields));
    }
    ASSERT_EQ(3u, sampleCount(*parser));
    EXPECT_DOUBLE_EQ(131072.5, sample(*parser, 1)->getDouble("Time"));
    EXPECT_DOUBLE_EQ(131073.0, sample(*parser, 2)->getDouble("Time"));
    // The flag has to stay set: the third time, 1.0 s, is later than the raw 0.5 s before it and
    // shows no jump of its own, yet still needs 131072 added. Hence one message for the detection
    // but two for corrected samples.
    EXPECT_TRUE(parser->mPeriodicTimeWrapped);
    // The last time is kept in corrected form, not as the raw 1.0 s.
    EXPECT_DOUBLE_EQ(131073.0, parser->mLastPeriodicTime);
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_DEBUG, "New periodic timestamp overflow (1.)"));
    EXPECT_EQ(2u, capture.count(LOG_LEVEL_TRACE, "Fixed periodic timestamp overflow"));
}

TEST_P(ExerciseParserTest, EpisodicRecords) {
    auto parser = makeParser();
    // Episodic id 6 carries little-endian 16-bit values, so 0x10, 0x03 reads as 0x310. The seventh
    // byte is half a value and must be dropped without reading past the record.
    feed(*parser, episodicBlock(0, 6, {0x10, 0x03, 0x20, 0x03, 0x30, 0x03, 0x01}));
    EXPECT_EQ((std::vector<std::uint16_t>{0x310, 0x320, 0x330}), parser->mIbiValues);

    for (std::uint8_t id : {0, 22, 23, 34, 200}) feed(*parser, episodicBlock(0, id, {}));
    EXPECT_EQ(5u, capture.count(LOG_LEVEL_ERROR, "Unknown or invalid episodic data id"));
    // Id 14 is recognised, unlike the ids above, but yields just this error.
    feed(*parser, episodicBlock(0, 14, {}));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicGPSDebugData: Old "
                                "debugging output formatting removed"));

    // GPS time reference: a date that does not exist, a short record, then a good one.
    const auto reference = [](std::uint16_t year, std::uint8_t month, std::uint8_t day) {
        Bytes data;
        putLE(data, year, 2);
        data.insert(data.end(), {month, day, 10, 20, 30});
        putLE(data, 2015, 2);
        data.insert(data.end(), {3, 1, 9, 20, 45});
        return data;
    };
    feed(*parser, episodicBlock(0, 12, reference(2015, 2, 30)));
    // 30 February has to be refused as a whole: the valid second date-time alone does not set a
    // reference.
    EXPECT_FALSE(parser->mHasGpsTimeReference);
    EXPECT_EQ(1u,
              capture.count(LOG_LEVEL_ERROR, "invalid gpsStartTime in log: 2015-02-30 10:20:30"));
    Bytes shortReference = reference(2015, 3, 1);
    // Leaves 13 of the 14 bytes, so the last second field is missing and the size check must
    // refuse the record before decoding it.
    shortReference.pop_back();
    feed(*parser, episodicBlock(0, 12, shortReference));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR, "invalid data size 13"));
    EXPECT_FALSE(parser->mHasGpsTimeReference);
    feed(*parser, episodicBlock(0, 12, reference(2015, 3, 1)));
    EXPECT_TRUE(parser->mHasGpsTimeReference);
    EXPECT_EQ("2015-03-01T10:20:30", Util::TimeToString(parser->mGpsStartTime, true));
    EXPECT_EQ("2015-03-01T09:20:45", Util::TimeToString(parser->mGpsReferenceUtcTime, true));
}

TEST_P(ExerciseParserTest, EpisodicSamplesAreTimedFromTheLatestPeriodicOne) {
    auto parser = makeParser();
    feed(*parser, descriptorBlock({{1, 0, 4}}));
    Bytes fields;
    putLE(fields, 10000, 4);
    feed(*parser, periodicBlock(fields));
    auto event = newLog(GetParam());
    // The number is an offset in milliseconds from the last periodic sample: 10.0 s + 1.5 s = 11.5
    // s. There is no UTC reference yet, so the sample gets no UTC.
    parser->newSample(1500u, event, nullptr, 0);
    EXPECT_DOUBLE_EQ(11.5, sample(*parser, 1)->getDouble("Time"));
    EXPECT_FALSE(sample(*parser, 1)->hasProperty("UTC"));

    // UTC is the reference plus the log time elapsed since it was taken: 11.5 - 4.0 = 7.5 s after
    // 09:00:00. The sample is again at 11.5 s and not 13.0 s, which shows that an episodic sample
    // does not move the base time.
    parser->mHasUtcReference = true;
    parser->mUtcReference = boost::posix_time::time_from_string("2015-03-01 09:00:00");
    parser->mUtcReferenceLogTime = 4.0;
    parser->newSample(1500u, newLog(GetParam()), nullptr, 0);
    EXPECT_EQ("2015-03-01T09:00:07.500Z", sample(*parser, 2)->getString("UTC"));
    // A time far beyond the calendar gives no UTC rather than an error.
    parser->newSample(1e300, newLog(GetParam()), nullptr, 0);
    // NaN takes the same path as the huge time. Both samples are still stored, which makes five
    // with the periodic one and the two before.
    parser->newSample(std::nan(""), newLog(GetParam()), nullptr, 0);
    EXPECT_FALSE(sample(*parser, 3)->hasProperty("UTC"));
    EXPECT_EQ(5u, sampleCount(*parser));
}

TEST_P(ExerciseParserTest, LocationIsReadInDegreesAsRadians) {
    auto parser = makeParser();
    // This local definition hides the fixture's member of the same name; the parser was already
    // built from the member.
    ptree definition = sampleDefinition(40, "Mark", "buffer");
    ptree coordinate;
    coordinate.put("type", "int32");
    coordinate.put("value.scale", "0.0000001");
    coordinate.put("value.unit", "degrees");
    coordinate.put("value.ignoreif", "2147483647");
    definition.add_child("location.latitude", coordinate);
    definition.add_child("location.longitude", coordinate);
    Bytes data;
    // With the scale of 0.0000001 these are 60 and -25 degrees. Latitude takes the first four
    // bytes and longitude the next four; the parser receives a bare pointer without a length, so
    // the buffer must hold both.
    putLE(data, 600000000, 4);
    putLE(data, static_cast<std::uint32_t>(-250000000), 4);
    auto s = newLog(GetParam());
    parser->parseEpisodicLocation(&definition, data.data(), s);
    EXPECT_NEAR(60.0 * M_PI / 180, s->getDouble("Location.Latitude"), 1e-12);
    EXPECT_NEAR(-25.0 * M_PI / 180, s->getDouble("Location.Longitude"), 1e-12);

    putAt(data, 0, 2147483647, 4);
    // Without clearing, the Location stored by the previous call would still be there and the next
    // check would fail.
    s->clear();
    parser->parseEpisodicLocation(&definition, data.data(), s);
    // Only the latitude holds the ignore value, but half a position is of no use, so the valid
    // longitude must not be stored either.
    EXPECT_FALSE(s->hasProperty("Location"));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_DEBUG, "PMem: Data type latitude has ignore value"));
    parser->parseEpisodicLocation(nullptr, data.data(), s);
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR, "pTreeDescriptor is NULL"));
    // A definition without one of the coordinates is an error that names the sample it belongs to,
    // here Mark.
    definition.get_child("location").erase("longitude");
    parser->parseEpisodicLocation(&definition, data.data(), s);
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR, "did not get longitude for Mark"));
}

TEST_P(ExerciseParserTest, FloatFieldsOfAnyValueAreStoredWithoutHarm) {
    auto parser = makeParser(true);
    feed(*parser, kAllDescriptors);
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {std::nan(""), inf, -inf, 1e308};
    for (double v : values) {
        Fields f;
        f.temp = static_cast<float>(v);
        f.raw = v;
        feed(*parser, periodic(f));
    }
    ASSERT_EQ(4u, sampleCount(*parser));
    // The property tree keeps these as texts it cannot read back as numbers.
    if (GetParam() == LogContainer::JSON) {
        EXPECT_TRUE(std::isnan(sample(*parser, 0)->getDouble("Raw")));
        EXPECT_EQ(inf, sample(*parser, 1)->getDouble("Temp"));
        // Doubling 1e308 exceeds the largest double, about 1.8e308, so scaling a finite input
        // gives infinity.
        EXPECT_EQ(inf, sample(*parser, 3)->getDouble("Raw"));  // 1e308 times its scale of 2
    } else {
        EXPECT_EQ("inf", sample(*parser, 3)->getString("Raw"));
    }
}

// A slice written by the logger as the watch writes it, walked back and decoded.
TEST_P(ExerciseParserTest, SliceWrittenByTheLoggerDecodes) {
    WritableMemory memory(1024);
    LoggerRegion region(0, 1000);
    // The logger calls must keep this order: reset the region, open a slice, push the records, and
    // close the slice before asking for the last one with PMemLogger_Back.
    ASSERT_EQ(PMEM_OK, PMemLogger_Reset(&region.logger));
    ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(&region.logger));
    Bytes header(128, 0);
    // The header begins with a 16-bit year followed by month and day. The time bytes stay zero,
    // which is why the expected DateTime is midnight.
    putAt(header, 0, 2016, 2);
    header[2] = 5;
    header[3] = 17;
    Fields f;
    f.timeMs = 1000;
    // Descriptors go in first because the periodic record cannot be decoded without them; the walk
    // has to hand the records back in an order that keeps this true.
    for (const Bytes& record :
         {kAllDescriptors, headerBlock(header), periodic(f), episodicBlock(250, 6, {0xe8, 0x03})})
        ASSERT_EQ(PMEM_OK, PMemLogger_PushFront(&region.logger, record.data(),
                                                static_cast<std::uint16_t>(record.size())));
    ASSERT_EQ(PMEM_OK, PMemLogger_CloseNewSlice(&region.logger));

    PMemSliceIterator it{};
    ASSERT_EQ(PMEM_OK, PMemLogger_Back(&region.logger, &it));
    const std::vector<Slice> slices = walkSlices(it);
    ASSERT_EQ(1u, slices.size());
    // Set before makeParser, since the parser is given the definition when it is constructed.
    definition.put("<xmlattr>.version", "2.0");
    auto parser = makeParser();
    for (const Record& record : slices[0]) feed(*parser, record);
    EXPECT_TRUE(parser->mHeaderProcessed);
    EXPECT_EQ("2016-05-17T00:00:00", parser->getHeaderBlock()->getString("DateTime"));
    ASSERT_EQ(1u, sampleCount(*parser));
    EXPECT_DOUBLE_EQ(1.0, sample(*parser, 0)->getDouble("Time"));
    // The payload bytes 0xe8, 0x03 are 0x03e8, that is 1000.
    EXPECT_EQ(std::vector<std::uint16_t>{1000}, parser->mIbiValues);
}

// Runs each parameterised test twice, once per container kind, so both implementations must give
// the same results except where a test branches on the parameter.
INSTANTIATE_TEST_SUITE_P(BothKinds, ExerciseParserTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

// With the third argument true, samples land under kfl.DeviceLog in the caller's container instead
// of at its top level. The two-argument constructor needs no container and makes a property tree
// log itself; the header block stays null as long as no header record has been processed.
TEST(ExerciseParserConstructionTest, WrapInDeviceLogPutsTheLogInsideTheContainer) {
    for (auto kind : {LogContainer::JSON, LogContainer::PTREE}) {
        auto container = newLog(kind);
        PMemExerciseParser parser(testDefinition(), container, true, false, "");
        Bytes descriptors = descriptorBlock({{1, 0, 4}});
        parser.processDataBuffer(descriptors.data(), descriptors.size());
        Bytes record = periodicBlock({0xe8, 0x03, 0, 0});
        parser.processDataBuffer(record.data(), record.size());
        ASSERT_TRUE(container->hasProperty("kfl.DeviceLog.Samples")) << kind;
        EXPECT_EQ(1u, container->getContainer("kfl.DeviceLog")->getArray("Samples")->size());
    }
    PMemExerciseParser plain(testDefinition(), "x");
    EXPECT_EQ(LogContainer::PTREE, plain.getLog()->getContainerType());
    EXPECT_EQ(nullptr, plain.getHeaderBlock());
}

// Converting a double that does not fit the target integer is undefined in C++, so the helper must
// settle such cases first. NaN gives 0, fractions are cut toward zero (-1.9 becomes -1), and
// values out of range, infinities included, stop at the nearest limit, so -5.0 becomes 0 for an
// unsigned type.
TEST(ClampToIntegerTest, TruncatesAndClamps) {
    using Logging::clampToInteger;
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(0u, clampToInteger<std::uint32_t>(std::nan("")));
    EXPECT_EQ(1u, clampToInteger<std::uint32_t>(1.9));
    EXPECT_EQ(0u, clampToInteger<std::uint32_t>(-5.0));
    EXPECT_EQ(UINT32_MAX, clampToInteger<std::uint32_t>(inf));
    EXPECT_EQ(UINT32_MAX, clampToInteger<std::uint32_t>(1e12));
    EXPECT_EQ(-1, clampToInteger<std::int32_t>(-1.9));
    EXPECT_EQ(INT32_MIN, clampToInteger<std::int32_t>(-inf));
    EXPECT_EQ(INT64_MAX, clampToInteger<std::int64_t>(1e300));
}

}  // namespace
