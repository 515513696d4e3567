/*
 * Checks the JSON encoder from document text to message bytes, and back again through the decoder.
 * Descriptors are written with a message builder and registered by decoding that message; the
 * encoder then looks up the document's paths in the registry and writes chunks, which the helpers
 * split up again for comparison. Tests cover chunk order, arrays of two versions, groups, null
 * values, aliases, reuse of group encoders, registry changes, threads and depth limits. Expected
 * JSON is compared as text, so its members are in name order and without spaces.
 */
#include "kbem/JsonEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <thread>

#include "KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "kbem/KflStreamParser.h"
#include "platform/json/JsonText.h"

using namespace BKFL;
using Bytes = std::vector<uint8_t>;

namespace {

struct Chunk {
    uint16_t id;
    Bytes payload;
    bool operator==(const Chunk& o) const { return id == o.id && payload == o.payload; }
};

// Lets GoogleTest print readable chunks on a mismatch; it has to be in the namespace of Chunk to
// be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Chunk& c) {
    os << "{" << c.id << ":";
    for (uint8_t b : c.payload) os << " " << int(b);
    return os << "}";
}

// Splits a message into its chunks. Reading starts behind the 8-byte message header, so an empty
// message or a header alone gives an empty list.
std::vector<Chunk> chunksOf(const Bytes& message) {
    std::vector<Chunk> out;
    DataBuffer b{message.data(), message.size(), 8};
    while (b.position < b.size) {
        auto h = KflStreamParser::parseChunkHeader(b);
        // Parsing the header moves the position on to the payload, which is why the payload is
        // copied from there and only its size is added afterwards.
        out.push_back({h.id, Bytes(message.begin() + b.position,
                                   message.begin() + b.position + h.size)});
        b.position += h.size;
    }
    return out;
}

// A facade whose registry holds the descriptors of `m`.
std::unique_ptr<KflParser> loaded(const MessageBuilder& m) {
    auto p = std::make_unique<KflParser>();
    p->decode(m.bytes().data(), m.bytes().size());
    return p;
}

std::vector<Chunk> encoded(const MessageBuilder& descriptors, const std::string& json) {
    auto p = loaded(descriptors);
    EXPECT_NE(p->encodeJson(json, 0), 0u);
    return chunksOf(p->data());
}

// Starts from a parser with an empty registry, so the message itself must carry the descriptors it
// needs.
std::string decodeText(const Bytes& message) {
    KflParser parser;
    std::ostringstream out;
    parser.decodeToJson(message.data(), message.size(), out, false);
    return out.str();
}

// The encoded data with the descriptor chunks of `descriptors` before or after it.
Bytes combined(const MessageBuilder& descriptors, const Bytes& data, bool descriptorsAfter) {
    const Bytes& d = descriptors.bytes();
    Bytes out;
    out.reserve(data.size() + d.size());
    // The 8 header bytes are taken from the encoded data once, and the header of the descriptor
    // message is skipped; a second header in the middle would be read as chunks.
    out.assign(data.begin(), data.begin() + 8);
    if (descriptorsAfter) {
        out.insert(out.end(), data.begin() + 8, data.end());
        out.insert(out.end(), d.begin() + 8, d.end());
    } else {
        out.insert(out.end(), d.begin() + 8, d.end());
        out.insert(out.end(), data.begin() + 8, data.end());
    }
    return out;
}

// The array markers are descriptors of their own here, shared by whatever array is written: "["
// carries a uint16 count, "," stands between elements and "]" ends them.
MessageBuilder kbem112Laps() {
    MessageBuilder m("0112");
    m.descriptor(1, {"<PTH>Laps+Lap.Time", "<FRM>uint8"})
        .descriptor(2, {"<PTH>Laps.Lap.Dist", "<FRM>uint8"})
        .descriptor(3, {"<PTH>[", "<FRM>uint16"})
        .descriptor(4, {"<PTH>]"})
        .descriptor(5, {"<PTH>,"});
    return m;
}

// The array descriptor itself opens the array and carries the count; format "none" leaves the
// count out. Id 6 is left free, and tests that need Lap.Dist add it there.
MessageBuilder kbem113Laps(const char* format = "uint16") {
    MessageBuilder m("0113");
    // The temporary string lives until the end of the whole chained statement, so its pointer
    // stays valid during the call.
    m.descriptor(1, {"<PTH>Lap.Time", "<FRM>uint8"})
        .descriptor(2, {"<PTH>Laps[Lap", (std::string("<FRM>") + format).c_str()})
        .descriptor(4, {"<PTH>]"})
        .descriptor(5, {"<PTH>,"});
    return m;
}

}  // namespace

TEST(JsonEncoderTest, ChunkSequences) {
    MessageBuilder plain("0102");
    plain.descriptor(1, {"<PTH>a", "<FRM>uint8"}).descriptor(2, {"<PTH>b", "<FRM>uint8"});
    // Two descriptors share the path N: null picks the one with a nil value and writes 200, while
    // 5 picks the plain one. An empty object at E is written as nil too.
    MessageBuilder nils("0102");
    nils.descriptor(1, {"<PTH>N", "<FRM>uint8"})
        .descriptor(2, {"<PTH>N", "<FRM>uint8,nill=200"})
        .descriptor(3, {"<PTH>E", "<FRM>uint8,nill=99"});
    // Log is renamed to S, so Log.T finds the descriptor S.T. The closing chunk must come before
    // Next, or Next would be read inside the alias.
    MessageBuilder alias("0102");
    alias.descriptor(1, {"<PTH>Log{S"})
        .descriptor(2, {"<PTH>S.T", "<FRM>uint8"})
        .descriptor(3, {"<PTH>}", "<FRM>uint8"})
        .descriptor(4, {"<PTH>Next", "<FRM>uint8"});
    // In the 1.12 case Time precedes Dist although Dist is first by name, because Time has the '+'
    // descriptor. In the 1.13 cases Dist has no descriptor and leaves no chunk. Separators stand
    // between elements only, so one element has none.
    struct Case {
        const char* name;
        MessageBuilder descriptors;
        const char* json;
        std::vector<Chunk> chunks;
    } cases[] = {
        {"members in name order", plain, R"({"b":1,"a":2})", {{1, {2}}, {2, {1}}}},
        {"version 1.12 array", kbem112Laps(),
         R"({"Laps":[{"Dist":7,"Time":5},{"Dist":8,"Time":6}]})",
         {{3, {2, 0}}, {1, {5}}, {2, {7}}, {5, {}}, {1, {6}}, {2, {8}}, {4, {}}}},
        {"named array", kbem113Laps(), R"({"Laps":[{"Dist":7,"Time":5},{"Dist":8,"Time":6}]})",
         {{2, {2, 0}}, {1, {5}}, {5, {}}, {1, {6}}, {4, {}}}},
        {"named array of format none", kbem113Laps("none"), R"({"Laps":[{"Time":5}]})",
         {{2, {}}, {1, {5}}, {4, {}}}},
        {"empty named array", kbem113Laps(), R"({"Laps":[]})", {{2, {0, 0}}, {4, {}}}},
        {"nil descriptor for null", nils, R"({"N":null})", {{2, {200}}}},
        {"plain descriptor for a value", nils, R"({"N":5})", {{1, {5}}}},
        {"empty object is nil", nils, R"({"E":{}})", {{3, {99}}}},
        {"alias closed before the next sibling", alias, R"({"Log":{"T":5},"Next":1})",
         {{1, {}}, {2, {5}}, {3, {1}}, {4, {1}}}},
    };
    for (auto& c : cases) EXPECT_EQ(encoded(c.descriptors, c.json), c.chunks) << c.name;
}

TEST(JsonEncoderTest, GroupWrittenWhenComplete) {
    MessageBuilder m("0102");
    m.descriptor(1, {"<PTH>G.A", "<FRM>uint8"})
        .descriptor(2, {"<PTH>G.B", "<FRM>uint8"})
        .descriptor(3, {"<GRP>1,2"});
    auto p = loaded(m);
    JsonEncoder encoder(p->descriptor());
    // The message has to be started before values are added; this writes the 8-byte header, the
    // size found below.
    encoder.init(0);
    encoder.addData("G.A", sjson::Value(1));
    // The first member is held back by the group encoder: still just the header. The second
    // completes the record, and both go out as one chunk.
    EXPECT_EQ(encoder.getDataSize(), 8u);
    encoder.addData("G.B", sjson::Value(2));
    EXPECT_EQ(chunksOf(encoder.getData()), (std::vector<Chunk>{{3, {1, 2}}}));
}

// Records of two groups one after the other, the encoders of done records reused for the next
// ones: every record is written as the values give it, and each is laid out once (its member
// queue and its slots), not again when it is done.
TEST(JsonEncoderTest, RecordAfterRecordIsLaidOutOnce) {
    MessageBuilder m("0113");
    m.descriptor(4, {"<PTH>+Time", "<FRM>uint32"})
        .descriptor(5, {"<PTH>HR", "<FRM>uint8,nill=255"})
        .descriptor(6, {"<GRP>4,5"})
        .descriptor(7, {"<PTH>Samples[&6", "<FRM>uint16"})
        .descriptor(10, {"<PTH>+Lat", "<FRM>int32"})
        .descriptor(11, {"<PTH>Lon", "<FRM>int32"})
        .descriptor(12, {"<PTH>Name", "<FRM>utf8"})
        .descriptor(13, {"<GRP>10,11,12"})
        .descriptor(14, {"<PTH>Route[&13", "<FRM>uint16"});
    const int records = 300;
    std::string route, samples;
    std::vector<Chunk> routeChunks{{14, le(records, 2)}}, sampleChunks{{7, le(records, 2)}};
    for (int i = 0; i < records; ++i) {
        const std::string name = "p" + std::to_string(i);
        // Latitudes run from -900 to 1193, so negative and positive int32 values both occur; the
        // cast below gives the two's complement bytes expected for the negative ones.
        route += std::string(i ? "," : "") + "{\"Lat\":" + std::to_string(i * 7 - 900) +
                 ",\"Lon\":" + std::to_string(i) + ",\"Name\":\"" + name + "\"}";
        Bytes point = cat({le(uint32_t(i * 7 - 900), 4), le(i, 4)});
        point.insert(point.end(), name.begin(), name.end());
        // A utf8 value ends with a zero byte, which makes the records of this group differ in
        // length.
        point.push_back(0);
        routeChunks.push_back({13, point});
        // Every fifth heart rate is null and expected as the nil value 255; real ones lie between
        // 60 and 159 and cannot be mistaken for it.
        const bool none = i % 5 == 0;
        samples += std::string(i ? "," : "") +
                   "{\"HR\":" + (none ? std::string("null") : std::to_string(60 + i % 100)) +
                   ",\"Time\":" + std::to_string(i) + "}";
        sampleChunks.push_back({6, cat({le(i, 4), {uint8_t(none ? 255 : 60 + i % 100)}})});
    }
    // Route sorts before Samples, so all its chunks come first, whatever the descriptor ids.
    std::vector<Chunk> chunks = routeChunks;
    chunks.insert(chunks.end(), sampleChunks.begin(), sampleChunks.end());
    auto p = loaded(m);
    JsonEncoder encoder(p->descriptor());
    ASSERT_NE(encoder.encode("{\"Route\":[" + route + "],\"Samples\":[" + samples + "]}", 0), 0u);
    EXPECT_EQ(chunksOf(encoder.getData()), chunks);
    // Each record counts its members twice, once for the queue and once for the slots: 300 * 2 *
    // (3 + 2) = 3000. Laying out the next record early or the same one again would raise the
    // number.
    EXPECT_EQ(encoder.groupSlots(), uint64_t(records) * 2 * (3 + 2));

    // A record left without all its members after done ones is left out, as by an encoder
    // of its own: a reused one keeps nothing of the records before.
    struct Case {
        const char* json;
        std::vector<Chunk> chunks;
    } cases[] = {
        {R"({"Samples":[{"HR":1,"Time":0},{"HR":2}]})", {{7, {2, 0}}, {6, {0, 0, 0, 0, 1}}}},
        {R"({"Samples":[{"HR":1,"Time":0},{"Time":2}]})", {{7, {2, 0}}, {6, {0, 0, 0, 0, 1}}}},
        {R"({"Samples":[{"HR":1,"Time":0},{"HR":2,"Time":1},{"Time":2}]})",
         {{7, {3, 0}}, {6, {0, 0, 0, 0, 1}}, {6, {1, 0, 0, 0, 2}}}},
    };
    for (const auto& c : cases) {
        JsonEncoder again(p->descriptor());
        again.encode(c.json, 0);
        EXPECT_EQ(chunksOf(again.getData()), c.chunks) << c.json;
    }
}

// Look-ups are kept while the registry stays the same; a value after a change sees the change.
TEST(JsonEncoderTest, ValueAfterARegistryChangeUsesIt) {
    auto p = loaded(MessageBuilder("0102").descriptor(1, {"<PTH>a", "<FRM>uint8"}));
    JsonEncoder encoder(p->descriptor());
    encoder.init(0);
    // Adding the same path twice makes the second value use the kept look-up, so there is
    // something to go stale when the registry changes.
    encoder.addData("a", sjson::Value(1));
    encoder.addData("a", sjson::Value(2));
    // Id 1 moves to path b and the new id 2 takes over path a with a wider format. A stale look-up
    // would write the last value as id 1 in one byte; the expected chunk is id 2 with 3, 0.
    auto moved = descriptorPayload(1, "<PTH>b\n<FRM>uint8\n");
    auto wider = descriptorPayload(2, "<PTH>a\n<FRM>uint16\n");
    ASSERT_TRUE(p->descriptor()->parseDescriptor(moved.data(), moved.size()));
    ASSERT_TRUE(p->descriptor()->parseDescriptor(wider.data(), wider.size()));
    encoder.addData("a", sjson::Value(3));
    EXPECT_EQ(chunksOf(encoder.getData()), (std::vector<Chunk>{{1, {1}}, {1, {2}}, {2, {3, 0}}}));
}

TEST(JsonEncoderTest, TextThatIsNotJsonGivesNoMessage) {
    auto p = loaded(kbem113Laps());
    // The text breaks off after the colon. Failure shows as size 0 and empty data, not as an
    // exception.
    EXPECT_EQ(p->encodeJson("{\"Laps\":", 0), 0u);
    EXPECT_TRUE(p->data().empty());
}

// Encode, then decode with the same descriptors before or after the data: the document comes
// back as it was.
TEST(JsonEncoderTest, RoundTrips) {
    MessageBuilder plain("0102");
    // Temp is stored as an int16 scaled by ten: -1.5 is written as -15 and divided again when
    // decoded. Gone comes back as null through its nil value 255.
    plain.descriptor(1, {"<PTH>Header.Duration", "<FRM>uint32"})
        .descriptor(2, {"<PTH>Header.Name", "<FRM>utf8"})
        .descriptor(3, {"<PTH>Header.Activity", "<FRM>enum:1=Running,2=Cycling"})
        .descriptor(4, {"<PTH>Header.Start", "<FRM>utc64"})
        .descriptor(5, {"<PTH>Header.Temp", "<FRM>int16", "<MOD>x/10,y*10", "<FRM>int16,prec=1"})
        .descriptor(6, {"<PTH>Header.Ok", "<FRM>bool"})
        .descriptor(7, {"<PTH>Header.Gone", "<FRM>uint8,nill=255"});
    MessageBuilder group("0113");
    group.descriptor(4, {"<PTH>+Time", "<FRM>uint32"})
        .descriptor(5, {"<PTH>HR", "<FRM>uint8,nill=255"})
        .descriptor(6, {"<GRP>4,5"})
        .descriptor(7, {"<PTH>Samples[&6", "<FRM>uint16"});
    // Alt goes 1000, 1005, 2000, 1990. The steps 5 and -10 fit a signed byte, but 995 does not, so
    // the base value has to be written again in the middle of the samples.
    MessageBuilder deltas("0102");
    deltas.descriptor(1, {"<PTH>Samples+Sample.Alt", "<FRM>uint32,nill=4294967295,baseonly"})
        .descriptor(2, {"<FRM>dint8", "<DELTAREF>1"})
        .descriptor(3, {"<PTH>Samples.Sample.Dist", "<FRM>uint32,nill=4294967295,baseonly"})
        .descriptor(4, {"<FRM>duint8", "<REF>3"});
    MessageBuilder alias("0102");
    alias.descriptor(1, {"<PTH>Log{Sample"})
        .descriptor(2, {"<PTH>Sample.Time", "<FRM>uint8"})
        .descriptor(3, {"<PTH>}", "<FRM>uint8"})
        .descriptor(4, {"<PTH>Id", "<FRM>uint8"});
    // The opening marker has no format here, so this array is read back without a count, by its
    // separators and its end marker alone.
    MessageBuilder laps112("0112");
    laps112.descriptor(10, {"<PTH>["})
        .descriptor(11, {"<PTH>]"})
        .descriptor(12, {"<PTH>,"})
        .descriptor(1, {"<PTH>Laps+Duration", "<FRM>uint16"})
        .descriptor(2, {"<PTH>Laps.Distance", "<FRM>uint16"});
    // Without a descriptor for Dist the encoder would drop it and the text could not come back
    // whole.
    MessageBuilder laps113 = kbem113Laps();
    laps113.descriptor(6, {"<PTH>Lap.Dist", "<FRM>uint8"});
    struct Case {
        const char* name;
        MessageBuilder descriptors;
        const char* json;
    } cases[] = {
        {"plain values", plain,
         R"({"Header":{"Activity":"Running","Duration":3600,"Gone":null,"Name":"Watch","Ok":true,)"
         R"("Start":"2020-09-13T12:26:40.123+00:00","Temp":-1.5}})"},
        {"group items of a named array", group,
         R"({"Samples":[{"HR":120,"Time":10},{"HR":null,"Time":11}]})"},
        {"REF and DELTAREF", deltas,
         R"({"Samples":[{"Alt":1000,"Dist":100},{"Alt":1005,"Dist":150},)"
         R"({"Alt":2000,"Dist":400},{"Alt":1990,"Dist":410}]})"},
        {"alias", alias, R"({"Id":3,"Log":{"Time":5}})"},
        {"version 1.12 array", laps112,
         R"({"Laps":[{"Distance":500,"Duration":100},{"Distance":520,"Duration":110}]})"},
        {"version 1.13 array", laps113, R"({"Laps":[{"Dist":7,"Time":5},{"Dist":8,"Time":6}]})"},
    };
    for (auto& c : cases) {
        auto p = loaded(c.descriptors);
        ASSERT_NE(p->encodeJson(c.json, 0), 0u) << c.name;
        // The decoder must give the same text when the descriptors come last, which means that
        // they have to be known before the data chunks are turned into JSON.
        EXPECT_EQ(decodeText(combined(c.descriptors, p->data(), false)), c.json) << c.name;
        EXPECT_EQ(decodeText(combined(c.descriptors, p->data(), true)), c.json) << c.name;
    }
}

// Encoders and decoders on several threads share one registry.
TEST(JsonEncoderTest, ParallelUseOfOneRegistry) {
    MessageBuilder m = kbem113Laps();
    m.descriptor(6, {"<PTH>Lap.Dist", "<FRM>uint8"});
    // The parser is a temporary; the copied pointer keeps its registry alive for the threads.
    auto shared = loaded(m)->descriptor();
    const std::string json = R"({"Laps":[{"Dist":7,"Time":5},{"Dist":8,"Time":6}]})";
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread has a parser of its own, with its own output data, so the registry is
            // the one encoding object they share.
            KflParser p(shared);
            for (int i = 0; i < 50; ++i) {
                // Failures are not reported from the threads; they just leave the count below 4 *
                // 50 = 200, which is checked after all have been joined.
                if (p.encodeJson(json, 0) == 0) continue;
                std::ostringstream out;
                p.decodeToJson(p.data().data(), p.data().size(), out, false);
                if (out.str() == json) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 200);
}

namespace {

// A group whose second member is a named array, and the array's items (plain or a group of
// their own). The client's members come in name order, the record in member order.
MessageBuilder arrayInGroup() {
    // Outer.A and Pair.S sort before their Z, yet Z is the first member of both groups, so count
    // and items arrive while the record's first slot is still empty.
    MessageBuilder m("0113");
    m.descriptor(1, {"<PTH>+Time", "<FRM>uint32"})
        .descriptor(2, {"<PTH>HR", "<FRM>uint8"})
        .descriptor(3, {"<GRP>1,2"})
        .descriptor(4, {"<PTH>]"})
        .descriptor(5, {"<PTH>,"})
        .descriptor(13, {"<PTH>Item", "<FRM>uint8"})
        .descriptor(11, {"<PTH>Outer.Z", "<FRM>uint8"})
        .descriptor(12, {"<PTH>Outer.A[&13", "<FRM>uint32"})
        .descriptor(14, {"<GRP>11,12"})
        .descriptor(21, {"<PTH>Pair.Z", "<FRM>uint8"})
        .descriptor(22, {"<PTH>Pair.S[&3", "<FRM>uint16"})
        .descriptor(23, {"<GRP>21,22"});
    return m;
}

}  // namespace

TEST(JsonEncoderTest, ArraysInsideAGroup) {
    // In the first case Z gives 1, the uint32 count gives 3, 0, 0, 0 and the items follow. The
    // third has 1 + 2 + 2 * 5 = 13 bytes, each item with its four-byte Time before HR. The "," and
    // "]" descriptors add nothing inside a group.
    struct Case {
        const char* name;
        const char* json;
        std::vector<Chunk> chunks;
    } cases[] = {
        {"items after their count, the first member last",
         R"({"Outer":{"A":[5,6,7],"Z":1}})",
         {{14, {1, 3, 0, 0, 0, 5, 6, 7}}}},
        {"no items", R"({"Outer":{"A":[],"Z":1}})", {{14, {1, 0, 0, 0, 0}}}},
        {"items that are groups, members out of order",
         R"({"Pair":{"S":[{"HR":1,"Time":2},{"HR":3,"Time":4}],"Z":9}})",
         {{23, {9, 2, 0, 2, 0, 0, 0, 1, 4, 0, 0, 0, 3}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(arrayInGroup(), c.json), c.chunks) << c.name;
}

// Each element finds its place in the record in constant time: a long array is one pass.
TEST(JsonEncoderTest, LongArrayInsideAGroup) {
    const uint32_t n = 100000;
    std::string json = R"({"Outer":{"A":[)";
    // The expected payload is Z, a four-byte count and one byte per item: 100005 bytes in one
    // chunk.
    Bytes payload{1};
    for (uint8_t b : le(n, 4)) payload.push_back(b);
    for (uint32_t k = 0; k < n; ++k) {
        json += (k ? "," : "") + std::to_string(k % 251);
        payload.push_back(uint8_t(k % 251));
    }
    json += R"(],"Z":1}})";
    const std::vector<Chunk> chunks = encoded(arrayInGroup(), json);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].id, 14);
    // Compared as a truth value so that a failure prints the size instead of a hundred thousand
    // bytes.
    EXPECT_TRUE(chunks[0].payload == payload) << chunks[0].payload.size() << " bytes";
}

// The encoder's walks recurse once per level of the document: one nested deeper than the JSON
// reader reads, with its attribute texts expanded, is refused before they start.
TEST(JsonEncoderTest, DocumentsDeeperThanTheReaderAllowsAreRefused) {
    MessageBuilder m("0102");
    m.descriptor(1, {"<PTH>X", "<FRM>uint8"});
    KflParser parser;
    parser.decode(m.bytes().data(), m.bytes().size());

    // As deep as the reader reads, three levels down in a sample.
    std::string attributes;
    // The quotes are escaped because this nested object is placed as text inside a JSON string.
    for (int k = 0; k < 32; ++k) attributes += "{\\\"a\\\":";
    attributes += "1" + std::string(32, '}');
    sjson::Value probe;
    std::string unescaped = attributes;
    // The unescaped copy is read first, to prove that 32 levels are themselves within the reader's
    // limit.
    for (size_t at; (at = unescaped.find('\\')) != std::string::npos;) unescaped.erase(at, 1);
    ASSERT_TRUE(sjson::read(unescaped, probe));
    // Root object, Samples array and sample add three levels, 35 in all once the text is expanded,
    // and this must still encode. Only X has a descriptor, so one chunk comes out.
    const std::string json = R"({"Samples":[{"Attributes":")" + attributes + R"("}],"X":5})";
    ASSERT_NE(parser.encodeJson(json, 0), 0u);
    EXPECT_EQ(chunksOf(parser.data()), (std::vector<Chunk>{{1, {5}}}));

    sjson::Value deep = sjson::Array();
    sjson::Value* at = &deep;
    // Each array gets a single element, so it never reallocates and the pointer to the innermost
    // one stays valid.
    for (int k = 0; k < 100000; ++k) at = &at->getArray().emplace_back(sjson::Array());
    {
        JsonEncoder encoder(parser.descriptor());
        // The value is handed over directly, so no text reader can refuse it first: the encoder
        // has to check the depth itself.
        EXPECT_THROW(encoder.encode(deep), KbemException);
    }
    // Taken apart a level at a time: its destructor would recurse once per level.
    while (!deep.getArray().empty()) {
        // The inner value is moved out to a local first, because assigning to deep destroys the
        // array that holds it.
        sjson::Value below = std::move(deep.getArray()[0]);
        deep = std::move(below);
    }
}
