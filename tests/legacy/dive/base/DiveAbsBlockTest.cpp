/*
 * Decodes small dive images built by hand and compares the samples, events and ERROR lines that
 * come out with what the block layouts call for. Most of the work is one table: a row gives the
 * bodies of one or more logs, a check on the decoded array and the ERROR text to expect. The loop
 * behind the table builds the image, decodes it as JSON, runs the check and then looks at the
 * captured log. Two further tests call the model directly, for the limits on the record count and
 * for the conversion of old tissue pressures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "DiveTestSupport.h"
#include "support/LogCapture.h"

using namespace divetest;
using testsupport::LogCapture;
using B = DiveImageBuilder;

namespace {

using Logs = std::shared_ptr<LogArray>;

// `log` counts decoded logs, not the bodies given: a dropped log takes no place in the array.
std::shared_ptr<LogArray> samplesOf(const Logs& logs, std::size_t log = 0) {
    return logs->getContainer(log)->getArray("Samples");
}

std::string sampleText(const Logs& logs, std::size_t sample, std::size_t log = 0) {
    return text(samplesOf(logs, log)->getContainer(sample));
}

std::vector<std::string> sampleTexts(const Logs& logs, std::size_t log = 0) {
    std::vector<std::string> out;
    const auto samples = samplesOf(logs, log);
    for (std::size_t i = 0; i < samples->size(); ++i) out.push_back(text(samples->getContainer(i)));
    return out;
}

// Low byte first, as the sample values are stored: 1234 is D2 04.
Bytes u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// After the letter come the rate, the size code (0 for one byte, 1 for two), the divisor code and
// whether the value is signed. A bare header(n) carries a two-byte depth record as well: u16(1234)
// reads as 12.34 below.
const Bytes kDepth = B::record('d', 1, 1, 6, false);  // u16 centimetres

struct Case {
    const char* what;
    std::vector<Bytes> bodies;  // one log each
    std::function<void(const Logs&)> check;
    // With "" the row demands that decoding writes no ERROR line whatever; otherwise a line with
    // this text must be there.
    const char* line;  // the ERROR line expected, or ""
};

TEST(DiveAbsBlocks, DecodeAsTheLayoutsSay) {
    // An error that drops a log must leave its neighbours alone. The row with 65535 samples shows
    // it: dive(2) stands behind the refused log and still decodes. At rate 200 that block needs a
    // value at indices 0, 200 and so on to 65400, which makes 328 values of two bytes, so its data
    // is complete and only the sample count can be the reason for the refusal.
    const std::vector<Case> cases = {
        {"rates 1 and 3 from first index 2",
         {B::concat({header(1, B::concat({kDepth, B::record('t', 3, 0, 0, true)})),
                     B::samples(2, 5, B::concat({u16(100), u16(200), {20}, u16(300), u16(400),
                                                 u16(500), {21}}))})},
         [](const Logs& logs) {
             // The five samples have indices 2 to 6 and lie 10 seconds apart, so Time runs from 20
             // to 60. A record is present where the index, not the position in the block, divides
             // by its rate: rate 3 hits indices 3 and 6, which are k = 1 and k = 4. That is why
             // the temperature bytes 20 and 21 follow the second and the fifth depth.
             const auto samples = samplesOf(logs);
             ASSERT_EQ(5u, samples->size());
             for (std::size_t k = 0; k < 5; ++k) {
                 const auto s = samples->getContainer(k);
                 EXPECT_EQ(static_cast<int>(10 * (2 + k)), s->getInt("Time"));
                 EXPECT_DOUBLE_EQ(k + 1.0, s->getDouble("Depth"));
                 EXPECT_EQ(k == 1 || k == 4, s->hasProperty("Temperature")) << k;
             }
             EXPECT_DOUBLE_EQ(21 + 273.15, samples->getContainer(4)->getDouble("Temperature"));
         },
         ""},
        {"depth: two bytes, divisor code 6",
         {B::concat({header(1), B::samples(0, 1, u16(1234))})},
         [](const Logs& logs) {
             EXPECT_DOUBLE_EQ(12.34, samplesOf(logs)->getContainer(0)->getDouble("Depth"));
         },
         ""},
        {"signed one-byte temperature",
         {B::concat({header(1, B::record('t', 1, 0, 0, true)), B::samples(0, 1, {0xFB})})},
         [](const Logs& logs) {
             // 0xFB as a signed byte is -5, and -5 + 273.15 is 268.15 kelvin.
             EXPECT_DOUBLE_EQ(268.15, samplesOf(logs)->getContainer(0)->getDouble("Temperature"));
         },
         ""},
        {"the other letters and divisors",
         {B::concat({header(1, B::concat({B::record('a', 1, 0, 1, false),
                                           B::record('c', 1, 0, 2, false),
                                           B::record('h', 1, 1, 4, false),
                                           B::record('n', 1, 0, 3, false)})),
                     B::samples(0, 1, B::concat({{3}, {10}, u16(2005), {25}}))})},
         [](const Logs& logs) {
             // The values fit divisors of 2, 4, 5 and 10 for codes 1 to 4, with minutes turned
             // into seconds and bar into pascal: 3 / 2 * 60 = 90, 10 / 4 = 2.5, 25 / 5 * 60 = 300,
             // 2005 / 10 = 200.5.
             const auto s = samplesOf(logs)->getContainer(0);
             EXPECT_DOUBLE_EQ(90, s->getDouble("TimeToSurface"));
             EXPECT_DOUBLE_EQ(2.5, s->getDouble("Ceiling"));
             EXPECT_DOUBLE_EQ(200.5 * 100000, s->getDouble("TankPressure"));
             EXPECT_DOUBLE_EQ(300, s->getDouble("NoDecTime"));
         },
         ""},
        {"a no-value marker leaves the key out",
         {B::concat({header(1, B::concat({kDepth, B::record('t', 1, 0, 0, true)})),
                     B::samples(0, 2, B::concat({u16(0xFFFF), {0x80}, u16(5), {1}}))})},
         [](const Logs& logs) {
             // 0xFFFF is the marker of the unsigned two-byte depth, 0x80 that of the signed
             // one-byte temperature. The sample itself stays, and the marker still takes up its
             // bytes, or the next sample would be read from the wrong place.
             EXPECT_EQ("{\"Time\":0}", sampleText(logs, 0));
             EXPECT_TRUE(samplesOf(logs)->getContainer(1)->hasProperty("Depth"));
         },
         ""},
        {"an unknown letter drops the log",
         {B::concat({header(1, B::record('x', 1, 0, 0, false)), B::samples(0, 1, {1})})},
         [](const Logs& logs) { EXPECT_EQ(0u, logs->size()); },
         "Unknown record 'x'"},
        {"a value past the log drops it",
         {B::concat({header(1), B::samples(0, 2, u16(1))})},
         [](const Logs& logs) { EXPECT_EQ(0u, logs->size()); },
         "Log size too small for record"},
        {"O2 changes count from 2 in each log",
         {B::concat({header(1), B::o2Change(1), B::o2Change(2)}),
          B::concat({header(2), B::o2Change(3)})},
         [](const Logs& logs) {
             // The block carries a time but no gas number, so the decoder counts: 2, then 3. The
             // second log starts at 2 again, which fails if the counter outlives a log.
             EXPECT_EQ((std::vector<std::string>{
                           "{\"Events\":[{\"GasSwitch\":{\"GasNumber\":2}}],\"Time\":1}",
                           "{\"Events\":[{\"GasSwitch\":{\"GasNumber\":3}}],\"Time\":2}"}),
                       sampleTexts(logs, 0));
             EXPECT_EQ((std::vector<std::string>{
                           "{\"Events\":[{\"GasSwitch\":{\"GasNumber\":2}}],\"Time\":3}"}),
                       sampleTexts(logs, 1));
         },
         ""},
        {"a gas change names its gas from 1",
         {B::concat({header(1), B::gasChange(2, 4)})},
         [](const Logs& logs) {
             // The stored gas index counts from 0, so 2 becomes GasNumber 3.
             EXPECT_EQ("{\"Events\":[{\"GasSwitch\":{\"GasNumber\":3}}],\"Time\":4}",
                       sampleText(logs, 0));
         },
         ""},
        {"state bits that change",
         {B::concat({header(1), B::state(0x05, 0), B::state(0x06, 7)})},
         [](const Logs& logs) {
             // Only bits that differ from the state before give an event. From 0 to 0x05 bits 0
             // and 2 go on; from 0x05 to 0x06 bit 0 goes off and bit 1 goes on, while bit 2 stays
             // set and is not reported again.
             EXPECT_EQ((std::vector<std::string>{
                           "{\"Events\":[{\"State\":{\"Active\":true,\"Type\":\"Below Surface\"}},"
                           "{\"State\":{\"Active\":true,\"Type\":\"Dive Active\"}}],\"Time\":0}",
                           "{\"Events\":[{\"State\":{\"Active\":false,\"Type\":\"Below Surface\"}},"
                           "{\"State\":{\"Active\":true,\"Type\":\"Wet Outside\"}}],\"Time\":7}"}),
                       sampleTexts(logs));
         },
         ""},
        {"alarms: off with an event, off without, unknown",
         {B::concat({header(1), B::samples(0, 1, u16(10)), B::alarm(0x84, 3), B::alarm(0x88, 3),
                     B::alarm(28, 3), B::alarm(0x09, 3)})},
         [](const Logs& logs) {
             // Bit 7 of the alarm byte means off: 0x84 is code 4 going off. 0x88 is code 8 going
             // off, which has no event, and the unknown 28 only writes its ERROR line. Neither
             // stops the decoding, so 0x09 still arrives, and events of the same time share one
             // sample.
             EXPECT_EQ((std::vector<std::string>{
                           "{\"Depth\":0.10000000000000001,\"Time\":0}",
                           "{\"Events\":[{\"Alarm\":{\"Active\":false,\"Type\":\"Ascent Speed\"}},"
                           "{\"Warning\":{\"Active\":true,\"Type\":\"Max.Depth\"}}],\"Time\":3}"}),
                       sampleTexts(logs));
         },
         "Unknow alarm ID: 28"},
        {"the header's alarm flags are events of their off state",
         {B::concat({[] {
             // A flag's alarm code is its byte index times 8 plus its bit: 0x10 in byte 3 is 3 * 8
             // + 4 = 28.
             DiveImageBuilder::TestHeader h;
             h.recordCount = 1;
             h.records = kDepth;
             h.state = 0x02;
             h.alarmFlags[0] = 0x11;  // codes 0 (Active false) and 4
             h.alarmFlags[1] = 0x01;  // code 8: only its on state is an event
             h.alarmFlags[3] = 0x10;  // code 28
             return B::testHeader(h);
         }()})},
         [](const Logs& logs) {
             // State events come first, then the alarms by rising code, all in one sample at time
             // 0.
             EXPECT_EQ((std::vector<std::string>{
                           "{\"Events\":[{\"State\":{\"Active\":true,\"Type\":\"Wet Outside\"}},"
                           "{\"Notify\":{\"Active\":false,\"Type\":\"Safety Stop\"}},"
                           "{\"Alarm\":{\"Active\":false,\"Type\":\"Ascent Speed\"}}],\"Time\":0}"}),
                       sampleTexts(logs));
         },
         "Unknow alarm ID: 28"},
        {"bookmarks: a heading only when there is one",
         {B::concat({header(1), B::bookmark(1, 0xFFFF), B::bookmark(2, 0), B::bookmark(3, 180)})},
         [](const Logs& logs) {
             const auto samples = samplesOf(logs);
             ASSERT_EQ(3u, samples->size());
             // A stored heading of 0 is left out just like 0xFFFF.
             EXPECT_EQ("{\"Events\":[{\"Bookmark\":{}}],\"Time\":1}", sampleText(logs, 0));
             EXPECT_EQ("{\"Events\":[{\"Bookmark\":{}}],\"Time\":2}", sampleText(logs, 1));
             // 180 gives pi / 2, that is 180 * pi / 360 in radians.
             EXPECT_DOUBLE_EQ(M_PI / 2, samples->getContainer(2)->getDouble("Heading"));
         },
         ""},
        {"events after a sample block are timed from its last sample",
         {B::concat({header(1), B::samples(3, 2, B::concat({u16(1), u16(2)})), B::state(1, 5)})},
         [](const Logs& logs) {
             EXPECT_EQ(3u, samplesOf(logs)->size());
             // The last sample has index 4 and so lies at 40 seconds; the state block's 5 is added
             // to that.
             EXPECT_EQ(45, samplesOf(logs)->getContainer(2)->getInt("Time"));
         },
         ""},
        {"a variable-size block is skipped",
         {B::concat({header(1), B::varSize(Bytes(5, 0), 0), B::samples(0, 1, u16(1))})},
         [](const Logs& logs) { EXPECT_EQ(1u, samplesOf(logs)->size()); },
         ""},
        {"a variable-size block past the log drops it",
         {B::concat({header(1), Bytes{7, 9, 0, 1, 2}})},
         [](const Logs& logs) { EXPECT_EQ(0u, logs->size()); },
         "Log too small for log block ID 7"},
        {"a header with 32 records drops the log",
         {[] {
             DiveImageBuilder::TestHeader h;
             h.recordCount = 32;
             // All 32 records are really there, so it is the count that is refused: 31 is the most
             // a header may have.
             for (int i = 0; i < 32; ++i) h.records = B::concat({h.records, kDepth});
             return B::testHeader(h);
         }()},
         [](const Logs& logs) { EXPECT_EQ(0u, logs->size()); },
         "Log too small for log block ID 0"},
        {"a record of rate 0 drops the log",
         {header(1, B::record('d', 0, 1, 6, false))},
         [](const Logs& logs) { EXPECT_EQ(0u, logs->size()); },
         "Invalid log parameter 'd' rate 0"},
        {"size codes 2 and 3 are refused",
         {B::concat({header(1, B::record('d', 1, 2, 0, false)), B::samples(0, 1, {1, 2, 3})})},
         [](const Logs& logs) { EXPECT_EQ(0u, logs->size()); },
         "Invalid record size 2"},
        {"divisor codes past 7 are refused",
         {B::concat({header(1, B::record('d', 1, 0, 8, false)), B::samples(0, 1, {1})})},
         [](const Logs& logs) { EXPECT_EQ(0u, logs->size()); },
         "Invalid record divisor 8"},
        {"a block of more samples than the ring has bytes drops its log",
         {B::concat({header(1, B::record('d', 200, 1, 6, false)),
                     B::samples(0, 65535, Bytes(2 * 328, 1))}),
          dive(2)},
         [](const Logs& logs) { EXPECT_EQ((std::vector<int>{2}), minutes(logs)); },
         "DiveAbs::ParseParam: More samples than the log ring holds (65535)"},
        {"a log without header is dropped",
         {B::samples(0, 0, {})},
         [](const Logs& logs) { EXPECT_EQ(0u, logs->size()); },
         ""},
        {"dates and times out of range",
         {[] {
             DiveImageBuilder::TestHeader h;
             h.recordCount = 1;
             h.records = kDepth;
             h.year = 2101;
             h.hour = 24;
             return B::testHeader(h);
         }()},
         [](const Logs& logs) {
             ASSERT_EQ(1u, logs->size());
             // Date and time are replaced separately and as a whole: neither the month and day nor
             // the 30 minutes survive. The log itself is kept.
             EXPECT_EQ("1980-01-01T01:00:00", logs->getContainer(0)->getString("header.DateTime"));
             EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "DiveAbs: invalid date 2101-05-17"));
             EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "DiveAbs: invalid time 24:30:00"));
         },
         "DiveAbs: invalid date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row, made before decoding, so that lines of an earlier row cannot
        // satisfy or spoil this one. It must outlive the check, as the last row counts lines
        // there.
        LogCapture log;
        DiveImageBuilder builder;
        for (const Bytes& body : c.bodies) builder.addLog(body);
        const Logs logs = decode(builder.image(), LogContainer::JSON);
        // The checks use the array without a test of their own. An ASSERT that fails inside a
        // check leaves only that lambda, so the log lines are still examined afterwards.
        ASSERT_NE(nullptr, logs);
        c.check(logs);
        if (*c.line)
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, c.line));
        else
            EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, ""));
    }
}

TEST(DiveAbsBlocks, RecordConfigurationsTakeAtMost31Records) {
    DiveImageBuilder builder;
    builder.addLog(Bytes(200, 0));
    TestDiveModel model;
    // Decoding loads the image into the model, so that offset 420, inside the log's 200 zero
    // bytes, can be read by the direct calls below. A result of 0 is the refusal.
    ASSERT_NE(nullptr, decode(model, builder.image(), LogContainer::JSON));
    model.setRecordCount(32);
    EXPECT_EQ(0, model.ParseRecordConfig(420, 200));
    model.setRecordCount(0);
    EXPECT_EQ(0, model.ParseRecordConfig(420, 200));
    model.setRecordCount(2);
    EXPECT_EQ(0, model.ParseRecordConfig(420, 5));  // too few bytes left
}

TEST(DiveAbsBlocks, OldTissuePressuresAreShiftedAndOffset) {
    TestDiveModel model;
    for (const auto type : kKinds) {
        const auto target = Vellum::newLogContainer(type);
        // Each value is multiplied by 100, shifted right by an amount that depends on its place,
        // and added to 79000. The first gives 8 * 100 >> 3 = 100, the eighth 64 * 100 >> 6 = 100.
        const std::uint16_t raw[9] = {8, 8, 8, 16, 16, 16, 32, 64, 0xFFFF};
        model.SetOldTissuePressures(raw, target);
        const auto pressures = target->getArray("Nitrogen");
        ASSERT_EQ(9u, pressures->size());
        EXPECT_EQ(79100u, pressures->getUint(0));
        EXPECT_EQ(79100u, pressures->getUint(7));
        // The largest raw value checks the width: 65535 * 100 needs more than 16 bits and must not
        // be cut before the shift.
        EXPECT_EQ(79000u + (65535u * 100u >> 6), pressures->getUint(8));
    }
}

}  // namespace
