/*
 * Tests the tagged value that refers to data held elsewhere: numeric casts, construction from
 * different sources, raw conversion helpers and the life of structures. A table drives the casts
 * by reading one source as each target type. The structure tests follow a value from serialized to
 * deserialized storage and count, through the codec fake, how often the decoded data is released.
 * Flags are checked as whole numbers: bits 2 and 3 hold the storage kind, and the remaining bits
 * are separate marks.
 */
#include "lattice/middleware/value/Value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/value/StructureCodecFake.h"
#include "lattice/middleware/value/ValueStorage.h"

namespace {

using lattice::Value;
using lattice::ValueStorage;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// One source value and what it reads as in every target type.
struct CastCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
    // and underscores only.
    const char* name;
    // Holds the data the value points at, so it has to live as long as that value; the test
    // parameter does.
    ValueStorage source;
    uint16_t tag;  // 0: the storage's own tag
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    double d;
    bool b;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const CastCase& c) { return os << c.name; }

class ValueCastTest : public ::testing::TestWithParam<CastCase> {};

TEST_P(ValueCastTest, ReadsAsEveryTarget) {
    const CastCase& c = GetParam();
    // A nonzero tag reads the stored bytes under another type than the storage reports.
    // BoolByteTwo uses this to get a byte of 2 under tag 1, which a bool source could not supply.
    const Value value(c.tag != 0 ? c.tag : c.source.getType(), Value::kLocalFlags, 0,
                      const_cast<void*>(c.source.getData()));
    EXPECT_EQ(c.i8, value.castTo<int8_t>());
    EXPECT_EQ(c.u8, value.castTo<uint8_t>());
    EXPECT_EQ(c.i16, value.castTo<int16_t>());
    EXPECT_EQ(c.u16, value.castTo<uint16_t>());
    EXPECT_EQ(c.i32, value.castTo<int32_t>());
    EXPECT_EQ(c.u32, value.castTo<uint32_t>());
    EXPECT_EQ(c.i64, value.castTo<int64_t>());
    EXPECT_EQ(c.u64, value.castTo<uint64_t>());
    EXPECT_EQ(c.f, value.castTo<float>());
    EXPECT_EQ(c.d, value.castTo<double>());
    EXPECT_EQ(c.b, value.castToBool());
}

constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// Neighbouring doubles are 2048 apart in this range, so this is the first one above 2^63 and
// converts to double without loss. Its low 16 bits are 2048 and its low 8 bits are 0, as the
// narrow columns expect.
constexpr uint64_t kAboveI64 = 9223372036854777856ull;  // 2^63 + 2048

// Integers keep their low bits: -300 is 0xFED4 in 16 bits, so it reads as 0xD4, which is 212
// unsigned and -44 signed. Floating values drop the fraction first, so 300.7 becomes 300 and then
// 44 in 8 bits. Out of range they give the minimum: 4e9 reads as kI32Min in 32 bits, and the
// narrower targets get its low bits, 0, where the integer 4000000000 gives 10240. Likewise 1e19 as
// uint32_t is 0, the low half of kI64Min. Text is not parsed, so "42" reads as 0, as do structures
// and tags without data.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueCastTest,
    ::testing::Values(
        // clang-format off
        //        name          source                       tag  i8    u8   i16     u16    i32          u32          i64                   u64                     f             d                     b
        CastCase{"BoolTrue",    ValueStorage(true),           0,   1,    1,   1,      1,     1,           1,           1,                    1,                      1,            1,                    true},
        CastCase{"BoolByteTwo", ValueStorage(uint8_t(2)),     1,   2,    2,   2,      2,     2,           2,           2,                    2,                      1,            1,                    true},
        CastCase{"Int8Minus1",  ValueStorage(int8_t(-1)),     0,   -1,   255, -1,     65535, -1,          4294967295u, -1,                   kU64Max,                -1,           -1,                   true},
        CastCase{"Uint8Max",    ValueStorage(uint8_t(255)),   0,   -1,   255, 255,    255,   255,         255,         255,                  255,                    255,          255,                  true},
        CastCase{"Int16_300",   ValueStorage(int16_t(300)),   0,   44,   44,  300,    300,   300,         300,         300,                  300,                    300,          300,                  true},
        CastCase{"Int16Neg300", ValueStorage(int16_t(-300)),  0,   -44,  212, -300,   65236, -300,        4294966996u, -300,                 kU64Max - 299,          -300,         -300,                 true},
        CastCase{"Uint16Max",   ValueStorage(uint16_t(65535)),0,   -1,   255, -1,     65535, 65535,       65535,       65535,                65535,                  65535,        65535,                true},
        CastCase{"Int32Neg",    ValueStorage(int32_t(-70000)),0,   -112, 144, -4464,  61072, -70000,      4294897296u, -70000,               kU64Max - 69999,        -70000,       -70000,               true},
        CastCase{"Uint32Big",   ValueStorage(uint32_t(4000000000u)),0,0,  0,   10240,  10240, -294967296,  4000000000u, 4000000000,           4000000000,             4e9f,         4e9,                  true},
        CastCase{"Int64Minus1", ValueStorage(int64_t(-1)),    0,   -1,   255, -1,     65535, -1,          4294967295u, -1,                   kU64Max,                -1,           -1,                   true},
        CastCase{"Uint64Top",   ValueStorage(uint64_t(kAboveI64)),0,0,    0,   2048,   2048,  2048,        2048,        kI64Min + 2048,       kAboveI64,              9.223372e18f, 9223372036854777856.0, true},
        CastCase{"FloatNeg1_5", ValueStorage(-1.5f),          0,   -1,   255, -1,     65535, -1,          4294967295u, -1,                   kU64Max,                -1.5f,        -1.5,                 true},
        CastCase{"Float300_7",  ValueStorage(300.7f),         0,   44,   44,  300,    300,   300,         300,         300,                  300,                    300.7f,       double(300.7f),       true},
        CastCase{"FloatZero",   ValueStorage(0.0f),           0,   0,    0,   0,      0,     0,           0,           0,                    0,                      0,            0,                    false},
        CastCase{"Double1e19",  ValueStorage(1e19),           0,   0,    0,   0,      0,     kI32Min,     0,           kI64Min,              10000000000000000000u,  1e19f,        1e19,                 true},
        CastCase{"Double4e9",   ValueStorage(4e9),            0,   0,    0,   0,      0,     kI32Min,     4000000000u, 4000000000,           4000000000,             4e9f,         4e9,                  true},
        CastCase{"DoubleNeg1",  ValueStorage(-1.0),           0,   -1,   255, -1,     65535, -1,          4294967295u, -1,                   kU64Max,                -1,           -1,                   true},
        CastCase{"String",      ValueStorage("42"),           0,   0,    0,   0,      0,     0,           0,           0,                    0,                      0,            0,                    false},
        CastCase{"NoValue",     ValueStorage(),               0,   0,    0,   0,      0,     0,           0,           0,                    0,                      0,            0,                    false},
        CastCase{"NoDataTag",   ValueStorage(uint8_t(7)),     14,  0,    0,   0,      0,     0,           0,           0,                    0,                      0,            0,                    false},
        CastCase{"Structure",   ValueStorage(int32_t(7)),     300, 0,    0,   0,      0,     0,           0,           0,                    0,                      0,            0,                    false}),
    // clang-format on
    [](const ::testing::TestParamInfo<CastCase>& info) { return std::string(info.param.name); });

// A scalar tag with a null pointer must read as zero in both the casts and the helper, without
// touching the pointer.
TEST(ValueTest, ScalarWithoutDataReadsAsZero) {
    const Value value(lattice::INT32, Value::kLocalFlags, 0, nullptr);
    EXPECT_EQ(0, value.castTo<int32_t>());
    EXPECT_FALSE(value.castToBool());
    EXPECT_FALSE(Value::ConversionHelper<bool>::convertTo(value));
}

TEST(ValueTest, ConstructionSetsTagFlagsAndData) {
    EXPECT_EQ(lattice::NONE, Value::Empty.getType());
    // 3 is bits 0 and 1 with storage kind 0, which is native.
    EXPECT_EQ(3, Value::Empty.getFlags());
    EXPECT_EQ(0, Value::Empty.getProtocolVersion());
    EXPECT_EQ(nullptr, Value::Empty.getData());

    const ValueStorage number(uint16_t(0x1234));
    const Value fromNumber(number);
    EXPECT_EQ(lattice::UINT16, fromNumber.getType());
    EXPECT_EQ(3, fromNumber.getFlags());
    // The value shares the storage's data instead of copying it, so the storage must outlive the
    // value.
    EXPECT_EQ(number.getData(), fromNumber.getData());
    EXPECT_EQ(0x1234, fromNumber.castTo<uint16_t>());

    static const char kText[] = "text";
    // The storage is a temporary that is gone after this statement. The value stays usable because
    // it holds the address of the text itself, not an address inside the storage.
    const Value fromText{ValueStorage(kText)};
    EXPECT_EQ(lattice::STRING, fromText.getType());
    EXPECT_EQ(kText, Value::ConversionHelper<char*>::convertTo(fromText));

    // The metadata is only referred to, never read, by the value.
    int unread = 0;
    const auto& metadata = *reinterpret_cast<const lattice::IDataTypeMetadata*>(&unread);
    auto& accessor = *reinterpret_cast<lattice::IStructureDataAccessor*>(&unread);
    const lattice::AlienStructure alien(metadata, accessor, 0x1234);
    const Value fromAlien(alien);
    EXPECT_EQ(0x1234, fromAlien.getType());
    // 0x2D is binary 101101: bits 0 and 5, plus storage kind 3 in bits 2 and 3, which is the alien
    // one.
    EXPECT_EQ(0x2D, fromAlien.getFlags());
    EXPECT_EQ(Value::STORAGE_ALIEN, fromAlien.getStorage());
    // The data pointer is the alien object itself, so that object has to outlive the value.
    EXPECT_EQ(&alien, fromAlien.getData());
}

TEST(ValueTest, ConversionHelpersReadWithoutConverting) {
    // The two bytes differ, which shows which one a narrow read takes: 0x80, the low byte, first
    // in memory on a little-endian machine. It is -128 as int8_t and 128 as uint8_t.
    int16_t stored = 0x0180;
    const Value value(lattice::INT16, Value::kLocalFlags, 0, &stored);
    EXPECT_TRUE(Value::ConversionHelper<bool>::convertTo(value));
    EXPECT_EQ(int8_t(-128), Value::ConversionHelper<int8_t>::convertTo(value));
    EXPECT_EQ(0x80, Value::ConversionHelper<uint8_t>::convertTo(value));
    EXPECT_EQ(reinterpret_cast<lattice::ByteStream*>(&stored),
              Value::ConversionHelper<lattice::ByteStream*>::convertTo(value));
    static_assert(std::is_same_v<Value::ConvertResult<float>::type, float>);
}

TEST(ValueTest, UnknownStructureViewFollowsTheStorage) {
    uint8_t bytes[8] = {};
    // Storage kind goes into the flags shifted by two; the 1 sets bit 0 beside it.
    const Value serialized(300, (Value::STORAGE_SERIALIZED << 2) | 1, 9, bytes);
    lattice::UnknownStructure view =
        Value::ConversionHelper<lattice::UnknownStructure>::convertTo(serialized);
    EXPECT_EQ(300, view.getDataTypeId());
    EXPECT_EQ(9, view.getProtocolVersion());
    EXPECT_FALSE(view.isNativeForm());
    EXPECT_FALSE(view.ownsData());
    EXPECT_EQ(bytes, view.getData());

    // This value carries version 0, yet the view made from it is expected to report version 9.
    // Neither view owns the bytes, so dropping or reassigning one leaves the array alone.
    const Value native(301, Value::kLocalFlags, 0, bytes);
    view = Value::ConversionHelper<lattice::UnknownStructure>::convertTo(native);
    EXPECT_EQ(301, view.getDataTypeId());
    EXPECT_EQ(9, view.getProtocolVersion());
    EXPECT_TRUE(view.isNativeForm());
    EXPECT_FALSE(view.ownsData());
}

// GoogleTest builds a new fixture for each test, so the counters start at zero. The codec is a
// member and thus outlives the values local to a test body, which still need it when they are
// destroyed.
class ValueStructureTest : public ::testing::Test {
protected:
    lattice::test::StructureCodecFake mCodec{9};
};

struct HeaderCase {
    uint8_t headerByte;
    uint8_t flags;
};

// The base is 0x14, serialized storage plus bit 4. Header bit 0x10 adds 0x02 and header bit 0x20
// adds 0x01, so 0x30 gives 0x14 + 0x03 = 0x17.
TEST_F(ValueStructureTest, UnknownStructureHeaderBitsBecomeTypeFlags) {
    for (const HeaderCase& c : {HeaderCase{0x00, 0x14}, HeaderCase{0x10, 0x16},
                                HeaderCase{0x20, 0x15}, HeaderCase{0x30, 0x17}}) {
        uint8_t serialized[4] = {4, c.headerByte, 0, 0};
        const lattice::UnknownStructure structure(300, 9, false, false, serialized);
        const Value value(structure);
        EXPECT_EQ(300, value.getType());
        EXPECT_EQ(c.flags, value.getFlags()) << int(c.headerByte);
        EXPECT_EQ(9, value.getProtocolVersion());
        EXPECT_EQ(serialized, value.getData());
    }
    // One header read for each of the four cases; the getters cause no further ones.
    EXPECT_EQ(4, mCodec.headerReads);
}

TEST_F(ValueStructureTest, UnknownStructureOfTypeZeroReadsNoHeader) {
    // With a nonzero type this header byte would give 0x17, so flags of 0x14 show that it was not
    // consulted.
    uint8_t serialized[4] = {4, 0x30, 0, 0};
    const Value value(lattice::UnknownStructure(0, 9, false, false, serialized));
    EXPECT_EQ(0x14, value.getFlags());
    EXPECT_EQ(0, mCodec.headerReads);
}

TEST_F(ValueStructureTest, DeserializeDecodesAKnownTypeAndIsReleasedOnce) {
    uint8_t wire[8] = {};
    {
        // 0x36 is serialized storage with bits 1, 4 and 5 set. Decoding moves the storage kind
        // from 1 to 2, which together with the changes to bits 0 and 4 gives 0x2B.
        Value value(mCodec.kKnownType, 0x16 | 0x20, 9, wire);
        EXPECT_EQ(&mCodec.image, value.deserialize());
        EXPECT_EQ(&mCodec.image, value.getData());
        EXPECT_EQ(Value::STORAGE_DESERIALIZED, value.getStorage());
        EXPECT_EQ(0x2B, value.getFlags());  // bits 1 and 5 kept, bit 0 set, bit 4 cleared
        // A second call finds the structure decoded already.
        EXPECT_EQ(&mCodec.image, value.deserialize());
        EXPECT_EQ(1, mCodec.decodes);

        // A copy points at the data as native storage and so carries no duty to release it. Had it
        // stayed deserialized, the image would be cleaned twice at the end of the block.
        const Value copy(value);
        EXPECT_EQ(Value::STORAGE_NATIVE, copy.getStorage());
    }
    ASSERT_EQ(1u, mCodec.cleaned.size());
    EXPECT_EQ(&mCodec.image, mCodec.cleaned[0].first);
    EXPECT_EQ(mCodec.kKnownType, mCodec.cleaned[0].second);
}

TEST_F(ValueStructureTest, DeserializeOfAnUnknownTypeKeepsTheWireBytes) {
    uint8_t wire[8] = {};
    {
        // The fake returns null for 777, so the wire pointer stays in place, but the value still
        // counts as deserialized. 0x14 turns into 0x09: storage kind 2, bit 0 set, bit 4 cleared.
        Value value(777, 0x14, 9, wire);
        EXPECT_EQ(wire, value.deserialize());
        EXPECT_EQ(Value::STORAGE_DESERIALIZED, value.getStorage());
        EXPECT_EQ(0x09, value.getFlags());
    }
    // The codec is asked to clean even when nothing was decoded, so it has to cope with being
    // handed the wire bytes.
    ASSERT_EQ(1u, mCodec.cleaned.size());
    EXPECT_EQ(wire, mCodec.cleaned[0].first);
}

// Only serialized storage is decoded; for a local number the call just returns the data pointer.
TEST_F(ValueStructureTest, DeserializeLeavesOtherStoragesAlone) {
    int32_t number = 5;
    Value value(lattice::INT32, Value::kLocalFlags, 0, &number);
    EXPECT_EQ(&number, value.deserialize());
    EXPECT_EQ(Value::kLocalFlags, value.getFlags());
    EXPECT_EQ(0, mCodec.decodes);
}

TEST_F(ValueStructureTest, MovedAndAssignedValuesReleaseExactlyOnce) {
    uint8_t wire[8] = {};
    {
        Value value(mCodec.kKnownType, 0x04, 9, wire);
        value.deserialize();
        // Unlike a copy, a move takes the deserialized storage along, and with it the duty to
        // release.
        Value moved(std::move(value));
        EXPECT_EQ(Value::STORAGE_DESERIALIZED, moved.getStorage());
        Value target;
        target = std::move(moved);
        // Both moved-from values still exist, and the image has not been released by either move.
        EXPECT_EQ(0u, mCodec.cleaned.size());
        // Assigning over a value that holds a decoded structure releases it first.
        target = Value::Empty;
        EXPECT_EQ(1u, mCodec.cleaned.size());
    }
    // Still one after value, moved and target are all destroyed, so none of them kept the duty.
    EXPECT_EQ(1u, mCodec.cleaned.size());
}

TEST(ValueTest, WithoutACodecAStructureIsTreatedAsOfUnknownType) {
    uint8_t wire[8] = {};
    // No codec is registered for version 7 here, and the outcome is the same as for a type the
    // codec does not know.
    Value value(300, 0x04, 7, wire);
    EXPECT_EQ(wire, value.deserialize());
    EXPECT_EQ(Value::STORAGE_DESERIALIZED, value.getStorage());
    // Cleaning also works with no codec to call, and it returns the storage to native, so the
    // value no longer counts as holding a decoded structure.
    value.cleanDeserializedStructure();
    EXPECT_EQ(Value::STORAGE_NATIVE, value.getStorage());
}

}  // namespace
