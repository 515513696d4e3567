// Long moves through the exercise parser on both log kinds: many swimming turns and many
// altitude records decode in work linear in the move, to the same log the walks over every
// earlier sample gave.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "EveryFieldParsers.h"
#include "ExerciseImage.h"
#include "LongMoveRecords.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/logs/PMemSampleWalk.h"
#include "legacy/model/base/Unit.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/JsonText.h"

using namespace testsupport;
using Logging::PMemExerciseParser;
using Vellum::LogContainer;

namespace {

// The walks over every earlier sample, as the parser had them: the reference.
class WalkingParser : public PMemExerciseParser {
public:
    using PMemExerciseParser::PMemExerciseParser;

    void altitudeCorrection(double, std::int16_t altitudeOffset,
                            std::int16_t pressureOffset) override {
        if (!mLog->hasProperty("Samples")) return;
        auto samples = mLog->getArray("Samples");
        const std::int32_t pascal = Logging::clampToInteger<std::int32_t>(
            Unit::Convert(Unit::Pascal, Unit::DecaPascal, pressureOffset));
        for (size_t i = 0; i < samples->size(); ++i) {
            auto sample = samples->getContainer(i);
            if (sample->hasProperty("Altitude"))
                sample->setInt("Altitude", Logging::clampToInteger<std::int32_t>(
                                               sample->getDouble("Altitude") + altitudeOffset));
            if (sample->hasProperty("SeaLevelPressure"))
                sample->setInt("SeaLevelPressure",
                               Logging::clampToInteger<std::int32_t>(
                                   sample->getDouble("SeaLevelPressure") + pascal));
        }
    }

    void deletePreviousSwimEventAtDistance(const std::string& eventType, double distance,
                                           const std::string& style) override {
        if (!mLog->hasProperty("Samples")) return;
        auto samples = mLog->getArray("Samples");
        if (samples->size() < 2) return;
        for (std::size_t index = samples->size() - 1; index-- > 0;) {
            auto sample = samples->getContainer(index);
            if (sample->hasProperty("Events.Activity")) return;
            if (text(*sample, "Events.Swimming.Type") != eventType) continue;
            if (!style.empty() && text(*sample, "Events.Swimming.PrevPoolLengthStyle") != style)
                continue;
            if (distance > 1 && std::fabs(distance - number(*sample, "Distance")) >= 1) return;
            samples->erase(index);
            return;
        }
    }

private:
    static std::string text(const LogContainer& sample, const std::string& key) {
        try {
            return sample.hasProperty(key) ? sample.getString(key) : std::string();
        } catch (const std::exception&) {
            return std::string();
        }
    }
    static double number(const LogContainer& sample, const std::string& key) {
        try {
            return sample.hasProperty(key) ? sample.getDouble(key) : 0.0;
        } catch (const std::exception&) {
            return 0.0;
        }
    }
};

std::shared_ptr<LogContainer> newLog(LogContainer::ContainerType kind) {
    if (kind == LogContainer::JSON) return std::make_shared<Vellum::LogContainerJsonImpl>();
    return std::make_shared<Vellum::LogContainerPtreeImpl>();
}

std::string text(const LogContainer& log) {
    if (const auto* json = dynamic_cast<const Vellum::LogContainerJsonImpl*>(&log))
        return sjson::write(*json->mpValue);
    std::ostringstream out;
    boost::property_tree::write_json(
        out, *dynamic_cast<const Vellum::LogContainerPtreeImpl&>(log).mpTree, false);
    return out.str();
}

// The decoded log as text; with `finish` finalized, otherwise as getLog hands it out.
template <typename Parser>
std::string decode(LogContainer::ContainerType kind, const boost::property_tree::ptree& definition,
                   const std::vector<Bytes>& records, bool finish) {
    const auto log = newLog(kind);
    Parser parser(definition, log, false, false, "dev");
    for (const Bytes& record : records)
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    if (finish) parser.finalize();
    return text(*parser.getLog());
}

// Altitude and pressure as 32-bit fields, so that sums reach the clamps; on the tree the
// altitude has a precision, so that the first correction meets text.
boost::property_tree::ptree wideDefinition(LogContainer::ContainerType kind) {
    boost::property_tree::ptree d;
    boost::property_tree::ptree periodic;
    periodic.add_child("sample", sampleDefinition(1, "Time", "uint32", {{"unit", "ms"}}));
    periodic.add_child(
        "sample", sampleDefinition(
                      3, "Altitude", "int32",
                      {{"precision", kind == LogContainer::PTREE ? "1" : "-1"}, {"scale", "0.5"}}));
    periodic.add_child("sample", sampleDefinition(4, "SeaLevelPressure", "int32", {}));
    d.add_child("training.periodic", periodic);
    d.add_child("training.episodic", boost::property_tree::ptree());
    return d;
}

Bytes widePeriodic(std::uint32_t ms, std::int32_t altitude, std::int32_t pressure) {
    Bytes fields;
    putLE(fields, ms, 4);
    putLE(fields, static_cast<std::uint32_t>(altitude), 4);
    putLE(fields, static_cast<std::uint32_t>(pressure), 4);
    return periodicBlock(fields);
}

Bytes altitudeRecord(std::int16_t altitude, std::int16_t decapascal) {
    Bytes data{1};
    putLE(data, static_cast<std::uint16_t>(altitude), 2);
    putLE(data, static_cast<std::uint16_t>(decapascal), 2);
    return episodicBlock(0, 13, data);
}

// Periodic samples near the 32-bit ends, altitude records, swimming turns and activity
// changes in random order.
std::vector<Bytes> randomMove(std::mt19937& random, std::size_t count) {
    std::vector<Bytes> records{descriptorBlock({{1, 0, 4}, {3, 4, 4}, {4, 8, 4}})};
    std::uniform_int_distribution<int> kind(0, 9), small(0, 2);
    std::uniform_int_distribution<std::int32_t> near(-400000, 400000);
    std::uniform_int_distribution<int> offset(-32768, 32767);
    std::uint32_t ms = 0;
    for (std::size_t i = 0; i < count; ++i) {
        ms += 100;
        const int k = kind(random);
        if (k < 3) {
            const std::int32_t end = small(random) == 0   ? 0
                                     : small(random) == 1 ? INT32_MAX
                                                          : INT32_MIN;
            // Past an end the field wraps.
            const auto plus = [](std::int32_t a, std::int32_t b) {
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                                 static_cast<std::uint32_t>(b));
            };
            records.push_back(
                widePeriodic(ms, plus(end / 2 * 2, near(random)), plus(end, near(random))));
        } else if (k < 6) {
            records.push_back(altitudeRecord(static_cast<std::int16_t>(offset(random)),
                                             static_cast<std::int16_t>(offset(random))));
        } else if (k == 6) {
            records.push_back(episodicBlock(ms % 1000, 24, {6, 0, 0, 0, 0, 0}));
        } else {
            records.push_back(swimTurn(ms % 1000, 100u * static_cast<std::uint32_t>(small(random)),
                                       100u * static_cast<std::uint32_t>(small(random)),
                                       static_cast<std::uint8_t>(small(random))));
        }
    }
    return records;
}

class ExerciseLongMoveTest : public ::testing::TestWithParam<LogContainer::ContainerType> {
protected:
    ExerciseLongMoveTest() { Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1); }
    ~ExerciseLongMoveTest() override { Vellum::setDebugLevel(LOG_LEVEL_INFO); }
};

TEST_P(ExerciseLongMoveTest, DecodesAsTheWalksOverEarlierSamplesDid) {
    std::mt19937 random(144);
    for (int round = 0; round < 16; ++round) {
        const std::vector<Bytes> records = randomMove(random, 80);
        const bool finish = round % 2 == 0;
        EXPECT_EQ(
            decode<WalkingParser>(GetParam(), wideDefinition(GetParam()), records, finish),
            decode<PMemExerciseParser>(GetParam(), wideDefinition(GetParam()), records, finish))
            << "round " << round;
    }
    for (int round = 0; round < 5; ++round) {
        const std::vector<Bytes> records = randomSwimRecords(random, 60);
        EXPECT_EQ(decode<WalkingParser>(GetParam(), imageDefinition(), records, true),
                  decode<PMemExerciseParser>(GetParam(), imageDefinition(), records, true))
            << "swim round " << round;
    }
}

TEST_P(ExerciseLongMoveTest, LogHandedOutMidwayTakesTheLaterRecordsAsBefore) {
    // The holder of the log may change it between records: later records work on what it
    // left.
    std::mt19937 random(7);
    for (int round = 0; round < 10; ++round) {
        const std::vector<Bytes> records = randomMove(random, 80);
        std::string expected, actual;
        for (int which = 0; which < 2; ++which) {
            const auto log = newLog(GetParam());
            std::unique_ptr<PMemExerciseParser> parser;
            if (which == 0)
                parser = std::make_unique<WalkingParser>(wideDefinition(GetParam()), log, false,
                                                         false, "d");
            else
                parser = std::make_unique<PMemExerciseParser>(wideDefinition(GetParam()), log,
                                                              false, false, "d");
            for (std::size_t i = 0; i < records.size(); ++i) {
                parser->processDataBuffer(records[i].data(),
                                          static_cast<unsigned>(records[i].size()));
                if (i % 17 != 16) continue;
                auto samples = parser->getLog()->getArray("Samples");
                if (samples && samples->size() > 2) samples->erase(samples->size() / 2);
            }
            (which == 0 ? expected : actual) = text(*parser->getLog());
        }
        EXPECT_EQ(expected, actual) << "round " << round;
    }
}

TEST_P(ExerciseLongMoveTest, AltitudeRecordMeetingTextFailsAtTheRecord) {
    // With a precision the altitude is kept as text: on a JSON log an altitude record fails on
    // it, at that record and each later one, leaving the log as the walks did.
    const boost::property_tree::ptree definition = wideDefinition(LogContainer::PTREE);
    const std::vector<Bytes> records{descriptorBlock({{1, 0, 4}, {3, 4, 4}, {4, 8, 4}}),
                                     altitudeRecord(5, 1),
                                     widePeriodic(100, 40, 101300),
                                     swimTurn(200, 100, 100, 1),
                                     altitudeRecord(3, 2),
                                     widePeriodic(300, 42, 101200),
                                     altitudeRecord(-7, 4)};
    std::vector<std::string> failures[2];
    std::string logs[2];
    for (int which = 0; which < 2; ++which) {
        const auto log = newLog(GetParam());
        std::unique_ptr<PMemExerciseParser> parser;
        if (which == 0)
            parser = std::make_unique<WalkingParser>(definition, log, false, false, "d");
        else
            parser = std::make_unique<PMemExerciseParser>(definition, log, false, false, "d");
        for (std::size_t i = 0; i < records.size(); ++i) {
            try {
                parser->processDataBuffer(records[i].data(),
                                          static_cast<unsigned>(records[i].size()));
            } catch (const std::exception& e) {
                failures[which].push_back(std::to_string(i) + ": " + e.what());
            }
        }
        logs[which] = text(*parser->getLog());
    }
    EXPECT_EQ(failures[0], failures[1]);
    EXPECT_EQ(logs[0], logs[1]);
    if (GetParam() == LogContainer::JSON) {
        const std::vector<std::string> expected{"4: value type is string, not real",
                                                "6: value type is string, not real"};
        EXPECT_EQ(expected, failures[1]);
    } else {
        EXPECT_TRUE(failures[1].empty());
    }
}

// The swimming events of each type in the decoded log.
std::map<std::string, std::size_t> swimEvents(LogContainer::ContainerType kind,
                                              const std::vector<Bytes>& records) {
    const auto log = newLog(kind);
    PMemExerciseParser parser(imageDefinition(), log, false, false, "dev");
    for (const Bytes& record : records)
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    std::map<std::string, std::size_t> counts;
    auto samples = parser.getLog()->getArray("Samples");
    auto* tree = dynamic_cast<Vellum::LogArrayPtreeImpl*>(samples.get());
    const std::size_t size = samples->size();
    auto child = tree ? tree->mpTree->begin() : boost::property_tree::ptree::iterator();
    for (std::size_t i = 0; i < size; ++i) {
        std::shared_ptr<LogContainer> sample;
        if (tree)
            sample = std::make_shared<Vellum::LogContainerPtreeImpl>(&(child++)->second, false);
        else
            sample = samples->getContainer(i);
        if (sample->hasProperty("Events.Swimming.Type"))
            ++counts[sample->getString("Events.Swimming.Type")];
    }
    return counts;
}

// The samples the parser's walks visit while `run` runs.
template <typename Run>
std::uint64_t sampleVisits(Run&& run) {
    const std::uint64_t before = Logging::sampleVisits().load();
    run();
    return Logging::sampleVisits().load() - before;
}

TEST_P(ExerciseLongMoveTest, SwimTakeBacksVisitEachSampleAFewTimes) {
    // Each alternating turn takes the previous one back and leaves its style change: each
    // take-back used to walk over every style change before it. At n and 10n turns the work
    // stays a few visits a turn.
    for (const std::size_t n : {200u, 2000u}) {
        std::map<std::string, std::size_t> alternating;
        const std::uint64_t visits =
            sampleVisits([&] { alternating = swimEvents(GetParam(), alternatingTurns(n)); });
        EXPECT_EQ(n, alternating.at("StyleChange"));
        EXPECT_EQ(0u, alternating.count("Turn"));
        EXPECT_LE(visits, 4 * n) << n;
    }
    // Turns taken back from below thousands of strokes, each in turn.
    for (const std::size_t n : {100u, 1000u}) {
        std::map<std::string, std::size_t> deep;
        const std::uint64_t visits =
            sampleVisits([&] { deep = swimEvents(GetParam(), turnsTakenBackBelowStrokes(n)); });
        EXPECT_EQ(n, deep.at("Stroke"));
        EXPECT_EQ(1u, deep.at("Turn"));
        EXPECT_EQ(2u, deep.at("StyleChange"));
        EXPECT_LE(visits, 4 * 3 * n) << n;
    }
}

TEST_P(ExerciseLongMoveTest, ManyAltitudeRecordsAddUp) {
    // Points each followed by an altitude record: each record used to be added to every point
    // before it (on the tree, reaching each by index from the front). At n and 10n points the
    // work stays a few visits a record.
    for (const std::size_t points : {200u, 2000u}) {
        std::vector<std::pair<std::int16_t, std::int16_t>> offsets(points);
        for (std::size_t k = 0; k < points; ++k) offsets[k] = {k % 2 ? -3 : 4, 1};
        const std::vector<Bytes> records = altitudeMove(offsets, true);
        const auto log = newLog(GetParam());
        std::shared_ptr<Vellum::LogArray> samples;
        const std::uint64_t visits = sampleVisits([&] {
            PMemExerciseParser parser(imageDefinition(), log, false, false, "dev");
            for (const Bytes& record : records)
                parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
            samples = parser.getLog()->getArray("Samples");
        });
        EXPECT_LE(visits, 4 * 2 * points) << points;
        ASSERT_EQ(2 * points, samples->size());
        // Point j (altitude 120 + 5j) takes offsets j..n-1: +4 -3 +4 ... from an even j.
        std::size_t point = 0;
        auto* tree = dynamic_cast<Vellum::LogArrayPtreeImpl*>(samples.get());
        auto child = tree ? tree->mpTree->begin() : boost::property_tree::ptree::iterator();
        for (std::size_t i = 0; i < samples->size(); ++i) {
            std::shared_ptr<LogContainer> sample;
            if (tree)
                sample = std::make_shared<Vellum::LogContainerPtreeImpl>(&(child++)->second, false);
            else
                sample = samples->getContainer(i);
            if (!sample->hasProperty("Altitude")) continue;
            const std::size_t later = points - point;
            const long long sum = point % 2 == 0 ? static_cast<long long>(later / 2)
                                                 : -3 + static_cast<long long>((later - 1) / 2);
            ASSERT_EQ(static_cast<std::int16_t>(120 + 5 * point) + sum, sample->getInt("Altitude"))
                << point;
            ++point;
        }
        EXPECT_EQ(points, point);
    }
}

// Periodic fields looked at while `run` runs.
template <typename Run>
std::uint64_t fieldVisits(Run&& run) {
    const std::uint64_t before = Logging::periodicFieldVisits().load();
    run();
    return Logging::periodicFieldVisits().load() - before;
}

TEST_P(ExerciseLongMoveTest, PeriodicRecordsLookOnlyAtTheFieldsTheyHold) {
    // A set of n fields of which each short record holds one: each record used to look at
    // every field of the set. At n and 10n fields and records, one look a record.
    const auto definition = withEmptyField(imageDefinition());
    for (const std::size_t n : {300u, 3000u}) {
        std::string log;
        const std::uint64_t visits = fieldVisits([&] {
            log = decode<PMemExerciseParser>(GetParam(), definition, wideSetMove(n, n), true);
        });
        EXPECT_EQ(n, visits);
        EXPECT_NE(std::string::npos, log.find(std::to_string(n)));
    }
}

TEST_P(ExerciseLongMoveTest, PeriodicRecordsLookAtARepeatedFieldTwice) {
    // A set of one field n times over, all inside each record: each record used to read it n
    // times. At n and 10n, two looks a record.
    const auto definition = withEmptyField(imageDefinition());
    for (const std::size_t n : {300u, 3000u}) {
        std::vector<Bytes> move{descriptorBlock(std::vector<Descriptor>(n, {1, 0, 4}))};
        for (std::size_t k = 0; k < n; ++k) move.push_back(longMovePeriodic(1000 * (k + 1), 120));
        std::string log;
        const std::uint64_t visits = fieldVisits(
            [&] { log = decode<PMemExerciseParser>(GetParam(), definition, move, true); });
        EXPECT_EQ(2 * n, visits);
        EXPECT_NE(std::string::npos, log.find(std::to_string(n)));
    }
}

TEST_P(ExerciseLongMoveTest, PeriodicRecordsDecodeAsTheWalkOverEveryFieldDid) {
    const auto definition = withEmptyField(imageDefinition());
    std::mt19937 random(145);
    for (int round = 0; round < 20; ++round) {
        const std::vector<Bytes> move = randomPeriodicMove(random, 80);
        for (const bool finish : {false, true})
            EXPECT_EQ(decode<EveryFieldExerciseParser>(GetParam(), definition, move, finish),
                      decode<PMemExerciseParser>(GetParam(), definition, move, finish))
                << "round " << round << (finish ? ", finalized" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ExerciseLongMoveTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

}  // namespace
