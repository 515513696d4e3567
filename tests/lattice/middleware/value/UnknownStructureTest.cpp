/*
 * Tests who owns the bytes of an undecoded structure and when its operations need a codec. Copying
 * or assigning moves ownership out of the source, while an explicit copy asks the codec registered
 * for the protocol version to duplicate the data. The codec fake records walks, so the test can
 * see which arguments arrived.
 */
#include "lattice/middleware/value/UnknownStructure.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lattice/middleware/value/StructureCodecFake.h"
#include "platform/ltport/LtPort.h"

namespace {

using lattice::UnknownStructure;

// Blocks handed over as owned come from LtMemAlloc, the allocator the fake's copyUnknown uses as
// well.
void* ownedBlock(uint8_t fill) {
    void* block = LtMemAlloc(4);
    std::memset(block, fill, 4);
    return block;
}

TEST(UnknownStructureTest, DefaultIsEmpty) {
    const UnknownStructure empty;
    EXPECT_EQ(0, empty.getDataTypeId());
    EXPECT_EQ(0, empty.getProtocolVersion());
    EXPECT_EQ(0, empty.getFlags());
    EXPECT_EQ(nullptr, empty.getData());
}

TEST(UnknownStructureTest, CopyHandsOwnershipOver) {
    void* block = ownedBlock(1);
    UnknownStructure source(300, 9, true, true, block);
    // Bit 0 stands for native form and bit 1 for ownership, so both being true gives 0x03.
    EXPECT_EQ(0x03, source.getFlags());

    UnknownStructure target(source);
    EXPECT_EQ(300, target.getDataTypeId());
    EXPECT_EQ(9, target.getProtocolVersion());
    EXPECT_EQ(0x03, target.getFlags());
    EXPECT_EQ(block, target.getData());
    // Only the ownership bit is gone: 0x03 becomes 0x01. The source also loses its pointer, so a
    // plain copy is not a duplicate, and one block never has two owners.
    EXPECT_EQ(0x01, source.getFlags());
    EXPECT_EQ(nullptr, source.getData());
}

TEST(UnknownStructureTest, AssignmentFreesTheOldDataOnceAndTakesTheNew) {
    // Leak and double-free checks of the sanitizer build see what this cannot.
    UnknownStructure target(300, 9, false, true, ownedBlock(1));
    void* block = ownedBlock(2);
    UnknownStructure source(301, 9, false, true, block);
    target = source;
    EXPECT_EQ(301, target.getDataTypeId());
    EXPECT_EQ(block, target.getData());
    EXPECT_TRUE(target.ownsData());
    EXPECT_FALSE(source.ownsData());
    EXPECT_EQ(nullptr, source.getData());

    // Since assignment normally empties its source, assigning to itself would lose the block
    // without special handling.
    UnknownStructure& same = target;
    target = same;  // assignment to itself keeps the data
    EXPECT_EQ(block, target.getData());
    EXPECT_TRUE(target.ownsData());

    // Data not owned is never freed.
    uint8_t local[4] = {};
    // The block from above is still owned here, so this assignment has to release it, while the
    // stack array taken in its place must be left alone.
    target = UnknownStructure(302, 9, false, false, local);
    EXPECT_FALSE(target.ownsData());
}

TEST(UnknownStructureTest, CopyAndWalkGoThroughTheProtocol) {
    // Four bytes match the fake's default copySize, which is how much its copy reads.
    uint8_t serialized[4] = {2, 0x30, 7, 8};
    const UnknownStructure structure(lattice::test::StructureCodecFake::kKnownType, 9, false, false,
                                     serialized);
    // Both references are mere placeholders made from the bytes; the fake leaves these two
    // parameters unused.
    const auto& metadata = *reinterpret_cast<const lattice::IDataTypeMetadata*>(serialized);
    auto& visitor = *reinterpret_cast<lattice::IStructureDataVisitor*>(serialized);

    // Without the protocol nothing can be walked or copied.
    EXPECT_FALSE(structure.deserialize(true, metadata, visitor));
    EXPECT_EQ(nullptr, structure.copy().getData());

    // The same structure object works from here on, so the codec is looked up at the time of the
    // call and not kept from construction.
    lattice::test::StructureCodecFake codec(9);
    EXPECT_TRUE(structure.deserialize(true, metadata, visitor));
    ASSERT_EQ(1u, codec.walked.size());
    EXPECT_EQ(serialized, codec.walked[0].first);
    EXPECT_TRUE(codec.walked[0].second);

    const UnknownStructure copy = structure.copy();
    EXPECT_TRUE(copy.ownsData());
    EXPECT_NE(static_cast<void*>(serialized), copy.getData());
    EXPECT_EQ(0, std::memcmp(serialized, copy.getData(), 4));

    // Type 0 means no structure: the copy comes back empty although a codec is installed and the
    // data pointer is set.
    const UnknownStructure typeZero(0, 9, false, false, serialized);
    const UnknownStructure emptyCopy = typeZero.copy();
    EXPECT_EQ(0, emptyCopy.getDataTypeId());
    EXPECT_EQ(nullptr, emptyCopy.getData());
}

}  // namespace
