/*
 * Checks the work done on the whole buffer once its samples are in: corrections, added and dropped
 * samples, header values and the start time. The tests fill the buffer with store() or set the
 * parser's fields and log directly, run one step or all of postProcessSamples(), and compare the
 * result through jsons() and times(). The full pass puts a start event in front, which is why
 * expected lists begin with kStart or time 0. It also returns the start time that output() needs
 * to write absolute times, so it has to run before output().
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "TimelineTestSupport.h"

using namespace testsupport;
using boost::posix_time::time_from_string;
using Logging::PMemToTimelineParser;
using P = PMemToTimelineParser;

namespace {

class TimelinePostProcessTest : public TimelineParserTest {
protected:
    // Gives the samples in buffer order, so comparing the whole list checks order and number as
    // well as content.
    std::vector<std::string> jsons() const {
        std::vector<std::string> all;
        for (std::size_t i = 0; i < parser->mSamples.size(); ++i) all.push_back(json(i));
        return all;
    }
    std::vector<double> times() const {
        std::vector<double> all;
        for (const auto& sample : parser->mSamples) all.push_back(sample.time);
        return all;
    }
    // The log belongs to the current parser, so header values must be set after makeParser(),
    // which replaces it.
    Vellum::LogContainer& log() { return *parser->getLog(); }
};

// Events are in the array form that the parser writes, not in the object form that store() is
// given.
const char* const kStart = R"({"Events":[{"Lap":{"Type":"Start"}}]})";
const char* const kStop = R"({"Events":[{"Lap":{"Type":"Stop"}}]})";

// A correction applies to the samples before its time, given in milliseconds, and corrections add
// up. The sample at 50 s gets 5 + 3, so 100.7 becomes 108.7 and is cut to 108; the one at 150 s
// gets only 3 and becomes 103. The pressure drops by 100 Pa for both. The sample at 250 s lies
// after both corrections and keeps its fraction.
TEST_F(TimelinePostProcessTest, AltitudeCorrectionsMoveEarlierSamples) {
    makeParser();
    parser->altitudeCorrection(100000, 5, 0);
    parser->altitudeCorrection(200000, 3, -10);  // -10 daPa
    for (double t : {50, 150, 250}) store(t, R"({"Altitude":100.7,"SeaLevelPressure":101300})");
    parser->postProcessSamples();
    EXPECT_EQ((std::vector<std::string>{kStart, R"({"Altitude":108,"SeaLevelPressure":101200})",
                                        R"({"Altitude":103,"SeaLevelPressure":101200})",
                                        R"({"Altitude":100.7,"SeaLevelPressure":101300})"}),
              jsons());
}

// Intervals are gathered until their sum reaches 3000 ms. In the first case three values do so,
// and the remaining 1100 ms are too short for another sample. In the second, 2999 falls short, so
// the 2 is taken in too; the sum is 3001, but the sample's time is still 3. The source values are
// left as they were.
TEST_F(TimelinePostProcessTest, RrValuesMakeSamplesOfThreeSeconds) {
    const struct {
        std::vector<std::uint16_t> values;
        const char* sample;
    } cases[] = {
        {{1000, 1000, 1000, 500, 600}, R"({"R-R":{"IBI":[1000,1000,1000]}})"},
        {{2999, 2}, R"({"R-R":{"IBI":[2999,2]}})"},
    };
    for (const auto& c : cases) {
        makeParser();
        parser->mIbiValues = c.values;
        parser->generateRRSamples();
        ASSERT_EQ(1u, parser->mSamples.size());
        EXPECT_EQ(3, parser->mSamples[0].time);
        EXPECT_EQ(c.sample, json(0));
        EXPECT_EQ(c.values, parser->mIbiValues);
    }
}

// An extreme 0.1 s from a sample is merged into it, while one 0.3 s away gets a sample of its own,
// placed by time between 120 and 121.
TEST_F(TimelinePostProcessTest, ExtremeValuesLandOnNearSamplesOrOnTheirOwn) {
    const struct {
        double maxTime;
        std::vector<std::string> samples;
    } cases[] = {
        {120.1, {kStart, R"({"HR":2,"Speed":7})", R"({"HR":2})"}},
        {120.3, {kStart, R"({"HR":2})", R"({"Speed":7})", R"({"HR":2})"}},
    };
    for (const auto& c : cases) {
        makeParser();
        parser->mHasGpsTimeReference = true;
        log().setDouble("header.Speed.Max", 7);
        log().setDouble("header.Speed.MaxTime", c.maxTime);
        store(120, R"({"SampleType":"periodic","HR":2})");
        store(121, R"({"SampleType":"periodic","HR":2})");
        parser->postProcessSamples();
        EXPECT_EQ(c.samples, jsons()) << c.maxTime;
    }
    // A header without a maximum for HR is no error: the value is skipped with a debug line.
    EXPECT_TRUE(capture.has(LOG_LEVEL_DEBUG,
                            "Did not find header value (HR.Max) or header value timestamp "
                            "(HR.MaxTime)"));
}

// Times 0.00005 s apart count as equal and keep the order they were stored in, so 10.00005 stays
// before 10.0. An exact comparison would swap them. Only the sample at 3 moves.
TEST_F(TimelinePostProcessTest, SortKeepsNearTimesInOrder) {
    makeParser();
    store(10.00005, R"({"HR":1})");
    store(10.0, R"({"HR":2})");
    store(3, R"({"HR":3})");
    parser->sortByTime();
    EXPECT_EQ((std::vector<double>{3, 10.00005, 10.0}), times());
}

// A pause that marks the start or the stop is replaced, not joined, by the lap event. In the first
// case two samples become three: the pause at 0 turns into the start, and a stop is added behind
// the sample at 5. In the second the stop takes the place of the pause at 5, so the sample at 8
// comes after it.
TEST_F(TimelinePostProcessTest, StartAndStopEvents) {
    const char* resume = R"({"Events":{"Pause":{"Type":31}}})";
    const char* stop = R"({"Events":{"Pause":{"Type":30}}})";
    const struct {
        std::vector<std::pair<double, const char*>> samples;
        std::vector<std::string> result;
    } cases[] = {
        // The pause at 0 starts; a stop follows the last timed sample.
        {{{0, resume}, {5, R"({"HR":1})"}}, {kStart, R"({"HR":1})", kStop}},
        // A stopping pause not resumed is the stop.
        {{{0, resume}, {5, stop}, {8, R"({"HR":1})"}}, {kStart, kStop, R"({"HR":1})"}},
        {{{0, resume}, {5, stop}, {6, resume}, {8, R"({"HR":1})"}},
         {kStart, R"({"Events":[{"Pause":{"Type":30}}]})", R"({"Events":[{"Pause":{"Type":31}}]})",
          R"({"HR":1})", kStop}},
        // No pause at 0: a start in front, a stop only from a stopping pause.
        {{{2, R"({"HR":1})"}}, {kStart, R"({"HR":1})"}},
        {{{2, R"({"HR":1})"}, {5, stop}}, {kStart, R"({"HR":1})", kStop}},
    };
    for (const auto& c : cases) {
        makeParser();
        for (const auto& sample : c.samples) store(sample.first, sample.second);
        parser->postProcessSamples();
        EXPECT_EQ(c.result, jsons());
    }
}

// The time 0 in each result is the added start event. A lap 2 s before the stop is dropped, while
// one 3 s before it stays.
TEST_F(TimelinePostProcessTest, ManualLapsAtTheStopAreDropped) {
    const char* lap = R"({"Events":{"Lap":{"Type":"Manual"}}})";
    const char* stop = R"({"Events":{"Pause":{"Type":30}}})";
    makeParser();
    for (const auto& s :
         std::vector<std::pair<double, const char*>>{{97, lap}, {98, lap}, {100, stop}})
        store(s.first, s.second);
    parser->postProcessSamples();
    EXPECT_EQ((std::vector<double>{0, 97, 100}), times());

    makeParser();
    for (const auto& s :
         std::vector<std::pair<double, const char*>>{{98, lap}, {100, stop}, {105, lap}})
        store(s.first, s.second);
    parser->postProcessSamples();
    // One lap goes here too, but it is the one at 105, after the stop; the lap at 98 now stays.
    EXPECT_EQ((std::vector<double>{0, 98, 100}), times());

    // A lap just before an activity change goes too.
    makeParser();
    for (const auto& s : std::vector<std::pair<double, const char*>>{
             {40, lap}, {49, lap}, {50, R"({"Events":{"Activity":{"Type":"Run"}}})"}})
        store(s.first, s.second);
    parser->postProcessSamples();
    // The lap at 49 is 1 s before the change and goes, while the one at 40 stays. Without a
    // stopping pause no stop is added, so the list ends at 50.
    EXPECT_EQ((std::vector<double>{0, 40, 50}), times());
}

TEST_F(TimelinePostProcessTest, HeaderGetsDeviceAndPoolLengths) {
    makeParser();
    log().setDouble("header.ActivityType", 6);
    log().setDouble("header.Distance", 1000);
    log().setDouble("header.PoolLength", 25);
    log().setDouble("header.BatteryCharge", 80);
    log().setString("Device.Info.SW", "1.2.3");
    parser->fixHeader();
    // The distance divided by the pool length: 1000 / 25 = 40.
    EXPECT_EQ(40, log().getDouble("header.PoolLengths"));
    // The version already in the log is moved under the header and wins over the one given to the
    // constructor. The log has no HW, so that comes from the constructor's 62.
    EXPECT_EQ("1.2.3", log().getString("header.Device.Info.SW"));
    EXPECT_EQ("62", log().getString("header.Device.Info.HW"));
    EXPECT_EQ("Wren", log().getString("header.Device.Name"));
    EXPECT_EQ("1234", log().getString("header.Device.SerialNumber"));
    EXPECT_FALSE(log().hasProperty("Device"));
    EXPECT_FALSE(log().hasProperty("header.BatteryCharge"));

    // With a distance but neither activity type nor pool length, the failure is logged and the
    // device fields are still filled in.
    makeParser();
    log().setDouble("header.Distance", 1000);
    parser->fixHeader();
    EXPECT_EQ("1234", log().getString("header.Device.SerialNumber"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "PMemToTimelineParser::fixHeader: Error: "));
}

TEST_F(TimelinePostProcessTest, StartTimeFromReferencesOrHeader) {
    // No reference and no DateTime: the text of an unset time.
    makeParser();
    store(1, R"({"HR":1})");
    EXPECT_TRUE(parser->postProcessSamples().is_not_a_date_time());
    EXPECT_EQ("+00:00", parser->mTimeZone);
    // Boost's text for an unset time, with the milliseconds and the zone appended as for a real
    // one.
    EXPECT_EQ("not-a-date-time.000+00:00", log().getString("header.DateTime"));

    // A GPS time reference: the fix offsets, moved by the clock difference, give the times;
    // the start is UTC.
    makeParser();
    parser->mHasGpsTimeReference = true;
    parser->mLogStartTime = time_from_string("2016-05-01 08:30:00");
    parser->mGpsStartTime = time_from_string("2016-05-01 08:30:05");
    parser->mGpsReferenceUtcTime = time_from_string("2016-05-01 06:30:00");
    store(0, R"({"HR":1})");
    // Pushed directly because store() would give the sample a valid time, and this one must have
    // only its GPS offset.
    parser->mSamples.push_back({});
    parser->mSamples.back().flags = P::kGpsTimeOffset;
    parser->mSamples.back().json = parsed(R"({"GPSTimeOffset":7000,"Latitude":1})");
    parser->fixTimestamps();
    // The offset of 7000 ms plus the 5 s between the log's start and the GPS start.
    EXPECT_EQ(12, parser->mSamples.back().time);
    // Once the time is known, both the offset flag and the offset property are gone, so the sample
    // looks like any other timed one.
    EXPECT_EQ(P::kTimeValid, parser->mSamples.back().flags);
    EXPECT_EQ(R"({"Latitude":1})", json(1));
    // The UTC reference belongs to the GPS start, 5 s after the log's start, so 06:30:00 goes back
    // to 06:29:55.
    EXPECT_EQ(time_from_string("2016-05-01 06:29:55"), parser->postProcessSamples());
    EXPECT_EQ("2016-05-01T06:29:55.000+00:00", log().getString("header.DateTime"));
}

// The first timed sample at 10 s: the start is 10 s before its time, so that the sample is
// written at its own time and the header at the log's start. The log starts at 09:30:00 by the
// watch, 5 s ahead of GPS, whose UTC is two hours behind.
TEST_F(TimelinePostProcessTest, AStartAfterTheFirstSamplesOwnTime) {
    makeParser();
    parser->mHasGpsTimeReference = true;
    parser->mLogStartTime = time_from_string("2016-05-01 09:30:00");
    parser->mGpsStartTime = time_from_string("2016-05-01 09:30:05");
    parser->mGpsReferenceUtcTime = time_from_string("2016-05-01 07:30:00");
    store(10, R"({"HR":1})");
    store(11, R"({"HR":2})");
    const auto start = parser->postProcessSamples();
    EXPECT_EQ(time_from_string("2016-05-01 07:29:55"), start);
    EXPECT_EQ("2016-05-01T07:29:55.000+00:00", log().getString("header.DateTime"));
    // Each sample is written at the start plus its own time: 07:29:55 plus 10 s gives 07:30:05,
    // and plus 11 s gives 07:30:06.
    parser->output(start);
    const std::string written = out.str();
    EXPECT_NE(std::string::npos, written.find(R"("TimeISO8601":"2016-05-01T07:30:05.000+00:00")"))
        << written;
    EXPECT_NE(std::string::npos, written.find(R"("TimeISO8601":"2016-05-01T07:30:06.000+00:00")"));
    // This time would appear if the first sample's 10 s were counted twice.
    EXPECT_EQ(std::string::npos, written.find("07:30:15"));
}

// Each stretch between two samples counts with the mean of its ends, weighted by its length: 295
// over 10 s and 300 over 10 s give 297.5. The 400 shares its time with the sample before it, so
// its stretch has no length and adds nothing.
TEST_F(TimelinePostProcessTest, TemperatureAverageIsTimeWeighted) {
    makeParser();
    log().setDouble("header.Temperature.Max", 300);
    store(0, R"({"Temperature":290})");
    store(10, R"({"Temperature":300})");
    store(20, R"({"Temperature":300})");
    store(20, R"({"Temperature":400})");  // no time passed: ignored
    parser->postProcessSamples();
    EXPECT_DOUBLE_EQ(297.5, log().getDouble("header.Temperature.Avg"));

    // A watch's own average stays.
    makeParser();
    log().setDouble("header.Temperature.Avg", 280);
    store(0, R"({"Temperature":290})");
    parser->postProcessSamples();
    // The sample at 290 would give another value, so 280 shows that an average already in the
    // header is not overwritten.
    EXPECT_EQ(280, log().getDouble("header.Temperature.Avg"));
}

}  // namespace
