/*
 * Feeds hand-built swimming and activity records to the exercise parser and checks the samples
 * that come out. A test calls makeParser() first, sets the log clock with periodicAt() where times
 * matter, then passes payload bytes to episodic() with an offset in milliseconds from that clock.
 * Samples pile up in one parser in order, so earlier records affect what later ones add or take
 * back, and a fresh makeParser() starts over. The suite runs once with JSON containers and once
 * with property trees.
 */
#include "EpisodicParserFixture.h"

using namespace testsupport;
using Vellum::LogContainer;

namespace {

// Record ids handed to episodic(). In these tests kStroke carries a one-byte delay and kStroke2 a
// two-byte one, both in tenths of a second.
constexpr std::uint8_t kTurn = 20, kStroke = 21, kActivity = 24, kStroke2 = 29;

// The defaults describe one 25 m length in a version 6 record.
struct TurnFields {
    std::uint8_t version = 6;
    // Also tenths; the parser takes it instead of `delay` when the version is 5.
    std::uint8_t shortDelay = 0;
    std::uint16_t delay = 0;            // tenths
    std::uint32_t turnDistance = 2500;  // cm
    std::uint16_t totalLengths = 1;
    // Signed on purpose: the negative entry shows that the sign survives the trip through the
    // record.
    std::int16_t classification[4] = {3, -4, 5, 6};
    std::uint8_t style = 1;
    std::uint32_t distance = 2500;  // cm
};

// Places each field at its fixed offset. Bytes 10 to 27 and byte 37 belong to no field here and
// stay zero. The last field ends at byte 41, so 42 bytes is the full length; ShortRecords shows
// that 41 are refused.
Bytes turnRecord(const TurnFields& f) {
    Bytes r(42, 0);
    r[0] = f.version;
    r[1] = f.shortDelay;
    putAt(r, 2, f.delay, 2);
    putAt(r, 4, f.turnDistance, 4);
    putAt(r, 8, f.totalLengths, 2);
    // The cast keeps the bit pattern, so -4 is stored as 0xFFFC and must be read back as -4.
    for (int i = 0; i < 4; ++i)
        putAt(r, 28 + 2 * i, static_cast<std::uint16_t>(f.classification[i]), 2);
    r[36] = f.style;
    putAt(r, 38, f.distance, 4);
    return r;
}

// Assumes a 25 m pool: 50 metres gives 5000 cm and 2 lengths. The division drops remainders, and 0
// metres gives 0 lengths.
TurnFields turnAt(std::uint32_t metres, std::uint8_t style) {
    TurnFields f;
    f.turnDistance = f.distance = metres * 100;
    f.totalLengths = static_cast<std::uint16_t>(metres / 25);
    f.style = style;
    return f;
}

// Six bytes, the activity before the custom mode; a record of five is refused as too short.
Bytes activityRecord(std::uint16_t activity, std::uint32_t customMode) {
    Bytes r;
    putLE(r, activity, 2);
    putLE(r, customMode, 4);
    return r;
}

class SwimmingRecordsTest : public EpisodicParserTest {
protected:
    // Each sample as "Turn@<metres>", "StyleChange:<style>", "Stroke" or "Activity".
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < count(); ++i) {
            auto s = sample(i);
            // Tested first, so a sample holding an activity is listed as one whatever else it
            // carries.
            if (s->hasProperty("Events.Activity")) {
                out.push_back("Activity");
                continue;
            }
            // A sample with neither property still gets an entry, which keeps positions in the
            // list equal to the index for sample().
            if (!s->hasProperty("Events.Swimming.Type")) {
                out.push_back("other");
                continue;
            }
            const std::string type = s->getString("Events.Swimming.Type");
            // The cast cuts the fraction, so a turn at 48.5 m is listed as "Turn@48".
            if (type == "Turn")
                out.push_back("Turn@" + std::to_string(static_cast<int>(s->getDouble("Distance"))));
            else if (type == "StyleChange")
                out.push_back("StyleChange:" + s->getString("Events.Swimming.PrevPoolLengthStyle"));
            else
                out.push_back(type);
        }
        return out;
    }
    using Events = std::vector<std::string>;
};

TEST_P(SwimmingRecordsTest, FirstTurnGivesATurnAndAStyleChange) {
    makeParser();
    periodicAt(10000);
    TurnFields f;
    // 30 tenths are 3 s. The record arrives at 10000 + 500 ms, so both samples are dated 10.5 - 3
    // = 7.5 s.
    f.delay = 30;
    episodic(500, kTurn, turnRecord(f));
    // Sample 0 comes from periodicAt(); the turn and its style change follow it.
    ASSERT_EQ(3u, count());
    auto turn = sample(1);
    EXPECT_EQ("swimming", turn->getString("SampleType"));
    EXPECT_DOUBLE_EQ(25, turn->getDouble("Distance"));
    EXPECT_EQ("Turn", turn->getString("Events.Swimming.Type"));
    EXPECT_EQ(1u, turn->getUint("Events.Swimming.TotalLengths"));
    EXPECT_DOUBLE_EQ(7.5, turn->getDouble("Time"));
    auto vector = turn->getArray("Events.Swimming.ClassificationVector");
    ASSERT_EQ(4u, vector->size());
    EXPECT_EQ(3, vector->getInt(0));
    EXPECT_EQ(-4, vector->getInt(1));
    auto style = sample(2);
    EXPECT_EQ("StyleChange", style->getString("Events.Swimming.Type"));
    EXPECT_EQ("Butterfly", style->getString("Events.Swimming.PrevPoolLengthStyle"));
    // The style change shares the turn's time and classification vector but not its distance or
    // length count.
    EXPECT_FALSE(style->hasProperty("Distance"));
    EXPECT_FALSE(style->hasProperty("Events.Swimming.TotalLengths"));
    EXPECT_DOUBLE_EQ(7.5, style->getDouble("Time"));
    EXPECT_EQ(4u, style->getArray("Events.Swimming.ClassificationVector")->size());
    // The first turn clears the flag, and later turns are then compared with what came before.
    EXPECT_FALSE(parser->mFirstSwimmingTurn);
}

TEST_P(SwimmingRecordsTest, RepeatedTurnsRemoveEarlierEvents) {
    struct Case {
        const char* name;
        std::vector<TurnFields> turns;
        Events expected;
    };
    // With a rising distance, a new style change replaces the earlier one of the same style. With
    // a repeated distance no turn remains there: after 25, 50, 50 there is no "Turn@50", yet all
    // three style changes stay. On a new parser a turn at 0 m is kept, because the first flag is
    // still set.
    const Case cases[] = {
        {"rising turns of one style keep the last style change",
         {turnAt(25, 1), turnAt(50, 1), turnAt(75, 1)},
         {"Turn@25", "Turn@50", "Turn@75", "StyleChange:Butterfly"}},
        {"an equal turn of style 0 takes back the earlier turn",
         {turnAt(25, 1), turnAt(50, 0), turnAt(50, 0)},
         {"Turn@25", "StyleChange:Butterfly", "StyleChange:Other", "StyleChange:Other"}},
        {"an equal turn with a style takes back the earlier turn",
         {turnAt(25, 1), turnAt(50, 2), turnAt(50, 3)},
         {"Turn@25", "StyleChange:Butterfly", "StyleChange:Backstroke",
          "StyleChange:Breaststroke"}},
        {"while the first flag is set an equal turn of style 0 is kept",
         {turnAt(0, 0)},
         {"Turn@0", "StyleChange:Other"}},
    };
    for (const Case& c : cases) {
        // A new parser per case, since the first flag and the stored samples would otherwise carry
        // over.
        makeParser();
        for (const TurnFields& turn : c.turns) episodic(0, kTurn, turnRecord(turn));
        EXPECT_EQ(c.expected, events()) << c.name;
    }
}

TEST_P(SwimmingRecordsTest, RemovalDoesNotCrossAnActivityChange) {
    makeParser();
    episodic(0, kTurn, turnRecord(turnAt(25, 1)));
    // The activity change sets the first flag again. The next Butterfly turn therefore leaves the
    // Butterfly style change before the activity in place, where without the activity it would
    // have been removed.
    episodic(0, kActivity, activityRecord(3, 77));
    EXPECT_TRUE(parser->mFirstSwimmingTurn);
    episodic(0, kTurn, turnRecord(turnAt(50, 1)));
    EXPECT_EQ((Events{"Turn@25", "StyleChange:Butterfly", "Activity", "Turn@50",
                      "StyleChange:Butterfly"}),
              events());
}

TEST_P(SwimmingRecordsTest, RemovalMatchesDistancesWithinAMetre) {
    makeParser();
    // Adds samples directly, without a record, so distances can have fractions and no turn logic
    // runs.
    const auto swim = [&](const char* type, double distance) {
        auto s = newContainer();
        s->setString("Events.Swimming.Type", type);
        s->setDouble("Distance", distance);
        parser->newSample(s, nullptr, 0);
    };
    swim("Turn", 48.5);
    swim("Turn", 49.5);
    swim("Turn", 10);  // newest: never examined
    // The search starts at the second newest sample and goes back. 49.5 is 0.5 m from 50 and is
    // removed.
    parser->deletePreviousSwimEventAtDistance("Turn", 50, "");
    EXPECT_EQ((Events{"Turn@48", "Turn@10"}), events()) << "49.5 matches 50";
    // 48.5 is 1.5 m away, so nothing is removed.
    parser->deletePreviousSwimEventAtDistance("Turn", 50, "");
    EXPECT_EQ((Events{"Turn@48", "Turn@10"}), events()) << "48.5 ends the walk";
    // No style change is stored, so both turns survive although distance 0 sets no limit.
    parser->deletePreviousSwimEventAtDistance("StyleChange", 0, "Drill");
    EXPECT_EQ(2u, count());
    parser->deletePreviousSwimEventAtDistance("Turn", 0, "");  // any distance
    EXPECT_EQ((Events{"Turn@10"}), events());

    // A single sample is left alone.
    makeParser();
    swim("Turn", 50);
    parser->deletePreviousSwimEventAtDistance("Turn", 50, "");
    EXPECT_EQ(1u, count());
}

TEST_P(SwimmingRecordsTest, TimelineModePutsTheStyleChangeAfterItsTurn) {
    makeParser(true);
    periodicAt(4000);
    episodic(0, kTurn, turnRecord(turnAt(25, 4)));
    ASSERT_EQ(3u, count());
    EXPECT_DOUBLE_EQ(4.0, sample(1)->getDouble("Time"));
    // In timeline mode the style change is dated 1 ms after its turn; otherwise both have the same
    // time.
    EXPECT_DOUBLE_EQ(4.001, sample(2)->getDouble("Time"));
    EXPECT_EQ("Freestyle", sample(2)->getString("Events.Swimming.PrevPoolLengthStyle"));
}

TEST_P(SwimmingRecordsTest, DelaysAndStartOfLogTimes) {
    makeParser();
    periodicAt(1000);
    // Both delays are set to different values so the time shows which was used: 1 s less 4 tenths
    // is 0.6, less 8 tenths would be 0.2.
    TurnFields old = turnAt(25, 1);
    old.version = 5;
    old.shortDelay = 4;
    old.delay = 8;
    episodic(0, kTurn, turnRecord(old));
    EXPECT_DOUBLE_EQ(0.6, last()->getDouble("Time")) << "version 5: the one-byte delay";
    TurnFields current = turnAt(50, 1);
    current.shortDelay = 4;
    current.delay = 8;
    episodic(0, kTurn, turnRecord(current));
    EXPECT_DOUBLE_EQ(0.2, last()->getDouble("Time")) << "version 6: the two-byte delay";
    current = turnAt(75, 1);
    // 30 s back from a clock of 1 s would be negative, so the time stops at 0.
    current.delay = 300;
    episodic(0, kTurn, turnRecord(current));
    EXPECT_DOUBLE_EQ(0, last()->getDouble("Time"));

    // 1.5 s back from 1 s also stops at 0.
    episodic(0, kStroke, {15});
    EXPECT_DOUBLE_EQ(0, last()->getDouble("Time"));
    EXPECT_EQ("Stroke", last()->getString("Events.Swimming.Type"));
    // 1000 + 1000 ms less 3 tenths is 1.7 s.
    episodic(1000, kStroke, {3});
    EXPECT_DOUBLE_EQ(1.7, last()->getDouble("Time"));
    // Low byte first: 12 tenths, so 3 s less 1.2 s is 1.8 s.
    episodic(2000, kStroke2, {0x0c, 0x00});
    EXPECT_DOUBLE_EQ(1.8, last()->getDouble("Time"));
    EXPECT_EQ("Stroke", last()->getString("Events.Swimming.Type"));

    makeParser();
    // Outside timeline mode this activity at 600 ms is dated 0, and it has no numeric
    // ActivityType; the timeline case below has both a running time and the number.
    episodic(600, kActivity, activityRecord(4, 12345));
    auto s = last();
    EXPECT_DOUBLE_EQ(0, s->getDouble("Time"));
    EXPECT_EQ("Cycling", s->getString("Events.Activity.Type"));
    EXPECT_EQ(12345u, s->getUint("Events.Activity.CustomModeId"));
    EXPECT_FALSE(s->hasProperty("Events.Activity.ActivityType"));
    makeParser(true);
    episodic(1500, kActivity, activityRecord(3, 1));
    EXPECT_DOUBLE_EQ(1.5, last()->getDouble("Time"));
    EXPECT_DOUBLE_EQ(3, last()->getDouble("Events.Activity.ActivityType"));
}

TEST_P(SwimmingRecordsTest, ShortRecords) {
    makeParser();
    // One byte short of a full turn record.
    episodic(0, kTurn, Bytes(41, 1));
    EXPECT_EQ(0u, count());
    EXPECT_EQ(0u, capture.count(LOG_LEVEL_ERROR, "processSwimmingTurn")) << "silently";
    struct Case {
        std::uint8_t id;
        Bytes data;
        const char* function;
    };
    // Each payload is one byte shorter than the record needs: 0 of 1, 1 of 2 and 5 of 6.
    const Case cases[] = {{kStroke, {}, "processSwimmingStroke"},
                          {kStroke2, {1}, "processSwimmingStroke2"},
                          {kActivity, Bytes(5, 1), "processMultiSportActChange"}};
    for (const Case& c : cases) {
        episodic(0, c.id, c.data);
        EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR, std::string("[dev] PMemExerciseParser::") +
                                                         c.function + ": invalid data size " +
                                                         std::to_string(c.data.size())));
    }
    EXPECT_EQ(0u, count());
    // A refused turn does not count as the first one.
    EXPECT_TRUE(parser->mFirstSwimmingTurn);
}

TEST_P(SwimmingRecordsTest, DistanceSourcesAreNamedByTheLogDefinition) {
    auto d = definition();
    const std::pair<const char*, const char*> sources[] = {
        {"0", "Bikecuff"}, {"2", "Gps"}, {"3", "Wrist"}, {"3", "Wrist2"}, {"4", nullptr}};
    for (const auto& source : sources) {
        boost::property_tree::ptree child;
        child.put("id", source.first);
        if (source.second) child.put("name", source.second);
        // add_child appends even when the key exists, so all the sources stay in the list,
        // including both with id 3.
        d.add_child("distancesources.source", child);
    }
    // A child under another key must not be taken for a source.
    d.put("distancesources.other", "ignored");
    makeParser(false, d);
    EXPECT_EQ("Bikecuff", parser->getDistanceSourceStr(0));
    EXPECT_EQ("Gps", parser->getDistanceSourceStr(2));
    EXPECT_EQ("Wrist2", parser->getDistanceSourceStr(3)) << "a later match replaces";
    EXPECT_EQ("Other", parser->getDistanceSourceStr(4)) << "no name";
    EXPECT_EQ("Other", parser->getDistanceSourceStr(9));
    makeParser();
    EXPECT_EQ("Other", parser->getDistanceSourceStr(0));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SwimmingRecordsTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

}  // namespace
