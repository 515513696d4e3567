/*
 * Feeds hand-built descriptor and chunk messages through KflStreamParser into a small DecoderBase
 * subclass, then compares the values the base produced, and for group repetitions also the byte
 * counts, with fixed lists. Descriptors and chunks take effect in message order, so the order of
 * the builder calls is part of what each case checks: a redefinition or a new base value changes
 * only the chunks after it. The last two tests leave the parser out and call the time and
 * precision conversions directly, the latter against printf and strtod as the reference.
 */
#include "kbem/DecoderBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "KbemTestUtil.h"
#include "kbem/KflStreamParser.h"

using namespace BKFL;

namespace {

// Records every value the base finishes, with the bytes it consumed.
class RecordingDecoder : public DecoderBase {
public:
    // The registry arrives as a weak_ptr, so the caller has to hold the shared_ptr for as long as
    // the decoder is in use; each test keeps one in a local variable declared before the decoder.
    explicit RecordingDecoder(std::weak_ptr<KflDescriptor> registry, bool enumsAsNumbers = false)
        : DecoderBase(std::move(registry), enumsAsNumbers) {}
    void get(std::ostream&) override {}
    // Hands the bytes on to getValueFromChunk, which reports through its last argument how many it
    // used. That count is returned to the caller, and a group needs it to find where its next
    // member starts.
    size_t addChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                    size_t available) override {
        size_t consumed = 0;
        values.push_back(getValueFromChunk(d, data, size, available, consumed));
        consumedBytes.push_back(consumed);
        return consumed;
    }
    std::vector<Value> values;
    // Runs parallel to values: addChunk pushes one entry to each, so index i in both describes the
    // same value.
    std::vector<size_t> consumedBytes;
};

// Runs one message through a fresh registry and decoder, so no descriptor or running series value
// carries over from one case to the next.
std::vector<Value> decode(const MessageBuilder& m, bool enumsAsNumbers = false) {
    auto registry = std::make_shared<KflDescriptor>();
    RecordingDecoder decoder(registry, enumsAsNumbers);
    DataBuffer buffer{m.bytes().data(), m.bytes().size(), 0};
    KflStreamParser(false).parse(decoder, buffer, true);
    return decoder.values;
}

}  // namespace

// Traces for the less obvious cases: with prec=1 and the modifier, 123 becomes 12.3. In the
// differential series 100, +5, +3 reaches 108, the nil value, and gives an empty value without
// moving the base, so the next +1 yields 106 and not 109. A DELTAREF member advances its target's
// series (1000, 1005, 1010), while a plain REF adds to the target's last value each time (1005,
// 1005), or to nothing while the target has none.
TEST(DecoderBaseTest, ValuesOfOneSeries) {
    // A default Value() stands for a nil or otherwise absent result. Integer nil texts are matched
    // as text, so 0255 does not match 255, whereas real ones are matched as numbers, so +2.50
    // matches 2.5. A real nil text that is not wholly a number, such as 2.5x or x1, leaves even
    // 1.0 empty.
    struct Case {
        const char* name;
        MessageBuilder message;
        // A text loses just one terminating zero, so A, B, 0, 0 keeps three characters. A chunk
        // shorter than its format is still decoded: the single byte 7 gives the uint16 value 7.
        std::vector<Value> values;
    } cases[] = {
        {"nil, modifier and precision",
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>uint16,nill=65535,prec=1", "<MOD>x/10,y*10"})
                       .chunk(1, {0xFF, 0xFF})
                       .chunk(1, {0x0A, 0x00})
                       .chunk(1, {0x7B, 0x00})),
         {Value(), Value(1.0), Value(12.3)}},
        {"enum nil texts",
         // The byte 255 reads as -1 for the nil test.
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>enum,nill=255,255=All"})
                       .descriptor(2, {"<FRM>enum,nill=-1,1=On"})
                       .chunk(1, {255})
                       .chunk(2, {255})
                       .chunk(2, {1})
                       .chunk(2, {2})),
         {Value("All"), Value(), Value("On"), Value()}},
        {"differential series with nil",
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>duint8,nill=108"})
                       .chunk(1, {100})
                       .chunk(1, {5})
                       .chunk(1, {3})
                       .chunk(1, {1})),
         {Value(100ull), Value(105ull), Value(), Value(106ull)}},
        {"delta reference runs on the target's series",
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>uint32"})
                       .descriptor(2, {"<FRM>duint8", "<DELTAREF>1"})
                       .chunk(1, le(1000, 4))
                       .chunk(2, {5})
                       .chunk(2, {5})
                       .chunk(1, le(7, 4))
                       .chunk(2, {1})),
         {Value(1000u), Value(1005u), Value(1010u), Value(7u), Value(8u)}},
        {"plain reference leaves the target alone",
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>uint32"})
                       .descriptor(2, {"<FRM>duint8", "<REF>1"})
                       .chunk(2, {4})
                       .chunk(1, le(1000, 4))
                       .chunk(2, {5})
                       .chunk(2, {5})),
         {Value((unsigned char)4), Value(1000u), Value(1005u), Value(1005u)}},
        {"texts and short chunks",
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>utf8,nill=none"})
                       .descriptor(2, {"<FRM>uint16"})
                       .chunk(1, {'A', 'B', 0, 0})
                       .chunk(1, {'n', 'o', 'n', 'e', 0})
                       .chunk(2, {7})),
         {Value(std::string("AB\0", 3)), Value(), Value((unsigned short)7)}},
        {"integer nil texts match only as the number's own decimal text",
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>uint8,nill=0255"})
                       .descriptor(2, {"<FRM>uint8,nill=+255"})
                       .descriptor(3, {"<FRM>uint8,nill= 255"})
                       .descriptor(4, {"<FRM>uint8,nill=255.0"})
                       .descriptor(5, {"<FRM>int16,nill=-01"})
                       .descriptor(6, {"<FRM>int16,nill=-1"})
                       .descriptor(7, {"<FRM>uint64,nill=18446744073709551615"})
                       .descriptor(8, {"<FRM>int8,nill=-128,prec=1"})
                       .chunk(1, {255})
                       .chunk(2, {255})
                       .chunk(3, {255})
                       .chunk(4, {255})
                       .chunk(5, {0xFF, 0xFF})
                       .chunk(6, {0xFF, 0xFF})
                       .chunk(7, le(~0ull, 8))
                       .chunk(8, {0x80})),
         {Value((unsigned char)255), Value((unsigned char)255), Value((unsigned char)255),
          Value((unsigned char)255), Value((short)-1), Value(), Value(), Value()}},
        {"real nil texts",
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>float32,nill=1.5"})
                       .descriptor(2, {"<FRM>float64,nill=+2.50"})
                       .descriptor(3, {"<FRM>float64,nill=2.5x"})
                       .chunk(1, le(0x3FC00000, 4))
                       .chunk(1, le(0x3F800000, 4))
                       .chunk(2, le(0x4004000000000000ull, 8))
                       .chunk(3, le(0x3FF0000000000000ull, 8))
                       .chunk(3, le(0x7FF8000000000000ull, 8))),
         {Value(), Value(1.0f), Value(), Value(), Value()}},
        {"floats with nil texts",
         std::move(MessageBuilder()
                       .descriptor(1, {"<FRM>float32,nill=nan"})
                       .descriptor(2, {"<FRM>float64,nill=x1"})
                       .chunk(1, le(0x7FC00000, 4))
                       .chunk(1, le(0x3F800000, 4))
                       .chunk(2, le(0x3FF0000000000000ull, 8))),
         {Value(), Value(1.0f), Value()}},
    };
    for (auto& c : cases) {
        auto values = decode(c.message);
        // ASSERT rather than EXPECT, because the loop below indexes both lists by the same i and
        // would run past the end of the shorter one.
        ASSERT_EQ(c.values.size(), values.size()) << c.name;
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(c.values[i], values[i])
                << c.name << " #" << i << ": " << values[i].cast_value<std::string>();
    }
    // With numbers requested, a listed code comes back as its number, but code 2, which has no
    // text in the descriptor, still comes out empty.
    auto numbers = decode(
        std::move(MessageBuilder().descriptor(1, {"<FRM>enum:1=On"}).chunk(1, {1}).chunk(1, {2})),
        true);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((std::vector<Value>{Value((unsigned char)1), Value()}), numbers);
}

TEST(DecoderBaseTest, GroupMembersFollowTheRegistry) {
    auto registry = std::make_shared<KflDescriptor>();
    RecordingDecoder decoder(registry);
    // Between the group's chunks its second member is replaced and its third refused.
    const std::string longPath = "<PTH>" + std::string(KflDescriptor::kMaxPathBytes + 1, 'C');
    // The group descriptor is sent once and never repeated, so its members must be looked up again
    // for each chunk. After member 2 turns into uint16 the same group reads 1, then the two bytes
    // 2, 0, then 3. The last chunk holds bytes for the first two members alone.
    auto m = MessageBuilder()
                 .descriptor(1, {"<PTH>A", "<FRM>uint8"})
                 .descriptor(2, {"<PTH>B", "<FRM>uint8"})
                 .descriptor(3, {"<PTH>C", "<FRM>uint8"})
                 .descriptor(4, {"<GRP>1,2,3"})
                 .chunk(4, {1, 2, 3})
                 .descriptor(2, {"<PTH>B", "<FRM>uint16"})
                 .chunk(4, {1, 2, 0, 3})
                 .descriptor(3, {longPath.c_str(), "<FRM>uint8"})
                 .chunk(4, {1, 2, 0});
    DataBuffer buffer{m.bytes().data(), m.bytes().size(), 0};
    KflStreamParser(false).parse(decoder, buffer, true);
    const Value one((unsigned char)1), two((unsigned char)2), three((unsigned char)3);
    const Value wideTwo((unsigned short)2);
    EXPECT_EQ((std::vector<Value>{one, two, three, one, wideTwo, three, one, wideTwo}),
              decoder.values);
}

TEST(DecoderBaseTest, GroupRepetitions) {
    auto registry = std::make_shared<KflDescriptor>();
    RecordingDecoder decoder(registry);
    // The eight bytes cover the member list more than twice, so the group starts again at member 1
    // whenever bytes remain. The d0 member takes no bytes and repeats A's value through its
    // reference.
    auto m = MessageBuilder()
                 .descriptor(1, {"<PTH>A", "<FRM>uint8"})
                 .descriptor(2, {"<FRM>d0", "<REF>1"})
                 .descriptor(3, {"<PTH>T", "<FRM>utf8"})
                 .descriptor(4, {"<GRP>1,2,3"})
                 .chunk(4, {10, 'A', 'B', 0, 20, 'C', 0, 30});
    DataBuffer buffer{m.bytes().data(), m.bytes().size(), 0};
    KflStreamParser(false).parse(decoder, buffer, true);
    // The last repetition runs out after A: the d0 member still comes, the text does not.
    const Value a10((unsigned char)10), a20((unsigned char)20), a30((unsigned char)30);
    EXPECT_EQ((std::vector<Value>{a10, a10, Value("AB"), a20, a20, Value("C"), a30, a30}),
              decoder.values);
    // A text's count includes its terminator, so AB uses 3 bytes though the value has two
    // characters. The counts add up to 8, the whole chunk.
    EXPECT_EQ((std::vector<size_t>{1, 0, 3, 1, 0, 2, 1, 0}), decoder.consumedBytes);
}

TEST(DecoderBaseTest, TimeRendering) {
    const uint64_t s = 1600000000;  // 2020-09-13T12:26:40
    // Seconds fill the low 32 bits, minutes the next 16 and hours the top 16. Going through
    // uint16_t stops a negative offset from sign-extending over its neighbours. A minute field of
    // -7 is expected to be dropped, leaving +01:00.
    auto time64 = [&](int hours, int minutes) {
        return s | uint64_t(uint16_t(minutes)) << 32 | uint64_t(uint16_t(hours)) << 48;
    };
    // Milliseconds sit in the low 56 bits and a signed count of quarter hours in the top byte: -9
    // is -135 minutes, shown as -02:15. For -1 the hours are zero, yet the minus sign must
    // survive, as in -00:15.
    auto local64 = [&](int q) { return (s * 1000 + 123) | uint64_t(uint8_t(int8_t(q))) << 56; };
    struct Case {
        uint64_t value;
        KflFormat format;
        const char* text;
    } cases[] = {
        {time64(2, 30), KFL_TIME64, "2020-09-13T12:26:40.000+02:30"},
        {time64(-5, 0), KFL_TIME64, "2020-09-13T12:26:40.000-05:00"},
        {time64(1, -7), KFL_TIME64, "2020-09-13T12:26:40.000+01:00"},
        {0, KFL_UTC32, "1970-01-01T00:00:00.000+00:00"},
        {s * 1000000 + 123456, KFL_UTC64, "2020-09-13T12:26:40.123+00:00"},
        {local64(-1), KFL_LOCAL64, "2020-09-13T12:26:40.123-00:15"},
        {local64(9), KFL_LOCAL64, "2020-09-13T12:26:40.123+02:15"},
        {local64(-9), KFL_LOCAL64, "2020-09-13T12:26:40.123-02:15"},
        {local64(-4), KFL_LOCAL64, "2020-09-13T12:26:40.123-01:00"},
        {local64(0), KFL_LOCAL64, "2020-09-13T12:26:40.123+00:00"},
        {1ull << 62, KFL_UTC32, ""},
        {s, KFL_UINT32, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, DecoderBase::iso8601TimeConversion(c.value, c.format)) << c.text;
}

// A value rounded to its decimals is the double its "%.*f" text reads back as, over values of
// every magnitude, halves that round either way, negatives and the widest precisions.
TEST(DecoderBaseTest, PrecisionRoundsAsItsTextReadsBack) {
    auto registry = std::make_shared<KflDescriptor>();
    RecordingDecoder decoder(registry);
    // The fixed seed gives a build the same values on every run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    // Includes both zeros, exact ties, the largest finite double and the smallest subnormal.
    std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 1e-300, 1.7976931348623157e308,
                                  123.456789, -98765.4321, 0.1 + 0.2, 5e-324};
    for (int i = 0; i < 4000; ++i) {
        // The exponent runs from -60 to 59, applied below to numbers between -1000 and 1000 in
        // steps of a thousandth.
        double scale = std::ldexp(1.0, int(random() % 120) - 60);
        values.push_back((double(random() % 2000001) - 1000000.0) / 1000.0 * scale);
        // Halfway between two texts of a few decimals, a bit above and below, exact halves of
        // binary fractions, and integers about where the integers of the rounding run out.
        const double half = (double(random() % 100000) + 0.5) / std::pow(10.0, double(random() % 8));
        values.insert(values.end(), {half, std::nextafter(half, 0.0), std::nextafter(half, 1e300),
                                     std::ldexp(double(random() % 4096) + 0.5, -int(random() % 12)),
                                     std::ldexp(1.0, 53 - int(random() % 50)) - double(random() % 5)});
        uint64_t bits = random();
        double any = 0.0;
        std::memcpy(&any, &bits, sizeof any);
        // Random bit patterns can also form infinities and NaN. NaN is unequal even to itself, so
        // it would fail the equality check below whatever the result.
        if (std::isfinite(any)) values.push_back(any);
    }
    PathDescriptor d;
    for (unsigned precision : {0u, 1u, 2u, 3u, 4u, 6u, 9u, 12u, 15u, 16u, 17u, 30u, 254u}) {
        d.precision = uint8_t(precision);
        for (double x : values) {
            // The largest double has 309 digits before the point; with sign, point and terminator
            // that is 312 characters plus the decimals, so 400 leaves room and nothing is cut off.
            std::vector<char> text(400 + precision);
            std::snprintf(text.data(), text.size(), "%.*f", int(precision), x);
            const double expected = std::strtod(text.data(), nullptr);
            const double got = decoder.applyPrecision(&d, Value(x)).cast_value<double>();
            // Compared separately because -0.0 == 0.0 holds: a small negative value that rounds to
            // -0 must keep its sign, which the equality check alone would not notice.
            ASSERT_EQ(std::signbit(expected), std::signbit(got)) << x << " prec " << precision;
            // Exact equality without a tolerance, since the result has to be the very double that
            // the text parses to.
            ASSERT_EQ(expected, got) << x << " prec " << precision;
        }
    }
}
