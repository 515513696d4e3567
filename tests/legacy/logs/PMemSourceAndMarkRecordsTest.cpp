/*
 * Feeds hand-built episodic records to the exercise parser and checks the events, log fields and
 * error messages that come out. The helpers lay out payloads byte by byte, and each test creates a
 * parser, passes it records by id and inspects the resulting samples and captured log lines.
 * Periodic samples come first where a test needs a time or earlier points to correct. The
 * parameterized tests run once for each kind of log container, so the results must not depend on
 * which one stores them.
 */
#include <sstream>

#include "EpisodicParserFixture.h"
#include "legacy/logs/CatchType.h"

using namespace testsupport;
using Vellum::LogContainer;

namespace {

// Record ids as passed to episodic(). The definition entries added by withLocations and the
// messages expected for a missing descriptor spell out 32 and 33 again, so those places have to
// change along with these.
constexpr std::uint8_t kDistance = 8, kAltitude = 13, kCadence = 26, kFirmware = 28, kInterval = 30,
                       kPerformance = 31, kShot = 32, kCatch = 33;

// Builds an 82-byte payload: two floats, four zero bytes, then value type at 12, interval type at
// 14, target at 16, duration at 18, two zero bytes, and text from 22. The parameters are not in
// the order of the bytes: durationValueType comes fourth but is stored first of the four. The
// final resize pads the text with zeros and would cut it after 60 bytes.
Bytes intervalMark(std::uint16_t intervalType, std::uint16_t target, std::uint16_t duration,
                   std::uint16_t durationValueType, const std::string& text) {
    Bytes r;
    putFloat(r, 1.5f);
    putFloat(r, 2.5f);
    putLE(r, 0, 4);
    putLE(r, durationValueType, 2);
    putLE(r, intervalType, 2);
    putLE(r, target, 2);
    putLE(r, duration, 2);
    putLE(r, 0, 2);
    r.insert(r.end(), text.begin(), text.end());
    r.resize(82, 0);
    return r;
}

// Sixteen bytes with the level in the first four and the average as a signed byte at 13; the rest
// stays zero.
Bytes performanceMark(std::uint32_t level, std::int8_t average) {
    Bytes r(16, 0);
    putAt(r, 0, level, 4);
    r[13] = static_cast<std::uint8_t>(average);
    return r;
}

// Latitude 60.5, longitude 24.25 degrees in 1e-7 units.
Bytes location() {
    Bytes r;
    putLE(r, static_cast<std::uint32_t>(605000000), 4);
    putLE(r, static_cast<std::uint32_t>(242500000), 4);
    return r;
}

// Type, count and four zero bytes put the location at offset 8, for 16 bytes in all. Type and
// count go through unsigned casts so that a negative value keeps its two-byte pattern.
Bytes catchMark(std::int16_t type, std::int16_t count) {
    Bytes r;
    putLE(r, static_cast<std::uint16_t>(type), 2);
    putLE(r, static_cast<std::uint16_t>(count), 2);
    putLE(r, 0, 4);
    const Bytes l = location();
    r.insert(r.end(), l.begin(), l.end());
    return r;
}

// Takes the definition by value, so the caller's tree is unchanged. add_child appends a further
// "sample" each time, where put_child would replace the one before, so both ids end up beside the
// existing entries. The training.episodic path must already exist, because get_child throws
// without it.
boost::property_tree::ptree withLocations(boost::property_tree::ptree d) {
    boost::property_tree::ptree coordinate;
    coordinate.put("type", "int32");
    coordinate.put("value.scale", "0.0000001");
    coordinate.put("value.unit", "degrees");
    for (unsigned id : {32u, 33u}) {
        boost::property_tree::ptree mark = sampleDefinition(id, "Mark", "buffer");
        mark.add_child("location.latitude", coordinate);
        mark.add_child("location.longitude", coordinate);
        d.get_child("training.episodic").add_child("sample", mark);
    }
    return d;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own to instantiate at
// the end.
class SourceAndMarkRecordsTest : public EpisodicParserTest {};

// Each valid source is 0 or a single bit. A combination such as 3 (1 and 2 together) is not split
// into two names but becomes "Invalid", as does the unassigned bit 128, and the sample is still
// written.
TEST_P(SourceAndMarkRecordsTest, CadenceSourceNames) {
    const std::pair<std::uint8_t, const char*> cases[] = {
        {0, "Undefined"}, {1, "CadenceCuff"}, {2, "BikeCuff1"}, {4, "BikeCuff2"}, {8, "BikeCuff3"},
        {16, "FootCuff"}, {32, "PowerCuff"},  {64, "Wrist"},    {3, "Invalid"},   {128, "Invalid"}};
    makeParser();
    for (const auto& c : cases) episodic(0, kCadence, {c.first});
    ASSERT_EQ(std::size(cases), count());
    for (size_t i = 0; i < count(); ++i)
        EXPECT_EQ(cases[i].second, sample(i)->getString("Events.Cadence.Source")) << i;
    // No UTC reference has been set, so the event leaves the key out instead of writing an empty
    // or invented time.
    EXPECT_FALSE(sample(0)->hasProperty("Events.Cadence.UTC"));
}

// Each payload misses its size by one: cadence and distance take 1 byte, altitude takes 5. The
// whole record is dropped with an error naming the size it had, and no partial event is left
// behind.
TEST_P(SourceAndMarkRecordsTest, SourceRecordsOfAWrongSizeAreDropped) {
    makeParser();
    episodic(0, kCadence, {16, 0});
    episodic(0, kDistance, {});
    episodic(0, kAltitude, {1, 10, 0, 0xF6});
    EXPECT_EQ(0u, count());
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "[dev] PMemExerciseParser::processEpisodicCadenceSource: invalid data "
                            "size 2"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "processEpisodicDistanceSource: invalid data size 0"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "processEpisodicAltitudeSource: invalid data size 4"));
}

// The names are looked up by id in the definition's distancesources. Id 2 is listed and gives
// "Gps"; id 7 is not listed and falls back to "Other" rather than dropping the event.
TEST_P(SourceAndMarkRecordsTest, DistanceSourceNamesComeFromTheDefinition) {
    auto d = definition();
    const std::pair<const char*, const char*> sources[] = {
        {"0", "Bikecuff"}, {"1", "Footcuff"}, {"2", "Gps"}};
    for (const auto& source : sources) {
        boost::property_tree::ptree child;
        child.put("id", source.first);
        child.put("name", source.second);
        d.add_child("distancesources.source", child);
    }
    makeParser(false, d);
    episodic(0, kDistance, {2});
    episodic(0, kDistance, {7});
    ASSERT_EQ(2u, count());
    EXPECT_EQ("Gps", sample(0)->getString("Events.Distance.Source"));
    EXPECT_EQ("Other", sample(1)->getString("Events.Distance.Source"));
}

TEST_P(SourceAndMarkRecordsTest, EventUtcEqualsTheSampleUtc) {
    makeParser();
    periodicAt(10000);
    parser->mHasUtcReference = true;
    parser->mUtcReference = boost::posix_time::ptime(boost::gregorian::date(2016, 5, 1));
    parser->mUtcReferenceLogTime = 4.5;
    // The record lies 1.25 s after the periodic sample at 10 s, so at 11.25 s. The reference time
    // belongs to 4.5 s, which leaves 6.75 s to add to midnight.
    episodic(1250, kCadence, {16});
    const auto s = last();
    EXPECT_EQ("2016-05-01T00:00:06.750Z", s->getString("UTC"));
    EXPECT_EQ(s->getString("UTC"), s->getString("Events.Cadence.UTC"));
}

TEST_P(SourceAndMarkRecordsTest, AltitudeSourceCorrectsEarlierSamples) {
    makeParser();
    periodicAt(1000);
    periodicAt(2000);
    sample(0)->setDouble("Altitude", 123.7);
    sample(0)->setDouble("SeaLevelPressure", 101300);
    // After the source byte come two little-endian signed 16-bit offsets: 0x000A is 10, and 0xFFF6
    // is -10, which is scaled by ten to -100. The altitude 123.7 + 10 is cut to 133, and the
    // pressure goes from 101300 to 101200.
    episodic(0, kAltitude, {1, 0x0A, 0x00, 0xF6, 0xFF});
    ASSERT_EQ(3u, count());
    const auto event = last();
    EXPECT_EQ("Pressure", event->getString("Events.Altitude.Source"));
    EXPECT_EQ(10, event->getInt("Events.Altitude.AltitudeOffset"));
    EXPECT_EQ(-100, event->getInt("Events.Altitude.PressureOffset"));
    EXPECT_EQ(133, sample(0)->getInt("Altitude"));
    EXPECT_EQ(101200, sample(0)->getInt("SeaLevelPressure"));
    EXPECT_FALSE(sample(1)->hasProperty("Altitude")) << "no key is added";
    EXPECT_FALSE(sample(1)->hasProperty("SeaLevelPressure"));

    // A second record adds to the first for earlier samples; later ones see only their own.
    periodicAt(3000);
    // Index 3, because the first altitude event took index 2. Both offsets apply to sample 0,
    // which goes from 133 to 132, but only the -1 applies here: 50 becomes 49, not 59.
    sample(3)->setDouble("Altitude", 50);
    episodic(0, kAltitude, {0, 0xFF, 0xFF, 0x00, 0x00});
    EXPECT_EQ("Gps", last()->getString("Events.Altitude.Source"));
    EXPECT_EQ(132, sample(0)->getInt("Altitude"));
    EXPECT_EQ(49, sample(3)->getInt("Altitude"));
}

TEST_P(SourceAndMarkRecordsTest, AltitudeCorrectionTruncatesTowardZero) {
    makeParser();
    periodicAt(1000);
    sample(0)->setDouble("Altitude", 123.7);
    // 123.7 - 1 = 122.7 must give 122, where rounding would give 123. The second half does the
    // same below zero: -0.5 with an offset of 0 gives 0, where rounding down would give -1.
    episodic(0, kAltitude, {1, 0xFF, 0xFF, 0, 0});
    EXPECT_EQ(122, sample(0)->getInt("Altitude"));
    sample(0)->setDouble("Altitude", -0.5);
    parser->altitudeCorrection(0, 0, 0);
    EXPECT_EQ(0, sample(0)->getInt("Altitude"));
}

TEST_P(SourceAndMarkRecordsTest, PressureOffsetIsKeptInSixteenBits) {
    makeParser();
    // 4000 daPa is 40000 Pa, beyond 16 bits: the event keeps the stored wrap.
    episodic(0, kAltitude, {1, 0, 0, 0xA0, 0x0F});
    EXPECT_EQ(40000 - 65536, last()->getInt("Events.Altitude.PressureOffset"));
}

// The version is two single bytes and a little-endian 16-bit number: 1, 6 and 0x0026 = 38. The
// build time follows with the year 0x07E0 = 2016, then month 12, day 31, 23:59. The result goes
// into the log's device information, so the record makes no sample.
TEST_P(SourceAndMarkRecordsTest, FirmwareVersion) {
    makeParser();
    episodic(0, kFirmware, {0x01, 0x06, 0x26, 0x00, 0xE0, 0x07, 0x0C, 0x1F, 0x17, 0x3B, 0, 0});
    auto log = parser->getLog();
    EXPECT_EQ("1.6.38", log->getString("Device.Info.SW"));
    EXPECT_EQ("2016-12-31T23:59:00", log->getString("Device.Info.SWBuildDateTime"));
    EXPECT_EQ(0u, count()) << "no sample";

    // A new parser is needed here, since the first one's log already has a Device entry. One byte
    // short of the 12, the record must leave that entry out altogether.
    makeParser();
    episodic(0, kFirmware, Bytes(11, 1));
    EXPECT_FALSE(parser->getLog()->hasProperty("Device"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "processEpisodicFwVersion: invalid data size 11"));
}

// A null name in a case means the key must be absent, and message is the log text expected. An
// unknown type, target or duration costs only its own key; the values, the text and the other
// names are still written.
TEST_P(SourceAndMarkRecordsTest, IntervalMarks) {
    struct Case {
        std::uint16_t type, target, duration, valueType;
        const char *typeName, *targetName, *durationName, *message;
    };
    const Case cases[] = {
        {1, 0, 10, 0, "Interval", "HR", "Distance", nullptr},
        {9, 1, 11, 0, nullptr, "Speed", "Time", "Unknown interval type 9"},
        {7, 4, 12, 0, "Finished", nullptr, "Energy", "Unknown target type 4"},
        {0, 69, 25, 0, "Warmup", "Power", "Manual", nullptr},
        {2, 3, 1, 0, "Recovery", "Cadence", nullptr, "Unknown duration type 1"},
        {3, 2, 0, 1, "Rest", "Pace", "HR", nullptr},
        {4, 2, 0, 2, "Cooldown", "Pace", "HR", "Not supported duration value type 2"},
    };
    for (const Case& c : cases) {
        // The captured lines are cleared for each case, so the exact counts below concern one
        // record only.
        capture.clear();
        makeParser();
        episodic(0, kInterval, intervalMark(c.type, c.target, c.duration, c.valueType, "Run 5k"));
        ASSERT_EQ(1u, count());
        const auto s = last();
        const std::pair<const char*, const char*> keys[] = {
            {"Events.Interval.Type", c.typeName},
            {"Events.Interval.Target", c.targetName},
            {"Events.Interval.Duration", c.durationName}};
        for (const auto& key : keys) {
            EXPECT_EQ(key.second != nullptr, s->hasProperty(key.first)) << key.first;
            if (key.second) {
                EXPECT_EQ(key.second, s->getString(key.first));
            }
        }
        EXPECT_DOUBLE_EQ(1.5, s->getDouble("Events.Interval.MinValue"));
        EXPECT_DOUBLE_EQ(2.5, s->getDouble("Events.Interval.MaxValue"));
        EXPECT_EQ("Run 5k", s->getString("Events.Interval.TextValue"));
        if (c.message) {
            // An unsupported duration value type, 2 or above, is reported as information and the
            // duration is still named. The unknown codes are reported as errors.
            EXPECT_EQ(
                1u, capture.count(c.valueType >= 2 ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, c.message));
        } else {
            EXPECT_EQ(0u, capture.count(LOG_LEVEL_ERROR, "processEpisodicAppRuleIntervalMark"));
        }
        EXPECT_EQ(c.valueType >= 2 ? 1u : 0u,
                  capture.count(LOG_LEVEL_INFO, "Not supported duration value type"));
    }
}

// The text field is 82 - 22 = 60 bytes. With no zero byte in it, the text must stop at the end of
// the payload instead of reading on. The same mark cut to 81 bytes is dropped, so the count stays
// at 1.
TEST_P(SourceAndMarkRecordsTest, IntervalTextWithoutItsZeroEndsWithThePayload) {
    makeParser();
    Bytes mark = intervalMark(1, 0, 10, 0, "");
    std::fill(mark.begin() + 22, mark.end(), 'x');
    episodic(0, kInterval, mark);
    EXPECT_EQ(std::string(60, 'x'), last()->getString("Events.Interval.TextValue"));
    episodic(0, kInterval, Bytes(mark.begin(), mark.begin() + 81));
    EXPECT_EQ(1u, count());
}

// The average is an offset in hundredths from 1: 5 gives 1.05 and -128 gives 1 - 1.28 = -0.28. The
// value -127 means there is no average, although -128 is a real one. The third record also has a
// level of 0xFFFFFFFF, and neither number is written, which leaves the two fixed texts.
TEST_P(SourceAndMarkRecordsTest, PerformanceMarks) {
    makeParser();
    episodic(0, kPerformance, performanceMark(65536, 5));
    episodic(0, kPerformance, performanceMark(0, -128));
    episodic(0, kPerformance, performanceMark(0xFFFFFFFF, -127));
    ASSERT_EQ(3u, count());
    EXPECT_DOUBLE_EQ(3.5,
                     sample(0)->getDouble("Events.ActivityPerformanceEstimated.PerformanceLevel"));
    EXPECT_EQ("1.05",
              sample(0)->getString("Events.ActivityPerformanceEstimated.AvgPerformanceLevel"));
    EXPECT_EQ("-0.28",
              sample(1)->getString("Events.ActivityPerformanceEstimated.AvgPerformanceLevel"));
    const auto none = sample(2)->getContainer("Events.ActivityPerformanceEstimated");
    EXPECT_EQ(2u, none->size());
    EXPECT_EQ("FirstBeat", none->getString("Algorithm"));
    EXPECT_EQ("Run", none->getString("Activity"));
}

// The definition supplies the scale for the raw coordinates, and the event holds them in radians,
// hence the factor of pi / 180. An unknown catch type such as 7 keeps its number and count but
// gets no Description.
TEST_P(SourceAndMarkRecordsTest, ShotAndCatchMarks) {
    makeParser(false, withLocations(definition()));
    episodic(0, kShot, location());
    episodic(0, kCatch, catchMark(3, 2));
    episodic(0, kCatch, catchMark(7, 1));
    ASSERT_EQ(3u, count());
    EXPECT_NEAR(60.5 * M_PI / 180, sample(0)->getDouble("Events.Shot.Location.Latitude"), 1e-9);
    const auto fish = sample(1)->getContainer("Events.Catch");
    EXPECT_EQ(3, fish->getInt("Type"));
    EXPECT_EQ("Fish", fish->getString("Description"));
    EXPECT_EQ(2, fish->getInt("Count"));
    EXPECT_NEAR(24.25 * M_PI / 180, fish->getDouble("Location.Longitude"), 1e-9);
    const auto unknown = sample(2)->getContainer("Events.Catch");
    EXPECT_EQ(7, unknown->getInt("Type"));
    EXPECT_FALSE(unknown->hasProperty("Description"));
    EXPECT_EQ(1, unknown->getInt("Count"));
}

// The first parser's definition has no entry for ids 32 and 33, so records of the right size are
// dropped too. The second has the entries but gets payloads one byte short: 7 of 8, then 15 of 16
// twice. The first half logs no size errors, so the total of 3 belongs to the second.
TEST_P(SourceAndMarkRecordsTest, MarksWithoutTheirDefinitionOrBytesAreDropped) {
    makeParser();
    episodic(0, kShot, location());
    episodic(0, kCatch, catchMark(0, 1));
    EXPECT_EQ(0u, count());
    EXPECT_TRUE(capture.has(
        LOG_LEVEL_ERROR, "processEpisodicShotMark: no descriptor found for episodic data id 32"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "no descriptor found for episodic data id 33"));

    makeParser(false, withLocations(definition()));
    episodic(0, kShot, Bytes(7, 0));
    episodic(0, kCatch, Bytes(15, 0));
    episodic(0, kPerformance, Bytes(15, 0));
    EXPECT_EQ(0u, count());
    EXPECT_EQ(3u, capture.count(LOG_LEVEL_ERROR, "invalid data size"));
}

// Values outside 0 to 3, negative ones included, print nothing, which is how a caller can tell
// that a type has no name. This is a plain TEST, so it runs once and not for each container kind.
TEST(CatchTypeTest, Names) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "BigGame"}, {1, "SmallGame"}, {2, "Bird"}, {3, "Fish"}, {4, ""}, {-1, ""}};
    for (const auto& c : cases) {
        std::ostringstream out;
        out << static_cast<Parley::Wren::CatchType>(c.first);
        EXPECT_EQ(c.second, out.str());
    }
}

// Runs each TEST_P above with both container kinds; without an instantiation none of them would
// run.
INSTANTIATE_TEST_SUITE_P(BothKinds, SourceAndMarkRecordsTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

}  // namespace
