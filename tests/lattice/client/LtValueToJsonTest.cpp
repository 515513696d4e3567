/*
 * Checks the conversion of values received from a device into JSON, which ltValueToJson delivers
 * as the member Content of a result map. Scalars, texts and byte lists are wrapped in client value
 * classes and converted without metadata. Structures are first encoded against a container built
 * from a compiled description and then converted with a container that describes the same types.
 * The tests also fix what happens to the map and to the container: a value without content empties
 * the map, while a failed structure leaves the map alone and removes its type from the container.
 */
#include "lattice/client/LtValueToJson.h"

#include <gtest/gtest.h>

#include <limits>

#include "lattice/client/ClientTestSupport.h"
#include "lattice/client/StreamValue.h"
#include "lattice/client/Value.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace ltclient {
namespace {

using Result = std::unordered_map<std::string, ltjson::Json>;
using lattice::services::RecordFields;

// The dumped "Content" of a converted value ("<none>" for no member, "<failed>" on failure).
std::string convert(const lattice::Value& value,
                    const std::shared_ptr<MetadataContainer>& container = nullptr) {
    Result out;
    if (!ltValueToJson(value, container, out)) {
        return "<failed>";
    }
    const auto it = out.find("Content");
    return it == out.end() ? "<none>" : it->second.dump();
}

// A JSON text in the form dump writes.
std::string dumped(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error).dump();
}

// T selects the lattice type of the value. The narrow types have to be named at the call, as a
// literal such as -5 would otherwise be deduced as int.
template <typename T>
std::string convertScalar(T scalar) {
    return convert(Value<T>(scalar).getValue());
}

// Mostly the ends of each range. The largest 64-bit unsigned number, 18446744073709551615, has no
// exact double and would come out as ...616 if it were converted through one.
TEST(LtValueToJsonTest, Scalars) {
    EXPECT_EQ(convertScalar(true), "true");
    EXPECT_EQ(convertScalar<signed char>(-5), "-5");
    EXPECT_EQ(convertScalar<unsigned char>(255), "255");
    EXPECT_EQ(convertScalar<short>(-32768), "-32768");
    EXPECT_EQ(convertScalar<unsigned short>(65535), "65535");
    EXPECT_EQ(convertScalar<int>(-1), "-1");
    EXPECT_EQ(convertScalar<unsigned int>(4294967295u), "4294967295");
    EXPECT_EQ(convertScalar(std::numeric_limits<long long>::min()), "-9223372036854775808");
    EXPECT_EQ(convertScalar(std::numeric_limits<unsigned long long>::max()),
              "18446744073709551615");
    EXPECT_EQ(convertScalar(2.5), "2.5");

    Result out;
    // A float is widened as it is: 0.1f becomes about 0.10000000149, not the double nearest to
    // 0.1. Both comparisons are needed to show that no rounding to a shorter decimal takes place.
    ASSERT_TRUE(ltValueToJson(Value<float>(0.1f).getValue(), nullptr, out));
    EXPECT_EQ(out.at("Content").number_value(), static_cast<double>(0.1f));
    EXPECT_NE(out.at("Content").number_value(), 0.1);
}

TEST(LtValueToJsonTest, NoValueAndByteStreamGiveAnEmptyMap) {
    for (const std::uint16_t type : {lattice::NONE, lattice::BYTE_STREAM}) {
        // The old member shows that the map is cleared, and the null data pointer that neither
        // type has its data read.
        Result out{{"Old", ltjson::Json(1)}};
        EXPECT_TRUE(ltValueToJson(lattice::Value(type, 3, 0, nullptr), nullptr, out));
        EXPECT_TRUE(out.empty()) << type;
    }
}

// The sequence is the byte 0x0F, one control byte and the three UTF-8 bytes of the euro sign. The
// cases accept 0x01, 0x05 and 0x1F as the middle byte and reject 0x20. A euro sign alone, or a
// sequence cut short at the end of the text, stays as it is.
TEST(LtValueToJsonTest, TextsLoseTheFormattingSequenceOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: without
    // the break, the B or the e of end would become part of the escape.
    const Case cases[] = {
        {"A\x0F\x05\xE2\x82\xAC"
         "B",
         "AB"},
        {"\x0F\x20\xE2\x82\xAC", "\x0F\x20\xE2\x82\xAC"},
        {"\x0F\x05 no euro", "\x0F\x05 no euro"},
        {"\x0F\x01\xE2\x82\xAC\x0F\x1F\xE2\x82\xAC"
         "end\x0F\x1F\xE2\x82",
         "end\x0F\x1F\xE2\x82"},
        {"tab\tand \xE2\x82\xAC", "tab\tand \xE2\x82\xAC"},
        {"", ""},
    };
    for (const Case& c : cases) {
        Result out;
        ASSERT_TRUE(ltValueToJson(Value<std::string>(c.text).getValue(), nullptr, out));
        // Compares the raw string and not the dump, which would escape the control bytes.
        EXPECT_EQ(out.at("Content").string_value(), c.expected) << c.text;
    }
}

// Base64 written out plainly, to check the library's output against.
std::string referenceBase64(const std::vector<std::uint8_t>& bytes) {
    static const char* const kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        // A short last group is filled up with zero bits. For the single byte 0x61 the group is
        // 0x610000.
        for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? bytes[i + k] : 0);
        for (std::size_t k = 0; k < 4; ++k) {
            // n bytes yield n + 1 letters and the rest is padding. With 0x610000 the first two
            // six-bit parts are 24 and 16, giving Y and Q, and then two equals signs follow.
            text.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return text;
}

TEST(LtValueToJsonTest, ByteListsAreBase64OnOneLine) {
    const auto encode = [](const std::vector<std::uint8_t>& bytes) {
        Result out;
        EXPECT_TRUE(
            ltValueToJson(StreamValue(bytes.data(), bytes.size()).getValue(), nullptr, out));
        return out.at("Content").string_value();
    };
    EXPECT_EQ(encode({'a', 'b', 'c'}), "YWJj");
    EXPECT_EQ(encode({'a'}), "YQ==");
    EXPECT_EQ(encode({}), "");
    // Across the encoder's line length and its 512-byte chunks.
    for (const std::size_t length : {54u, 55u, 300u, 511u, 512u, 513u, 1500u}) {
        std::vector<std::uint8_t> bytes(length);
        // The pattern takes 256 steps to repeat, so bytes that are lost or swapped at a chunk
        // border change the text.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        const std::string text = encode(bytes);
        EXPECT_EQ(text, referenceBase64(bytes)) << length;
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    // 300 bytes are 100 groups of four letters; one line break would already make the text longer.
    EXPECT_EQ(encode(std::vector<std::uint8_t>(300)).size(), 400u);

    // A received chunk holds only its own bytes, whatever total the stream announces, and
    // whether or not the sender marked it as a chunk.
    for (const std::uint8_t flags : {lattice::ByteStream::kFlagChunkPrepared, std::uint8_t{0}}) {
        // The block has room for the header and three bytes only. A conversion that went by the
        // announced total of 5000 would read far beyond it.
        alignas(8) std::uint8_t block[lattice::ByteStream::kHeaderSize + 3] = {};
        auto* chunk = lattice::ByteStream::init(block, 5000);
        chunk->setFlags(flags);
        chunk->setChunkLength(3);
        std::memcpy(chunk->getData(), "abc", 3);
        EXPECT_EQ(convert(lattice::Value(lattice::LIST_OF_BYTES, 3, 9, chunk)), "\"YWJj\"");
    }
}

// The container is filled first and calculated afterwards, since encoding and conversion both
// depend on the finished layouts.
class StructureToJsonTest : public ::testing::Test {
protected:
    StructureToJsonTest() : mCompiled(test::kDeviceDescription) {
        mContainer = std::make_shared<MetadataContainer>("SER1", "H");
        mCompiled.fill(*mContainer);
        mContainer->doDataTypeCalculations();
    }

    // name "rec", count absent, level -1, inner {5, "in", 1}, the given samples, big, ratio 3.
    static void record(RecordFields& f, std::size_t samples) {
        // The calls must follow the order of the fields. An absent field is a lone present(false),
        // while present() goes ahead of the nested structure and of the array, whose element count
        // is then given by number.
        f.property("rec").present(false).property(-1);
        f.present().property(5).property("in").property(1);
        f.present().number(static_cast<std::int64_t>(samples));
        for (std::size_t i = 0; i < samples; ++i) {
            // Element i has t = i + 1, no label for even i and the label b for odd i, and the mode
            // i % 2. Two samples are therefore {1, null, 0} and {2, "b", 1}.
            f.property(static_cast<std::int64_t>(i + 1));
            if (i % 2 == 0) {
                f.present(false);
            } else {
                f.property("b");
            }
            f.property(static_cast<std::int64_t>(i % 2));
        }
        // The -1 is written to an unsigned 64-bit field and reads back as 18446744073709551615.
        f.property(-1).property(3);
    }

    test::CompiledMetadata mCompiled;
    std::shared_ptr<MetadataContainer> mContainer;
};

TEST_F(StructureToJsonTest, NestedStructuresArraysAndEnumerations) {
    const test::EncodedStructure value(*mContainer, test::kRecord,
                                       [](RecordFields& f) { record(f, 2); });
    ASSERT_TRUE(value.valid());
    EXPECT_EQ(
        convert(value.value(), mContainer),
        dumped(R"({"name":"rec","count":null,"level":-1,"inner":{"t":5,"label":"in","mode":1},)"
               R"("samples":[{"t":1,"label":null,"mode":0},{"t":2,"label":"b","mode":1}],)"
               R"("big":18446744073709551615,"ratio":3})"));

    // An array that is present but has no elements must give [], not null, which is kept for
    // absent fields.
    const test::EncodedStructure empty(*mContainer, test::kRecord,
                                       [](RecordFields& f) { record(f, 0); });
    ASSERT_TRUE(empty.valid());
    EXPECT_NE(convert(empty.value(), mContainer).find(R"("samples": [],)"), std::string::npos);

    // A structure that holds an array of itself.
    const test::EncodedStructure tree(*mContainer, test::kNode, [](RecordFields& f) {
        // Reads as value 1, children present with one element, then for that element value 2 and
        // children present with none. The count of 0 is what ends the recursion.
        f.property(1).present().number(1).property(2).present().number(std::int64_t{0});
    });
    ASSERT_TRUE(tree.valid());
    EXPECT_EQ(convert(tree.value(), mContainer),
              dumped(R"({"value":1,"children":[{"value":2,"children":[]}]})"));
}

TEST_F(StructureToJsonTest, PropertiesWithoutANameAreLeftOut) {
    const test::EncodedStructure value(*mContainer, test::kSample, [](RecordFields& f) {
        f.property(9).property("x").property(std::int64_t{0});
    });
    ASSERT_TRUE(value.valid());
    LT_RES::DataTypeMetadata sample;
    ASSERT_TRUE(mContainer->get(test::kSample, sample));
    // Takes away the name of label, the second property. The walk still has to step over its text
    // x, or mode would be read from the wrong place.
    mContainer->removeString(sample.properties[1].nameId);
    EXPECT_EQ(convert(value.value(), mContainer), dumped(R"({"t":9,"mode":0})"));
}

TEST_F(StructureToJsonTest, LayoutsAreCalculatedOnAFailedWalk) {
    const test::EncodedStructure value(*mContainer, test::kRecord,
                                       [](RecordFields& f) { record(f, 1); });
    ASSERT_TRUE(value.valid());
    auto fresh = std::make_shared<MetadataContainer>("SER1", "H");
    mCompiled.fill(*fresh);
    // Filling alone does not calculate the layouts; this is the value the record type has until
    // then.
    ASSERT_EQ(fresh->getDataType(test::kRecord)->getLayout(), 0x0030);
    EXPECT_EQ(convert(value.value(), fresh), convert(value.value(), mContainer));
    // The calculation is done in the container that was passed in and stays there for later
    // conversions.
    EXPECT_EQ(fresh->getDataType(test::kRecord)->getLayout(),
              mContainer->getDataType(test::kRecord)->getLayout());
}

TEST_F(StructureToJsonTest, AStructureThatCannotBeReadIsDroppedFromTheContainer) {
    const test::EncodedStructure value(*mContainer, test::kRecord,
                                       [](RecordFields& f) { record(f, 1); });
    ASSERT_TRUE(value.valid());
    // A container that lacks the member type.
    auto partial = std::make_shared<MetadataContainer>("SER1", "H");
    mCompiled.fill(*partial);
    // The record type is still there but now refers to a type the container does not know, so the
    // walk fails even after a recalculation.
    partial->removeDataType(test::kSample);
    Result out{{"Old", ltjson::Json(1)}};
    EXPECT_FALSE(ltValueToJson(value.value(), partial, out));
    // On failure the caller's map keeps its old content, unlike the cases without content, which
    // clear it.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(partial->getDataType(test::kRecord), nullptr);
    EXPECT_EQ(convert(value.value(), nullptr), "<failed>");
}

}  // namespace
}  // namespace ltclient
