/*
 * Feeds hand-built lap, rule, app and inter-beat records to PMemExerciseParser and checks the
 * samples, app table and log messages that result. The builders fill byte arrays of fixed size,
 * episodic() hands them over with a time in milliseconds, and periodicAt() adds the periodic
 * samples that episodic times count from. Apps are registered by rule id and placed in numbered
 * slots, through which later periodic values find their app. makeParser() starts each test, with
 * true for timeline mode, where fewer records are decoded and states are booleans.
 */
#include <cstring>

#include "EpisodicParserFixture.h"

using namespace testsupport;
using Logging::PMemExerciseParser;
using Vellum::LogContainer;

namespace {

// Record type numbers, given to episodic() to choose the decoder.
constexpr std::uint8_t kIbi = 6, kLap = 9, kRule = 19, kAppData = 25;

// Defaults describe a manual lap, so a test sets only the fields it is about. A duration of 655 is
// read back as 65.5, while the distance is not scaled.
struct Lap {
    std::uint8_t type = 1;
    std::uint16_t year = 2015;
    std::uint8_t month = 3, day = 1, hour = 9, minute = 30, second = 15;
    std::uint32_t duration = 655;  // tenths
    std::uint32_t distance = 1000;
};

// The parser wants all 26 bytes, though only the first 16 are filled; the rest stay zero.
// Multi-byte fields are not aligned: the year starts at byte 1.
Bytes lapRecord(const Lap& l) {
    Bytes r(26, 0);
    r[0] = l.type;
    putAt(r, 1, l.year, 2);
    r[3] = l.month;
    r[4] = l.day;
    r[5] = l.hour;
    r[6] = l.minute;
    r[7] = l.second;
    putAt(r, 8, l.duration, 4);
    putAt(r, 12, l.distance, 4);
    return r;
}

// A rule record is 9 bytes long and carries neither a name nor flags, so the parser has to supply
// those itself.
Bytes ruleRecord(std::uint16_t slot, std::uint32_t ruleId, std::uint8_t format) {
    Bytes r(9, 0);
    putAt(r, 2, slot, 2);
    putAt(r, 4, ruleId, 4);
    r[8] = format;
    return r;
}

// The postfix is made of blanks only, to show that such text is stored as empty.
struct App {
    std::uint16_t slot = 1;
    std::uint32_t ruleId = 7;
    const char* prefix = "Up";
    const char* postfix = "  ";
    const char* name = "Climb rate";
    std::uint8_t format = 1, running = 1, displayed = 1, logged = 1;
};

Bytes appRecord(const App& a) {
    Bytes r(68, 0);
    putAt(r, 2, a.slot, 2);
    putAt(r, 4, a.ruleId, 4);
    // The texts have fixed widths of 8, 8 and 40 bytes. The limit keeps a longer text from running
    // into the next field, and one that fills its width has no closing zero.
    std::memcpy(&r[8], a.prefix, std::min<size_t>(std::strlen(a.prefix), 8));
    std::memcpy(&r[16], a.postfix, std::min<size_t>(std::strlen(a.postfix), 8));
    std::memcpy(&r[24], a.name, std::min<size_t>(std::strlen(a.name), 40));
    r[64] = a.format;
    r[65] = a.running;
    r[66] = a.displayed;
    r[67] = a.logged;
    return r;
}

class LapAndAppRecordsTest : public EpisodicParserTest {
protected:
    std::string status(size_t i, const char* key) {
        return sample(i)->getString(std::string("Events.AppStatus.") + key);
    }
};

TEST_P(LapAndAppRecordsTest, LapTypesBecomeTheirEvents) {
    makeParser();
    // Gives the base time: a lap 500 ms after this 2 s sample is expected at 2.5.
    periodicAt(2000);
    struct Case {
        std::uint8_t type;
        const char* key;
        const char* field;  // "Type" or "State"
        const char* text;   // null: the numeric type stays
    };
    // Several types share one event: 3 and 22 are both intervals, 2 and 30 both begin a pause, and
    // 31 ends it. Type 9 is unknown but still becomes a lap with its number.
    const Case cases[] = {
        {0, "Events.Lap", "Type", "Distance"},       {1, "Events.Lap", "Type", "Manual"},
        {3, "Events.Lap", "Type", "Interval"},       {22, "Events.Lap", "Type", "Interval"},
        {20, "Events.Lap", "Type", "High Interval"}, {21, "Events.Lap", "Type", "Low Interval"},
        {2, "Events.Pause", "State", "True"},        {30, "Events.Pause", "State", "True"},
        {31, "Events.Pause", "State", "False"},      {6, "Events.StormAlarm", "Type", nullptr},
        {9, "Events.Lap", "Type", nullptr}};
    for (const Case& c : cases) {
        Lap lap;
        lap.type = c.type;
        episodic(500, kLap, lapRecord(lap));
        auto s = last();
        ASSERT_TRUE(s->hasProperty(c.key)) << int(c.type);
        auto event = s->getContainer(c.key);
        if (c.text) {
            EXPECT_EQ(c.text, event->getString(c.field)) << int(c.type);
        } else {
            EXPECT_DOUBLE_EQ(c.type, event->getDouble("Type")) << int(c.type);
        }
        // Pause events carry their state as text and keep the numeric type beside it.
        if (std::string(c.field) == "State") {
            EXPECT_DOUBLE_EQ(c.type, event->getDouble("Type")) << int(c.type);
        }
        EXPECT_DOUBLE_EQ(65.5, event->getDouble("Duration"));
        EXPECT_DOUBLE_EQ(1000, event->getDouble("Distance"));
        EXPECT_DOUBLE_EQ(2.5, s->getDouble("Time"));
        EXPECT_EQ("2015-03-01T09:30:15", s->getString("UTC"));
    }
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicLapMark: Unknown lap "
                                "type/name 9"));
    // One periodic sample plus one for each of the 11 cases makes 12, so the unknown type is
    // reported but not dropped.
    EXPECT_EQ(1 + std::size(cases), count());
}

TEST_P(LapAndAppRecordsTest, PausesAndStartOfLogTimes) {
    makeParser();
    struct Case {
        std::uint8_t type;
        std::uint32_t timeMs;
        std::uint32_t duration;
        bool emitted;
        double time;
    };
    // A pause of zero duration is dropped late in the log but kept near its start, at 500 ms. The
    // end of a pause at 400 ms is moved to time 0, whereas a manual lap at 400 ms keeps 0.4.
    const Case cases[] = {{2, 500, 0, true, 0.5},  {2, 10000, 0, false, 0},
                          {2, 10000, 5, true, 10}, {30, 10000, 0, false, 0},
                          {31, 400, 0, true, 0},   {31, 10000, 0, true, 10},
                          {1, 400, 0, true, 0.4}};
    for (const Case& c : cases) {
        const size_t before = count();
        Lap lap;
        lap.type = c.type;
        lap.duration = c.duration;
        episodic(c.timeMs, kLap, lapRecord(lap));
        // Checked before last() is used, because after a dropped record last() would return the
        // sample of an earlier case.
        ASSERT_EQ(before + (c.emitted ? 1 : 0), count()) << int(c.type) << " at " << c.timeMs;
        if (c.emitted) {
            EXPECT_DOUBLE_EQ(c.time, last()->getDouble("Time")) << int(c.type);
        }
    }
}

TEST_P(LapAndAppRecordsTest, LapDatesFallBackWhenOutOfRange) {
    makeParser();
    struct Case {
        std::uint16_t year;
        std::uint8_t month, day, hour, minute, second;
        const char* utc;
    };
    // Date and time fall back separately. A bad year or month gives 1980-01-01 and keeps 08:00:00;
    // a bad hour or second gives 01:00:00 and keeps the date. February 30 has each field in range
    // but is no real day, so both parts are reset. The last case is the upper end that is still
    // accepted.
    const Case cases[] = {{2101, 5, 1, 8, 0, 0, "1980-01-01T08:00:00"},
                          {1979, 5, 1, 8, 0, 0, "1980-01-01T08:00:00"},
                          {2015, 13, 1, 8, 0, 0, "1980-01-01T08:00:00"},
                          {2015, 5, 1, 24, 0, 0, "2015-05-01T01:00:00"},
                          {2015, 5, 1, 8, 0, 60, "2015-05-01T01:00:00"},
                          {2015, 2, 30, 8, 0, 0, "1980-01-01T00:00:00"},
                          {2100, 12, 31, 23, 59, 59, "2100-12-31T23:59:59"}};
    for (const Case& c : cases) {
        Lap lap;
        lap.year = c.year;
        lap.month = c.month;
        lap.day = c.day;
        lap.hour = c.hour;
        lap.minute = c.minute;
        lap.second = c.second;
        episodic(0, kLap, lapRecord(lap));
        EXPECT_EQ(c.utc, last()->getString("UTC")) << c.year << "-" << int(c.month);
    }
    // With a UTC reference the log's own clock stamps the lap.
    parser->mHasUtcReference = true;
    parser->mUtcReference = boost::posix_time::time_from_string("2016-01-01 10:00:00");
    // The 2015 date in the record is ignored: 10:00:00 plus 2000 ms gives 10:00:02, and the Z
    // marks it as true UTC. Laps dated from their own record have no Z.
    episodic(2000, kLap, lapRecord({}));
    EXPECT_EQ("2016-01-01T10:00:02Z", last()->getString("UTC"));
}

TEST_P(LapAndAppRecordsTest, TimelineModeDropsStormAlarmsAndUsesBooleans) {
    makeParser(true);
    Lap lap;
    lap.type = 6;
    // In normal mode type 6 gives a storm alarm event; here it must leave no sample at all.
    episodic(0, kLap, lapRecord(lap));
    EXPECT_EQ(0u, count());
    // The default duration is not zero, so the rule for empty pauses does not apply.
    lap.type = 2;
    episodic(0, kLap, lapRecord(lap));
    ASSERT_EQ(1u, count());
    // Normal mode stores the text "True" here, so readers of a timeline have to use getBool.
    EXPECT_TRUE(last()->getBool("Events.Pause.State"));
    EXPECT_FALSE(last()->hasProperty("UTC"));
    lap.type = 31;
    episodic(0, kLap, lapRecord(lap));
    EXPECT_FALSE(last()->getBool("Events.Pause.State"));
}

TEST_P(LapAndAppRecordsTest, ShortLapsAndIbiRecords) {
    makeParser();
    Bytes lap = lapRecord({});
    // One byte less than the 26 required is enough to skip the whole lap.
    lap.pop_back();
    episodic(0, kLap, lap);
    EXPECT_EQ(0u, count());
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicLapMark: Skipping a lap "
                                "because of incompatible structs, size 25 vs 26 bytes"));

    // Values are 16-bit with the low byte first: e8 03 is 1000, f2 03 is 1010, dc 05 is 1500. The
    // odd last byte is dropped and not joined to the next record, which would give 01 10, or 4097.
    episodic(0, kIbi, {0xe8, 0x03, 0xf2, 0x03, 0xdc, 0x05, 0x01});
    episodic(0, kIbi, {0x10});
    EXPECT_EQ((std::vector<std::uint16_t>{1000, 1010, 1500}), parser->mIbiValues);
}

TEST_P(LapAndAppRecordsTest, AppsAreNumberedInArrivalOrderAndReused) {
    makeParser();
    periodicAt(1000);
    App a;
    a.ruleId = 7;
    episodic(100, kAppData, appRecord(a));
    a.ruleId = 3;
    a.slot = 2;
    a.name = "   ";
    episodic(200, kAppData, appRecord(a));
    // Same rule id as the first app but another slot, name and flag: it must reuse number 1 and
    // not register a new app.
    App again;
    again.ruleId = 7;
    again.slot = 3;
    again.name = "Renamed";
    again.displayed = 0;
    episodic(300, kAppData, appRecord(again));

    ASSERT_EQ(4u, count());
    EXPECT_EQ(1u, sample(1)->getUint("Events.AppStatus.AppNumber"));
    EXPECT_EQ(2u, sample(2)->getUint("Events.AppStatus.AppNumber"));
    EXPECT_EQ(1u, sample(3)->getUint("Events.AppStatus.AppNumber"));
    EXPECT_DOUBLE_EQ(1.1, sample(1)->getDouble("Time"));
    // The first record of rule 7 sits at 1 s + 100 ms = 1.1. Its repeat at 300 ms gets the running
    // byte, 1, added as a millisecond: 1.301.
    EXPECT_DOUBLE_EQ(1.301, sample(3)->getDouble("Time")) << "T plus the running byte";
    EXPECT_EQ("False", status(3, "Displayed")) << "the record's own flags";
    EXPECT_EQ("True", status(3, "Running"));
    EXPECT_EQ("True", status(3, "Logged"));

    const PMemExerciseParser::AppData* first = parser->getAppDataById(7);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("Climb rate", first->name) << "an app keeps its first record's fields";
    EXPECT_EQ("Up", first->prefix);
    EXPECT_EQ("", first->postfix) << "white space only";
    // The repeat had displayed = 0. That shows in its event only; the stored app keeps the value
    // of its first record.
    EXPECT_TRUE(first->displayed);
    EXPECT_EQ("", parser->getAppDataById(3)->name);
    // Slots count from 1 and the table from 0. Slot 3 now points to the same app as slot 1, so a
    // repeat adds a slot without clearing the old one.
    EXPECT_EQ(first, parser->mRuleSlotApps[0]);
    EXPECT_EQ(parser->getAppDataById(3), parser->mRuleSlotApps[1]);
    EXPECT_EQ(first, parser->mRuleSlotApps[2]);
    EXPECT_TRUE(capture.has(LOG_LEVEL_DEBUG,
                            "[dev] PMemExerciseParser::storeAppData: adding ruleId: 7 as "
                            "appNumber: 1 (Climb rate)"));
}

TEST_P(LapAndAppRecordsTest, AppSlotsFollowLoggedAndRunning) {
    makeParser();
    App a;
    a.slot = 0;  // old firmware: slot 1
    episodic(0, kAppData, appRecord(a));
    EXPECT_EQ(parser->getAppDataById(7), parser->mRuleSlotApps[0]);
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_INFO,
                                "[dev] PMemExerciseParser::processEpisodicAppData: Old "
                                "incompatible version detected, ruleoutputs could be logged as "
                                "wrong rules."));

    App other;
    other.ruleId = 8;
    other.slot = 1;
    other.logged = 0;
    // This app goes to the slot that rule 7 holds. As it is not logged, the slot is cleared for
    // both instead of keeping the earlier app.
    episodic(0, kAppData, appRecord(other));
    EXPECT_EQ(nullptr, parser->mRuleSlotApps[0]) << "not logged: the slot empties";
    EXPECT_EQ("False", last()->getString("Events.AppStatus.Logged"));

    // No slot above 5: the app is registered and reported, the table untouched.
    App high;
    high.ruleId = 9;
    high.slot = 6;
    episodic(0, kAppData, appRecord(high));
    EXPECT_EQ(3u, last()->getUint("Events.AppStatus.AppNumber"));
    // Slot 1 was emptied above, so the whole table must still be empty after the record with slot
    // 6.
    for (auto* slot : parser->mRuleSlotApps) EXPECT_EQ(nullptr, slot);
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicAppData: no rule output "
                                "slot 6 for ruleId 9"));
}

TEST_P(LapAndAppRecordsTest, RulesRegisterAppsOnce) {
    makeParser();
    episodic(100, kRule, ruleRecord(0, 41, 10));
    episodic(200, kRule, ruleRecord(4, 42, 100));
    // Rule 41 is already known, so this record gives no sample and does not fill slot 2. App
    // records differ: a repeated one is reported again.
    episodic(300, kRule, ruleRecord(2, 41, 1));
    episodic(400, kRule, ruleRecord(7, 43, 1));
    // Four records, three samples: only the repeat is missing. Rule 43 counts although its slot 7
    // does not exist.
    ASSERT_EQ(3u, count());

    // Logged is worked out from the slot, since the record has no such flag; Running and Displayed
    // are reported as true either way.
    EXPECT_EQ("False", status(0, "Logged")) << "slot 0 is not logged";
    EXPECT_EQ("True", status(0, "Running"));
    EXPECT_EQ("True", status(0, "Displayed"));
    EXPECT_EQ("True", status(1, "Logged"));
    EXPECT_EQ(2u, sample(1)->getUint("Events.AppStatus.AppNumber"));
    EXPECT_DOUBLE_EQ(0.2, sample(1)->getDouble("Time"));

    const auto* app = parser->getAppDataById(41);
    ASSERT_NE(nullptr, app);
    // Apps known only from a rule record all get this fixed name.
    EXPECT_EQ("Strata app", app->name);
    EXPECT_FALSE(app->logged);
    EXPECT_EQ(10, app->format);
    EXPECT_EQ(parser->getAppDataById(42), parser->mRuleSlotApps[3]);
    EXPECT_EQ(nullptr, parser->mRuleSlotApps[1]) << "the repeated rule is discarded";
    EXPECT_EQ(nullptr, parser->mRuleSlotApps[0]);
    EXPECT_TRUE(capture.has(LOG_LEVEL_INFO,
                            "[dev] PMemExerciseParser::processEpisodicRule: put rule 42 to slot 4 "
                            "app 2"));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicRule: discarding "
                                "subsequent episodic data for ruleId 41"));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicRule: no rule output "
                                "slot 7 for ruleId 43"));
    // The number is given out before the slot fails, so the app stays registered as the third.
    EXPECT_EQ(3u, parser->getAppDataById(43)->appNumber);

    // A new parser in timeline mode; well-formed records of both kinds must leave neither samples
    // nor apps.
    makeParser(true);
    episodic(0, kRule, ruleRecord(1, 41, 1));
    episodic(0, kAppData, appRecord({}));
    EXPECT_EQ(0u, count()) << "not decoded for timelines";
    EXPECT_TRUE(parser->mApps.empty());
}

TEST_P(LapAndAppRecordsTest, ShortRuleAndAppRecordsAreDropped) {
    makeParser();
    // Both records are one byte short, 8 of 9 and 67 of 68. Filled with ones, they would give
    // non-zero ids if they were decoded after all.
    episodic(0, kRule, Bytes(8, 1));
    episodic(0, kAppData, Bytes(67, 1));
    EXPECT_EQ(0u, count());
    EXPECT_TRUE(parser->mApps.empty());
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicRule: invalid data size "
                                "8"));
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicAppData: invalid data "
                                "size 67"));
}

TEST_P(LapAndAppRecordsTest, StoreAppDataRefusesRepeatsAndTheTwoHundredFiftySixthApp) {
    makeParser();
    PMemExerciseParser::AppData app;
    // App numbers run from 1 to 255, and 0 is kept to mean refusal. storeAppData returns the
    // number and also writes it into the app passed in.
    for (std::uint32_t id = 1; id <= 255; ++id) {
        app.ruleId = id * 10;
        ASSERT_EQ(id, parser->storeAppData(app));
        EXPECT_EQ(id, app.appNumber);
    }
    app.ruleId = 10;
    EXPECT_EQ(0, parser->storeAppData(app));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "[dev] PMemExerciseParser::storeAppData: ruleId 10 is already "
                            "stored!"));
    // 5 is not among the stored ids 10, 20 to 2550, so this refusal comes from the full number
    // range and not from a repeat.
    app.ruleId = 5;
    EXPECT_EQ(0, parser->storeAppData(app));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "storeAppData: no app number left for ruleId 5"));
    EXPECT_EQ(nullptr, parser->getAppDataById(5));

    // A record of the 256th app is refused as its callers refuse any.
    episodic(0, kRule, ruleRecord(1, 6, 1));
    EXPECT_EQ(0u, count());
    EXPECT_EQ(nullptr, parser->mRuleSlotApps[0]);
    // The caller sees just the 0 and cannot tell a full table from a repeat, hence the word
    // duplicate for an id never stored.
    EXPECT_TRUE(
        capture.has(LOG_LEVEL_ERROR, "processEpisodicRule: duplicate instance of ruleId 6"));
}

// Rule output fields of periodic records go to the app in their slot, by its number format.
TEST_P(LapAndAppRecordsTest, RuleOutputsGoToTheAppsInTheirSlots) {
    makeParser();
    struct Case {
        std::uint8_t format;
        std::uint16_t raw;
        const char* text;  // null: an integer
        std::int32_t integer;
    };
    // The format works as a divisor: 1234 becomes "123.4" with 10 and "12.34" with 100, both as
    // text. 1 and 254 leave an integer, and so does the unknown 42, but with an error in the log.
    const Case cases[] = {{1, 1234, nullptr, 1234},
                          {10, 1234, "123.4", 0},
                          {100, 1234, "12.34", 0},
                          {254, 61, nullptr, 61},
                          {42, 17, nullptr, 17}};
    std::uint32_t timeMs = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        App a;
        // Each pass brings a new rule id into the same slot 2, so the value has to go to the
        // newest app, whose number is i + 1.
        a.ruleId = static_cast<std::uint32_t>(100 + i);
        a.slot = 2;
        a.format = cases[i].format;
        episodic(0, kAppData, appRecord(a));
        periodicAt(timeMs += 1000, cases[i].raw);
        auto s = last();
        EXPECT_EQ(i + 1, s->getUint("AppsData.AppData.AppNumber")) << i;
        if (cases[i].text) {
            EXPECT_EQ(cases[i].text, s->getString("AppsData.AppData.Value")) << i;
        } else {
            EXPECT_EQ(cases[i].integer, s->getInt("AppsData.AppData.Value")) << i;
        }
        // The raw field must not appear beside the app's value.
        EXPECT_FALSE(s->hasProperty("RuleOutput2"));
    }
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processPeriodic: ruleid 104 unknown "
                                "scaler: 42"));

    // A stopped app leaves its slot: its outputs are attributed to nobody.
    App stopped;
    stopped.ruleId = 104;
    stopped.slot = 2;
    // Rule 104 is the app now in slot 2, from the last case. Logged is still 1, so running = 0
    // alone must empty the slot.
    stopped.running = 0;
    episodic(0, kAppData, appRecord(stopped));
    periodicAt(timeMs += 1000, 5);
    EXPECT_FALSE(last()->hasProperty("AppsData"));
}

// Runs each test above once per container kind, so both must give the same samples and messages.
INSTANTIATE_TEST_SUITE_P(BothKinds, LapAndAppRecordsTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

}  // namespace
