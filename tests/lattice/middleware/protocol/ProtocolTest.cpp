/*
 * Tests how the protocol layer hands structures to a metadata codec and what it decides before
 * doing so. A fake codec is registered for the lifetime of each fixture, handles type 300 only and
 * records the calls it gets. The tests push values through the serializer and deserializer, or
 * call structures directly, then compare the bytes and the recorded calls. Offsets within the
 * frame matter, because padding depends on position.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/ProtocolV9Bytes.h"
#include "lattice/middleware/protocol/StructureSerializer.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/protocol/WireBytes.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/StructureCodec.h"
#include "lattice/middleware/value/StructureDataVisitor.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"

namespace lattice {
namespace {

using protocol_v9::Deserializer;
using protocol_v9::Serializer;
using protocol_v9::StructureHeader;
using test::FrameArea;
using test::WireBytes;

// Stands in for the metadata layer: knows type 300 as a 4-byte image of alignment 4.
class MetadataCodecFake : public protocol_v9::IMetadataStructureCodec {
public:
    // Registration holds a plain pointer to this object, so the destructor has to take it back
    // before the object is gone.
    MetadataCodecFake() { protocol_v9::setMetadataStructureCodec(this); }
    ~MetadataCodecFake() override { protocol_v9::setMetadataStructureCodec(nullptr); }

    uint32_t getSerializationLength(uintptr_t position, const void*,
                                    uint16_t typeId) const override {
        // Two header bytes, the padding up to a multiple of 4, then the image. At position 10 the
        // data starts at 12, so the result is 2 + 0 + 4 = 6. Zero stands for a type that cannot be
        // written.
        return typeId == 300 ? 2 + protocol_v9::paddingFor(position + 2, 4) + 4 : 0;
    }
    uint32_t serialize(uint8_t* output, uint32_t room, uintptr_t position, const void* image,
                       uint16_t typeId, bool flag) const override {
        const uint32_t length = getSerializationLength(position, image, typeId);
        if (length == 0 || length > room) {
            return 0;
        }
        // The chunk starts behind the header, and its position moves by the same 2 so that the
        // padding agrees with the length computed above.
        protocol_v9::ChunkSerializer chunk(output + 2, position + 2, 511);
        const int32_t offset = chunk.reserve(4, 4);
        chunk.write(static_cast<uint32_t>(offset), image, 4);
        // Written last, because the header carries the chunk's used size, which includes padding.
        // The 2 is the exponent of the alignment, 1 << 2 = 4.
        StructureHeader::write(output, chunk.getUsed(), 2, flag, true);
        return chunk.getUsed() + 2;
    }
    uint32_t getSerializationLength(uintptr_t, const AlienStructure&) const override { return 0; }
    uint32_t serialize(uint8_t*, uint32_t, uintptr_t, const AlienStructure&, bool) const override {
        return 0;
    }
    void* deserialize(uint16_t typeId, void* data, bool strict,
                      const MetadataMap* map) const override {
        // A null map is recorded as a lookup through the tree. The result is just a recognisable
        // address, 4 bytes past data, and not a decoded image.
        decoded.push_back({typeId, strict, map == nullptr});
        return typeId == 300 ? static_cast<uint8_t*>(data) + 4 : nullptr;
    }
    void clean(void* image, uint16_t typeId) const override { cleaned.push_back({image, typeId}); }
    bool walk(const UnknownStructure&, const IDataTypeMetadata&,
              IStructureDataVisitor&) const override {
        ++walks;
        return true;
    }

    struct Decode {
        uint16_t type;
        bool strict;
        bool lookedUpInTree;
    };
    // These records are mutable because the codec's interface methods are const.
    mutable std::vector<Decode> decoded;
    mutable std::vector<std::pair<void*, uint16_t>> cleaned;
    mutable int walks = 0;
};

// mCodec is a member, so it is registered before SetUp asks for the protocol. Every test gets a
// new fixture and so starts with empty records.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { IProtocol::getInstanceForInternalUse(); }
    MetadataCodecFake mCodec;
};

// Addresses are compared, which shows that the lookups share one object; the neighbouring versions
// 8 and 10 give null.
TEST_F(ProtocolTest, OnlyVersionNineExistsAndItServesValuesOfThatVersion) {
    EXPECT_EQ(&IProtocol::getInstanceForInternalUse(), IProtocol::getInstance(9));
    EXPECT_EQ(IProtocol::getInstance(9), IProtocol::tryGetInstance(9));
    EXPECT_EQ(nullptr, IProtocol::getInstance(8));
    EXPECT_EQ(nullptr, IProtocol::tryGetInstance(10));
    EXPECT_NE(nullptr, getStructureCodec(9));
    EXPECT_EQ(&protocol_v9::Protocol::instance().getStructureCodec(), getStructureCodec(9));
}

TEST_F(ProtocolTest, ReceivedStructureDecodesInPlaceThroughTheTreeAndIsCleanedOnce) {
    FrameArea frame;
    // Type id at 8, header at 10, data at 12. In the header, 4 is the length, and 0x24 combines
    // bit 5 (0x20) with the alignment exponent 2 shifted left by one.
    const std::vector<uint8_t> wire = WireBytes().u16(300).u8(4).u8(0x24).u32(0xA1B2C3D4);
    std::memcpy(frame.at(8), wire.data(), wire.size());
    {
        // The inner scope destroys the list before cleaned is examined, since cleaning is expected
        // at that point.
        ParameterListInstance<1> list;
        Deserializer deserializer(frame.at(7), static_cast<uint32_t>(wire.size() + 1));
        // Sets the one byte ahead of the value, at 7, which makes 9 bytes with the 8 of the wire.
        // It must be in place before the list is read.
        frame.bytes[7] = 1;
        ASSERT_TRUE(deserializer.deserializeParameterList(list));
        void* image = list[0].deserialize();
        // The codec received the header's address, 10, and returned that plus 4.
        EXPECT_EQ(frame.at(14), image);
        ASSERT_EQ(1u, mCodec.decoded.size());
        EXPECT_EQ(300, mCodec.decoded[0].type);
        EXPECT_FALSE(mCodec.decoded[0].strict);
        EXPECT_TRUE(mCodec.decoded[0].lookedUpInTree);
        EXPECT_EQ(Value::STORAGE_DESERIALIZED, list[0].getStorage());
    }
    ASSERT_EQ(1u, mCodec.cleaned.size());
    EXPECT_EQ(frame.at(14), mCodec.cleaned[0].first);
}

TEST_F(ProtocolTest, StrictDecodingRefusesStructuresNotMarkedAsTyped) {
    const protocol_v9::StructureDeserializer& structures =
        IProtocol::getInstanceForInternalUse().getStructureDeserializer();
    FrameArea frame;
    // Bit 4 is set and bit 5 clear; strict decoding of type 300 depends on bit 5.
    StructureHeader::write(frame.bytes, 4, 2, true, false);
    EXPECT_EQ(nullptr, structures.deserialize(300, frame.bytes, true, nullptr));
    EXPECT_TRUE(mCodec.decoded.empty());
    // Type 100 passes the strict check without the bit, and type 300 passes once strict is off.
    // The calls are counted because the fake returns null for type 100 even when it is reached.
    structures.deserialize(100, frame.bytes, true, nullptr);
    structures.deserialize(300, frame.bytes, false, nullptr);
    EXPECT_EQ(2u, mCodec.decoded.size());
    EXPECT_EQ(nullptr, structures.deserialize(0xFFFF, frame.bytes, false, nullptr));
}

TEST_F(ProtocolTest, NativeStructuresAreWrittenByTheMetadataLayerWithTheKnownTypeFlag) {
    uint32_t image = 0x11223344;
    // The expected second header byte is 0x20 for bit 5, plus 0x10 when bit 4 is set, plus 2 << 1
    // = 4 for the alignment: 0x34 or 0x24.
    const struct {
        uint16_t type;
        uint8_t flags;
        bool flag;
        bool written;
        uint8_t byte1;
    } cases[] = {
        {300, 0x03, true, true, 0x34},   // the caller's flag
        {300, 0x03, false, true, 0x24},  // neither the flag nor a built-in type
        {300, 0x02, true, false, 0},     // type id not usable: 0xFFFF never resolves
    };
    for (const auto& c : cases) {
        // Gives each case its own label: 31, 30 and 21.
        SCOPED_TRACE(int(c.flags) * 10 + c.flag);
        const Value value(c.type, c.flags, 0, &image);
        // Must be asked for the position at which the value is written, here 8; for the written
        // cases it is 2 + 2 + 0 + 4 = 8 bytes.
        const uint32_t length = Serializer::getSerializationLength(value, 8);
        FrameArea frame;
        Serializer serializer(frame.bytes, 64, 8);
        EXPECT_EQ(c.written, serializer.serializeValue(value, c.flag));
        if (!c.written) {
            EXPECT_EQ(0u, length);
            continue;
        }
        // Type id, header, no padding at position 12, the image.
        EXPECT_EQ(WireBytes().u16(300).u8(4).u8(c.byte1).u32(0x11223344).get(),
                  std::vector<uint8_t>(frame.at(8), frame.at(8 + length)));
    }
}

TEST_F(ProtocolTest, UnknownStructureCopyOwnsARepaddedCopy) {
    // Four start offsets give the source four different paddings, so a copy that kept the old
    // padding would misplace the data.
    for (const size_t offset : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(offset);
        FrameArea frame;
        uint8_t* header = frame.at(offset);
        // If the frame starts at a multiple of 8, the paddings are 6, 5, 4 and 3 for offsets 0 to
        // 3.
        const uint32_t padding = protocol_v9::paddingFor(protocol_v9::addressOf(header) + 2, 8);
        // The length covers padding and data, so it runs from 14 down to 11 in that case; the
        // exponent 3 means alignment 8.
        StructureHeader::write(header, padding + 8, 3, true, true);
        for (uint8_t i = 0; i < 8; ++i) {
            header[2 + padding + i] = static_cast<uint8_t>(0xC0 + i);
        }
        const UnknownStructure source(300, 9, false, false, header);
        UnknownStructure copy = source.copy();
        ASSERT_NE(nullptr, copy.getData());
        EXPECT_TRUE(copy.ownsData());
        EXPECT_EQ(300, copy.getDataTypeId());
        // Both re-send as the same bytes (at position 4 the chunk needs no padding).
        const std::vector<uint8_t> expected = WireBytes().u16(300).u8(8).u8(0x36).bytes(
            {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7});
        // The cast gives both list elements the same pointer type, which the deduction of the list
        // needs. Each output runs from 4 to 16: type id, header and 8 data bytes.
        for (const UnknownStructure* s : {&source, static_cast<const UnknownStructure*>(&copy)}) {
            FrameArea out;
            Serializer serializer(out.bytes, 64, 4);
            ASSERT_TRUE(serializer.serializeValue(Value(*s), true));
            EXPECT_EQ(expected, std::vector<uint8_t>(out.at(4), out.at(serializer.getPosition())));
        }
    }
    // With no data to begin with, the copy has none either.
    EXPECT_EQ(nullptr, UnknownStructure().copy().getData());
}

// Ignores each event. The fake's walk does not call its visitor, so the stub is needed just as an
// argument.
class VisitorStub : public IStructureDataVisitor {
public:
    void onScalarValue(bool) override {}
    void onScalarValue(signed char) override {}
    void onScalarValue(short) override {}
    void onScalarValue(int) override {}
    void onScalarValue(long long) override {}
    void onScalarValue(unsigned char) override {}
    void onScalarValue(unsigned short) override {}
    void onScalarValue(unsigned int) override {}
    void onScalarValue(unsigned long long) override {}
    void onScalarValue(float) override {}
    void onScalarValue(double) override {}
    void onScalarValue(const char*) override {}
    void enterEnumeration(uint16_t) override {}
    void exitEnumeration(uint16_t) override {}
    void onEnumerationValue(signed char, uint16_t) override {}
    void onEnumerationValue(short, uint16_t) override {}
    void onEnumerationValue(int, uint16_t) override {}
    void onEnumerationValue(unsigned char, uint16_t) override {}
    void onEnumerationValue(unsigned short, uint16_t) override {}
    void onEnumerationValue(unsigned int, uint16_t) override {}
    void enterStructure(uint16_t) override {}
    void exitStructure(uint16_t) override {}
    void enterProperty(uint16_t, bool) override {}
    void exitProperty(uint16_t) override {}
    void enterArray(uint16_t, unsigned long) override {}
    void exitArray(uint16_t) override {}
    void enterArrayItem() override {}
    void exitArrayItem() override {}
};

TEST_F(ProtocolTest, VisitorWalkChecksTheOriginBitsFirst) {
    // Strict walks depend on bit 5 and the others on bit 4, so the second and fourth cases, which
    // have only the wrong bit, are refused.
    const struct {
        bool bit4;
        bool bit5;
        bool strict;
        bool walked;
    } cases[] = {{true, true, true, true},
                 {true, false, true, false},
                 {false, true, true, true},
                 {false, true, false, false},
                 {true, false, false, true}};
    VisitorStub visitor;
    // The walk itself is the metadata layer's (the fake ignores the metadata).
    const auto& metadata = *reinterpret_cast<const IDataTypeMetadata*>(&visitor);
    for (const auto& c : cases) {
        FrameArea frame;
        // An empty structure is enough, as only the two origin bits vary.
        StructureHeader::write(frame.bytes, 0, 0, c.bit4, c.bit5);
        const UnknownStructure structure(300, 9, false, false, frame.bytes);
        // The counter runs on across the cases, so each compares with its own starting value; a
        // refused structure must leave it unchanged.
        const int before = mCodec.walks;
        EXPECT_EQ(c.walked, structure.deserialize(c.strict, metadata, visitor));
        EXPECT_EQ(c.walked ? before + 1 : before, mCodec.walks);
    }
}

}  // namespace
}  // namespace lattice
