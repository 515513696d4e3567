/*
 * Checks the bytes that values become when encoded as chunks of id, size and payload, then the
 * state and header logic around them. Most tests make a descriptor with desc, encode one value
 * through a new builder and compare the whole output, so a refused value shows up as no bytes at
 * all. Differentials and base values are tested through EncoderState, whose callback records each
 * base value reported. The last test fills a descriptor registry from parsed payloads and reads
 * back the header and the lookup maps derived from it.
 */
#include "kbem/BKflBuilder.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <limits>

#include "KbemTestUtil.h"
#include "kbem/EncoderBase.h"
#include "kbem/EncoderState.h"

using namespace BKFL;
namespace pt = boost::property_tree;
using Bytes = std::vector<uint8_t>;

namespace {

// Test cases keep only the raw pointer from get(), so the returned shared_ptr has to stay in a
// local variable for as long as the cases are used.
std::shared_ptr<PathDescriptor> desc(uint16_t id, KflFormat format, const std::string& nil = "",
                                     bool hasNil = false) {
    auto d = std::make_shared<PathDescriptor>();
    d->id = id;
    d->format = format;
    d->type = PathDescriptor::PATH;
    d->path = "V";
    d->hasNilValue = hasNil;
    d->nilValue = nil;
    return d;
}

pt::ptree node(const std::string& text) {
    pt::ptree n;
    n.put_value(text);
    return n;
}

// The builder gets an empty weak_ptr, as these formats need no encoder state, and it is new on
// each call, so the result holds this value's chunk alone.
Bytes written(const PathDescriptor& d, const pt::ptree& n) {
    BKflBuilder b{std::weak_ptr<EncoderState>()};
    b.add(&d, n);
    return b.data();
}

Bytes written(const PathDescriptor& d, const sjson::Value& v) {
    BKflBuilder b{std::weak_ptr<EncoderState>()};
    b.add(&d, v);
    return b.data();
}

// Takes the compact form, such as 20200102T030405. A time before 1970 would give a negative count
// and wrap in the cast to unsigned.
uint64_t secondsTo(const char* isoBasic) {
    auto t = boost::posix_time::from_iso_string(isoBasic);
    return static_cast<uint64_t>(
        (t - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds());
}

}  // namespace

TEST(BKflBuilderTest, ChunkSizesAndHeaders) {
    // An id or size below 255 takes one byte. From 255 on, 0xFF comes first, followed by two bytes
    // for an id or four for a size, low byte first. So id 300 with 300 bytes of payload takes 3 +
    // 5 + 300 = 308. The id 255 itself needs the long form, because a lone 0xFF is the marker.
    EXPECT_EQ(BKflBuilder::calcChunkSize(7, 10), 12u);
    EXPECT_EQ(BKflBuilder::calcChunkSize(300, 10), 14u);
    EXPECT_EQ(BKflBuilder::calcChunkSize(7, 300), 306u);
    EXPECT_EQ(BKflBuilder::calcChunkSize(300, 300), 308u);
    BKflBuilder b{std::weak_ptr<EncoderState>()};
    EXPECT_TRUE(b.addChunkHeader(255, 0));
    EXPECT_TRUE(b.addChunkHeader(7, 256));
    EXPECT_EQ(b.data(), (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x07, 0xFF, 0x00, 0x01, 0x00, 0x00}));
}

TEST(BKflBuilderTest, TypedValuesTreeAndJson) {
    auto u16 = desc(12, KFL_UINT16);
    auto u8 = desc(3, KFL_UINT8);
    auto i8 = desc(3, KFL_INT8);
    auto f32 = desc(1, KFL_FLOAT32);
    auto f64 = desc(1, KFL_FLOAT64);
    auto s = desc(5, KFL_UTF8);
    auto b = desc(2, KFL_BOOL);
    auto e = desc(6, KFL_ENUM);
    // 513 is 0x0201 and is written low byte first. Halves round away from zero: -1.5 becomes -2
    // (0xFE) and 2.5 becomes 3. 300 keeps its low byte, 300 - 256 = 44 (0x2C). Empty text gives a
    // number a chunk of size 0, but a string still gets its terminator, while the placeholder text
    // writes no chunk.
    struct TreeCase {
        const PathDescriptor* d;
        const char* text;
        Bytes bytes;
    } tree[] = {
        {u16.get(), "513", {0x0C, 0x02, 0x01, 0x02}},
        {f32.get(), "1.5", {0x01, 0x04, 0x00, 0x00, 0xC0, 0x3F}},
        {f64.get(), "1.5", cat({{0x01, 0x08}, le(0x3FF8000000000000ull, 8)})},
        {s.get(), "ab", {0x05, 0x03, 0x61, 0x62, 0x00}},
        {s.get(), "", {0x05, 0x01, 0x00}},
        {i8.get(), "-1.5", {0x03, 0x01, 0xFE}},
        {u8.get(), "2.5", {0x03, 0x01, 0x03}},
        {u8.get(), "300", {0x03, 0x01, 0x2C}},
        {u8.get(), "abc", {0x03, 0x01, 0x00}},
        {u8.get(), "___PLACEHOLDER____", {}},
        {u8.get(), "", {0x03, 0x00}},
        {e.get(), "5", {0x06, 0x01, 0x05}},
    };
    for (const auto& c : tree) EXPECT_EQ(written(*c.d, node(c.text)), c.bytes) << c.text;
    // JSON text is not treated like tree text for an enum: "5" is written as its character code
    // 0x35, where the tree gives the number 5. A JSON null in a string field becomes the text
    // "null" with its terminator.
    struct JsonCase {
        const PathDescriptor* d;
        sjson::Value v;
        Bytes bytes;
    } json[] = {
        {b.get(), sjson::Value("no"), {0x02, 0x01, 0x01}},
        {b.get(), sjson::Value("0"), {0x02, 0x01, 0x00}},
        {b.get(), sjson::Value(4294967296ll), {0x02, 0x01, 0x00}},
        {e.get(), sjson::Value("5"), {0x06, 0x01, 0x35}},
        {e.get(), sjson::Value("12"), {0x06, 0x01, 0x00}},
        {e.get(), sjson::Value(5), {0x06, 0x01, 0x05}},
        {s.get(), sjson::Value(), {0x05, 0x05, 'n', 'u', 'l', 'l', 0x00}},
        {u16.get(), sjson::Value(513), {0x0C, 0x02, 0x01, 0x02}},
    };
    for (size_t i = 0; i < std::size(json); ++i)
        EXPECT_EQ(written(*json[i].d, json[i].v), json[i].bytes) << "json case " << i;
}

TEST(BKflBuilderTest, NilValueSkipsTheModifier) {
    auto d = desc(3, KFL_UINT8, "255", true);
    // 2 goes through the modifier and becomes 20 (0x14). The nil value 255 is written as it
    // stands, since 2550 would not fit the byte and a reader could no longer recognise it. The
    // marker text and a JSON null both select nil.
    d->encodeModifier.init("y*10", "y");
    EXPECT_EQ(written(*d, node("___NILVALUE___")), (Bytes{0x03, 0x01, 0xFF}));
    EXPECT_EQ(written(*d, sjson::Value()), (Bytes{0x03, 0x01, 0xFF}));
    EXPECT_EQ(written(*d, node("2")), (Bytes{0x03, 0x01, 0x14}));
}

TEST(BKflBuilderTest, MaxChunkSizeRefusesLargerChunks) {
    auto s = desc(5, KFL_UTF8);
    BKflBuilder b{std::weak_ptr<EncoderState>()};
    // The limit counts the whole chunk. Ten characters need 2 header bytes, 10 of text and a
    // terminator, 13 in all, so add returns 0 and leaves the buffer untouched; nine characters
    // make exactly 12.
    b.mMaxChunkSize = 12;
    EXPECT_EQ(b.add(s.get(), node("0123456789")), 0u);
    EXPECT_TRUE(b.data().empty());
    EXPECT_EQ(b.add(s.get(), node("012345678")), 12u);
}

// Values without an integer form, and times a format cannot hold, write nothing.
TEST(BKflBuilderTest, UnwritableNumbersAndTimesAreRefused) {
    auto u32 = desc(3, KFL_UINT32);
    auto utc32 = desc(4, KFL_UTC32);
    auto utc64 = desc(4, KFL_UTC64);
    // 2106-02-07T06:28:16 is 2^32 seconds after 1970, one more than 32 bits hold; the second
    // before it is 0xFFFFFFFF and is accepted below. The 1969 time is -1 second, which neither
    // unsigned format can express.
    struct Case {
        const PathDescriptor* d;
        sjson::Value v;
    } cases[] = {
        {u32.get(), sjson::Value("NAN")},
        {u32.get(), sjson::Value("INFINITY")},
        {u32.get(), sjson::Value(1e30)},
        {utc32.get(), sjson::Value("1969-12-31T23:59:59")},
        {utc32.get(), sjson::Value("2106-02-07T06:28:16")},
        {utc64.get(), sjson::Value("1969-12-31T23:59:59")},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(written(*cases[i].d, cases[i].v), Bytes{}) << "case " << i;
    // Beyond 2038 is fine where the format holds it.
    EXPECT_EQ(written(*utc32, sjson::Value("2106-02-07T06:28:15")),
              cat({{0x04, 0x04}, le(0xFFFFFFFFu, 4)}));
}

TEST(BKflBuilderTest, DateTimeTexts) {
    // The zone does not shift the seconds: 03:04:05 at +02:00 gives the same s as with no zone.
    // UTC64 counts microseconds, so .5 adds 500000, and LOCAL64 milliseconds, so it adds 500.
    // LOCAL64 also keeps the offset in its top byte in quarter hours: -05:30 is -330 minutes, or
    // -22. A date without a time converts to 0.
    uint64_t s = secondsTo("20200102T030405");
    struct Case {
        const char* text;
        KflFormat format;
        uint64_t value;
    } cases[] = {
        {"2020-01-02T03:04:05.5+02:00", KFL_UTC32, s},
        {"2020-01-02T03:04:05.5+02:00", KFL_UTC64, s * 1000000 + 500000},
        {"2020-01-02T03:04:05.5+02:00", KFL_TIME64, (2ull << 48) | s},
        {"2020-01-02T03:04:05.5-05:30", KFL_LOCAL64,
         (uint64_t(uint8_t(int8_t(-22))) << 56) | (s * 1000 + 500)},
        {"2020-01-02", KFL_UTC32, 0},
        {"2020-01-02", KFL_LOCAL64, 0},
        {"2020/01/02T03:04:05", KFL_UTC32, s},
        {"2040-01-01T00:00:00", KFL_UTC64, secondsTo("20400101T000000") * 1000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BKflBuilder::iso8601TimeConversion(c.text, c.format), c.value) << c.text;
    // Month 13 throws, unlike the bare date above, which quietly yields 0.
    EXPECT_ANY_THROW(BKflBuilder::iso8601TimeConversion("2020-13-02T03:04:05", KFL_UTC32));
}

TEST(BKflBuilderTest, BaseValuesOfD0) {
    auto state = std::make_shared<EncoderState>();
    int written = 0;
    state->setIntBaseValueCb([&](uint16_t, long long) { ++written; });
    auto base = desc(7, KFL_UINT32);
    auto d0 = desc(8, KFL_D0);
    d0->reference = base;
    BKflBuilder b(state);
    // A d0 chunk has no payload, so it can only state that the value equals its base. The first 5
    // establishes the base and add returns 0; the second matches it and yields just the header
    // bytes 08 00.
    EXPECT_EQ(b.add(d0.get(), sjson::Value(5)), 0u);
    EXPECT_EQ(b.add(d0.get(), sjson::Value(5)), 2u);
    EXPECT_EQ(b.data(), (Bytes{0x08, 0x00}));
    EXPECT_EQ(written, 1);
}

TEST(EncoderStateTest, Differentials) {
    auto base = desc(7, KFL_UINT32);
    // With REFERENCE each value is measured from the last base: 150 - 100 = 50, but 400 - 100 =
    // 300 exceeds a uint8, so 400 becomes a new base with difference 0. With DELTA_REFERENCE it is
    // measured from the value before: 200 - 90 = 110 fits an int8, so 100 stays the only base. The
    // last case reaches the int16 maximum exactly: 32762 + 5 = 32767.
    struct Case {
        KflFormat format;
        PathDescriptor::ReferenceType ref;
        std::vector<long long> values;
        std::vector<long long> diffs;
        std::vector<long long> bases;
    } cases[] = {
        {KFL_DUINT8, PathDescriptor::REFERENCE, {100, 150, 400, 410}, {0, 50, 0, 10}, {100, 400}},
        {KFL_DINT8, PathDescriptor::DELTA_REFERENCE, {100, 90, 200, 205}, {0, -10, 110, 5}, {100}},
        {KFL_DINT16, PathDescriptor::REFERENCE, {-5, 32762}, {0, 32767}, {-5}},
    };
    for (const auto& c : cases) {
        EncoderState state;
        std::vector<long long> bases;
        state.setIntBaseValueCb([&](uint16_t id, long long v) {
            // Bases are reported under the id of the referenced descriptor, 7, not the
            // differential's own 9.
            EXPECT_EQ(id, 7);
            bases.push_back(v);
        });
        auto d = desc(9, c.format);
        d->reference = base;
        d->referenceType = c.ref;
        std::vector<long long> diffs;
        for (long long v : c.values) diffs.push_back(state.getIntDifferential(d.get(), v));
        EXPECT_EQ(diffs, c.diffs);
        EXPECT_EQ(bases, c.bases);
    }
    // A repeated base value returns false as there is nothing new to write. NaN never compares
    // equal to itself, so it counts as changed every time.
    EncoderState state;
    EXPECT_TRUE(state.writeIntBaseValue(5, 7));
    EXPECT_FALSE(state.writeIntBaseValue(5, 7));
    double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(state.writeFloatBaseValue(5, nan));
    EXPECT_TRUE(state.writeFloatBaseValue(5, nan));
}

TEST(EncoderBaseTest, HeaderVersionAndDescriptorMaps) {
    struct Probe : EncoderBase {
        using EncoderBase::EncoderBase;
        size_t encode(const std::string&, unsigned long) override { return 0; }
    };
    // Only version 0112 depends on the descriptors: with an array opening registered the header
    // stays 0112, and with none it drops to 0102.
    struct Case {
        const char* version;
        std::vector<std::vector<const char*>> descriptors;
        const char* header;
    } cases[] = {
        {"0113", {{"<PTH>["}}, "KBEM0113"},
        {"0112", {{"<PTH>["}}, "KBEM0112"},
        {"0113", {}, "KBEM0113"},
        {"0112", {}, "KBEM0102"},
    };
    for (const auto& c : cases) {
        auto registry = std::make_shared<KflDescriptor>();
        registry->setVersion(c.version[2] == '1' && c.version[3] == '3' ? kKbemVersion0113
                                                                         : kKbemVersion0112);
        uint16_t id = 1;
        for (const auto& lines : c.descriptors) {
            std::string text;
            for (const char* l : lines) text += std::string(l) + "\n";
            auto payload = descriptorPayload(id++, text);
            registry->parseDescriptor(payload.data(), payload.size());
        }
        Probe p(registry);
        p.init(0);
        auto bytes = p.getData();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.header);
    }
    auto registry = std::make_shared<KflDescriptor>();
    const char* texts[] = {"<PTH>M10\n<FRM>uint8\n", "<PTH>M11\n<FRM>uint8\n",
                           "<GRP>10,11,10\n", "<GRP>11\n", "<PTH>Samples+Time\n<FRM>uint8\n",
                           "<PTH>Samples+Hr\n<FRM>uint8\n"};
    uint16_t ids[] = {10, 11, 50, 60, 1, 2};
    for (int i = 0; i < 6; ++i) {
        auto payload = descriptorPayload(ids[i], texts[i]);
        registry->parseDescriptor(payload.data(), payload.size());
    }
    Probe p(registry);
    // Descriptor 10 appears twice in group 50, yet the map lists that group once for it; 11
    // belongs to both groups.
    std::map<uint16_t, std::vector<uint16_t>> groups{{10, {50}}, {11, {50, 60}}};
    EXPECT_EQ(p.groupsOfMember(), groups);
    // Time has the lower id and was also registered before Hr, so it is the first member of
    // Samples.
    EXPECT_EQ(p.firstMembers().at("Samples"), "Time");
}
