/*
 * Checks the decoding of binary messages at three levels: a single chunk header, the stream parser
 * feeding a JsonDecoder, and the KflParser facade with its full and timeline decodes. Messages are
 * built in memory: a descriptor gives an id its path and format, other chunks carry bytes under
 * that id, and the expected JSON follows from the two together. Descriptors are kept in a registry
 * that can be shared between parsers, so whether a test takes a new parser or reuses one is part
 * of what it checks. Malformed input has two accepted outcomes, a KbemException or the part
 * decoded so far, and each has its own table.
 */
#include "kbem/KflParser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "KbemTestUtil.h"
#include "kbem/JsonDecoder.h"
#include "kbem/KflStreamParser.h"
#include "platform/json/JsonText.h"

using namespace BKFL;

namespace {

// Runs the stream overload of decodeToJson and returns the text it wrote. The parser comes from
// the caller, so descriptors it learnt from earlier messages stay in play.
std::string decodeText(KflParser& parser, const std::vector<uint8_t>& message, bool embed = false) {
    std::ostringstream out;
    parser.decodeToJson(message.data(), message.size(), out, embed);
    return out.str();
}

// Version 1.13: a header, then a named array whose items are a group.
MessageBuilder namedArrayMessage() {
    MessageBuilder m("0113");
    // Group 6 strings descriptors 4 and 5 together, so one item takes 4 + 1 = 5 bytes. Chunk 7
    // announces two items and the single chunk 6 carries both in 10 bytes. The second HR byte is
    // 255, the format's nill value, and must come out as null rather than 255.
    m.descriptor(1, {"<PTH>Header.Duration", "<FRM>uint32"})
        .descriptor(2, {"<PTH>Header.Device.Name", "<FRM>utf8"})
        .descriptor(3, {"<PTH>Header.Activity", "<FRM>enum:1=Running,2=Cycling"})
        .descriptor(4, {"<PTH>+Time", "<FRM>uint32"})
        .descriptor(5, {"<PTH>HR", "<FRM>uint8,nill=255"})
        .descriptor(6, {"<GRP>4,5"})
        .descriptor(7, {"<PTH>Samples[&6", "<FRM>uint16"})
        .chunk(1, le(3600, 4))
        .chunk(2, {'W', 'a', 't', 'c', 'h', 0})
        .chunk(3, {1})
        .chunk(7, le(2, 2))
        .chunk(6, cat({le(10, 4), {120}, le(11, 4), {255}}));
    return m;
}

// The samples of namedArrayMessage without its Header values. Those values are what keeps the
// longer message from counting as a timeline, so nothing outside Samples may be added here.
std::vector<uint8_t> namedArrayTimeline() {
    return MessageBuilder("0113")
        .descriptor(4, {"<PTH>+Time", "<FRM>uint32"})
        .descriptor(5, {"<PTH>HR", "<FRM>uint8,nill=255"})
        .descriptor(6, {"<GRP>4,5"})
        .descriptor(7, {"<PTH>Samples[&6", "<FRM>uint16"})
        .chunk(7, le(2, 2))
        .chunk(6, cat({le(10, 4), {120}, le(11, 4), {255}}))
        .bytes();
}

// The older array notation, with no count and no group: the '+' in descriptor 1's path starts a
// new item and the '.' in descriptor 2's path writes into the current one. Each Time must
// therefore come before its HR. The path segment "Sample" names the item and does not appear in
// the JSON.
MessageBuilder legacyTimeline() {
    MessageBuilder m("0102");
    m.descriptor(1, {"<PTH>Samples+Sample.Time", "<FRM>uint32"})
        .descriptor(2, {"<PTH>Samples.Sample.HR", "<FRM>uint8"})
        .chunk(1, le(10, 4))
        .chunk(2, {120})
        .chunk(1, le(11, 4))
        .chunk(2, {121});
    return m;
}

}  // namespace

// Compares whole strings, so key order, spacing and number formatting are all part of the
// expectation. Keys come out sorted, not in the order of arrival: Duration is sent first in the
// first case but printed last within Header.
TEST(KflParserTest, WorkedExamplesDecodeByteExact) {
    // Several cases turn on what is open when a value arrives. In "item path", Laps[Lap sends
    // Lap.Duration into the array until "]" closes it, so 5 becomes an item and the later 6 lands
    // in a plain Lap object. In "alias", D.Name writes to Header.Device until "}" and to D
    // afterwards. In the case with replaced values, 0xFF and 0xFE are -1 and -2 as int8 and the
    // later one wins, the raw 10 becomes 1 through x/10, and the path "E." yields an empty object
    // whatever its value.
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        const char* json;
    } cases[] = {
        {"named array of a group", namedArrayMessage().bytes(),
         R"({"Header":{"Activity":"Running","Device":{"Name":"Watch"},"Duration":3600},)"
         R"("Samples":[{"HR":120,"Time":10},{"HR":null,"Time":11}]})"},
        {"legacy array", legacyTimeline().bytes(),
         R"({"Samples":[{"HR":120,"Time":10},{"HR":121,"Time":11}]})"},
        {"version 1.12 array",
         MessageBuilder("0112")
             .descriptor(10, {"<PTH>[", "<FRM>none"})
             .descriptor(11, {"<PTH>]", "<FRM>none"})
             .descriptor(12, {"<PTH>,", "<FRM>none"})
             .descriptor(1, {"<PTH>Laps+Duration", "<FRM>uint16"})
             .descriptor(2, {"<PTH>Laps.Distance", "<FRM>uint16"})
             .chunk(10, {})
             .chunk(1, le(100, 2))
             .chunk(2, le(500, 2))
             .chunk(12, {})
             .chunk(1, le(110, 2))
             .chunk(2, le(520, 2))
             .chunk(11, {})
             .bytes(),
         R"({"Laps":[{"Distance":500,"Duration":100},{"Distance":520,"Duration":110}]})"},
        {"version 1.12 array of plain values",
         MessageBuilder("0112")
             .descriptor(10, {"<PTH>[", "<FRM>none"})
             .descriptor(11, {"<PTH>]", "<FRM>none"})
             .descriptor(1, {"<PTH>HeartRates", "<FRM>uint8"})
             .chunk(10, {})
             .chunk(1, {60})
             .chunk(1, {61})
             .chunk(11, {})
             .bytes(),
         R"({"HeartRates":[60,61]})"},
        {"item path",
         MessageBuilder("0113")
             .descriptor(1, {"<PTH>Lap.Duration", "<FRM>uint16"})
             .descriptor(2, {"<PTH>Laps[Lap"})
             .descriptor(3, {"<PTH>]"})
             .chunk(2, {})
             .chunk(1, le(5, 2))
             .chunk(3, {})
             .chunk(1, le(6, 2))
             .bytes(),
         R"({"Lap":{"Duration":6},"Laps":[{"Duration":5}]})"},
        {"empty named array and counted group array with no items",
         MessageBuilder("0113")
             .descriptor(1, {"<PTH>Lap.Duration", "<FRM>uint16"})
             .descriptor(2, {"<PTH>Laps[Lap"})
             .descriptor(3, {"<PTH>]"})
             .descriptor(4, {"<PTH>+V", "<FRM>uint8"})
             .descriptor(5, {"<PTH>Other[&4", "<FRM>uint8"})
             .descriptor(6, {"<PTH>X", "<FRM>uint8"})
             .descriptor(7, {"<GRP>6,5"})
             .chunk(2, {})
             .chunk(3, {})
             .chunk(7, {9, 0})
             .bytes(),
         R"({"Laps":[],"Other":[],"X":9})"},
        {"alias",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>Header.Device{D"})
             .descriptor(2, {"<PTH>D.Name", "<FRM>utf8"})
             .descriptor(3, {"<PTH>}", "<FRM>uint8"})
             .chunk(1, {})
             .chunk(2, {'A', 0})
             .chunk(3, {1})
             .chunk(2, {'B', 0})
             .bytes(),
         R"({"D":{"Name":"B"},"Header":{"Device":{"Name":"A"}}})"},
        {"explicit tag, replaced value and sorted keys",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>B.a", "<FRM>int8"})
             .descriptor(2, {"<PTH>A.b", "<FRM>uint16,prec=1", "<MOD>x/10,y*10"})
             .descriptor(3, {"<PTH>E.", "<FRM>uint8"})
             .chunk(1, {0xFF})
             .chunk(1, {0xFE})
             .chunk(2, le(10, 2))
             .chunk(3, {1})
             .bytes(),
         R"({"A":{"b":1},"B":{"a":-2},"E":{}})"},
        {"descriptors after their data",
         MessageBuilder("0102").chunk(1, le(7, 2)).descriptor(1, {"<PTH>V", "<FRM>uint16"}).bytes(),
         R"({"V":7})"},
        {"header only", MessageBuilder("0113").bytes(), "null"},
    };
    for (const auto& c : cases) {
        // A new parser for each case, because the cases give the same ids different meanings: id 1
        // is a duration in one and an alias in another.
        KflParser parser;
        EXPECT_EQ(c.json, decodeText(parser, c.message)) << c.name;
    }
}

TEST(KflParserTest, EnumsAsNumbersAndSecondGet) {
    KflParser parser;
    auto message = namedArrayMessage().bytes();
    // In this overload the trailing flag chooses between enum names and raw numbers, while the
    // stream overload used by decodeText takes its embed flag in last place.
    auto names = parser.decodeToJson(message.data(), message.size(), false);
    // The second decode meets the same descriptors again in a registry that already holds them.
    // Both results are inspected only afterwards, so a first result disturbed by the second decode
    // would show.
    auto numbers = parser.decodeToJson(message.data(), message.size(), true);
    EXPECT_EQ(sjson::Value("Running"), names.getObject().at("Header").getObject().at("Activity"));
    EXPECT_EQ(sjson::Value(1u), numbers.getObject().at("Header").getObject().at("Activity"));
}

// Pins the variable-length header. An id takes one byte, or 0xFF followed by two little-endian
// bytes: FF 2C 01 is 0x012C = 300. A size takes one byte, or 0xFF followed by four: FF 00 01 00 00
// is 256. Id 255 can only be written in the long form, and a small id such as 5 is accepted in it
// too. The last two cases are cut short: id and size are both 0, even where the id had been read,
// and the position rests just after the 0xFF whose field is incomplete.
TEST(KflParserTest, ChunkHeaders) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t id;
        uint32_t size;
        uint64_t position;
    } cases[] = {
        {{0xFF, 0x2C, 0x01, 0x05}, 300, 5, 4},
        {{0x07, 0xFF, 0x00, 0x01, 0x00, 0x00}, 7, 256, 6},
        {{0xFF, 0xFF, 0x00, 0x00}, 255, 0, 4},
        {{0xFF, 0x05, 0x00, 0x03}, 5, 3, 4},
        {{0xFF, 0x05}, 0, 0, 1},
        {{0x07, 0xFF, 0x00}, 0, 0, 2},
    };
    for (const auto& c : cases) {
        DataBuffer buffer{c.bytes.data(), c.bytes.size(), 0};
        auto h = KflStreamParser::parseChunkHeader(buffer);
        EXPECT_EQ(c.id, h.id);
        EXPECT_EQ(c.size, h.size);
        EXPECT_EQ(c.position, buffer.position);
    }
}

TEST(KflParserTest, StreamParserStopsAtBadChunks) {
    // The test and the decoder hold the same registry, so the version set below is already there
    // when the message's own version arrives.
    auto registry = std::make_shared<KflDescriptor>();
    JsonDecoder decoder(registry, false);
    // 0099 is accepted; the registry keeps a higher version it has seen.
    registry->setVersion(kKbemVersion0113);
    auto message = MessageBuilder("0099")
                       .descriptor(1, {"<PTH>V", "<FRM>uint8"})
                       .chunk(9, {1})  // unknown id: skipped
                       .chunk(1, {5})
                       .raw({0, 0, 1, 7})
                       .bytes();
    // The raw tail is a header with id 0 and size 0, then a header with id 1 and size 7 that has
    // no payload. Parsing must stop at the first of them, four bytes before the end; stopping at
    // the second would give size - 2.
    DataBuffer buffer{message.data(), message.size(), 0};
    KflStreamParser parser(false);
    EXPECT_EQ(message.size() - 4, parser.parse(decoder, buffer, true));
    // The decoder keeps the message's own version, the characters "0099" packed with the first one
    // in the highest byte: '0' is 0x30 and '9' is 0x39.
    EXPECT_EQ(0x30303939u, decoder.mVersion);
    EXPECT_EQ(kKbemVersion0113, registry->version());
    std::ostringstream out;
    decoder.get(out);
    EXPECT_EQ(R"({"V":5})", out.str());

    // Cut inside a payload: the offset of that chunk's header comes back.
    auto cut = MessageBuilder("0102").chunk(1, {5}).chunk(1, {1, 2, 3}).bytes();
    // Magic and version take 8 bytes and the first chunk 3 more (id, size, one byte), so the
    // second header starts at 8 + 3 = 11. Its payload is now one byte short. The buffer position
    // must go back to 11 as well, not stay behind the header at 13.
    cut.resize(cut.size() - 1);
    DataBuffer cutBuffer{cut.data(), cut.size(), 0};
    KflStreamParser second(false);
    EXPECT_EQ(11u, second.parse(decoder, cutBuffer, true));
    EXPECT_EQ(11u, cutBuffer.position);

    // Without `complete`, a short header asks for more data.
    DataBuffer shortBuffer{message.data(), 5, 0};
    // Five bytes hold the magic and one digit of the version. The result 0 says that nothing was
    // consumed, where a complete message that short ends in an exception.
    KflStreamParser third(false);
    EXPECT_EQ(0u, third.parse(decoder, shortBuffer, false));
}

// Input that yields no result at all. The text of the exception is compared as well as its type.
TEST(KflParserTest, MalformedMessagesEndInTheCodecsException) {
    // The alias closer has no format, so its value is null where a number is needed. The resulting
    // JSON type error must reach the caller as a KbemException with the facade's prefix. In the
    // last case an item takes no bytes, so the end of the payload can't stop a count of
    // 0x7FFFFFFF; the work limit has to.
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        const char* what;
    } cases[] = {
        {"short", {'K', 'B', 'E'}, "KflStreamParser::parse: unexpected end of message"},
        {"magic",
         {'K', 'B', 'E', 'X', '0', '1', '0', '2'},
         "KflStreamParser::parse: unknown message"},
        {"unterminated descriptor", MessageBuilder().chunk(0, {1, 0, '<', 'P'}).bytes(),
         "Description attribute with no end, log corrupted?"},
        {"alias closer without a number",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>A{B"})
             .descriptor(2, {"<PTH>}"})
             .chunk(1, {})
             .chunk(2, {1})
             .bytes(),
         "KflParser: cannot decode message: value type is null, not integer"},
        // Every item the count announces is placed, or none: this many end at the meter.
        {"huge count of zero-width items",
         MessageBuilder("0113")
             .descriptor(1, {"<PTH>V", "<FRM>uint8"})
             .descriptor(4, {"<PTH>D", "<FRM>d0"})
             .descriptor(2, {"<PTH>L[&4", "<FRM>uint32"})
             .descriptor(3, {"<GRP>2"})
             .chunk(3, le(0x7FFFFFFF, 4))
             .bytes(),
         "KBEM decode: the message costs more work than its size allows"},
    };
    for (const auto& c : cases) {
        KflParser parser;
        try {
            decodeText(parser, c.message);
            // Reached only when the decode returned normally. An exception of another type isn't
            // caught here and fails the test by escaping.
            ADD_FAILURE() << c.name;
        } catch (const KbemException& e) {
            EXPECT_STREQ(c.what, e.what()) << c.name;
        }
    }
}

// Damage that does not throw: what was decoded before the bad spot stays in the output.
TEST(KflParserTest, MalformedValuesGiveThePartialResult) {
    // A chunk claiming 200 bytes with one left ends the parse, and V keeps 3. A group member
    // needing 4 bytes with 2 left is dropped, while text without its terminator is taken up to the
    // end of the chunk. As int8 the count 0xFF is -1 and gives an empty array. A count of
    // 0x7FFFFFFF with one-byte items stops after the two items present, unlike the zero-width
    // items in the table of exceptions. Two groups that come to contain each other decode to
    // nothing instead of recursing.
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        const char* json;
    } cases[] = {
        {"size past the end",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>V", "<FRM>uint8"})
             .chunk(1, {3})
             .raw({1, 200, 1})
             .bytes(),
         R"({"V":3})"},
        {"group member past the chunk",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>A", "<FRM>uint8"})
             .descriptor(2, {"<PTH>B", "<FRM>uint32"})
             .descriptor(3, {"<GRP>1,2"})
             .chunk(3, {7, 1, 2})
             .bytes(),
         R"({"A":7})"},
        {"unterminated text in a group",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>A", "<FRM>uint8"})
             .descriptor(2, {"<PTH>T", "<FRM>utf8"})
             .descriptor(3, {"<GRP>1,2"})
             .chunk(3, {7, 'h', 'i'})
             .bytes(),
         R"({"A":7,"T":"hi"})"},
        {"negative item count",
         MessageBuilder("0113")
             .descriptor(1, {"<PTH>V", "<FRM>uint8"})
             .descriptor(2, {"<PTH>L[&1", "<FRM>int8"})
             .descriptor(3, {"<GRP>2"})
             .chunk(3, {0xFF})
             .bytes(),
         R"({"L":[]})"},
        {"huge item count",
         MessageBuilder("0113")
             .descriptor(1, {"<PTH>V", "<FRM>uint8"})
             .descriptor(2, {"<PTH>L[&1", "<FRM>uint32"})
             .descriptor(3, {"<GRP>2"})
             .chunk(3, cat({le(0x7FFFFFFF, 4), {1, 2}}))
             .bytes(),
         R"({"L":[1,2]})"},
        {"group containing itself after replacement",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>A", "<FRM>uint8"})
             .descriptor(2, {"<GRP>1"})
             .descriptor(1, {"<GRP>2"})
             .chunk(2, {1, 2})
             .bytes(),
         "null"},
    };
    for (const auto& c : cases) {
        KflParser parser;
        std::string json = decodeText(parser, c.message);
        if (c.json) {
            EXPECT_EQ(c.json, json) << c.name;
        }
    }
}

TEST(KflParserTest, TimelineSamplesStreamOneByOne) {
    KflParser parser;
    auto legacy = legacyTimeline().bytes();
    // Asked before this parser has decoded anything; otherwise the empty registry expected next
    // would prove nothing about the check.
    EXPECT_TRUE(parser.isTimeline(legacy));
    EXPECT_TRUE(parser.descriptor()->getDescriptors().empty());  // worked on a copy

    std::ostringstream out;
    parser.decodeTimelineSamplesToJson(legacy, out, false);
    EXPECT_EQ(R"({"Samples":[{"HR":120,"Time":10},{"HR":121,"Time":11}]})", out.str());

    std::vector<std::string> samples;
    KflParser callbackParser;
    // The callback gets each sample as a bare object, without the Samples wrapper. It is turned
    // into text inside the callback, so nothing here depends on the object once the callback
    // returns.
    callbackParser.decodeTimelineSamplesToJson(namedArrayTimeline(), [&](sjson::Object& s) {
        samples.push_back(sjson::write(sjson::Value(s)));
    });
    EXPECT_EQ((std::vector<std::string>{R"({"HR":120,"Time":10})", R"({"HR":null,"Time":11})"}),
              samples);

    // A message with no samples still gives a complete document, where the plain decode of a bare
    // header gives null. The parser has already decoded two samples, so this also shows that they
    // are not carried over.
    std::ostringstream empty;
    parser.decodeTimelineSamplesToJson(MessageBuilder().bytes(), empty, false);
    EXPECT_EQ(R"({"Samples":[]})", empty.str());
    EXPECT_TRUE(parser.isTimeline(MessageBuilder().bytes()));

    EXPECT_FALSE(parser.isTimeline(namedArrayMessage().bytes()));  // Header is no sample
    // An alias makes the message something other than a timeline, even though its path lies below
    // Samples.
    EXPECT_FALSE(parser.isTimeline(
        MessageBuilder("0102").descriptor(1, {"<PTH>Samples.A{B"}).chunk(1, {}).bytes()));
    // Six bytes end inside the version. The check answers false here rather than throwing.
    EXPECT_FALSE(parser.isTimeline({'K', 'B', 'E', 'M', '0', '1'}));
}

TEST(KflParserTest, TimelineEmbedsAttributesPerSample) {
    // Descriptor 1 starts a sample each time it arrives, so HR 60 belongs to the sample with Time
    // 1 and the one with Time 2 has no attributes.
    auto message =
        MessageBuilder("0102")
            .descriptor(1, {"<PTH>Samples+TimelineSample.Time", "<FRM>uint32"})
            .descriptor(3, {"<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.HR", "<FRM>uint8"})
            .chunk(1, le(1, 4))
            .chunk(3, {60})
            .chunk(1, le(2, 4))
            .bytes();
    KflParser parser;
    std::ostringstream out;
    parser.decodeTimelineSamplesToJson(message, out, true);
    // With embedding on, everything below Attributes becomes one string of JSON, hence the escaped
    // quotes. Path segments split at dots only, so the slash stays inside its key. The second
    // sample has no Attributes member at all, not an empty string.
    EXPECT_EQ(R"({"Samples":[{"Attributes":"{\"kelvor/kfl\":{\"HR\":60}}","Time":1},{"Time":2}]})",
              out.str());
}

// In a 1.13 move a descriptor may be repeated with a new meaning between samples; the samples
// after it, attributes included, follow the new one.
TEST(KflParserTest, TimelineDescriptorMidStreamTakesEffect) {
    // Chunk 7 announces three items, and each then arrives in a chunk 6 of its own. Descriptor 5
    // changes from HR to Cadence after the first, but group 6 is not sent again. A decoder that
    // kept the group's members as first resolved would still write 61 and 62 under HR.
    auto message = MessageBuilder("0113")
                       .descriptor(4, {"<PTH>+Time", "<FRM>uint32"})
                       .descriptor(5, {"<PTH>Attributes.kfl.HR", "<FRM>uint8"})
                       .descriptor(6, {"<GRP>4,5"})
                       .descriptor(7, {"<PTH>Samples[&6", "<FRM>uint16"})
                       .chunk(7, le(3, 2))
                       .chunk(6, cat({le(1, 4), {60}}))
                       .descriptor(5, {"<PTH>Attributes.kfl.Cadence", "<FRM>uint8"})
                       .chunk(6, cat({le(2, 4), {61}}))
                       .chunk(6, cat({le(3, 4), {62}}))
                       .bytes();
    KflParser parser;
    std::ostringstream out;
    parser.decodeTimelineSamplesToJson(message, out, true);
    EXPECT_EQ(R"({"Samples":[{"Attributes":"{\"kfl\":{\"HR\":60}}","Time":1},)"
              R"({"Attributes":"{\"kfl\":{\"Cadence\":61}}","Time":2},)"
              R"({"Attributes":"{\"kfl\":{\"Cadence\":62}}","Time":3}]})",
              out.str());
}

// Facades of several threads share one registry while each decodes messages that repeat
// their descriptors; the decodes must neither disturb each other nor race.
TEST(KflParserTest, ParallelDecodesOnASharedRegistry) {
    // One registry for all threads, handed to each parser's constructor. Repeated descriptors from
    // every thread are written to it while others decode.
    auto registry = std::make_shared<KflDescriptor>();
    const auto named = namedArrayMessage().bytes();
    const auto legacy = legacyTimeline().bytes();
    const std::string namedJson =
        R"({"Header":{"Activity":"Running","Device":{"Name":"Watch"},"Duration":3600},)"
        R"("Samples":[{"HR":120,"Time":10},{"HR":null,"Time":11}]})";
    std::vector<std::thread> threads;
    // One counter for each thread, allocated before any of them starts, so the increments touch
    // separate elements and need no lock.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and must outlive the threads, which the join below ensures.
        threads.emplace_back([&, t] {
            KflParser parser(registry);
            for (int i = 0; i < 50; ++i) {
                // Even threads run the full decode; odd ones run the timeline decode and the
                // timeline check, so different entry points overlap on the registry.
                if (t % 2 == 0) {
                    if (decodeText(parser, named) != namedJson) ++wrong[t];
                } else {
                    int samples = 0;
                    // The message has Header values and is not a timeline by isTimeline, yet this
                    // call still delivers its two samples and passes over the rest.
                    parser.decodeTimelineSamplesToJson(named, [&](sjson::Object&) { ++samples; });
                    if (samples != 2 || !parser.isTimeline(namedArrayTimeline())) ++wrong[t];
                }
            }
        });
    }
    // The counters may be read only after every thread has been joined; reading them earlier would
    // itself be a race.
    for (auto& th : threads) th.join();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), wrong);
    (void)legacy;
}
