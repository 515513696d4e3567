/*
 * Exercises the codec that moves structures described by metadata between a native image, where
 * references are pointer-wrapper handles, and a wire chunk, where they are offsets from the image.
 * One sample structure is written from native memory and from a foreign object model, and the
 * result is compared with hand-built bytes or with the events a visitor records. Decoding works in
 * place inside the frame and allocates handles, so a decoded image has to be cleaned to give them
 * back. The fixture installs its codec globally before each test, which is how values and
 * serializers reach it.
 */
#include "lattice/middleware/protocol/MetadataStructureCodec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lattice/middleware/metadata/MetadataTestBlob.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/ProtocolV9Bytes.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/protocol/ValueSerializers.h"
#include "lattice/middleware/protocol/WireBytes.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/protocol/MetadataStructureCodecTestSample.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"
#include "platform/ltport/LtPort.h"

namespace lattice {
namespace {

using protocol_v9::Deserializer;
using protocol_v9::MetadataStructureCodec;
using protocol_v9::Serializer;
using protocol_v9::StructureHeader;
using test::FrameArea;
using test::Node;
using test::WireBytes;

// The header follows at 10 and the chunk at 12. The image needs an address divisible by 8, so 4
// bytes of padding bring it to 16. Moving this constant changes the padding and with it the
// lengths expected below.
constexpr std::size_t kAt = 8;  // frame position of the value's type id

// The pointer-wrapper slots, for as long as the fixture's native images hold handles.
struct PointerWrappers {
    PointerWrappers() { PointerWrapperHelper::create(); }
    ~PointerWrappers() { PointerWrapperHelper::destroy(); }
};

class MetadataStructureCodecTest : public ::testing::Test {
protected:
    // The codec is registered through a global pointer, so each test replaces the one of the test
    // before it with its own.
    void SetUp() override {
        IProtocol::getInstanceForInternalUse();
        protocol_v9::setMetadataStructureCodec(&mCodec);
    }

    std::uint16_t type() const { return mSample.metadata.sample; }

    // The wire form of the native sample at frame position kAt, from the type id on, with
    // the given header byte 1.
    std::vector<std::uint8_t> expectedWire(std::uint8_t headerFlags) const {
        // The length 90 is counted from the chunk at 12: 4 bytes of padding, 48 of image and 38 of
        // items. With 2 bytes of type id and 2 of header in front, the whole value takes 94.
        WireBytes w;
        // From here on the position in the image decides the meaning. The bytes at 4 and 28 say
        // whether the optional members behind them are present, the name is referenced at 12, the
        // array has its count at 20 and its reference at 24, the extra structure is referenced at
        // 32, and the double sits at 40.
        w.u16(type()).u8(90).u8(headerFlags).zeros(4);  // chunk at 12, image at 16
        // image
        w.u8(0x5A).zeros(3).u8(1).zeros(3).u32(1234).u32(48);
        w.u8(1).u8(7).zeros(2).u16(2).zeros(2).u32(52);
        w.u8(1).zeros(3).u32(76).zeros(4).raw(0.5);
        // items in depth-first order, references counted from the image
        w.text("hi").zeros(1);                              // 48
        w.u16(1).zeros(2).u32(68).u16(2).zeros(2).u32(70);  // 52: the two Inner
        w.text("a").text("bc").zeros(3);                    // 68, 70
        w.u16(9).zeros(2).u32(84);                          // 76: extra
        w.text("x");                                        // 84
        return w.get();
    }

    // The walk over the sample as a visitor reports it. Names appear as numeric string ids taken
    // from the mounted metadata, so they follow the sample; 65535 stands where a nested structure
    // or an array has no name of its own.
    std::vector<std::string> expectedEvents() const {
        const test::SampleMetadata& m = mSample.metadata;
        auto p = [&m](int i) { return std::to_string(m.propertyNames[i]); };
        const std::string code = std::to_string(m.codeName);
        const std::string label = std::to_string(m.labelName);
        // Appends the events of one nested structure. It is used for both array items and for the
        // extra structure, which share one type.
        auto inner = [&](std::vector<std::string>& e, const char* c, const char* l) {
            e.insert(e.end(), {"struct 65535", "property " + code, std::string("u16 ") + c,
                               "/property " + code, "property " + label, std::string("text ") + l,
                               "/property " + label, "/struct 65535"});
        };
        std::vector<std::string> e = {"struct " + std::to_string(m.sampleName),
                                      "property " + p(0),
                                      "u8 90",
                                      "/property " + p(0),
                                      "property " + p(1),
                                      "u32 1234",
                                      "/property " + p(1),
                                      "property " + p(2),
                                      "text hi",
                                      "/property " + p(2),
                                      "property " + p(3),
                                      "enum " + std::to_string(m.colorName),
                                      "value 7 item " + std::to_string(m.blue),
                                      "/enum " + std::to_string(m.colorName),
                                      "/property " + p(3),
                                      "property " + p(4),
                                      "array 65535 2",
                                      "item"};
        inner(e, "1", "a");
        e.insert(e.end(), {"/item", "item"});
        inner(e, "2", "bc");
        e.insert(e.end(), {"/item", "/array 65535", "/property " + p(4), "property " + p(5)});
        inner(e, "9", "x");
        e.insert(e.end(), {"/property " + p(5), "property " + p(6), "double 0.500000",
                           "/property " + p(6), "/struct " + std::to_string(m.sampleName)});
        return e;
    }

    // Serializes the native sample and returns the bytes from the type id on. The length check
    // expects the sample unchanged, so a test that edits the image has to run its own serializer.
    std::vector<std::uint8_t> serializeNative(FrameArea& frame, bool flag = false) {
        const Value value(type(), Value::kLocalFlags, 0, mNative.image);
        Serializer serializer(frame.bytes, sizeof frame.bytes, kAt);
        EXPECT_EQ(Serializer::getSerializationLength(value, kAt), 94u);
        EXPECT_TRUE(serializer.serializeValue(value, flag));
        return std::vector<std::uint8_t>(frame.at(kAt), frame.bytes + serializer.getPosition());
    }

    // The next handle the pointer wrappers give; unchanged when nothing leaked.
    static std::uint32_t nextHandle() {
        int probe = 0;
        const std::uint32_t handle = PointerWrapperHelper::allocate(&probe);
        // Writing null gives the slot back, so the probe itself does not shift the next handle.
        PointerWrapperHelper::overwrite(handle, nullptr);
        return handle;
    }

    // Comes first so that the wrapper slots exist before the native sample takes handles and are
    // destroyed after it. The sample's tree likewise has to exist before the codec that points to
    // it.
    PointerWrappers mPointerWrappers;
    test::MountedSample mSample;
    MetadataStructureCodec mCodec{&mSample.tree};
    test::NativeSample mNative;
};

// Follows one structure through a full cycle: native to wire, wire to native in place, back to
// wire, and cleaned. Handles are counted around the cycle, since a leak would slowly use up the
// wrapper slots without any visible error.
TEST_F(MetadataStructureCodecTest, NativeStructureSerializesByteExactAndDecodesInPlace) {
    FrameArea frame;
    ASSERT_EQ(serializeNative(frame), expectedWire(0x26));  // alignment 8, bit 5

    const std::uint32_t before = nextHandle();
    {
        Value value;
        std::uint32_t consumed = 0;
        ASSERT_TRUE(Deserializer::deserializeValue(value, frame.at(kAt), 94, consumed));
        EXPECT_EQ(consumed, 94u);
        // The result points into the frame, to the image behind the padding. Nothing is copied, so
        // the frame has to outlive the value.
        auto* image = static_cast<std::uint8_t*>(value.deserialize());
        ASSERT_EQ(image, frame.at(16));
        EXPECT_EQ(Value::STORAGE_DESERIALIZED, value.getStorage());

        // After decoding, a reference field holds a handle instead of an offset. It is read with
        // memcpy, since the base is only a byte pointer, and then looked up.
        auto at = [](const std::uint8_t* base, std::size_t offset) {
            std::uint32_t handle = 0;
            std::memcpy(&handle, base + offset, 4);
            return static_cast<const std::uint8_t*>(PointerWrapperHelper::get(handle));
        };
        EXPECT_STREQ("hi", reinterpret_cast<const char*>(at(image, 12)));
        // The elements start at offset 52 from the image and are 8 bytes each, so items + 8 is the
        // second one and its label reference lies 4 bytes further in.
        const std::uint8_t* items = at(image, 24);
        ASSERT_EQ(items, frame.at(16 + 52));
        EXPECT_STREQ("bc", reinterpret_cast<const char*>(at(items + 8, 4)));
        const std::uint8_t* extra = at(image, 32);
        ASSERT_NE(nullptr, extra);
        EXPECT_STREQ("x", reinterpret_cast<const char*>(at(extra, 4)));

        // Decoded, the image serializes to the same bytes again.
        FrameArea again;
        // The source is now an image whose items lie in the received frame, yet offsets and
        // padding must come out as they did from the original sample.
        Serializer serializer(again.bytes, sizeof again.bytes, kAt);
        ASSERT_TRUE(serializer.serializeValue(value, false));
        EXPECT_EQ(std::vector<std::uint8_t>(again.at(kAt), again.at(kAt + 94)), expectedWire(0x26));

        value.cleanDeserializedStructure();
        EXPECT_EQ(nullptr, at(image, 12)) << "the handles are gone";
        // A second clean of the same image releases nothing, not even a handle reused since.
        int other = 0;
        const std::uint32_t reused = PointerWrapperHelper::allocate(&other);
        mCodec.clean(image, type());
        EXPECT_EQ(&other, PointerWrapperHelper::get(reused));
        PointerWrapperHelper::overwrite(reused, nullptr);
    }
    // Checked only after the block has ended and the value is destroyed, so a release made by its
    // destructor counts as well.
    EXPECT_EQ(before, nextHandle()) << "every handle decoding made was released once";
}

// Values of a foreign object model are read through an accessor and the metadata map, without a
// native image. The chunk has to match the native one byte for byte; only the origin bits in the
// header differ.
TEST_F(MetadataStructureCodecTest, AlienStructureWritesTheSameChunkWithItsOwnOriginBits) {
    const Node document = test::sampleDocument(mSample.metadata);
    test::NodeAccessor accessor(document);
    const AlienStructure alien(*mSample.metadata.map, accessor, type());
    const Value value(alien);

    FrameArea frame;
    Serializer serializer(frame.bytes, sizeof frame.bytes, kAt);
    EXPECT_EQ(Serializer::getSerializationLength(value, kAt), 94u);
    ASSERT_TRUE(serializer.serializeValue(value, true));
    EXPECT_EQ(std::vector<std::uint8_t>(frame.at(kAt), frame.at(kAt + 94)),
              expectedWire(0x36));  // bit 4 always, bit 5 the caller's flag

    // The same through the named value serializer.
    FrameArea viaInterface;
    // This interface starts at the header, so its position is kAt + 2 and its length leaves out
    // the type id: 92 instead of 94.
    const IValueSerializer& alienSerializer = getAlienStructureValueSerializer();
    const std::uint32_t length = alienSerializer.getStructureSerializationLength(
        IProtocol::getInstanceForInternalUse().getStructureSerializationLengthCalculator(), kAt + 2,
        &alien);
    EXPECT_EQ(length, 92u);
    EXPECT_EQ(length, alienSerializer.serializeStructure(
                          IProtocol::getInstanceForInternalUse().getStructureSerializer(),
                          viaInterface.at(kAt + 2), 200, kAt + 2, &alien, false));
    // The second header byte with the caller's flag clear: 0x10 for the foreign origin and 3 << 1
    // for alignment 8. A native structure sent with the flag clear has bit 5 set instead, so the
    // two sources use that bit differently.
    EXPECT_EQ(0x16, viaInterface.bytes[kAt + 3]);

    // A missing required property or a value of the wrong kind writes nothing.
    Node broken = document;
    // Property 2 is the name, a required text. A length of 0 is how the serializer reports that a
    // value cannot be written.
    broken.members.erase(mSample.metadata.propertyNames[2]);
    test::NodeAccessor brokenAccessor(broken);
    EXPECT_EQ(0u, Serializer::getSerializationLength(
                      Value(AlienStructure(*mSample.metadata.map, brokenAccessor, type())), kAt));
    // Starts again from the intact document, so that the wrong kind, a text where property 6 wants
    // a double, is the only error in this second case.
    broken = document;
    broken.members[mSample.metadata.propertyNames[6]] = Node::of("half");
    test::NodeAccessor wrongAccessor(broken);
    EXPECT_EQ(0u, Serializer::getSerializationLength(
                      Value(AlienStructure(*mSample.metadata.map, wrongAccessor, type())), kAt));
}

// Switches both optional members off and empties the array, so the name is the one item left
// behind the image. The walk over the wire form must then report the same as the walk over the
// decoded form.
TEST_F(MetadataStructureCodecTest, AbsentOptionalsAndEmptyArraysRoundTrip) {
    mNative.image[4] = 0;   // count absent
    mNative.image[28] = 0;  // extra absent
    // Only the count is cleared; the array reference in the image stays as it was, so the codec
    // has to go by the count.
    mNative.put(20, std::uint16_t{0});
    FrameArea frame;
    const Value value(type(), Value::kLocalFlags, 0, mNative.image);
    Serializer serializer(frame.bytes, sizeof frame.bytes, kAt);
    ASSERT_TRUE(serializer.serializeValue(value, false));
    // 4 bytes of type id and header, 4 of padding, 48 of image and 3 for "hi" with its terminator.
    // No padding follows the last item.
    EXPECT_EQ(serializer.getPosition(), kAt + 4 + 4 + 48 + 3) << "image and the name only";

    Value received;
    std::uint32_t consumed = 0;
    // 200 bytes are offered although the value is shorter; its own header says where it ends.
    ASSERT_TRUE(Deserializer::deserializeValue(received, frame.at(kAt), 200, consumed));
    test::RecordingVisitor serialized;
    // Sent with the caller's flag clear, the structure is walked only strictly (bit 5).
    ASSERT_TRUE(Value::ConversionHelper<UnknownStructure>::convertTo(received).deserialize(
        true, *mSample.metadata.map, serialized));
    // Has to come after the first walk, because decoding replaces the offsets in the frame with
    // handles and the wire form is gone from then on.
    ASSERT_NE(nullptr, received.deserialize());
    ASSERT_EQ(Value::STORAGE_DESERIALIZED, received.getStorage());
    test::RecordingVisitor native;
    ASSERT_TRUE(Value::ConversionHelper<UnknownStructure>::convertTo(received).deserialize(
        false, *mSample.metadata.map, native));
    EXPECT_EQ(serialized.events, native.events);
    const std::string count = std::to_string(mSample.metadata.propertyNames[1]);
    // Events 0 to 3 are the start of the structure and the three of the first property. An absent
    // member gets an opening event marked as absent and a closing one, with no value between them.
    EXPECT_EQ(serialized.events[4], "property " + count + " absent");
    EXPECT_EQ(serialized.events[5], "/property " + count);
}

// Walks the same content in four states: wire bytes in the frame, an owned copy of them, the
// decoded image, and a copy made from that image. All four have to give identical events, so a
// visitor need not know which form it is given.
TEST_F(MetadataStructureCodecTest, VisitorSeesEveryMemberInBothFormsAndInCopies) {
    FrameArea frame;
    // The flag is set here, unlike in the other tests, because the copies below are also walked
    // with false as the first argument.
    serializeNative(frame, true);
    Value value;
    std::uint32_t consumed = 0;
    ASSERT_TRUE(Deserializer::deserializeValue(value, frame.at(kAt), 94, consumed));

    const UnknownStructure serialized = Value::ConversionHelper<UnknownStructure>::convertTo(value);
    test::RecordingVisitor visitor;
    ASSERT_TRUE(serialized.deserialize(true, *mSample.metadata.map, visitor));
    EXPECT_EQ(visitor.events, expectedEvents());

    // A copy owns re-padded bytes at another address and walks the same.
    const UnknownStructure copy = serialized.copy();
    // The copy is made while the frame still holds wire bytes. It owns its data, so the decoding
    // further down does not affect it.
    ASSERT_TRUE(copy.ownsData());
    test::RecordingVisitor ofCopy;
    ASSERT_TRUE(copy.deserialize(false, *mSample.metadata.map, ofCopy));
    EXPECT_EQ(ofCopy.events, expectedEvents());

    // Decoded in place: walked through the handles, and copied back into wire form.
    ASSERT_NE(nullptr, value.deserialize());
    const UnknownStructure native = Value::ConversionHelper<UnknownStructure>::convertTo(value);
    ASSERT_TRUE(native.isNativeForm());
    test::RecordingVisitor ofNative;
    ASSERT_TRUE(native.deserialize(true, *mSample.metadata.map, ofNative));
    EXPECT_EQ(ofNative.events, expectedEvents());

    const UnknownStructure nativeCopy = native.copy();
    ASSERT_TRUE(nativeCopy.ownsData());
    // A copy of a decoded image turns handles back into offsets. It therefore holds no handles of
    // its own and does not depend on the original being cleaned.
    ASSERT_FALSE(nativeCopy.isNativeForm());
    test::RecordingVisitor ofNativeCopy;
    ASSERT_TRUE(nativeCopy.deserialize(false, *mSample.metadata.map, ofNativeCopy));
    EXPECT_EQ(ofNativeCopy.events, expectedEvents());
}

// Serialized bytes placed at the same address alignment as in the frame, in a block that ends
// exactly where the structure's L says, so that any read beyond is caught.
class ExactBlock {
public:
    // The two bytes in front put the header at 2 past an aligned address, just as position 10 in
    // the frame is 2 past a multiple of 8. The padding inside the chunk then comes out the same.
    ExactBlock(const std::uint8_t* header, std::uint32_t length)
        : mBlock(static_cast<std::uint8_t*>(std::calloc(2 + 2 + length, 1))) {
        // The source has 90 bytes behind its header, so the copy is limited to that. For length 91
        // the last byte keeps the zero from calloc.
        std::memcpy(mBlock + 2, header, 2 + std::min<std::uint32_t>(length, 90));
        mBlock[2] = static_cast<std::uint8_t>(length);
        // The length has nine bits: the low eight in the first header byte and the ninth in bit 0
        // of the second. The other bits, alignment and origin, are taken over unchanged.
        mBlock[3] = static_cast<std::uint8_t>((header[1] & 0xFE) | (length >> 8));
    }
    ~ExactBlock() { std::free(mBlock); }
    // The block is owned through a raw pointer, so a copied object would free it twice.
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;
    std::uint8_t* header() { return mBlock + 2; }

private:
    std::uint8_t* mBlock;
};

// Each case changes one thing in a valid chunk. The decoder must answer null, put back every byte
// it has already rewritten, and release the handles it took on the way, even when the error shows
// up only in a nested item.
TEST_F(MetadataStructureCodecTest, MalformedChunksAreRefusedAndLeftAsTheyCame) {
    FrameArea frame;
    const std::vector<std::uint8_t> wire = serializeNative(frame);
    const std::uint8_t* header = wire.data() + 2;
    const std::uint32_t before = nextHandle();
    // Tries one damaged block on the decoder and then on the visitor walk. Only the decoder's
    // refusal is required here; the result of the walk is returned so that the caller can decide
    // whether to check it.
    auto refused = [&](ExactBlock& block, std::uint32_t length, const char* what) {
        const std::vector<std::uint8_t> bytes(block.header(), block.header() + 2 + length);
        EXPECT_EQ(nullptr, mCodec.deserialize(type(), block.header(), false, nullptr)) << what;
        // Decoding writes handles over the references as it goes, so a refusal halfway through has
        // to restore the offsets.
        EXPECT_EQ(bytes, std::vector<std::uint8_t>(block.header(), block.header() + 2 + length))
            << what;
        test::RecordingVisitor visitor;
        return UnknownStructure(type(), 9, false, false, block.header())
            .deserialize(true, *mSample.metadata.map, visitor);
    };

    // Covers every shorter length from an empty chunk up to one missing byte, and here the visitor
    // walk must fail as well.
    for (std::uint32_t length = 0; length < 90; ++length) {
        ExactBlock truncated(header, length);
        EXPECT_FALSE(refused(truncated, length, "truncated")) << length;
    }
    {
        // The extra byte is zero and lies inside the stated length, so it can be read, but no item
        // accounts for it. The walk's result is left open in this case.
        ExactBlock longer(header, 91);
        refused(longer, 91, "one byte more than accounted");
    }
    struct Change {
        std::size_t offset;  // from the header
        std::uint32_t value;
        const char* what;
    };
    // Offsets are 2 bytes of header plus 4 of padding plus the position in the image. The array
    // count, for example, is at 2 + 4 + 20 = 26 from the header.
    const Change changes[] = {
        {2 + 4 + 20, 3, "one array item more than the chunk holds"},
        {2 + 4 + 20, 300, "array count far beyond the data"},
        {2 + 4 + 24, 0, "element reference into the image"},
        {2 + 4 + 12, 52, "name reference at the elements"},
        {2 + 4 + 32, 0xFFFFFFF0, "reference beyond the chunk"},
        {2 + 4 + 52 + 4, 90, "element label at the end of the chunk"},
    };
    for (const Change& change : changes) {
        ExactBlock block(header, 90);
        // The listed offsets all leave a remainder of 2 when divided by 4, so only 0xFFFFFFF0
        // takes the 32-bit path. The others write 16 bits, which is enough for a reference too: it
        // is stored low half first and its upper half is already 0 in the sample.
        if (change.value > 0xFFFF || change.offset % 4 == 0) {
            protocol_v9::writeU32(block.header() + change.offset, change.value);
        } else {
            protocol_v9::writeU16(block.header() + change.offset,
                                  static_cast<std::uint16_t>(change.value));
        }
        refused(block, 90, change.what);
    }
    {
        ExactBlock misaligned(header, 90);
        // Bits 1 to 3 hold the alignment as a power of two. Replacing 3 by 2 announces 4 instead
        // of 8 and turns 0x26 into 0x24.
        misaligned.header()[1] = static_cast<std::uint8_t>((header[1] & ~0x0E) | 2 << 1);
        refused(misaligned, 90, "header alignment differs from the type's");
    }
    EXPECT_EQ(before, nextHandle()) << "refused decodings keep no handle";
}

// A value can be received whole while the structure inside it turns out to be damaged. It then
// counts as deserialized although no handles were made, so cleaning it would treat plain wire
// bytes as handles.
TEST_F(MetadataStructureCodecTest, AValueWhoseStructureDoesNotDecodeIsNeverCleaned) {
    FrameArea frame;
    serializeNative(frame);
    frame.bytes[kAt + 2] = 89;  // one byte short of what the items take
    const std::vector<std::uint8_t> bytes(frame.at(kAt), frame.at(kAt + 94));
    {
        Value value;
        std::uint32_t consumed = 0;
        ASSERT_TRUE(Deserializer::deserializeValue(value, frame.at(kAt), 94, consumed));
        // The returned pointer is the header at position 10, not the image at 16, which is how a
        // caller can tell that decoding failed.
        EXPECT_EQ(frame.at(kAt + 2), value.deserialize()) << "the wire bytes stay";
        EXPECT_EQ(Value::STORAGE_DESERIALIZED, value.getStorage());
    }
    // Compared after the value is destroyed, so that changes made by its destructor would show up
    // too.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(frame.at(kAt), frame.at(kAt + 94)));
}

// A codec finds a type through its resource tree or through a map passed with the call. With
// neither, decoding gives null and the length is 0.
TEST_F(MetadataStructureCodecTest, TypesResolveOnlyWhereTheyAreKnown) {
    FrameArea frame;
    serializeNative(frame);
    // Without the tree a value's own decoding finds no type; with the map given it decodes.
    MetadataStructureCodec withoutTree;
    EXPECT_EQ(nullptr, withoutTree.deserialize(type(), frame.at(kAt + 2), false, nullptr));
    EXPECT_EQ(0u, withoutTree.getSerializationLength(kAt + 2, mNative.image, type()));
    // Works on the same frame as the failed attempt above, which relies on that attempt having
    // left the bytes alone.
    void* image =
        withoutTree.deserialize(type(), frame.at(kAt + 2), false, mSample.metadata.map.get());
    ASSERT_EQ(frame.at(16), image);
    // Gives back the handles of this decoding. The codec is used directly here, so no Value does
    // it.
    withoutTree.clean(image, type());

    // The tree may be handed over later, with its lock.
    LtRecursiveMutex* lock = LtRecursiveMutexCreate();
    withoutTree.setResourceTree(&mSample.tree, lock);
    EXPECT_EQ(94u - 2, withoutTree.getSerializationLength(kAt + 2, mNative.image, type()));
    // The codec has to let go of the tree and the lock before the lock is deleted on the next
    // line.
    withoutTree.setResourceTree(nullptr, nullptr);
    LtRecursiveMutexDelete(lock);

    // An unknown type id writes nothing.
    const Value unknown(0x0150, Value::kLocalFlags, 0, mNative.image);
    EXPECT_EQ(0u, Serializer::getSerializationLength(unknown, kAt));
}

// The metadata can state a structure's size and alignment itself, and these take priority over
// what its members would give. Ignoring them would misplace every item behind such an image.
TEST_F(MetadataStructureCodecTest, LayoutsStoredByACompilerAreFollowed) {
    // Structure 15 {required uint8} stored as 4 bytes of alignment 4, where computing gives 1.
    test::TestBlob blob;
    blob.addBuiltinTypes();
    // The two scalars go in ahead of the structure, which is pushed last and is the one addressed
    // as type 15 below.
    blob.dataTypes.push_back({metadata::KIND_SCALAR, 0, INT8, 0x000C});
    blob.dataTypes.push_back({metadata::KIND_SCALAR, 0, INT8, 0x000C});
    blob.properties.push_back({blob.addString("a"), UINT8, 0x0003});
    blob.propertyLists = {0, metadata::kNone};
    blob.dataTypes.push_back({metadata::KIND_STRUCTURE, 0, 0, (4 << 6) | (3 << 3)});
    blob.dataTypeGroups = {0, static_cast<std::uint16_t>(blob.dataTypes.size())};
    blob.resourceGroups = {0, 0};
    const std::vector<std::uint32_t> words = blob.build();
    const MetadataMap map(words.data(), words.size() * 4);
    ASSERT_EQ(200u, map.isValid());

    FrameArea frame;  // header at position 10, chunk at 12: no padding
    // Header and chunk for the stored layout: length 4, alignment 4 as 2 << 1, bit 5 set, and one
    // data byte followed by three of filler. With a computed size of 1 those three bytes would be
    // left over and the alignment would not match.
    const std::vector<std::uint8_t> wire = WireBytes().u8(4).u8(2 << 1 | 0x20).u8(0x7F).zeros(3);
    std::memcpy(frame.at(10), wire.data(), wire.size());
    test::RecordingVisitor visitor;
    ASSERT_TRUE(
        UnknownStructure(15, 9, false, false, frame.at(10)).deserialize(true, map, visitor));
    // Event 0 opens the structure and event 1 the property, so the value comes third; 0x7F is 127.
    EXPECT_EQ(visitor.events[2], "u8 127");
    // The map is passed in directly, since type 15 is defined in this blob and not in the tree of
    // the fixture's codec.
    EXPECT_EQ(frame.at(12), mCodec.deserialize(15, frame.at(10), true, &map));
    mCodec.clean(frame.at(12), 15);
}

}  // namespace
}  // namespace lattice
