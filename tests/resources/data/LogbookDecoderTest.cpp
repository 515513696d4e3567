/*
 * Checks that recorded KBEM data decodes to the exact JSON text and that calibration events shift
 * the altitudes and sea level pressures recorded up to them. The helpers write one sample in two
 * forms, as the codec is fed and as the decoder answers; tests encode the first and compare with
 * the second. A pure timeline is handled sample by sample, a message with more in it as one tree
 * that fixAltitude corrects. The two roads follow different rules, so each has its own table of
 * cases, and captured log lines show which road a move took.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/JsonText.h"
#include "resources/data/LogbookDecoder.h"
#include "resources/data/MoveFixture.h"
#include "support/LogCapture.h"

using KDX::LogbookDecoder;
using testsupport::LogCapture;

namespace {

// Takes one digit, 0 to 9; 10 would give "10:010". All texts have the same length and offset, so
// comparing them as text orders them by time.
std::string minuteText(int minute) {
    return "2020-09-13T10:0" + std::to_string(minute) + ":00.000+00:00";
}

// One timeline sample as the codec reads it: minutes after 10:00, the KFL "Sample" object and
// the source as JSON text.
std::string in(int minute, const std::string& sample, const std::string& source = R"("Watch")") {
    // The source goes in as JSON text, quotes included, so that a test can pass one with escapes
    // in it.
    return R"({"TimeISO8601":")" + minuteText(minute) + R"(","Source":)" + source +
           R"(,"Attributes":{"kelvor/kfl":{"Sample":)" + sample + "}}}";
}

// The same sample as the decoder writes it.
std::string out(int minute, const std::string& sample, const std::string& source = R"("Watch")") {
    // The decoder's keys come in alphabetical order, Attributes before Source before TimeISO8601,
    // whatever order they were fed in.
    return R"({"Attributes":{"kelvor/kfl":{"Sample":)" + sample + R"(}},"Source":)" + source +
           R"(,"TimeISO8601":")" + minuteText(minute) + R"("})";
}

// The same with a time text of its own.
std::string inAt(const std::string& time, const std::string& sample) {
    return R"({"TimeISO8601":")" + time +
           R"(","Source":"Watch","Attributes":{"kelvor/kfl":{"Sample":)" + sample + "}}}";
}
std::string outAt(const std::string& time, const std::string& sample) {
    return R"({"Attributes":{"kelvor/kfl":{"Sample":)" + sample +
           R"(}},"Source":"Watch","TimeISO8601":")" + time + R"("})";
}

// Around the end of summer time: 02:50 at +02:00 is 00:50 UTC, before 02:10 at +01:00 (01:10
// UTC), though its text sorts after it.
const std::string kSummer = "2020-10-25T02:50:00.000+02:00";
const std::string kWinter = "2020-10-25T02:10:00.000+01:00";
const std::string kShort = "2020-10-25T02:10:00+01:00";       // of the wrong length
// Month 19 in a text of the usual length, so a check of the length alone would let it through.
const std::string kNoDate = "2020-19-25T02:10:00.000+01:00";  // of the right length

std::string join(const std::vector<std::string>& items) {
    std::string text;
    // An empty text stands for "no item yet", so the first item must not be empty, or a comma
    // would be lost.
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

std::string calibration(int altitude, int pressure) {
    return R"({"Altitude":{"AltitudeOffset":)" + std::to_string(altitude) +
           R"(,"PressureOffset":)" + std::to_string(pressure) + "}}";
}

// KBEM data of the samples, encoded with the given descriptors.
std::vector<uint8_t> encodeWith(const std::vector<std::string>& samples,
                                const std::vector<uint8_t>& d) {
    // No samples means a message without any chunk. The codec is left out, as the check below
    // expects it to encode something.
    if (samples.empty()) return MessageBuilder("0102").bytes();
    BKFL::KflParser codec;
    codec.decode(d.data(), d.size());
    size_t size = codec.encodeJson(R"({"Samples":[)" + join(samples) + "]}", 0);
    EXPECT_NE(0u, size);
    // Takes only the size that encodeJson returned, not whatever length the codec's buffer has.
    return std::vector<uint8_t>(codec.data().begin(), codec.data().begin() + size);
}

// With the fixture's descriptors.
std::vector<uint8_t> encode(const std::vector<std::string>& samples, const char* altitudeFormat) {
    return encodeWith(samples, movefixture::descriptors(altitudeFormat));
}

// The fixture's samples with their times as the texts a device wrote, offset and all.
std::vector<uint8_t> textTimeDescriptors() {
    const std::string sample = "<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.Sample.";
    // The strings behind c_str() are temporaries of this one statement, so they outlast the whole
    // chain up to bytes().
    return MessageBuilder("0102")
        .descriptor(1, {"<PTH>Samples+TimelineSample.TimeISO8601", "<FRM>utf8"})
        .descriptor(2, {"<PTH>Samples.TimelineSample.Source", "<FRM>utf8"})
        .descriptor(3, {(sample + "Altitude").c_str(), "<FRM>float32"})
        .descriptor(5, {(sample + "Events+Event.Altitude.AltitudeOffset").c_str(), "<FRM>int16"})
        .descriptor(6, {(sample + "Events.Event.Altitude.PressureOffset").c_str(), "<FRM>int16"})
        .bytes();
}

}  // namespace

TEST(LogbookDecoderTest, RecordedMoveDecodesByteForByte) {
    LogbookDecoder decoder;
    ASSERT_TRUE(decoder.setDescriptors(movefixture::descriptors()));
    KDX::Response answer = decoder.decodeData(movefixture::data());
    EXPECT_EQ(KDX::OK, answer.status());
    EXPECT_EQ(movefixture::kJson, answer.message());
    EXPECT_NO_THROW(answer.serialize());

    // With a stream the JSON goes there instead, and the answer carries just the status and an
    // empty message. The text must be the same on both ways out.
    LogbookDecoder toFile;
    ASSERT_TRUE(toFile.setDescriptors(movefixture::descriptors()));
    std::ostringstream file;
    answer = toFile.decodeData(movefixture::data(), &file);
    EXPECT_EQ(KDX::OK, answer.status());
    EXPECT_EQ("", answer.message());
    EXPECT_EQ(movefixture::kJson, file.str());
}

// A message with more than samples is no timeline: the whole message is decoded at once and
// corrected in the tree, which drops the whole calibration event.
TEST(LogbookDecoderTest, MoveWithHeaderTakesTheWholeMessageRoad) {
    LogCapture log;
    auto data = movefixture::data();
    MessageBuilder header("0102");
    header.chunk(8, movefixture::text("Run"));
    // The second message has an 8 byte start of its own, which is left out here because the data
    // already begins with one; just the chunk is added.
    data.insert(data.end(), header.bytes().begin() + 8, header.bytes().end());

    LogbookDecoder decoder;
    ASSERT_TRUE(decoder.setDescriptors(movefixture::descriptors()));
    KDX::Response answer = decoder.decodeData(data);
    EXPECT_EQ(KDX::OK, answer.status());
    // substr(1) cuts the opening brace of the fixture's JSON so that the header can go in front.
    // It is written first although its chunk came last.
    EXPECT_EQ(R"({"Header":{"Activity":"Run"},)" + movefixture::kJson.substr(1), answer.message());
    EXPECT_TRUE(
        log.has(LOG_LEVEL_ERROR, "LogbookDecoder::decodeData: Fallback to old json decoder"));
}

// Each altitude is raised by the sum of the calibrations at its own time or later. With +5 at
// 10:01 and -2 at 10:02, the sample at 10:00 goes from 100 to 103, the one at 10:01 from 110 to
// 113, the one at 10:02 from 120 to 118, and 130 at 10:03 stays. A calibration that was applied is
// taken out, and a sample left with nothing in it goes too.
TEST(LogbookDecoderTest, TimelineAltitudeCases) {
    const std::string c5 = calibration(5, 0);
    struct Case {
        const char* name;
        std::vector<std::string> samples;
        std::vector<std::string> expected;
        const char* altitudeFormat = "<FRM>float32";
    } cases[] = {
        {"no samples", {}, {}},
        {"a sample of nothing but a calibration disappears",
         {in(0, R"({"Altitude":100})"), in(1, R"({"Events":[)" + c5 + "]}")},
         {out(0, R"({"Altitude":105})")}},
        {"a calibration of zeros stays and changes nothing",
         {in(0, R"({"Altitude":100,"Events":[)" + calibration(0, 0) + "]}")},
         {out(0, R"({"Altitude":100,"Events":[)" + calibration(0, 0) + "]}")}},
        {"later calibrations add up, earlier ones do not count",
         {in(0, R"({"Altitude":100})"), in(1, R"({"Altitude":110,"Events":[)" + c5 + "]}"),
          in(2, R"({"Altitude":120,"Events":[)" + calibration(-2, 0) + "]}"),
          in(3, R"({"Altitude":130})")},
         {out(0, R"({"Altitude":103})"), out(1, R"({"Altitude":113})"),
          out(2, R"({"Altitude":118})"), out(3, R"({"Altitude":130})")}},
        {"one offset is enough",
         {in(0, R"({"Altitude":100})"), in(1, R"({"Events":[{"Altitude":{"AltitudeOffset":5}}]})")},
         {out(0, R"({"Altitude":105})")}},
        {"only the first calibration of a sample counts",
         {in(0, R"({"Altitude":100,"Events":[)" + c5 + "," + calibration(7, 0) + "]}")},
         {out(0, R"({"Altitude":105,"Events":[)" + calibration(7, 0) + "]}")}},
        {"pressure moves only in samples with an altitude",
         {in(0, R"({"SeaLevelPressure":1000})"),
          in(1, R"({"Altitude":100,"SeaLevelPressure":1000})"),
          in(2, R"({"Events":[)" + calibration(5, 30) + "]}")},
         {out(0, R"({"SeaLevelPressure":1000})"),
          out(1, R"({"Altitude":105,"SeaLevelPressure":1030})")}},
        {"integer altitudes are shifted too",
         {in(0, R"({"Altitude":100,"Events":[)" + c5 + "]}")},
         {out(0, R"({"Altitude":105})")},
         "<FRM>int16"},
        {"source texts are written as JSON strings",
         {in(0, R"({"Altitude":100})", R"("Wa\"tch\\")")},
         {out(0, R"({"Altitude":100})", R"("Wa\"tch\\")")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogbookDecoder decoder;
        ASSERT_TRUE(decoder.setDescriptors(movefixture::descriptors(c.altitudeFormat)));
        // Encoded with the same altitude format that the decoder was given, because both read the
        // bytes by their descriptors.
        KDX::Response answer = decoder.decodeData(encode(c.samples, c.altitudeFormat));
        EXPECT_EQ(KDX::OK, answer.status());
        // With no samples the expected text is {"Samples":[]}, not an empty message.
        EXPECT_EQ(R"({"Samples":[)" + join(c.expected) + "]}", answer.message());
        EXPECT_NO_THROW(answer.serialize());
    }
}

// Order is decided by the instant and not the text: the calibration at 01:10 UTC is later than the
// sample at 00:50 UTC, so 100 becomes 105. Sorted as text it would come first and change nothing.
// A time that cannot be used takes its sample or calibration out of the sum, and the event then
// stays in the output.
TEST(LogbookDecoderTest, TimelineCalibrationTimes) {
    const std::string c5 = calibration(5, 0);
    struct Case {
        const char* name;
        std::vector<std::string> samples;
        std::vector<std::string> expected;
        // Number of times the decoder reports an unusable time, one for each such sample.
        std::size_t errors;
    } cases[] = {
        {"a calibration after a change of offset counts for a sample before it",
         {inAt(kSummer, R"({"Altitude":100})"), inAt(kWinter, R"({"Events":[)" + c5 + "]}")},
         {outAt(kSummer, R"({"Altitude":105})")},
         0},
        {"a calibration at a time of the wrong length takes no part and stays",
         {inAt(kSummer, R"({"Altitude":100})"),
          inAt(kShort, R"({"Altitude":110,"Events":[)" + c5 + "]}")},
         {outAt(kSummer, R"({"Altitude":100})"),
          outAt(kShort, R"({"Altitude":110,"Events":[)" + c5 + "]}")},
         1},
        {"a calibration at a time that is no date takes no part and stays",
         {inAt(kSummer, R"({"Altitude":100})"), inAt(kNoDate, R"({"Events":[)" + c5 + "]}")},
         {outAt(kSummer, R"({"Altitude":100})"), outAt(kNoDate, R"({"Events":[)" + c5 + "]}")},
         1},
        {"a sample at a time that is no date stays as it came",
         {inAt(kNoDate, R"({"Altitude":100})"), inAt(kSummer, R"({"Altitude":100})"),
          inAt(kWinter, R"({"Events":[)" + c5 + "]}")},
         {outAt(kNoDate, R"({"Altitude":100})"), outAt(kSummer, R"({"Altitude":105})")},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        LogbookDecoder decoder;
        ASSERT_TRUE(decoder.setDescriptors(textTimeDescriptors()));
        const KDX::Response answer =
            decoder.decodeData(encodeWith(c.samples, textTimeDescriptors()));
        EXPECT_EQ(KDX::OK, answer.status());
        EXPECT_EQ(R"({"Samples":[)" + join(c.expected) + "]}", answer.message());
        EXPECT_EQ(c.errors, log.count(LOG_LEVEL_ERROR, "takes no part in the altitude fix"));
        // The sample road kept the move.
        EXPECT_FALSE(log.has(LOG_LEVEL_ERROR, "Fallback to old json decoder"));
    }
}

// A calibration event that held nothing else but an "ArrayBegin" mark goes with it.
TEST(LogbookDecoderTest, CalibrationEventPrunesWhatBecameEmpty) {
    struct Case {
        const char* kfl;
        // What handleAltitudes returns: true when nothing is left in the object once the
        // calibration is gone.
        bool dropped;
        const char* left;
    } cases[] = {
        {R"({"Sample":{"Events":[{"Altitude":{"AltitudeOffset":5}}]}})", true, "{}"},
        {R"({"Sample":{"Events":[{"Altitude":{"AltitudeOffset":5},"ArrayBegin":1}]}})", true, "{}"},
        {R"({"Sample":{"Events":[{"Altitude":{"AltitudeOffset":5},"Type":3}]}})", false,
         R"({"Sample":{"Events":[{"Type":3}]}})"},
        {R"({"Sample":{"Altitude":1,"Events":[{"Altitude":{"PressureOffset":2}}]},"HR":60})", false,
         R"({"HR":60,"Sample":{"Altitude":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kfl);
        sjson::Value kfl;
        ASSERT_TRUE(sjson::read(c.kfl, kfl));
        LogbookDecoder decoder;
        bool hasAltitude = false;
        // The time can stay empty, as only the pruning matters here. An Events array goes with its
        // last event and Sample with its last member, while HR beside it, the altitude or another
        // member of the event such as Type keeps the rest.
        EXPECT_EQ(c.dropped, decoder.handleAltitudes({}, kfl.getObject(), hasAltitude));
        EXPECT_EQ(c.left, sjson::write(kfl));
        // One offset, of altitude or of pressure, is enough for the calibration to be recorded.
        EXPECT_EQ(1u, decoder.altitudeOffsets().size());
    }
}

// A watch that names more than 256 sources still has each sample keep its own.
TEST(LogbookDecoderTest, SourceIndexIsNotWrapped) {
    std::vector<std::string> samples;
    // 300 different names pass the 256 that one byte can count; a wrapped index would give sample
    // 256 the source "s0".
    for (int i = 0; i < 300; ++i)
        samples.push_back(in(0, R"({"Altitude":1})", "\"s" + std::to_string(i) + "\""));
    LogbookDecoder decoder;
    ASSERT_TRUE(decoder.setDescriptors(movefixture::descriptors()));
    KDX::Response answer = decoder.decodeData(encode(samples, "<FRM>float32"));
    ASSERT_EQ(KDX::OK, answer.status());
    sjson::Value json;
    ASSERT_TRUE(sjson::read(answer.message(), json));
    const auto& kept = json.getObject().at("Samples").getArray();
    ASSERT_EQ(300u, kept.size());
    EXPECT_EQ("s256", kept[256].getObject().at("Source").getStr());
    EXPECT_EQ("s299", kept[299].getObject().at("Source").getStr());
}

TEST(LogbookDecoderTest, WholeTreeAltitudeCases) {
    const std::string t0 = R"("TimeISO8601":"2020-09-13T10:00:00.000+00:00")";
    const std::string t1 = R"("TimeISO8601":"2020-09-13T10:01:00.000+00:00")";
    auto element = [](const std::string& time, const std::string& sample) {
        return R"({"Attributes":{"kelvor/kfl":{"Sample":)" + sample + "}}," + time + "}";
    };
    auto tree = [](const std::vector<std::string>& elements) {
        return R"({"Samples":[)" + join(elements) + "]}";
    };
    const auto timed = [](const std::string& text) { return R"("TimeISO8601":")" + text + "\""; };
    const std::string summer = timed(kSummer);
    const std::string winter = timed(kWinter);
    const std::string shortTime = timed(kShort);
    const std::string noDate = timed(kNoDate);
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"altitude and pressure shift up to the calibration, which goes",
         tree({element(t0, R"({"Altitude":100.0,"SeaLevelPressure":1000})"),
               element(t1, R"({"Altitude":110.0,"Events":[{"Altitude":{"AltitudeOffset":5,)"
                           R"("PressureOffset":-30}},{"Lap":1}]})"),
               element(R"("TimeISO8601":"2020-09-13T10:02:00.000+00:00")",
                       R"({"Altitude":120.0})")}),
         tree(
             {element(t0, R"({"Altitude":105,"SeaLevelPressure":970})"),
              element(t1, R"({"Altitude":115,"Events":[{"Lap":1}]})"),
              element(R"("TimeISO8601":"2020-09-13T10:02:00.000+00:00")", R"({"Altitude":120})")})},
        {"an integer altitude stays, a real pressure becomes an integer",
         tree({element(t0, R"({"Altitude":100,"SeaLevelPressure":1000.7,"Events":[)"
                           R"({"Altitude":{"AltitudeOffset":5,"PressureOffset":30}}]})")}),
         tree({element(t0, R"({"Altitude":100,"Events":[],"SeaLevelPressure":1030})")})},
        {"a calibration needs both offsets",
         tree({element(t0, R"({"Altitude":100.0,"Events":[{"Altitude":{"AltitudeOffset":5}}]})")}),
         tree({element(t0, R"({"Altitude":100,"Events":[{"Altitude":{"AltitudeOffset":5}}]})")})},
        {"a calibration of zeros is removed",
         tree({element(t0, R"({"Altitude":100.5,"Events":[)" + calibration(0, 0) + "]}")}),
         tree({element(t0, R"({"Altitude":100.5,"Events":[]})")})},
        {"a calibration after a change of offset counts for a sample before it",
         tree({element(summer, R"({"Altitude":100.0})"),
               element(winter, R"({"Altitude":110.0,"Events":[)" + calibration(5, -30) + "]}")}),
         tree({element(summer, R"({"Altitude":105})"),
               element(winter, R"({"Altitude":115,"Events":[]})")})},
        {"a calibration at a time that is no date takes no part and stays",
         tree({element(summer, R"({"Altitude":100.0})"),
               element(noDate, R"({"Altitude":110.0,"Events":[)" + calibration(5, -30) + "]}")}),
         tree({element(summer, R"({"Altitude":100})"),
               element(noDate, R"({"Altitude":110,"Events":[)" + calibration(5, -30) + "]}")})},
        {"a sample at a time of the wrong length stays as it came",
         tree({element(shortTime, R"({"Altitude":100.0})"),
               element(winter, R"({"Altitude":110.0,"Events":[)" + calibration(5, -30) + "]}")}),
         tree({element(shortTime, R"({"Altitude":100})"),
               element(winter, R"({"Altitude":115,"Events":[]})")})},
        {"no Samples array", R"({"Samples":{"Altitude":1}})", R"({"Samples":{"Altitude":1}})"},
        {"no object", "[1,2]", "[1,2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sjson::Value json;
        ASSERT_TRUE(sjson::read(c.input, json));
        // True also for a tree without a Samples array or without an object at the top; these come
        // back unchanged.
        EXPECT_TRUE(KDX::fixAltitude(json));
        EXPECT_EQ(c.expected, sjson::write(json));
    }
}

// Random calibrations (many at one time, sums that wrap, times not a date) correct every sample
// as summing all calibrations not earlier than it would, on both roads.
TEST(LogbookDecoderTest, CalibrationSumsMatchTheSumOfEachLaterCalibration) {
    // A fixed seed gives the same calibrations on every run, so a failing round can be repeated.
    std::mt19937 random(95);
    const int32_t extremes[] = {INT32_MAX, INT32_MIN, -1, 1, 0};
    auto offset = [&] {
        // About one offset in three is taken from the extremes, so that sums run past the ends of
        // 32 bits; the others can be any 32-bit value.
        return random() % 3 == 0 ? extremes[random() % 5] : static_cast<int32_t>(random());
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        struct Calibration {
            int minute;  // -1: undated
            int32_t altitude;
            int32_t pressure;
        };
        std::vector<Calibration> calibrations(1 + random() % 30);
        for (auto& c : calibrations) {
            // Minutes run from -1 to 6, and with up to 30 calibrations many share one. Braces
            // evaluate from left to right, so the two offset() calls have a fixed order.
            c = {static_cast<int>(random() % 8) - 1, offset(), offset()};
        }
        auto time = [](int minute) {
            // Minute 3 becomes "20200913T100300" and -1 a time that is no date.
            return minute < 0 ? LogbookDecoder::Time(boost::posix_time::not_a_date_time)
                              : boost::posix_time::from_iso_string(
                                    "20200913T10" + std::string(minute < 10 ? "0" : "") +
                                    std::to_string(minute) + "00");
        };
        // The reference: every calibration's time compared with the sample's.
        auto sums = [&](int minute, bool textual) {
            int32_t altitude = 0;
            int32_t pressure = 0;
            int64_t wholeAltitude = 0;
            for (const auto& c : calibrations) {
                // A comparison with not_a_date_time is false either way, so by this measure an
                // undated calibration counts for every sample and an undated sample gets the sum
                // of all.
                const bool earlier =
                    textual ? c.minute >= 0 && minuteText(c.minute) < minuteText(minute)
                            : time(c.minute) < time(minute);
                if (earlier) continue;
                // Added as unsigned because signed overflow is undefined; INT32_MAX plus 1 wraps
                // to INT32_MIN here.
                altitude = static_cast<int32_t>(static_cast<uint32_t>(altitude) +
                                                static_cast<uint32_t>(c.altitude));
                pressure = static_cast<int32_t>(static_cast<uint32_t>(pressure) +
                                                static_cast<uint32_t>(c.pressure));
                // Does not wrap: the tree keeps real altitudes, so its sum is checked at full
                // width.
                wholeAltitude += c.altitude;
            }
            return std::make_tuple(altitude, pressure, wholeAltitude);
        };

        LogbookDecoder decoder;
        for (const auto& c : calibrations) {
            sjson::Value kfl;
            ASSERT_TRUE(sjson::read(
                R"({"Sample":{"Events":[)" + calibration(c.altitude, c.pressure) + "]}}", kfl));
            bool hasAltitude = false;
            // The calibrations arrive in random order of time, so the decoder may not rely on
            // getting them sorted.
            decoder.handleAltitudes(time(c.minute), kfl.getObject(), hasAltitude);
        }
        // Goes past the last calibration minute, 6, so that samples with no dated calibration
        // after them are covered too.
        for (int minute = -1; minute < 9; ++minute) {
            LogbookDecoder::SampleData sample;
            sample.time = time(minute);
            // Set by hand, since handleAltitudes has not seen this sample; without an altitude its
            // pressure would not move.
            sample.hasAltitude = true;
            sample.sampleText = R"({"Sample":{"Altitude":0,"SeaLevelPressure":0}})";
            decoder.applyAltitudeOffsets(sample);
            const auto [altitude, pressure, whole] = sums(minute, false);
            auto member = [](int32_t sum) {
                // Both members start at 0, so the result is the sum itself. A sum of zero is
                // expected as the plain text "0", other sums as the writer prints a double.
                return sum == 0 ? std::string("0")
                                : sjson::write(sjson::Value(static_cast<double>(sum)));
            };
            EXPECT_EQ(R"({"Sample":{"Altitude":)" + member(altitude) + R"(,"SeaLevelPressure":)" +
                          member(pressure) + "}}",
                      sample.sampleText)
                << minute;
        }

        // The whole tree: dated calibrations only (a text time is never missing there).
        std::vector<std::string> elements;
        for (const auto& c : calibrations) {
            if (c.minute < 0) continue;
            elements.push_back(R"({"Attributes":{"kelvor/kfl":{"Sample":{"Events":[)" +
                               calibration(c.altitude, c.pressure) + R"(]}}},"TimeISO8601":")" +
                               minuteText(c.minute) + "\"}");
        }
        // Must wait until the sample road is done, which still needs the undated ones; from here
        // on sums() and any_of see just what is in the tree.
        calibrations.erase(std::remove_if(calibrations.begin(), calibrations.end(),
                                          [](const Calibration& c) { return c.minute < 0; }),
                           calibrations.end());
        for (int minute = 0; minute < 9; ++minute) {
            // The half makes the altitude a real number, as integers would not move on this road.
            // These samples follow all calibrations in the array, so time and not position has to
            // decide.
            elements.push_back(
                R"({"Attributes":{"kelvor/kfl":{"Sample":{"Altitude":0.5,"SeaLevelPressure":7}}},"TimeISO8601":")" +
                minuteText(minute) + "\"}");
        }
        sjson::Value tree;
        ASSERT_TRUE(sjson::read(R"({"Samples":[)" + join(elements) + "]}", tree));
        KDX::fixAltitude(tree);
        const auto& samples = tree.getObject().at("Samples").getArray();
        for (int minute = 0; minute < 9; ++minute) {
            // The nine samples are the last elements; counting from the end skips the calibrations
            // in front of them.
            const auto& sample = samples[samples.size() - 9 + minute]
                                     .getObject()
                                     .at("Attributes")
                                     .getObject()
                                     .at("kelvor/kfl")
                                     .getObject()
                                     .at("Sample")
                                     .getObject();
            const auto [altitude, pressure, whole] = sums(minute, true);
            (void)altitude;
            // A double holds this sum exactly: at most 30 offsets of 32 bits plus a half.
            EXPECT_EQ(0.5 + static_cast<double>(whole), sample.at("Altitude").getReal()) << minute;
            const bool any = std::any_of(calibrations.begin(), calibrations.end(),
                                         [&](const Calibration& c) { return c.minute >= minute; });
            // The pressure wraps at 32 bits, unlike the altitude: a sum of INT32_MAX plus 7 gives
            // INT32_MIN plus 6. With no calibration at or after the sample it stays 7.
            EXPECT_EQ(any ? sjson::write(sjson::Value(static_cast<int32_t>(pressure + 7u))) : "7",
                      sjson::write(sample.at("SeaLevelPressure")))
                << minute;
        }
    }
}

TEST(LogbookDecoderTest, SummaryCutsAnIncompleteActivityName) {
    const auto descriptors =
        MessageBuilder("0102")
            .descriptor(1, {"<PTH>Samples+TimelineSample.Attributes.kelvor/kfl.Header.Activity",
                            "<FRM>utf8"})
            .bytes();
    // The byte C3 opens a two-byte UTF-8 character whose second byte is missing, so the name has
    // to end at "Ski" for the JSON to stay valid UTF-8.
    const auto summary = MessageBuilder("0102").chunk(1, movefixture::text("Ski\xC3")).bytes();
    LogCapture log;
    LogbookDecoder decoder;
    ASSERT_TRUE(decoder.setDescriptors(descriptors));
    std::ostringstream file;
    KDX::Response answer = decoder.decodeSummary(summary, &file);
    EXPECT_EQ(KDX::OK, answer.status());
    EXPECT_EQ("", answer.message());
    EXPECT_EQ(R"({"Samples":[{"Attributes":{"kelvor/kfl":{"Header":{"Activity":"Ski"}}}}]})",
              file.str());
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "Activity contains incomplete UTF-8 character"));
}

TEST(LogbookDecoderTest, FailuresAreAnswered) {
    const std::vector<uint8_t> garbage{'J', 'U', 'N', 'K', '0', '1', '0', '2', 5, 1, 1};
    LogbookDecoder refused;
    EXPECT_FALSE(refused.setDescriptors({'n', 'o', 'p', 'e'}));

    struct Case {
        const char* name;
        KDX::Response answer;
        const char* error;
    };
    // An ostream without a buffer starts out bad, so no write to it can succeed.
    std::ostream broken(nullptr);  // every write fails, as on a full disk
    LogbookDecoder d1, d2, d3, d4;
    for (auto* d : {&d1, &d2, &d3, &d4}) ASSERT_TRUE(d->setDescriptors(movefixture::descriptors()));
    // All four calls run while the table is built, each on a decoder of its own so that no state
    // left by one failure reaches another. The last two use good data, so that only the writing
    // can fail.
    Case cases[] = {
        {"data", d1.decodeData(garbage), "Failed to decode data"},
        {"summary", d2.decodeSummary(garbage), "Failed to decode summary"},
        {"data to a file that fails", d3.decodeData(movefixture::data(), &broken),
         "Failed to write data"},
        {"summary to a file that fails", d4.decodeSummary(movefixture::data(), &broken),
         "Failed to write summary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KDX::INTERNAL_SERVER_ERROR, c.answer.status());
        EXPECT_EQ(c.error, c.answer.errorText());
    }
}

// A time that is no date no longer throws the move off the sample road: its sample stays as
// it came. (A sample without a source is not kept on that road.)
TEST(LogbookDecoderTest, ATimeThatIsNoDateKeepsTheMoveOnTheSampleRoad) {
    const auto descriptors =
        MessageBuilder("0102")
            .descriptor(1, {"<PTH>Samples+TimelineSample.TimeISO8601", "<FRM>utf8"})
            .descriptor(2, {"<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.HR", "<FRM>uint8"})
            .bytes();
    // The second time has month 19 but the usual length, so it is the reading of the date that
    // fails and not the check of the length.
    const auto data = MessageBuilder("0102")
                          .chunk(1, movefixture::text("2020-09-13T10:00:00.000+00:00"))
                          .chunk(2, {60})
                          .chunk(1, movefixture::text("2020-19-13T10:00:00.000+00:00"))
                          .chunk(2, {61})
                          .bytes();
    LogCapture log;
    LogbookDecoder decoder;
    ASSERT_TRUE(decoder.setDescriptors(descriptors));
    KDX::Response answer = decoder.decodeData(data);
    EXPECT_EQ(KDX::OK, answer.status());
    // The JSON is not compared, as samples without a source are not kept; the absence of these two
    // messages shows that the road was not left.
    EXPECT_FALSE(log.has(LOG_LEVEL_ERROR, "Failed to decode data by samples"));
    EXPECT_FALSE(log.has(LOG_LEVEL_ERROR, "Fallback to old json decoder"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "takes no part in the altitude fix"));
}
