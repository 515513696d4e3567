// Long moves: many swimming turns and many altitude corrections decode in work linear in the
// move, to the same document the walk over every earlier sample gave.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

#include "EveryFieldParsers.h"
#include "LongMoveRecords.h"
#include "TimelineTestSupport.h"
#include "legacy/logs/PMemSampleWalk.h"

using namespace testsupport;
using Logging::PMemToTimelineParser;

namespace {

using Type = sjson::Value::Type;

// The removal as a walk down the buffer from the newest sample but one: the reference the
// indexed search must agree with.
class WalkingParser : public PMemToTimelineParser {
public:
    using PMemToTimelineParser::PMemToTimelineParser;
    void deletePreviousSwimEventAtDistance(const std::string& eventType, double distance,
                                           const std::string& style) override {
        if (mSamples.size() < 2) return;
        for (std::size_t index = mSamples.size() - 1; index-- > 0;) {
            const SampleData& data = mSamples[index];
            if (data.flags & kActivity) return;
            if (!(data.flags & kSwimming)) continue;
            const sjson::Value json = getJson(data);
            const sjson::Value* events = member(json, "Events");
            if (!events || events->type() != Type::Array || events->getArray().empty()) continue;
            const sjson::Value& first = events->getArray().front();
            if (first.type() != Type::Object || first.getObject().empty()) continue;
            const auto& event = *first.getObject().begin();
            if (event.first != "Swimming" || text(member(event.second, "Type")) != eventType)
                continue;
            if (!style.empty() && text(member(event.second, "PrevPoolLengthStyle")) != style)
                continue;
            const sjson::Value* at = member(json, "Distance");
            const double sampleDistance =
                at && (at->isInteger() || at->type() == Type::Real) ? at->getReal() : 0.0;
            if (!(distance > 1 && std::fabs(distance - sampleDistance) >= 1))
                mSamples.erase(mSamples.begin() + static_cast<std::ptrdiff_t>(index));
            return;
        }
    }

private:
    static const sjson::Value* member(const sjson::Value& value, const char* key) {
        if (value.type() != Type::Object) return nullptr;
        const auto it = value.getObject().find(key);
        return it == value.getObject().end() ? nullptr : &it->second;
    }
    static std::string text(const sjson::Value* value) {
        return value && value->type() == Type::String ? value->getStr() : std::string("\x01");
    }
};

// Documents without a header are logged as failing validation: quiet for these moves.
class LongMoveTest : public ::testing::Test {
protected:
    LongMoveTest() { Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1); }
    ~LongMoveTest() override { Vellum::setDebugLevel(LOG_LEVEL_INFO); }
};

template <typename Parser>
std::string decode(const std::vector<Bytes>& records) {
    std::ostringstream out;
    Parser parser(out, nullptr, imageDefinition(), "1234", "Wren", "", "");
    for (const Bytes& record : records)
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    parser.finalize();
    return out.str();
}

TEST_F(LongMoveTest, SwimmingTurnsDecodeAsTheWalkOverEarlierSamplesDid) {
    std::mt19937 random(144);
    for (int round = 0; round < 10; ++round) {
        const std::vector<Bytes> records = randomSwimRecords(random, 60);
        EXPECT_EQ(decode<WalkingParser>(records), decode<PMemToTimelineParser>(records))
            << "round " << round;
    }
}

// The swimming events of each type the parser keeps after taking in the records.
std::map<std::string, std::size_t> swimEvents(const std::vector<Bytes>& records) {
    std::ostringstream out;
    PMemToTimelineParser parser(out, nullptr, imageDefinition(), "1234", "Wren", "", "");
    for (const Bytes& record : records)
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    std::map<std::string, std::size_t> counts;
    for (const auto& data : parser.mSamples) {
        if (!(data.flags & PMemToTimelineParser::kSwimming) ||
            (data.flags & PMemToTimelineParser::kDropped))
            continue;
        const sjson::Value json = parser.getJson(data);
        ++counts[json.getObject()
                     .at("Events")
                     .getArray()
                     .front()
                     .getObject()
                     .at("Swimming")
                     .getObject()
                     .at("Type")
                     .getStr()];
    }
    return counts;
}

TEST_F(LongMoveTest, TenThousandAlternatingTurnsDecode) {
    // Each turn repeats the distance and changes the style: the turn is taken back, the
    // style change stays. Each search used to cross every style change before it.
    const auto alternating = swimEvents(alternatingTurns(10000));
    EXPECT_EQ(10000u, alternating.at("StyleChange"));
    EXPECT_EQ(0u, alternating.count("Turn"));

    // Turns taken back from below thousands of strokes, each in turn.
    const auto deep = swimEvents(turnsTakenBackBelowStrokes(5000));
    EXPECT_EQ(5000u, deep.at("Stroke"));
    EXPECT_EQ(1u, deep.at("Turn"));
    EXPECT_EQ(2u, deep.at("StyleChange"));  // the newest is never searched
    // Those marked deep in the buffer are left out of the document as the walk left them.
    EXPECT_EQ(decode<WalkingParser>(turnsTakenBackBelowStrokes(60)),
              decode<PMemToTimelineParser>(turnsTakenBackBelowStrokes(60)));
}

// The values of `key` that are integers, in document order.
std::vector<long long> altitudes(const std::string& document, const char* key) {
    std::vector<long long> values;
    const std::string pattern = std::string("\"") + key + "\":";
    for (std::size_t at = document.find(pattern); at != std::string::npos;
         at = document.find(pattern, at + 1)) {
        const char* begin = document.c_str() + at + pattern.size();
        char* end = nullptr;
        const long long value = std::strtoll(begin, &end, 10);
        if (end != begin) values.push_back(value);
    }
    return values;
}

TEST_F(LongMoveTest, AltitudeCorrectionsAddAsEachWasAddedToEveryEarlierPoint) {
    std::mt19937 random(13);
    std::uniform_int_distribution<int> offset(-32768, 32767);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::pair<std::int16_t, std::int16_t>> offsets(30);
        for (auto& o : offsets)
            o = {static_cast<std::int16_t>(offset(random)),
                 static_cast<std::int16_t>(offset(random))};
        const std::string corrected = decode<PMemToTimelineParser>(altitudeMove(offsets, true));
        const std::string plain = decode<PMemToTimelineParser>(altitudeMove(offsets, false));
        const auto before = altitudes(plain, "Altitude");
        const auto after = altitudes(corrected, "Altitude");
        const auto pressureBefore = altitudes(plain, "SeaLevelPressure");
        const auto pressureAfter = altitudes(corrected, "SeaLevelPressure");
        ASSERT_EQ(offsets.size(), before.size());
        ASSERT_EQ(before.size(), after.size());
        ASSERT_EQ(offsets.size(), pressureAfter.size());
        // The reference: each point takes its own offset and every later one, one at a time,
        // wrapping as the stored offsets do.
        for (std::size_t point = 0; point < offsets.size(); ++point) {
            std::int16_t altitude = 0;
            std::int32_t pascal = 0;
            for (std::size_t later = point; later < offsets.size(); ++later) {
                altitude =
                    static_cast<std::int16_t>(static_cast<std::uint16_t>(altitude) +
                                              static_cast<std::uint16_t>(offsets[later].first));
                pascal = static_cast<std::int32_t>(
                    static_cast<std::uint32_t>(pascal) +
                    static_cast<std::uint32_t>(offsets[later].second * 10));
            }
            EXPECT_EQ(before[point] + altitude, after[point]) << round << ' ' << point;
            EXPECT_EQ(pressureBefore[point] + pascal, pressureAfter[point])
                << round << ' ' << point;
        }
    }
}

TEST_F(LongMoveTest, TwoHundredThousandAltitudeCorrectionsAddUp) {
    // The corrections as the altitude records hand them on: decoding each record costs the
    // same before and after, the sums over the earlier points did not.
    std::ostringstream out;
    PMemToTimelineParser parser(out, nullptr, imageDefinition(), "1234", "Wren", "", "");
    const auto store = [&parser](double time, std::int16_t altitude) {
        sjson::Value value =
            sjson::Object{{"Altitude", sjson::Value(static_cast<long long>(altitude))},
                          {"SeaLevelPressure", sjson::Value(101300LL)}};
        Vellum::LogContainerJsonImpl container(&value, false);
        parser.storeSample(time, container);
    };
    store(0, 120);
    for (int i = 0; i < 199999; ++i)
        parser.altitudeCorrection(0, static_cast<std::int16_t>(i % 2 ? -1 : 1), 1);
    store(1, 125);
    parser.mLastPeriodicTime = 1;
    parser.altitudeCorrection(0, 30000, -1);
    ASSERT_EQ(200000u, parser.mAltitudeCorrections.size());
    parser.postProcessSamples();
    // 1 - 1 + 1 ... over 199,999 offsets is 1; the last adds 30,000; pressures 10 Pa each.
    const auto first = parser.getJson(parser.mSamples[1]).getObject();
    const auto second = parser.getJson(parser.mSamples[2]).getObject();
    EXPECT_EQ(120 + 1 + 30000, first.at("Altitude").getInt64());
    EXPECT_EQ(101300 + 199999 * 10 - 10, first.at("SeaLevelPressure").getInt64());
    EXPECT_EQ(125 + 30000, second.at("Altitude").getInt64());
    EXPECT_EQ(101300 - 10, second.at("SeaLevelPressure").getInt64());
}

template <typename Parser = PMemToTimelineParser>
std::string decodeSlice(const std::vector<Bytes>& records,
                        const boost::property_tree::ptree& definition) {
    std::ostringstream out;
    Parser parser(out, nullptr, definition, "1234", "Wren", "", "");
    for (const Bytes& record : records)
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    parser.finalize();
    return out.str();
}

TEST_F(LongMoveTest, PeriodicRecordsLookOnlyAtTheFieldsTheyHold) {
    // A set of n fields of which each short record holds one: each record used to look at
    // every field of the set, when decoded and when its set was noted. At n and 10n fields
    // and records, a few looks a record.
    const auto definition = withEmptyField(imageDefinition());
    for (const std::size_t n : {300u, 3000u}) {
        const std::uint64_t before = Logging::periodicFieldVisits().load();
        const std::string document = decodeSlice(wideSetMove(n, n), definition);
        const std::uint64_t visits = Logging::periodicFieldVisits().load() - before;
        EXPECT_LE(visits, 3 * n) << n;
        EXPECT_NE(std::string::npos, document.find("\"Samples\""));
    }
}

TEST_F(LongMoveTest, PeriodicRecordsDecodeAsTheWalkOverEveryFieldDid) {
    const auto definition = withEmptyField(imageDefinition());
    std::mt19937 random(145);
    int fields = 0;
    for (int round = 0; round < 20; ++round) {
        const std::vector<Bytes> move = randomPeriodicMove(random, 80);
        const std::string document = decodeSlice(move, definition);
        EXPECT_EQ(decodeSlice<EveryFieldTimelineParser>(move, definition), document)
            << "round " << round;
        fields += document.find("\"HR\"") != std::string::npos;
    }
    EXPECT_GT(fields, 0) << "no move wrote a periodic field";
}

}  // namespace
