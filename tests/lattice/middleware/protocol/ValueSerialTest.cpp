/*
 * Checks the version 9 wire form of values: scalars, strings, byte streams, parameter lists and
 * structures. Expected bytes are put together by hand with WireBytes and compared with what
 * Serializer writes into a FrameArea; for several kinds the bytes then go back through
 * Deserializer. Measuring, writing and reading have to agree, so measured lengths are compared
 * with the bytes written and consumed. Structures bring in the position, since their padding
 * depends on where in the frame the value begins.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/StructureSerializer.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/protocol/WireBytes.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"
#include "lattice/middleware/value/ValueStorage.h"

namespace lattice {
namespace {

using protocol_v9::Deserializer;
using protocol_v9::Serializer;
using protocol_v9::StructureHeader;
using test::FrameArea;
using test::WireBytes;

// Values of version 9 reach their structure handling through the protocol object, which
// the middleware's start makes.
class ValueSerialTest : public ::testing::Test {
protected:
    void SetUp() override { IProtocol::getInstanceForInternalUse(); }
};

// Returns the bytes from position to where the serializer stopped. The position still matters,
// because structure padding is counted from the start of the frame.
std::vector<uint8_t> serialize(const Value& value, uint32_t position = 0, bool flag = true) {
    FrameArea frame;
    Serializer serializer(frame.bytes, sizeof(frame.bytes), position);
    EXPECT_TRUE(serializer.serializeValue(value, flag));
    return std::vector<uint8_t>(frame.at(position), frame.at(serializer.getPosition()));
}

struct ScalarCase {
    const char* name;
    ValueStorage storage;
    std::vector<uint8_t> wire;
};

TEST_F(ValueSerialTest, ScalarsAndStringsHaveTheirDocumentedLayoutBothWays) {
    // The type id comes first as two bytes, low byte first, and the payload follows without
    // padding. The uint16 0x1234 is thus 05 00 34 12. Strings carry a closing zero and no length,
    // so the empty string still takes three bytes, while a value of no type is the id alone.
    const ScalarCase cases[] = {
        {"bool", ValueStorage(true), WireBytes().u16(1).u8(1)},
        {"int8", ValueStorage(int8_t(-2)), WireBytes().u16(2).u8(0xFE)},
        {"uint8", ValueStorage(uint8_t(0xAB)), WireBytes().u16(3).u8(0xAB)},
        {"int16", ValueStorage(int16_t(-300)), WireBytes().u16(4).u16(uint16_t(-300))},
        {"uint16", ValueStorage(uint16_t(0x1234)), WireBytes().bytes({0x05, 0x00, 0x34, 0x12})},
        {"int32", ValueStorage(int32_t(-70000)), WireBytes().u16(6).u32(uint32_t(-70000))},
        {"uint32", ValueStorage(uint32_t(0xDEADBEEF)), WireBytes().u16(7).u32(0xDEADBEEF)},
        {"int64", ValueStorage(int64_t(-5000000000)),
         WireBytes().u16(8).u64(uint64_t(-5000000000))},
        {"uint64", ValueStorage(uint64_t(0x0102030405060708)),
         WireBytes().u16(9).u64(0x0102030405060708)},
        {"float", ValueStorage(1.5f), WireBytes().u16(10).u32(0x3FC00000)},
        {"double", ValueStorage(-2.25), WireBytes().u16(11).u64(0xC002000000000000)},
        {"string", ValueStorage("ab"), WireBytes().bytes({0x0C, 0x00, 0x61, 0x62, 0x00})},
        {"empty string", ValueStorage(""), WireBytes().bytes({0x0C, 0x00, 0x00})},
        {"none", ValueStorage(), WireBytes().u16(0)},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Value value(c.storage);
        EXPECT_EQ(c.wire.size(), Serializer::getSerializationLength(value, 0));
        EXPECT_EQ(c.wire, serialize(value));

        std::vector<uint8_t> input = c.wire;
        input.push_back(0x77);  // a following byte is not taken
        Value decoded;
        uint32_t consumed = 0;
        ASSERT_TRUE(Deserializer::deserializeValue(decoded, input.data(),
                                                   static_cast<uint32_t>(input.size()), consumed));
        EXPECT_EQ(c.wire.size(), consumed);
        EXPECT_EQ(value.getType(), decoded.getType());
        EXPECT_EQ(Value::kLocalFlags, decoded.getFlags());
        EXPECT_EQ(9, decoded.getProtocolVersion());
        // The payload is not copied: the decoded value points into the input, right behind the two
        // id bytes. The input must therefore live as long as the value. This holds for the type
        // without payload too.
        EXPECT_EQ(input.data() + 2, decoded.getData());
        if (value.getType() == STRING) {
            EXPECT_STREQ(static_cast<const char*>(value.getData()),
                         static_cast<const char*>(decoded.getData()));
        } else {
            // Compared twice because neither type shows everything: a double keeps the fraction of
            // 1.5 but has 53 bits of precision, too few for 0x0102030405060708, while uint64_t
            // holds that integer in full.
            EXPECT_EQ(value.castTo<double>(), decoded.castTo<double>());
            EXPECT_EQ(value.castTo<uint64_t>(), decoded.castTo<uint64_t>());
        }
    }
}

TEST_F(ValueSerialTest, TypeFourteenHasNoPayload) {
    const Value value(BYTE_STREAM, Value::kLocalFlags, 0, nullptr);
    EXPECT_EQ(WireBytes().u16(14).get(), serialize(value));
}

TEST_F(ValueSerialTest, DecodingRefusesValuesCutShort) {
    // The structure with L = 4 has three bytes behind its header. The byte stream header after the
    // id is 1 + 3 + 3 + 2 = 9 bytes, of which the first stream case gives eight; the second has a
    // full header that announces five chunk bytes but brings four.
    const struct {
        const char* name;
        std::vector<uint8_t> input;
    } cases[] = {
        {"nothing", {}},
        {"half a type id", {0x01}},
        {"bool without its byte", WireBytes().u16(BOOL)},
        {"uint32 with 3 bytes", WireBytes().u16(UINT32).bytes({1, 2, 3})},
        {"string without a terminator", WireBytes().u16(STRING).text("abc", false)},
        {"structure without its header", WireBytes().u16(300)},
        {"structure with half a header", WireBytes().u16(300).u8(0)},
        {"structure shorter than L", WireBytes().u16(300).u8(4).u8(0x20).zeros(3)},
        {"byte stream header cut", WireBytes().u16(LIST_OF_BYTES).zeros(8)},
        {"byte stream chunk cut",
         WireBytes().u16(LIST_OF_BYTES).u8(2).u24(5).u24(5).u16(5).zeros(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the given size, so that the sanitizer sees any read beyond it.
        std::vector<uint8_t> input(c.input);
        Value decoded;
        uint32_t consumed = 0;
        EXPECT_FALSE(Deserializer::deserializeValue(decoded, input.data(),
                                                    static_cast<uint32_t>(input.size()), consumed));
        EXPECT_EQ(NONE, decoded.getType());
    }
    std::vector<uint8_t> exact = WireBytes().u16(BOOL).u8(1);
    Value decoded;
    uint32_t consumed = 0;
    EXPECT_TRUE(Deserializer::deserializeValue(decoded, exact.data(), 3, consumed));
    EXPECT_EQ(3u, consumed);
}

TEST_F(ValueSerialTest, ByteStreamSendsChunksOfAtMost453Bytes) {
    std::vector<uint8_t> block(ByteStream::kHeaderSize + 1000);
    ByteStream* stream = ByteStream::init(block.data(), 1000);
    for (int i = 0; i < 1000; ++i) {
        stream->getData()[i] = static_cast<uint8_t>(i * 7);
    }
    const Value value(LIST_OF_BYTES, Value::kLocalFlags, 0, stream);

    uint32_t sent = 0;
    // The stream itself remembers how far it has been sent, so serializing the same value again
    // yields the next chunk: 453 + 453 + 94 = 1000.
    for (const uint32_t expected : {453u, 453u, 94u}) {
        SCOPED_TRACE(expected);
        // Eleven bytes go before the chunk: the type id, the byte 0x02, total size, position and
        // chunk length. The first message is thus 464 bytes, the last 105. Measuring must leave
        // the stream where it is, since the write that follows still has to send this chunk.
        const uint32_t length = Serializer::getSerializationLength(value, 0);
        EXPECT_EQ(11 + expected, length);
        FrameArea frame;
        Serializer serializer(frame.bytes, length, 0);
        ASSERT_TRUE(serializer.serializeValue(value, true));
        EXPECT_EQ(length, serializer.getPosition());

        std::vector<uint8_t> chunk(stream->getData() + sent, stream->getData() + sent + expected);
        // Advanced before the expected bytes are built, because the position on the wire is the
        // one after the chunk: 453, 906, 1000.
        sent += expected;
        const std::vector<uint8_t> wire =
            WireBytes().u16(LIST_OF_BYTES).u8(0x02).u24(1000).u24(sent).u16(expected).bytes(chunk);
        EXPECT_EQ(wire, std::vector<uint8_t>(frame.bytes, frame.bytes + length));
        EXPECT_EQ(sent, stream->getPosition());
        EXPECT_FALSE(stream->isChunkPrepared());

        // Received, it takes the rest of the message and views the chunk in place.
        Value decoded;
        uint32_t consumed = 0;
        ASSERT_TRUE(Deserializer::deserializeValue(decoded, frame.bytes, length, consumed));
        EXPECT_EQ(length, consumed);
        const auto* received = Value::ConversionHelper<ByteStream*>::convertTo(decoded);
        EXPECT_EQ(expected, received->getChunkLength());
        EXPECT_EQ(0, std::memcmp(chunk.data(), received->getData(), expected));
    }
}

TEST_F(ValueSerialTest, PreparedChunkIsSentAsItIsAndCutToTheRoom) {
    // The total is 100, yet the block has room for ten payload bytes. That is enough because a
    // prepared chunk is read from the start of the data area and not from an offset given by the
    // position.
    std::vector<uint8_t> block(ByteStream::kHeaderSize + 10);
    ByteStream* stream = ByteStream::init(block.data(), 100);
    stream->setPosition(40);
    stream->setChunkLength(10);
    stream->setFlags(ByteStream::kFlagChunkPrepared);
    for (int i = 0; i < 10; ++i) {
        stream->getData()[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const Value value(LIST_OF_BYTES, Value::kLocalFlags, 0, stream);
    EXPECT_EQ(21u, Serializer::getSerializationLength(value, 0));

    FrameArea frame;
    // Of the 15 bytes of room, 11 go to the id and header, so four chunk bytes fit. The chunk
    // length on the wire becomes 4, while the position stays 40 as it was set.
    EXPECT_EQ(15u, Serializer().serializeValue(value, frame.bytes, 15, true));
    EXPECT_EQ(
        WireBytes().u16(13).u8(2).u24(100).u24(40).u16(4).bytes({0xA0, 0xA1, 0xA2, 0xA3}).get(),
        std::vector<uint8_t>(frame.bytes, frame.bytes + 15));
    EXPECT_EQ(0u, Serializer().serializeValue(value, frame.bytes, 10, true));
}

TEST_F(ValueSerialTest, ParameterListsAreACountAndTheValues) {
    ParameterListInstance<4> empty;
    EXPECT_EQ(1u, Serializer::getSerializationLength(empty, 0));

    FrameArea frame;
    Serializer serializer(frame.bytes, 64, 0);
    ASSERT_TRUE(serializer.serializeParameterList(empty, true));
    EXPECT_EQ(1u, serializer.getPosition());
    EXPECT_EQ(0, frame.bytes[0]);

    const ValueStorage a(uint8_t(7));
    const ValueStorage b("xy");
    const ValueStorage c(int32_t(-1));
    ParameterListInstance<4> list;
    list[0] = Value(a);
    list[1] = Value(b);
    list[2] = Value(c);
    list.setCount(3);
    // One count byte, then 2 + 1, 2 + 3 and 2 + 4 bytes for the values, 15 in all. The values
    // follow one another with no gap, so the int32 payload lies at the unaligned offset 11.
    const std::vector<uint8_t> wire =
        WireBytes().u8(3).u16(UINT8).u8(7).u16(STRING).text("xy").u16(INT32).u32(0xFFFFFFFF);
    EXPECT_EQ(wire.size(), Serializer::getSerializationLength(list, 0));
    Serializer second(frame.bytes, 64, 0);
    ASSERT_TRUE(second.serializeParameterList(list, true));
    EXPECT_EQ(wire, std::vector<uint8_t>(frame.bytes, frame.bytes + second.getPosition()));

    std::vector<uint8_t> input = wire;
    ParameterListInstance<4> decoded;
    Deserializer deserializer(input.data(), static_cast<uint32_t>(input.size()));
    ASSERT_TRUE(deserializer.deserializeParameterList(decoded));
    EXPECT_EQ(0u, deserializer.getRemaining());
    ASSERT_EQ(3u, decoded.getCount());
    EXPECT_EQ(7, decoded[0].castTo<int>());
    EXPECT_STREQ("xy", static_cast<const char*>(decoded[1].getData()));
    EXPECT_EQ(-1, decoded[2].castTo<int>());

    // Every shorter input fails, and so does a list larger than the room given for it.
    for (size_t n = 0; n < wire.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> cut(wire.begin(), wire.begin() + static_cast<long>(n));
        ParameterListInstance<4> partial;
        Deserializer d(cut.data(), static_cast<uint32_t>(cut.size()));
        EXPECT_FALSE(d.deserializeParameterList(partial));
    }
    ParameterListInstance<2> small;
    Deserializer tooMany(input.data(), static_cast<uint32_t>(input.size()));
    EXPECT_FALSE(tooMany.deserializeParameterList(small));
}

// A serialized structure of type 300 with alignment 4, placed where a value in a frame at
// the given position would have it.
struct SerializedStructure {
    FrameArea area;
    // Points into this object's own area, so a copy of the struct would still point at the bytes
    // of the first one.
    uint8_t* header = nullptr;

    // The position is that of the two header bytes, not of the type id. L counts padding and chunk
    // together: at position 11 with alignment 4, 13 % 4 leaves 1, so three padding bytes come
    // before the chunk, and eight chunk bytes give L = 11.
    SerializedStructure(size_t position, const std::vector<uint8_t>& chunk, uint8_t bits,
                        uint8_t alignmentCode = 2) {
        header = area.at(position);
        const uint32_t alignment = 1u << alignmentCode;
        const uint32_t padding = (alignment - (position + 2) % alignment) % alignment;
        const uint32_t length = padding + static_cast<uint32_t>(chunk.size());
        StructureHeader::write(header, length, alignmentCode, (bits & 0x10) != 0,
                               (bits & 0x20) != 0);
        std::memcpy(header + 2 + padding, chunk.data(), chunk.size());
    }
};

TEST_F(ValueSerialTest, ReceivedStructureValueTakesItsFlagsFromTheHeader) {
    // For type 300 the base is 0x04, header bit 0x10 adds 2 and bit 0x20 adds 1. Type 100 has the
    // 2 set even when header bit 0x10 is clear, so there the type decides and not the header.
    const struct {
        uint16_t type;
        uint8_t bits;
        uint8_t flags;
    } cases[] = {
        {300, 0x00, 0x04}, {300, 0x10, 0x06}, {300, 0x20, 0x05},
        {300, 0x30, 0x07}, {100, 0x00, 0x06}, {100, 0x20, 0x07},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type * 1000 + c.bits);
        FrameArea frame;
        WireBytes wire;
        wire.u16(c.type).u8(6).u8(static_cast<uint8_t>(0x04 | c.bits)).zeros(6);
        std::memcpy(frame.bytes, wire.get().data(), wire.size());
        Value decoded;
        uint32_t consumed = 0;
        ASSERT_TRUE(Deserializer::deserializeValue(decoded, frame.bytes, 12, consumed));
        EXPECT_EQ(10u, consumed);  // L + 4
        EXPECT_EQ(c.flags, decoded.getFlags());
        EXPECT_EQ(Value::STORAGE_SERIALIZED, decoded.getStorage());
    }
}

TEST_F(ValueSerialTest, UnknownStructureIsResentBehindNewPaddingWithTheTableFlags) {
    const std::vector<uint8_t> chunk = {1, 2, 3, 4, 5, 6, 7, 8};
    // With the flag set, the two header bits go out unchanged. With it clear the table is no plain
    // inversion: 0x10 and 0x20 change places and 0x00 becomes 0x30, but 0x30 becomes 0x20.
    const struct {
        uint8_t source;
        bool flag;
        uint8_t sent;
    } cases[] = {
        {0x30, true, 0x30},  {0x10, true, 0x10},  {0x20, true, 0x20},  {0x00, true, 0x00},
        {0x30, false, 0x20}, {0x10, false, 0x20}, {0x20, false, 0x10}, {0x00, false, 0x30},
    };
    for (const auto& c : cases) {
        // The source is stored with 2 or 3 padding bytes, while the new positions need 2, 3 and 0.
        // The old padding must therefore be dropped and fresh padding written before the chunk.
        for (const size_t sourcePosition : {8u, 11u}) {
            for (const uint32_t position : {6u, 9u, 12u}) {
                SCOPED_TRACE(testing::Message() << int(c.source) << " " << c.flag << " "
                                                << sourcePosition << " " << position);
                SerializedStructure source(sourcePosition, chunk, c.source);
                const UnknownStructure unknown(300, 9, false, false, source.header);
                const Value value(unknown);
                ASSERT_EQ(0x14 | ((c.source & 0x10) ? 2 : 0) | ((c.source & 0x20) ? 1 : 0),
                          value.getFlags());

                // The chunk starts behind two id bytes and two header bytes. At position 9 that is
                // 13, so three padding bytes follow, L is 11 and the value takes 15 bytes.
                const uint32_t padding = (4 - (position + 4) % 4) % 4;
                const std::vector<uint8_t> wire = WireBytes()
                                                      .u16(300)
                                                      .u8(static_cast<uint8_t>(padding + 8))
                                                      .u8(static_cast<uint8_t>(0x04 | c.sent))
                                                      .zeros(padding)
                                                      .bytes(chunk);
                EXPECT_EQ(wire.size(), Serializer::getSerializationLength(value, position));
                EXPECT_EQ(wire, serialize(value, position, c.flag));
            }
        }
    }
}

TEST_F(ValueSerialTest, StructureChunkOf511BytesSetsTheHighLengthBit) {
    // 511 is the largest length nine bits can hold. Its low eight bits fill the first header byte;
    // the ninth goes into bit 0 of the second, next to the flag bits 0x30. Alignment code 0 means
    // alignment 1, so no padding is added to the length.
    const std::vector<uint8_t> chunk(511, 0x5A);
    SerializedStructure source(6, chunk, 0x30, 0);
    const Value value(UnknownStructure(300, 9, false, false, source.header));
    const std::vector<uint8_t> wire = serialize(value, 6);
    ASSERT_EQ(515u, wire.size());
    EXPECT_EQ(0xFF, wire[2]);
    EXPECT_EQ(0x31, wire[3]);

    // Where the new position needs a padding byte, 512 cannot be told by the header: the
    // value cannot be written.
    SerializedStructure aligned(6, std::vector<uint8_t>(511, 1), 0x30, 1);
    const Value padded(UnknownStructure(300, 9, false, false, aligned.header));
    EXPECT_EQ(515u, Serializer::getSerializationLength(padded, 6));
    // At 7 the chunk would start at 11, which is odd; one padding byte makes L 512.
    EXPECT_EQ(0u, Serializer::getSerializationLength(padded, 7));
    FrameArea frame;
    EXPECT_EQ(0u, Serializer(frame.bytes, sizeof(frame.bytes), 7)
                      .serializeValue(padded, frame.at(7), 600, true));
}

TEST_F(ValueSerialTest, StructureValuesGoToTheSerializerTheirFlagsName) {
    using protocol_v9::getStructureValueSerializer;
    using protocol_v9::StructureValueSerializer;
    // The data pointers are null, so the choice must rest on the value's own fields and not look
    // into the structure. Flags 0x14 and 0x07 share the bit 0x04 that decoded structures carry;
    // 0x03 lacks it.
    EXPECT_EQ(StructureValueSerializer::Unknown,
              getStructureValueSerializer(Value(300, 0x14, 9, nullptr)));
    EXPECT_EQ(StructureValueSerializer::Alien,
              getStructureValueSerializer(Value(300, Value::kAlienFlags, 0, nullptr)));
    EXPECT_EQ(StructureValueSerializer::Metadata,
              getStructureValueSerializer(Value(300, 0x03, 0, nullptr)));
    // Bytes still in wire form are re-sent as they came.
    EXPECT_EQ(StructureValueSerializer::Unknown,
              getStructureValueSerializer(Value(300, 0x07, 9, nullptr)));
}

TEST_F(ValueSerialTest, ValuesThatCannotBeWrittenMeasureZero) {
    uint64_t image = 0;
    // No metadata codec installed: a native structure's type does not resolve.
    EXPECT_EQ(0u, Serializer::getSerializationLength(Value(300, 0x03, 0, &image), 0));
    // Types with a payload cannot be measured without data. Zero is free to mean failure because
    // even a value without payload takes two id bytes.
    EXPECT_EQ(0u, Serializer::getSerializationLength(Value(UINT32, 0x03, 0, nullptr), 0));
    EXPECT_EQ(0u, Serializer::getSerializationLength(Value(STRING, 0x03, 0, nullptr), 0));
    FrameArea frame;
    EXPECT_EQ(0u, Serializer().serializeValue(Value(300, 0x03, 0, &image), frame.bytes, 64, true));
    const ValueStorage big(uint64_t(1));
    EXPECT_EQ(0u, Serializer().serializeValue(Value(big), frame.bytes, 9, true));
    EXPECT_EQ(10u, Serializer().serializeValue(Value(big), frame.bytes, 10, true));
}

}  // namespace
}  // namespace lattice
