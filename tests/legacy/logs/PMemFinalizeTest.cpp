/*
 * Drives the exercise parser's finalize() step and checks what it leaves in the log. A test first
 * calls make(), then writes straight into the parser's members and header keys or appends samples,
 * calls finalize(), and reads the log back through log(), sample() and count(). Since make()
 * replaces the parser, state prepared before it is lost, and each later make() starts a new case
 * with an empty log. The expected results cover beat texts, app lists, injected extremes, time
 * order, UTC stamps and the header layout, for both container kinds.
 */
#include "EpisodicParserFixture.h"

using namespace testsupport;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using Vellum::LogContainer;

namespace {

class FinalizeTest : public EpisodicParserTest {
protected:
    // Replaces the parser held by the fixture, so a container fetched earlier through log()
    // belongs to the previous case and must be fetched again. `wrap` chooses between the
    // "Header"/"R-R" layout and the flat one.
    Logging::PMemExerciseParser& make(bool wrap, bool timeline = false) {
        parser = std::make_unique<Logging::PMemExerciseParser>(definition(), newContainer(), wrap,
                                                               timeline, "dev");
        return *parser;
    }
    std::shared_ptr<LogContainer> log() const { return parser->getLog(); }

    // A sample with `Time`, of `type` ("" for none), appended as the parser appends.
    std::shared_ptr<LogContainer> add(double time, const std::string& type = "periodic") {
        // The returned handle is the stored sample itself, which lets a test add a tag after
        // appending.
        auto s = newContainer();
        s->setDouble("Time", time);
        if (!type.empty()) s->setString("SampleType", type);
        parser->newSample(s, nullptr, 0);
        return last();
    }
    std::vector<double> times() const {
        std::vector<double> out;
        for (size_t i = 0; i < count(); ++i) out.push_back(sample(i)->getDouble("Time"));
        return out;
    }
    // A null argument leaves that time as not_a_date_time while the reference flag is still set.
    // Tests of the header extremes need just that flag, because without it finalize() injects
    // nothing.
    void gpsReference(const char* start, const char* utc) {
        parser->mHasGpsTimeReference = true;
        parser->mGpsStartTime = start ? time_from_string(start) : ptime();
        parser->mGpsReferenceUtcTime = utc ? time_from_string(utc) : ptime();
    }
};

TEST_P(FinalizeTest, RrTextGoesUnderItsKeyForTheLayout) {
    make(true);
    parser->mIbiValues = {800, 805};
    EXPECT_TRUE(parser->finalize());
    EXPECT_EQ("800 805", log()->getString("R-R.Data"));
    EXPECT_FALSE(log()->hasProperty("IBI"));

    make(false);
    parser->mIbiValues = {800, 805};
    parser->finalize();
    EXPECT_EQ("800 805", log()->getString("IBI"));

    // With no beat values, neither layout's key may appear, not even with an empty text.
    make(false);
    parser->finalize();
    EXPECT_FALSE(log()->hasProperty("IBI"));
    EXPECT_FALSE(log()->hasProperty("R-R"));
}

// The ids 7, 3, 5 are in no sorted order, so a list sorted by id would fail here. The formats 254,
// 1 and 0 must come out as "Time", "Integer" and "Float", and the flags as the words "True" and
// "False".
TEST_P(FinalizeTest, AppsAreListedInTheOrderTheyWereStored) {
    make(false);
    Logging::PMemExerciseParser::AppData first;
    first.ruleId = 7;
    first.name = "Climb";
    first.format = 254;
    first.postfix = "m";
    first.logged = true;
    Logging::PMemExerciseParser::AppData second;
    second.ruleId = 3;
    second.name = "Count";
    second.format = 1;
    second.prefix = "#";
    second.running = true;
    Logging::PMemExerciseParser::AppData third;
    third.ruleId = 5;
    third.format = 0;
    third.displayed = true;
    parser->storeAppData(first);
    parser->storeAppData(second);
    parser->storeAppData(third);
    ASSERT_TRUE(parser->finalize());
    auto apps = log()->getArray("Apps");
    ASSERT_EQ(3u, apps->size());
    struct Expected {
        unsigned id;
        const char *format, *postfix, *prefix, *logged, *displayed, *running;
    };
    // A null text means the property must be absent, which is how an empty prefix or postfix has
    // to be written.
    const Expected expected[] = {{7, "Time", "m", nullptr, "True", "False", "False"},
                                 {3, "Integer", nullptr, "#", "False", "False", "True"},
                                 {5, "Float", nullptr, nullptr, "False", "True", "False"}};
    for (size_t i = 0; i < 3; ++i) {
        auto app = apps->getContainer(i);
        const Expected& e = expected[i];
        EXPECT_EQ(e.id, app->getUint("AppId")) << i;
        EXPECT_EQ(e.format, app->getString("Format")) << i;
        EXPECT_EQ(e.postfix != nullptr, app->hasProperty("Postfix")) << i;
        // Comparing a string with a null character pointer is undefined, so the text is read only
        // where one is expected.
        if (e.postfix) {
            EXPECT_EQ(e.postfix, app->getString("Postfix"));
        }
        EXPECT_EQ(e.prefix != nullptr, app->hasProperty("Prefix")) << i;
        if (e.prefix) {
            EXPECT_EQ(e.prefix, app->getString("Prefix"));
        }
        EXPECT_EQ(e.logged, app->getString("Logged")) << i;
        EXPECT_EQ(e.displayed, app->getString("Displayed")) << i;
        EXPECT_EQ(e.running, app->getString("Running")) << i;
    }
    EXPECT_EQ("Climb", apps->getContainer(0)->getString("Name"));
}

TEST_P(FinalizeTest, HeaderExtremesGoOnTheNearbyPeriodicSampleOrAMinMaxSample) {
    make(false);
    parser->mLogStartTime = time_from_string("2016-05-01 10:00:00");
    // Sets the flag without any times: enough to allow injection, while no UTC can be derived from
    // it.
    gpsReference(nullptr, nullptr);
    // A maximum comes as a pair, the value and the second it was reached. 12.1 is 0.1 s from the
    // periodic sample at 12.0, so the heart rate is put on that sample.
    log()->setDouble("header.HR.Max", 180);
    log()->setDouble("header.HR.MaxTime", 12.1);
    log()->setDouble("header.Speed.Max", 5);
    log()->setDouble("header.Speed.MaxTime", 20);
    add(12.0);
    add(20.0, "");          // no SampleType: never used
    add(20.0, "episodic");  // neither periodic nor minmax
    ASSERT_TRUE(parser->finalize());
    EXPECT_DOUBLE_EQ(180, sample(0)->getDouble("HR"));
    // The speed maximum gets its own sample, sorted after the two at the same time.
    ASSERT_EQ(4u, count());
    EXPECT_EQ("minmax", sample(3)->getString("SampleType"));
    EXPECT_DOUBLE_EQ(5, sample(3)->getDouble("Speed"));
    EXPECT_DOUBLE_EQ(20, sample(3)->getDouble("Time"));
    EXPECT_FALSE(sample(1)->hasProperty("Speed"));
    EXPECT_FALSE(sample(2)->hasProperty("Speed"));

    // Here the nearest periodic sample is 0.3 s away, too far to take the value, so a separate
    // sample is made. It sorts to index 0 because 12.1 is before 12.4.
    make(false);
    gpsReference(nullptr, nullptr);
    log()->setDouble("header.HR.Max", 180);
    log()->setDouble("header.HR.MaxTime", 12.1);
    add(12.4);
    add(30.0);
    parser->finalize();
    ASSERT_EQ(3u, count());
    EXPECT_EQ("minmax", sample(0)->getString("SampleType"));
    EXPECT_DOUBLE_EQ(12.1, sample(0)->getDouble("Time"));
    EXPECT_DOUBLE_EQ(180, sample(0)->getDouble("HR"));
    // The neighbour must stay without the value, or the maximum would show up twice.
    EXPECT_FALSE(sample(1)->hasProperty("HR"));
}

// Two separate reasons stop the injection: no GPS reference (first pass) and a wrapped periodic
// clock (second pass). Each has its own log message, and the message of the other case must not
// appear.
TEST_P(FinalizeTest, NoInjectionWithoutReferenceOrAfterATimeWrap) {
    for (const bool wrapped : {false, true}) {
        // Without clearing, the debug message of the first pass would still be found in the
        // second, where it must be absent.
        capture.clear();
        make(false);
        parser->mLogStartTime = time_from_string("2016-05-01 10:00:00");
        if (wrapped) {
            gpsReference("2016-05-01 09:59:55", "2016-05-01 07:59:55");
            parser->mPeriodicTimeWrapped = true;
        }
        log()->setDouble("header.HR.Max", 180);
        // Second 99 is far from the sample at 1.0, so an injection would add a third sample and
        // break the count of two.
        log()->setDouble("header.HR.MaxTime", 99);
        add(1.0);
        auto fix = newContainer();
        fix->setUint("GPSTimeOffset", 65000);
        parser->newSample(fix, nullptr, 0);
        parser->finalize();
        ASSERT_EQ(2u, count());
        // Without its correction the location has no time and sorts first.
        const auto periodic = sample(wrapped ? 0 : 1);
        const auto location = sample(wrapped ? 1 : 0);
        EXPECT_FALSE(periodic->hasProperty("HR"));
        // The offset is consumed once it has been turned into a time, and stays on the sample when
        // there is no reference to apply it to.
        EXPECT_EQ(wrapped, !location->hasProperty("GPSTimeOffset"));
        EXPECT_EQ(wrapped,
                  capture.has(LOG_LEVEL_ERROR,
                              "[dev] PMemExerciseParser::finalize: did not insert accurate "
                              "min/max samples because of detected timestamp overflow"));
        EXPECT_EQ(!wrapped, capture.has(LOG_LEVEL_DEBUG, "no episodic gps time reference"));
        if (wrapped) {
            // 65000 ms after the GPS start of 09:59:55 is 10:01:00, which is 60 s after the log
            // start. The same 65 s added to 07:59:55 gives the UTC text 08:01:00.
            EXPECT_DOUBLE_EQ(60.0, location->getDouble("Time"));
            EXPECT_EQ("2016-05-01T08:01:00Z", location->getString("UTC"));
        }
    }
}

// A reference flag alone is not enough for a stamp: the time it refers to must be set as well, or
// the sample has to stay without UTC.
TEST_P(FinalizeTest, AnUnsetBaseTimeWritesNoUtc) {
    make(false);
    gpsReference("2016-05-01 09:59:55", "2016-05-01 07:59:55");  // no log start time
    add(1.0);
    parser->mHasUtcReference = true;  // with an unset reference
    parser->finalize();
    EXPECT_FALSE(sample(0)->hasProperty("UTC"));
}

TEST_P(FinalizeTest, RrChunkSamplesInTimelineDeviceLogs) {
    make(true, true);
    // The first three beats add up to 2999 ms, just short of 3000, so the fourth one closes the
    // chunk at 3999 ms, which is cut down to second 3. The last two make 2001 ms and close
    // nothing; they remain only in the text.
    parser->mIbiValues = {1000, 1000, 999, 1000, 1000, 1001};
    parser->finalize();
    ASSERT_EQ(1u, count());
    EXPECT_DOUBLE_EQ(3, sample(0)->getDouble("Time"));
    auto ibi = sample(0)->getArray("R-R.IBI");
    ASSERT_EQ(4u, ibi->size());
    const unsigned expected[] = {1000, 1000, 999, 1000};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(expected[i], ibi->getUint(i));
    EXPECT_EQ("1000 1000 999 1000 1000 1001", log()->getString("R-R.Data"));

    // 3000 closes a chunk; the second, 3500, ends at 6500 ms: second 6.
    make(true, true);
    parser->mIbiValues = {1500, 1500, 1750, 1750};
    parser->finalize();
    EXPECT_EQ((std::vector<double>{3, 6}), times());

    // One beat of 3000 ms would close a chunk, so the count of zero shows that both flags are
    // needed.
    for (const auto& flags : {std::make_pair(true, false), std::make_pair(false, true)}) {
        make(flags.first, flags.second);
        parser->mIbiValues = {3000};
        parser->finalize();
        EXPECT_EQ(0u, count());
    }
}

TEST_P(FinalizeTest, SortingIsStableAndUtcStampsSpareLocations) {
    make(false);
    parser->mHasUtcReference = true;
    // The two references disagree by almost an hour, so a stamp tells which one was used. Log
    // second 10 is 08:00:00, hence second 2 is 07:59:52 and second 5 is 07:59:55.
    parser->mUtcReference = time_from_string("2016-05-01 08:00:00");
    parser->mUtcReferenceLogTime = 10;
    parser->mLogStartTime = time_from_string("2016-05-01 10:00:00");
    gpsReference("2016-05-01 10:00:00", "2016-05-01 07:00:00");
    add(5.0)->setString("Tag", "a");
    auto location = newContainer();
    // 2000 ms after a GPS start equal to the log start gives time 2, a tie with "b" and "c". The
    // location was appended before them and therefore has to stay in front.
    location->setUint("GPSTimeOffset", 2000);
    location->setDouble("Latitude", 1.0);
    parser->newSample(location, nullptr, 0);
    add(2.0)->setString("Tag", "b");
    add(2.0)->setString("Tag", "c");
    parser->finalize();
    EXPECT_EQ((std::vector<double>{2, 2, 2, 5}), times());
    EXPECT_EQ("b", sample(1)->getString("Tag"));
    EXPECT_EQ("c", sample(2)->getString("Tag"));
    // The location keeps the GPS reference's time; the others are stamped from the UTC one.
    EXPECT_EQ("2016-05-01T07:00:02Z", sample(0)->getString("UTC"));
    EXPECT_EQ("2016-05-01T07:59:52Z", sample(1)->getString("UTC"));
    EXPECT_EQ("2016-05-01T07:59:55Z", sample(3)->getString("UTC"));
}

TEST_P(FinalizeTest, HeaderLayouts) {
    make(false);
    log()->setString("header.DateTime", "2016-05-01T10:00:00");
    parser->finalize();
    EXPECT_TRUE(log()->hasProperty("header.DateTime"));
    EXPECT_FALSE(log()->hasProperty("Header"));

    for (const bool timeline : {false, true}) {
        make(true, timeline);
        log()->setString("header.DateTime", "2016-05-01T10:00:00");
        log()->setDouble("header.BatteryCharge", 0.5);
        log()->setDouble("header.BatteryChargeAtStart", 0.9);
        episodic(0, 28, {1, 6, 38, 0, 0xE0, 7, 12, 31, 23, 59, 0, 0});
        parser->finalize();
        // The header is moved, not copied: the lower-case key must be gone once "Header" exists.
        EXPECT_FALSE(log()->hasProperty("header"));
        EXPECT_EQ("2016-05-01T10:00:00", log()->getString("Header.DateTime"));
        // The timeline flag decides whether the device data sits inside the header or beside it,
        // and the two battery values are kept only without it.
        EXPECT_EQ(timeline, log()->hasProperty("Header.Device.Info.SW"));
        EXPECT_EQ(!timeline, log()->hasProperty("Device.Info.SW"));
        EXPECT_EQ(!timeline, log()->hasProperty("Header.BatteryCharge"));
        EXPECT_EQ(!timeline, log()->hasProperty("Header.BatteryChargeAtStart"));
    }
}

// A TEST_P body runs only through an instantiation; this one gives two runs, one for each
// container kind.
INSTANTIATE_TEST_SUITE_P(BothKinds, FinalizeTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

}  // namespace
