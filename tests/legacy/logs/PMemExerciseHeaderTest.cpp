/*
 * Checks how PMemExerciseParser turns the fixed-layout header of an exercise log into named
 * values, and how the header's values are then repaired or dropped. HeaderRecord writes raw values
 * at the offsets in kFields, the fixture's decode wraps the record in a block and feeds it to a
 * new parser, and the tests read the resulting header and the parser's own fields. The
 * parameterized tests run on both container kinds. The later tests call the validation functions
 * directly on small hand-made containers, or feed the parser a header built byte by byte.
 */
#include "legacy/logs/PMemExerciseParser.h"

#include "ExerciseRecords.h"
#include "core/common/DateTime.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

using namespace testsupport;
using boost::property_tree::ptree;
using Logging::PMemExerciseParser;
using Vellum::LogContainer;

namespace {

// The values index Field::offset and kSize, so their order must match the columns there.
enum Layout { Current, Second, First };

// Offsets of the header fields in the three layouts; -1 where a layout lacks the field.
struct Field {
    // Also the key in the decoded header, except for the date and time parts, which become
    // DateTime, and the two pool fields, which become PoolLength.
    const char* name;
    // Bytes in the record; set() narrows the two temperatures to 1 in the first layout.
    unsigned width;
    int offset[3];
};

// Current and Second agree up to offset 41. The activity name starts at 42 in both, with 64 bytes
// before HR.Min in Current and 16 in Second, which shifts the fields after it by 48: HR.Min is at
// 106 and at 58. From TimeToFirstFix on the shift is 52. In First the interval sits at 7, Duration
// moves up to 9 and the name starts at 39.
const Field kFields[] = {
    {"year", 2, {0, 0, 0}},
    {"month", 1, {2, 2, 2}},
    {"day", 1, {3, 3, 3}},
    {"hour", 1, {4, 4, 4}},
    {"minute", 1, {5, 5, 5}},
    {"second", 1, {6, 6, 6}},
    {"PeriodicInterval", 2, {-1, -1, 7}},
    {"Duration", 4, {12, 12, 9}},
    {"Ascent", 2, {16, 16, 13}},
    {"Descent", 2, {18, 18, 15}},
    {"AscentTime", 4, {20, 20, 17}},
    {"DescentTime", 4, {24, 24, 21}},
    {"RecoveryTime", 2, {28, 28, 25}},
    {"Speed.Avg", 2, {30, 30, 27}},
    {"Speed.Max", 2, {32, 32, 29}},
    {"Cadence.Avg", 1, {123, 75, 69}},
    {"Cadence.Max", 1, {122, 74, 68}},
    {"Altitude.Max", 2, {34, 34, 31}},
    {"Altitude.Min", 2, {36, 36, 33}},
    {"HR.Avg", 1, {38, 38, 35}},
    {"HR.Max", 1, {39, 39, 36}},
    {"HR.Min", 1, {106, 58, 55}},
    {"PeakTrainingEffect", 1, {40, 40, 37}},
    {"ActivityType", 1, {41, 41, 38}},
    {"Temperature.Max", 2, {108, 60, 56}},  // one byte in the first layout
    {"Temperature.Min", 2, {110, 62, 57}},
    {"Distance", 4, {112, 64, 58}},
    {"LogItemCount", 4, {116, 68, 62}},
    {"Energy", 2, {120, 72, 66}},
    {"TimeToFirstFix", 2, {168, 116, -1}},
    {"BatteryChargeAtStart", 1, {170, 118, -1}},
    {"BatteryCharge", 1, {171, 119, -1}},
    {"DistanceBeforeCalibrationChange", 4, {176, 124, -1}},
    {"Speed.MaxTime", 4, {128, 80, -1}},
    {"Altitude.MaxTime", 4, {132, 84, -1}},
    {"Altitude.MinTime", 4, {136, 88, -1}},
    {"HR.MaxTime", 4, {140, 92, -1}},
    {"HR.MinTime", 4, {144, 96, -1}},
    {"Temperature.MaxTime", 4, {148, 100, -1}},
    {"Temperature.MinTime", 4, {152, 104, -1}},
    {"Cadence.MaxTime", 4, {156, 108, -1}},
    {"PoolLengthValue", 2, {160, 112, -1}},
    {"PoolLengthUnit", 1, {162, 114, -1}},
};

// Each size is the end of the layout's last field: 176 + 4, 124 + 4 and 69 + 1.
const unsigned kSize[3] = {180, 128, 70};

// A header with a distinct value in every field of its layout.
struct HeaderRecord {
    // Bytes that nothing is written to stay 0, which also ends the activity name.
    explicit HeaderRecord(Layout l) : layout(l), bytes(kSize[l], 0) {
        const std::pair<const char*, std::int64_t> values[] = {
            {"year", 2016},
            {"month", 5},
            {"day", 17},
            {"hour", 8},
            {"minute", 9},
            {"second", 10},
            {"PeriodicInterval", 10},
            {"Duration", 36000},
            {"Ascent", 120},
            {"Descent", 110},
            {"AscentTime", 600},
            {"DescentTime", 500},
            {"RecoveryTime", 90},
            {"Speed.Avg", 1080},
            {"Speed.Max", 3600},
            {"Cadence.Avg", 80},
            {"Cadence.Max", 90},
            {"Altitude.Max", 400},
            {"Altitude.Min", 50},
            {"HR.Avg", 120},
            {"HR.Max", 180},
            {"HR.Min", 60},
            {"PeakTrainingEffect", 31},
            {"ActivityType", 3},
            {"Distance", 10000},
            {"LogItemCount", 1234},
            {"Energy", 500},
            {"TimeToFirstFix", 45},
            {"BatteryChargeAtStart", 90},
            {"BatteryCharge", 70},
            {"DistanceBeforeCalibrationChange", 777},
            {"Speed.MaxTime", 1000},
            {"Altitude.MaxTime", 2000},
            {"Altitude.MinTime", 3000},
            {"HR.MaxTime", 4000},
            {"HR.MinTime", 5000},
            {"Temperature.MaxTime", 6000},
            {"Temperature.MinTime", 7000},
            {"Cadence.MaxTime", 8000},
            {"PoolLengthValue", 25},
            {"PoolLengthUnit", 0},
        };
        // set() skips what the layout lacks, so one list serves all three. The temperatures
        // differ: First holds whole degrees, the others tenths, so 25 and 250 both decode to
        // 298.15 K.
        for (const auto& v : values) set(v.first, v.second);
        set("Temperature.Max", l == First ? 25 : 250);
        set("Temperature.Min", l == First ? -5 : -50);
        // Current holds UTF-8. The other two hold one byte a character, and the test expects BD to
        // come out as the UTF-8 pair C5 93.
        const std::string activity = l == Current ? "Trail running" : "Ru\xBD";
        std::copy(activity.begin(), activity.end(), bytes.begin() + (l == First ? 39 : 42));
    }
    // Does nothing for a name that is not in kFields or that this layout has no offset for, so a
    // misspelt name in a test goes unnoticed.
    void set(const std::string& name, std::int64_t value) {
        for (const Field& f : kFields) {
            if (name != f.name || f.offset[layout] < 0) continue;
            // The length of 15 picks "Temperature.Max" and "Temperature.Min" but not their MaxTime
            // and MinTime.
            const unsigned width =
                layout == First && name.rfind("Temperature.M", 0) == 0 && name.size() == 15
                    ? 1
                    : f.width;
            // The cast keeps the two's complement bits, so the low two bytes of -50 are FFCE.
            putAt(bytes, f.offset[layout], static_cast<std::uint64_t>(value), width);
        }
    }
    Layout layout;
    Bytes bytes;
};

const char* versionOf(Layout layout) {
    return layout == Current ? "2.1" : layout == Second ? "2.0" : "1.0";
}

// Decodes header records into the container kind given by the test parameter.
class ExerciseHeaderTest : public ::testing::TestWithParam<LogContainer::ContainerType> {
protected:
    // Decodes `record` with a definition of `version` (none when null); the header or null.
    std::shared_ptr<LogContainer> decode(const Bytes& record, const char* version,
                                         bool timeline = false) {
        ptree definition;
        if (version) definition.put("<xmlattr>.version", version);
        std::shared_ptr<LogContainer> log;
        if (GetParam() == LogContainer::JSON)
            log = std::make_shared<Vellum::LogContainerJsonImpl>();
        else
            log = std::make_shared<Vellum::LogContainerPtreeImpl>();
        // Kept in the fixture so that a test can read the parser's fields after the call. Each
        // decode makes a new parser and log, so no state passes from one record to the next.
        parser = std::make_unique<PMemExerciseParser>(definition, log, false, timeline, "dev");
        const Bytes block = headerBlock(record);
        parser->processDataBuffer(block.data(), static_cast<unsigned>(block.size()));
        return parser->getHeaderBlock();
    }
    // Takes the version from the record's own layout, so that bytes and definition agree.
    std::shared_ptr<LogContainer> decode(const HeaderRecord& record, bool timeline = false) {
        return decode(record.bytes, versionOf(record.layout), timeline);
    }

    // Lives as long as the test, so its counts add up over every decode in it.
    LogCapture capture;
    std::unique_ptr<PMemExerciseParser> parser;
};

TEST_P(ExerciseHeaderTest, EachLayoutDecodesEveryField) {
    for (Layout layout : {Current, Second, First}) {
        SCOPED_TRACE(layout);
        auto header = decode(HeaderRecord(layout));
        ASSERT_TRUE(header);
        EXPECT_TRUE(parser->mHeaderProcessed);
        EXPECT_EQ("2016-05-17T08:09:10", header->getString("DateTime"));
        EXPECT_FALSE(header->hasProperty("time"));
        EXPECT_EQ("2016-05-17T08:09:10", Util::TimeToString(parser->mLogStartTime, true));
        EXPECT_EQ(1234u, parser->mLogItemCount);
        // Duration counts tenths of a second (36000 is 3600 s), RecoveryTime minutes (90 is 5400
        // s), the speeds hundredths of a km/h (1080 is 10.8 km/h, or 3 m/s). Cadence and heart
        // rate go from per minute to per second (120 is 2), the training effect is in tenths,
        // temperatures become kelvin and energy goes from kilocalories to joules.
        const std::pair<const char*, double> numbers[] = {
            {"Duration", 3600},
            {"Ascent", 120},
            {"Descent", 110},
            {"AscentTime", 600},
            {"DescentTime", 500},
            {"RecoveryTime", 5400},
            {"Speed.Avg", 3},
            {"Speed.Max", 10},
            {"Cadence.Avg", 80 / 60.0},
            {"Cadence.Max", 1.5},
            {"Altitude.Max", 400},
            {"Altitude.Min", 50},
            {"HR.Avg", 2},
            {"HR.Max", 3},
            {"HR.Min", 1},
            {"PeakTrainingEffect", 3.1},
            {"ActivityType", 3},
            {"Temperature.Max", 298.15},
            {"Temperature.Min", 268.15},
            {"Distance", 10000},
            {"LogItemCount", 1234},
            {"Energy", 500 * 4186.8},
        };
        for (const auto& n : numbers)
            EXPECT_NEAR(n.second, header->getDouble(n.first), 1e-9) << n.first;
        EXPECT_EQ(layout == Current ? "Trail running" : "Ru\xC5\x93",
                  header->getString("Activity"));
        // The fields First has no room for. The MaxTime and MinTime values are stored in
        // milliseconds and the battery charges in percent; with unit 0 the pool length of 25 stays
        // as it is.
        const std::pair<const char*, double> later[] = {
            {"TimeToFirstFix", 45},     {"BatteryChargeAtStart", 0.9},
            {"BatteryCharge", 0.7},     {"DistanceBeforeCalibrationChange", 777},
            {"Speed.MaxTime", 1},       {"Altitude.MaxTime", 2},
            {"Altitude.MinTime", 3},    {"HR.MaxTime", 4},
            {"HR.MinTime", 5},          {"Temperature.MaxTime", 6},
            {"Temperature.MinTime", 7}, {"Cadence.MaxTime", 8},
            {"PoolLength", 25},
        };
        for (const auto& n : later) {
            if (layout == First) {
                EXPECT_FALSE(header->hasProperty(n.first)) << n.first;
            } else {
                EXPECT_NEAR(n.second, header->getDouble(n.first), 1e-9) << n.first;
            }
        }
        EXPECT_EQ(layout == First, header->hasProperty("PeriodicInterval"));
        // Value and unit serve only to work out PoolLength and must not remain beside it.
        EXPECT_FALSE(header->hasProperty("PoolLengthValue"));
        EXPECT_FALSE(header->hasProperty("PoolLengthUnit"));
    }
    // No version reads the first layout.
    auto header = decode(HeaderRecord(First).bytes, nullptr);
    ASSERT_TRUE(header);
    EXPECT_DOUBLE_EQ(10000, header->getDouble("Distance"));
    // Covers all four decodes above: a complete header of any layout logs no error.
    EXPECT_EQ(0u, capture.count(LOG_LEVEL_ERROR, "PMemExerciseParser"));
}

TEST_P(ExerciseHeaderTest, StartDatesAndNotMeasuredValues) {
    struct Case {
        const char* what;
        // Applied to a valid record of the current layout before it is decoded.
        std::function<void(HeaderRecord&)> change;
        std::function<void(LogContainer&)> check;
    };
    // A bad month replaces only the date, by 1 January 1980, and keeps the time. Hour 24 replaces
    // only the time, by 01:00:00, and keeps the date.
    const Case cases[] = {
        {"month 13", [](HeaderRecord& r) { r.set("month", 13); },
         [](LogContainer& h) { EXPECT_EQ("1980-01-01T08:09:10", h.getString("DateTime")); }},
        {"hour 24", [](HeaderRecord& r) { r.set("hour", 24); },
         [](LogContainer& h) { EXPECT_EQ("2016-05-17T01:00:00", h.getString("DateTime")); }},
        {"speed not measured",
         [](HeaderRecord& r) {
             // 65535 and 0 both count as not measured. The time of the maximum is a field of its
             // own and stays.
             r.set("Speed.Avg", 65535);
             r.set("Speed.Max", 0);
         },
         [](LogContainer& h) {
             EXPECT_FALSE(h.hasProperty("Speed.Avg"));
             EXPECT_FALSE(h.hasProperty("Speed.Max"));
             EXPECT_TRUE(h.hasProperty("Speed.MaxTime"));
         }},
        {"cadence not measured",
         [](HeaderRecord& r) {
             // For this one-byte field 255 plays the part that 65535 plays for speed.
             r.set("Cadence.Avg", 255);
             r.set("Cadence.Max", 0);
         },
         [](LogContainer& h) { EXPECT_FALSE(h.hasProperty("Cadence.Avg")); }},
        {"no HR and no energy",
         [](HeaderRecord& r) {
             // The record still holds an HR.Min of 60, yet the whole group goes when average and
             // maximum are 0. A training effect of 5 would decode to 0.5, but is dropped too when
             // there is neither heart rate nor energy.
             r.set("HR.Avg", 0);
             r.set("HR.Max", 0);
             r.set("Energy", 0);
             r.set("PeakTrainingEffect", 5);
         },
         [](LogContainer& h) {
             EXPECT_FALSE(h.hasProperty("HR"));
             EXPECT_FALSE(h.hasProperty("Energy"));
             EXPECT_FALSE(h.hasProperty("PeakTrainingEffect"));
         }},
        {"no HR, energy 500",
         [](HeaderRecord& r) {
             // The same zeros as in the case before, but the energy left at 500 is enough to keep
             // both the heart rate group and the training effect.
             r.set("HR.Avg", 0);
             r.set("HR.Max", 0);
             r.set("PeakTrainingEffect", 5);
         },
         [](LogContainer& h) {
             EXPECT_TRUE(h.hasProperty("HR.Avg"));
             EXPECT_TRUE(h.hasProperty("Energy"));
             EXPECT_DOUBLE_EQ(0.5, h.getDouble("PeakTrainingEffect"));
         }},
        {"recovery and training effect unknown",
         [](HeaderRecord& r) {
             // A training effect of 0 is dropped even though heart rate and energy are there.
             r.set("RecoveryTime", 65535);
             r.set("PeakTrainingEffect", 0);
         },
         [](LogContainer& h) {
             EXPECT_FALSE(h.hasProperty("RecoveryTime"));
             EXPECT_FALSE(h.hasProperty("PeakTrainingEffect"));
             EXPECT_TRUE(h.hasProperty("HR"));
         }},
        {"altitude sentinels",
         [](HeaderRecord& r) {
             // The two ends of the signed 16-bit range. With both values gone the group goes as a
             // whole, including MaxTime and MinTime, which the record still holds.
             r.set("Altitude.Max", 32767);
             r.set("Altitude.Min", -32768);
         },
         [](LogContainer& h) { EXPECT_FALSE(h.hasProperty("Altitude")); }},
        {"+99.0 and -99.0 degrees stay",
         [](HeaderRecord& r) {
             // In tenths of a degree: 990 is 99.0 °C or 372.15 K, the last step that is kept, and
             // 991 in the next case is the first that is not.
             r.set("Temperature.Max", 990);
             r.set("Temperature.Min", -990);
         },
         [](LogContainer& h) {
             EXPECT_TRUE(h.hasProperty("Temperature.Max"));
             EXPECT_TRUE(h.hasProperty("Temperature.Min"));
         }},
        {"+99.1 and -99.1 degrees go",
         [](HeaderRecord& r) {
             // The times of maximum and minimum must go as well, or the Temperature group would
             // still exist.
             r.set("Temperature.Max", 991);
             r.set("Temperature.Min", -991);
         },
         [](LogContainer& h) { EXPECT_FALSE(h.hasProperty("Temperature")); }},
        {"pool of 25 yards", [](HeaderRecord& r) { r.set("PoolLengthUnit", 1); },
         [](LogContainer& h) { EXPECT_EQ(22u, h.getUint("PoolLength")); }},
        {"no pool", [](HeaderRecord& r) { r.set("PoolLengthValue", 0); },
         [](LogContainer& h) {
             // A length of 0 means no pool. In the case above, 25 yards are 22.86 m and read as
             // 22: the fraction is cut off, not rounded.
             EXPECT_FALSE(h.hasProperty("PoolLength"));
             EXPECT_FALSE(h.hasProperty("PoolLengthValue"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new record for each case, so that one case's change does not reach the next.
        HeaderRecord record(Current);
        c.change(record);
        auto header = decode(record);
        ASSERT_TRUE(header);
        c.check(*header);
    }
}

TEST_P(ExerciseHeaderTest, TimelineModeKeepsTheCountOutOfTheHeader) {
    // The second argument turns on timeline mode. The parser still keeps the count for itself;
    // only the header goes without it and without the calibration distance.
    auto header = decode(HeaderRecord(Current), true);
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->hasProperty("LogItemCount"));
    EXPECT_FALSE(header->hasProperty("DistanceBeforeCalibrationChange"));
    EXPECT_EQ(1234u, parser->mLogItemCount);
}

TEST_P(ExerciseHeaderTest, DayBeyondItsMonthIsLoggedAndTheHeaderStillCounts) {
    HeaderRecord record(Second);
    record.set("year", 2015);
    record.set("month", 2);
    // A day that exists in other months but not in February. Unlike month 13, which falls back to
    // 1980, it leaves the parser without a start time and logs an error, yet the header is still
    // returned and counts as processed.
    record.set("day", 30);
    auto header = decode(record);
    ASSERT_TRUE(header);
    EXPECT_TRUE(parser->mHeaderProcessed);
    EXPECT_TRUE(parser->mLogStartTime.is_not_a_date_time());
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processHeader: invalid log start time "
                                "in log: 2015-02-30 08:09:10"));
}

TEST_P(ExerciseHeaderTest, ShortHeadersKeepOnlyWhatTheRecordHolds) {
    Bytes cut = HeaderRecord(Current).bytes;
    // Ends the current layout inside the activity name, which takes offsets 42 to 105. Fields that
    // end before the name are still decoded, and HR.Min at 106 and those beyond it are not.
    cut.resize(100);
    auto header = decode(cut, "2.1");
    ASSERT_TRUE(header);
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processHeader: invalid data size 100"));
    for (const char* key :
         {"Duration", "Ascent", "Descent", "AscentTime", "DescentTime", "RecoveryTime", "Speed.Avg",
          "Speed.Max", "Altitude.Max", "Altitude.Min", "HR.Avg", "HR.Max", "PeakTrainingEffect",
          "ActivityType", "DateTime"})
        EXPECT_TRUE(header->hasProperty(key)) << key;
    // Activity is missing although its 13 characters end at offset 54: a field that the record
    // does not hold to its end is dropped, not shortened.
    for (const char* key :
         {"Temperature", "Distance", "Energy", "HR.Min", "Cadence", "Activity", "LogItemCount",
          "Speed.MaxTime", "HR.MaxTime", "Altitude.MaxTime", "PoolLength"})
        EXPECT_FALSE(header->hasProperty(key)) << key;
    // The count sits at offset 116, past the cut, so the parser's own copy stays 0 too.
    EXPECT_EQ(0u, parser->mLogItemCount);

    // Not even the 7 bytes of date and time are there, and then no header comes back at all.
    cut.resize(5);
    EXPECT_FALSE(decode(cut, "2.1"));
    EXPECT_FALSE(parser->mHeaderProcessed);
    EXPECT_FALSE(decode(Bytes{}, "2.1"));
    EXPECT_FALSE(parser->mHeaderProcessed);
    // Logged by the empty record alone; the one of 5 bytes must not add to the count.
    EXPECT_EQ(1u,
              capture.count(LOG_LEVEL_ERROR, "[dev] PMemExerciseParser::processHeader: size == 0"));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ExerciseHeaderTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

// Makes a container with the given members under K. A name that is not listed is absent, which the
// validation treats differently from a value of 0.
std::shared_ptr<LogContainer> group(std::initializer_list<std::pair<const char*, double>> values) {
    auto c = std::make_shared<Vellum::LogContainerJsonImpl>();
    for (const auto& v : values) c->setDouble(std::string("K.") + v.first, v.second);
    return c;
}

TEST(HeaderValidationTest, MinMaxGroupsAreRepaired) {
    LogCapture capture;
    struct Case {
        std::shared_ptr<LogContainer> in;
        // What each member must be after the repair.
        double max, min, avg;  // NAN: absent
        LogLevel level;
        const char* message;  // null: none
    };
    // NAN compares unequal even to itself, so the loop below has to ask std::isnan to tell an
    // absent member from an expected value.
    const double none = NAN;
    // With max below min, both take the average if there is one (10, 20 and 15 all become 15),
    // else the minimum (10 and 20 become 20). An average outside a valid range moves to the
    // middle: 25 between 10 and 20 becomes 15, logged as an error. With only one bound, an average
    // beyond it is set to that bound, so 150 over a maximum of 140 becomes 140.
    const Case cases[] = {
        {group({{"Max", 10}, {"Min", 20}}), 20, 20, none, LOG_LEVEL_INFO, "p K max < min"},
        {group({{"Max", 10}, {"Min", 20}, {"Avg", 15}}), 15, 15, 15, LOG_LEVEL_INFO,
         "p K max < min"},
        {group({{"Max", 20}, {"Min", 10}, {"Avg", 25}}), 20, 10, 15, LOG_LEVEL_ERROR,
         "p K avg not between min and max"},
        {group({{"Max", 140}, {"Avg", 150}}), 140, none, 140, LOG_LEVEL_INFO, "p K max < avg"},
        {group({{"Min", 30}, {"Avg", 20}}), none, 30, 30, LOG_LEVEL_INFO, "p K min > avg"},
        {group({{"Max", 20}, {"Min", 10}, {"Avg", 12}}), 20, 10, 12, LOG_LEVEL_INFO, nullptr},
        {group({{"Max", 20}}), 20, none, none, LOG_LEVEL_INFO, nullptr},
    };
    for (const Case& c : cases) {
        capture.clear();
        // Repairs the container in place; "p" and "K" come back as the start of the message.
        Logging::validateMinMaxDouble(c.in, "K", "p");
        const std::pair<const char*, double> expected[] = {
            {"K.Max", c.max}, {"K.Min", c.min}, {"K.Avg", c.avg}};
        for (const auto& e : expected) {
            if (std::isnan(e.second)) {
                EXPECT_FALSE(c.in->hasProperty(e.first)) << e.first;
            } else {
                EXPECT_DOUBLE_EQ(e.second, c.in->getDouble(e.first)) << e.first;
            }
        }
        // Counts every captured line, so a repair that logs twice, or a valid group that logs at
        // all, fails here.
        EXPECT_EQ(c.message ? 1u : 0u, capture.total()) << (c.message ? c.message : "");
        if (c.message) {
            EXPECT_EQ(1u, capture.count(c.level, c.message));
        }
    }

    // The integer variant takes the middle without overflowing.
    auto ints = std::make_shared<Vellum::LogContainerPtreeImpl>();
    // The span from -5 to INT_MAX is 2147483652, more than an int holds. The expected middle is
    // half of it less 5, or 1073741821; the average of INT_MIN lies below the range and forces the
    // repair.
    ints->setInt("K.Max", INT_MAX);
    ints->setInt("K.Min", -5);
    ints->setInt("K.Avg", INT_MIN);
    Logging::validateMinMaxInt(ints, "K", "p");
    EXPECT_EQ((INT_MAX + 5LL) / 2 - 5, ints->getInt("K.Avg"));
}

TEST(HeaderValidationTest, TemperatureLimitsAreExact) {
    PMemExerciseParser parser(ptree(), "");
    for (auto kind : {LogContainer::JSON, LogContainer::PTREE}) {
        std::shared_ptr<LogContainer> header;
        if (kind == LogContainer::JSON)
            header = std::make_shared<Vellum::LogContainerJsonImpl>();
        else
            header = std::make_shared<Vellum::LogContainerPtreeImpl>();
        header->setDouble("Altitude.Max", 100);
        header->setDouble("Altitude.Min", 0);
        // Just above the upper limit of 372.15 K, which is 99 °C. The time of the maximum has to
        // go together with the value.
        header->setDouble("Temperature.Max", 372.16);
        header->setDouble("Temperature.MaxTime", 5);
        // A hair below 174.15 K, or -99 °C, and still kept: converting to kelvin in floating point
        // can land just under the decimal value.
        header->setDouble("Temperature.Min", 174.14999999999998);
        parser.checkHeaderLimits(header);
        EXPECT_FALSE(header->hasProperty("Temperature.Max")) << kind;
        EXPECT_FALSE(header->hasProperty("Temperature.MaxTime")) << kind;
        EXPECT_TRUE(header->hasProperty("Temperature.Min")) << kind;
        // Exactly on the limit, which belongs to the allowed range.
        header->setDouble("Temperature.Max", 372.15);
        parser.checkHeaderLimits(header);
        EXPECT_TRUE(header->hasProperty("Temperature.Max")) << kind;
    }
}

}  // namespace

namespace {

// The current layout stores the activity name as UTF-8; the bytes are the watch's, so the log
// takes the well-formed part only and a valid name as it is.
TEST(HeaderTextTest, CurrentLayoutActivityIsWellFormedUtf8) {
    // An ill-formed byte ends the name, and what stands before it is kept: FF cuts "Run" short,
    // and a C3 whose second byte is missing is dropped from "Ski ".
    const struct {
        std::string stored;
        std::string decoded;
    } cases[] = {
        {"Lauf \xC3\xA4u", "Lauf \xC3\xA4u"},
        {"Run\xFF\xFE", "Run"},
        {"Ski \xC3", "Ski "},
    };
    ptree definition;
    definition.put("<xmlattr>.version", "2.1");
    for (const auto& c : cases) {
        // 180 bytes, the full size of the current layout, so that the name at offset 42 lies
        // wholly inside. Year, month and day give a valid date; all else stays 0.
        Bytes header(180, 0);
        putAt(header, 0, 2016, 2);
        header[2] = 5;
        header[3] = 1;
        // The zeros behind the copied bytes end the name. In the third case the byte after C3 is
        // such a zero, which cannot continue a UTF-8 sequence.
        std::copy(c.stored.begin(), c.stored.end(), header.begin() + 42);
        auto log = std::make_shared<Vellum::LogContainerJsonImpl>();
        PMemExerciseParser parser(definition, log, false, true, "dev");
        const Bytes record = headerBlock(header);
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
        EXPECT_EQ(c.decoded, parser.getHeaderBlock()->getString("Activity"));
    }
}

}  // namespace
