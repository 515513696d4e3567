/*
 * Checks the timeline parser's sample buffer: how samples are classified, rewritten, ordered,
 * removed, and rebuilt from the binary records they came from. Most tests put JSON in by hand with
 * store() and then read flags, counts or json() from mSamples, so makeParser() must come first,
 * and calling it again starts with an empty buffer. A sample may keep raw bytes instead of JSON,
 * and getJson() then decodes them on demand. RecordingParser overrides both newSample() overloads
 * to hold on to the JSON of the first decoding, which the rebuild test compares with the later
 * one.
 */
#include <gtest/gtest.h>

#include "TimelineTestSupport.h"
#include "legacy/logs/PMemBinarySampleToTimelineParser.h"

using namespace testsupport;
using Logging::PMemToTimelineParser;
using P = PMemToTimelineParser;

namespace {

class TimelineBufferTest : public TimelineParserTest {};

// One parser takes all the cases in turn, so the sample just stored is at back(). A manual lap
// hides a stopping pause in the same Events, and a distance lap gets no flag beyond kTimeValid.
// Pause types 30 and 2 stop, 31 resumes, and type 1 or a bare State is a plain pause.
TEST_F(TimelineBufferTest, SamplesAreClassifiedByTheirContent) {
    const struct {
        const char* json;
        std::uint16_t flags;
    } cases[] = {
        {R"({"SampleType":"periodic"})", P::kPeriodic},
        {R"({"GPSTimeOffset":7})", P::kGpsTimeOffset},
        {R"({"Altitude":1})", P::kAltitude},
        {R"({"SeaLevelPressure":1})", P::kAltitude},
        {R"({"Temperature":300})", P::kTemperature},
        {R"({"Events":{"Pause":{"Type":30}}})", P::kPause | P::kStoppingPause},
        {R"({"Events":{"Pause":{"Type":2}}})", P::kPause | P::kStoppingPause},
        {R"({"Events":{"Pause":{"Type":31}}})", P::kPause | P::kResumingPause},
        {R"({"Events":{"Pause":{"Type":1}}})", P::kPause},
        {R"({"Events":{"Pause":{"State":true}}})", P::kPause},
        {R"({"Events":{"Lap":{"Type":"Manual"},"Pause":{"Type":2}}})", P::kManualLap},
        {R"({"Events":{"Lap":{"Type":"Distance"}}})", 0},
        {R"({"Events":{"Activity":{"Type":"Run"}}})", P::kActivity},
        {R"({"Events":{"Swimming":{"Type":"Turn"}}})", P::kSwimming},
    };
    makeParser();
    for (const auto& c : cases) {
        store(1, c.json);
        EXPECT_EQ(c.flags | P::kTimeValid, parser->mSamples.back().flags) << c.json;
    }
    // Samples stay in the order of the cases, so index 4 is the temperature case. The value is
    // also held in the sample itself, beside its JSON.
    EXPECT_EQ(300, parser->mSamples[4].temperature);
}

// The timeline form lists events in an array, writes CustomModeId as text and 5.0 as 5, wraps each
// vector item in an object and renames BikePower to Power. Time, UTC and SampleType leave the
// JSON. The comparison is on text, so key order counts too: HR is written before Power although it
// was given after BikePower.
TEST_F(TimelineBufferTest, SampleJsonIsRewrittenForTheTimeline) {
    const struct {
        const char* decoded;
        const char* timeline;
    } cases[] = {
        {R"({"Events":{"Activity":{"CustomModeId":7,"ActivityType":5.0}}})",
         R"({"Events":[{"Activity":{"ActivityType":5,"CustomModeId":"7"}}]})"},
        {R"({"Events":{"Swimming":{"ClassificationVector":[3,0]}}})",
         R"({"Events":[{"Swimming":{"ClassificationVector":[{"Item":3},{"Item":0}]}}]})"},
        {R"({"BikePower":250,"HR":2})", R"({"HR":2,"Power":250})"},
        {R"({"Time":3,"UTC":"x","SampleType":"periodic","HR":2})", R"({"HR":2})"},
        {R"({"Events":{"Lap":{"Type":"Manual"}}})", R"({"Events":[{"Lap":{"Type":"Manual"}}]})"},
    };
    makeParser();
    for (const auto& c : cases) {
        store(1, c.decoded);
        EXPECT_EQ(c.timeline, json(parser->mSamples.size() - 1)) << c.decoded;
    }
}

TEST_F(TimelineBufferTest, PeriodicSampleWithoutTimeKeepsItsRecord) {
    boost::property_tree::ptree definition = imageDefinition();
    definition.get_child("training.periodic").pop_front();  // no Time
    makeParser(definition);
    feed(descriptorBlock({{2, 0, 1}}));
    feed(periodicBlock({120}));
    ASSERT_EQ(1u, parser->mSamples.size());
    const P::SampleData& sample = parser->mSamples[0];
    // Without kTimeValid, the 0 in time says nothing about when the sample was taken.
    EXPECT_EQ(P::kPeriodic, sample.flags);
    EXPECT_EQ(0, sample.time);
    // The record is kept whole, with its block id 2 in front, and json stays null. Only json(0)
    // decodes it, turning 120 beats a minute into an HR of 2 per second.
    EXPECT_EQ((std::vector<std::uint8_t>{2, 120}), sample.raw);
    EXPECT_TRUE(sample.json.isNull());
    EXPECT_EQ(R"({"HR":2})", json(0));
}

// insertSample() places a sample behind those of the same time and before later ones. The HR
// values show the order: 2 and 3, both inserted at time 1, land after the stored 1 and before the
// sample at time 5.
TEST_F(TimelineBufferTest, EqualTimesKeepTheirInsertionOrder) {
    makeParser();
    store(1, R"({"HR":1})");
    store(5, R"({"HR":5})");
    for (const char* text : {R"({"HR":2})", R"({"HR":3})"}) {
        sjson::Value value = parsed(text);
        Vellum::LogContainerJsonImpl container(&value, false);
        parser->insertSample(1, container);
    }
    EXPECT_EQ(R"({"HR":1})", json(0));
    EXPECT_EQ(R"({"HR":2})", json(1));
    EXPECT_EQ(R"({"HR":3})", json(2));
    EXPECT_EQ(R"({"HR":5})", json(3));
}

TEST_F(TimelineBufferTest, SupersededSwimmingEventIsRemoved) {
    const char* turn = R"({"Distance":100,"Events":{"Swimming":{"Type":"Turn"}}})";
    const struct {
        // The turn lies at distance 100. A search at 150 misses it, 100.5 is near enough to match,
        // and 0 matches whatever distance the event has.
        double distance;
        bool erased;
    } cases[] = {{150, false}, {100.5, true}, {0, true}};
    for (const auto& c : cases) {
        makeParser();
        store(1, turn);
        // A later sample has to follow the turn, because the search passes over the newest one.
        store(2, R"({"HR":1})");
        parser->deletePreviousSwimEventAtDistance("Turn", c.distance, "");
        EXPECT_EQ(c.erased ? 1u : 2u, parser->mSamples.size()) << c.distance;
    }
    // The newest sample is never examined; an activity ends the search.
    makeParser();
    store(1, turn);
    store(2, turn);
    // Both turns match, but only the first is erased, as the second is the newest sample.
    parser->deletePreviousSwimEventAtDistance("Turn", 100, "");
    EXPECT_EQ(1u, parser->mSamples.size());
    makeParser();
    store(1, turn);
    store(2, R"({"Events":{"Activity":{"Type":"Run"}}})");
    store(3, R"({"HR":1})");
    // The turn at 1 would match, yet the search runs backwards and stops at the activity at 2, so
    // all three samples stay.
    parser->deletePreviousSwimEventAtDistance("Turn", 100, "");
    EXPECT_EQ(3u, parser->mSamples.size());
    // A style change must match the previous style when one is given.
    makeParser();
    store(1, R"({"Events":{"Swimming":{"Type":"StyleChange","PrevPoolLengthStyle":"Butterfly"}}})");
    store(2, R"({"HR":1})");
    // Distance 0 rules out a mismatch by distance, so the style alone decides.
    parser->deletePreviousSwimEventAtDistance("StyleChange", 0, "Drill");
    EXPECT_EQ(2u, parser->mSamples.size());
    parser->deletePreviousSwimEventAtDistance("StyleChange", 0, "Butterfly");
    EXPECT_EQ(1u, parser->mSamples.size());
}

// The callback runs once per decoded value, so a count of 0 means nothing was handed on. An empty
// buffer must not be read for its block id, and an id the decoder does not know, here 7, leaves
// only a trace line.
TEST_F(TimelineBufferTest, EmptyRecordDecodesNothing) {
    Logging::PMemBinarySampleToTimelineParser decoder(imageDefinition());
    int calls = 0;
    decoder.processSampleBuffer({}, [&calls](const sjson::Value&) { ++calls; });
    decoder.processSampleBuffer({7, 1}, [&calls](const sjson::Value&) { ++calls; });
    EXPECT_EQ(0, calls);
    EXPECT_TRUE(capture.has(LOG_LEVEL_TRACE, "unhandled data block id 7"));
}

// Remembers the JSON each sample had when it was stored.
class RecordingParser : public PMemToTimelineParser {
public:
    using PMemToTimelineParser::newSample;
    using PMemToTimelineParser::PMemToTimelineParser;
    void newSample(const std::shared_ptr<Vellum::LogContainer>& sample, const std::uint8_t* data,
                   unsigned length) override {
        // The base class passes a sample that has its own Time on to the timed overload, which is
        // overridden below and records it there. Recording here as well would add it to decoded
        // twice.
        if (sample->hasProperty("Time"))
            return PMemToTimelineParser::newSample(sample, data, length);
        record(sample, [&] { PMemToTimelineParser::newSample(sample, data, length); });
    }
    void newSample(double time, const std::shared_ptr<Vellum::LogContainer>& sample,
                   const std::uint8_t* data, unsigned length) override {
        record(sample, [&] { PMemToTimelineParser::newSample(time, sample, data, length); });
    }
    // Runs parallel to mSamples: entry i belongs to sample i as long as samples are appended in
    // the order they arrive.
    std::vector<sjson::Value> decoded;

private:
    // Runs the base class's store and takes a copy of the JSON only if the buffer grew by exactly
    // one, so a sample that was not stored leaves no entry. The copy is made after store() and so
    // has the form the base class left it in. The reference cast throws if the container is of
    // another type.
    template <typename Store>
    void record(const std::shared_ptr<Vellum::LogContainer>& sample, Store store) {
        const std::size_t before = mSamples.size();
        store();
        if (mSamples.size() == before + 1)
            decoded.push_back(*dynamic_cast<Vellum::LogContainerJsonImpl&>(*sample).mpValue);
    }
};

// GPS records: a user-data fix, a navigation record and its two delta codings (handed on as
// expanded copies), and a source event whose UTC text depends on the navigation record.
std::vector<Bytes> gpsRecords() {
    std::vector<Bytes> records = exerciseRecords(1, 8, 0);
    // Of the three records left, only the periodic one becomes a sample, so from here on record i
    // gives sample i - 2.
    records.resize(3);  // descriptors, header, the first periodic sample
    Bytes fix(17, 0);
    putAt(fix, 0, 1500, 4);
    putAt(fix, 4, 605000000, 4);
    putAt(fix, 8, 242500000, 4);
    records.push_back(episodicBlock(50, 10, fix));
    Bytes navigation(82, 0);
    putAt(navigation, 4, 2016, 2);
    navigation[6] = 5;
    navigation[7] = 1;
    navigation[8] = 6;
    navigation[9] = 30;
    putAt(navigation, 12, 605000000, 4);
    putAt(navigation, 16, 242500000, 4);
    navigation[32] = 7;
    records.push_back(episodicBlock(100, 15, navigation));
    // The two delta codings carry 8 and 3 bytes against the navigation record's 82, so they can
    // only be expanded after it and must follow it here.
    records.push_back(episodicBlock(200, 16, {10, 0, 20, 0, 0xE8, 0x03, 5, 8}));
    records.push_back(episodicBlock(300, 17, {1, 2, 3}));
    records.push_back(episodicBlock(400, 26, {64}));
    return records;
}

TEST_F(TimelineBufferTest, RecordKeptSamplesRebuildToTheirFirstJson) {
    std::vector<std::vector<Bytes>> exercises = {gpsRecords()};
    for (int variant = 0; variant < 3; ++variant)
        exercises.push_back(exerciseRecords(3, 9, variant));
    for (const auto& records : exercises) {
        RecordingParser recording(out, nullptr, imageDefinition(), "1234", "Wren", "", "");
        for (const Bytes& record : records)
            recording.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
        // Checked before the loop, which uses one index for both lists.
        ASSERT_EQ(recording.decoded.size(), recording.mSamples.size());
        // One decoder serves all samples of the exercise, so state carried over from one rebuild
        // to the next would show as a difference.
        Logging::PMemBinarySampleToTimelineParser shared(imageDefinition());
        std::size_t kept = 0;
        for (std::size_t i = 0; i < recording.mSamples.size(); ++i) {
            const P::SampleData& sample = recording.mSamples[i];
            kept += !sample.raw.empty();
            EXPECT_EQ(sjson::write(recording.decoded[i]), sjson::write(recording.getJson(sample)));
            EXPECT_EQ(sjson::write(recording.decoded[i]),
                      sjson::write(recording.getJson(shared, sample)));
        }
        // Samples that hold their own JSON would match without any decoding, so at least four must
        // have kept a record.
        EXPECT_GT(kept, 3u);
    }
    // The delta codings were kept as their own records, expanded against their snapshots.
    RecordingParser gps(out, nullptr, imageDefinition(), "1234", "Wren", "", "");
    for (const Bytes& record : gpsRecords())
        gps.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    ASSERT_EQ(2u, gps.mGpsSnapshots.size());
    // Records 5 and 6 are the delta codings, samples 3 and 4. Their raw bytes are the short
    // originals, not the expanded copies.
    EXPECT_EQ(gpsRecords()[5], gps.mSamples[3].raw);
    EXPECT_EQ(gpsRecords()[6], gps.mSamples[4].raw);
    EXPECT_NE(std::string::npos, sjson::write(gps.decoded[5]).find("UTC"));
}

}  // namespace
