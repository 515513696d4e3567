/*
 * Checks the blobs that MetadataBuilder produces, either byte for byte or by reading them back
 * through the map from finish(). The usual path is to add strings, types, lists and resources,
 * call finish(), and require isValid() to be 200 before looking anything up. Ids returned by one
 * add call are passed on to later ones and to the map's getters. New type and resource ids carry
 * the number given to the constructor in their upper byte, while built-in types keep ids 0 to 12.
 */
#include "lattice/middleware/resources/MetadataBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace lattice {
namespace {

using metadata::kNone;

// The offset counts bytes, and memcpy keeps the host's byte order without needing alignment. The
// vector must already reach past the value, since nothing here grows it.
void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    std::memcpy(&bytes[at], &value, 2);
}
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(&bytes[at], &value, 4);
}

TEST(MetadataBuilderTest, RootOnlyBlobForApiTwoIsTheDocumentedImage) {
    MetadataBuilder builder(2);
    EXPECT_EQ(builder.addRoot(), 0x0200);
    std::unique_ptr<DynamicMetadataMap> map = builder.finish();
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->isValid(), 200u);

    // Written field by field from the documented layout.
    std::vector<std::uint8_t> expected(236, 0);
    std::memcpy(&expected[0], "LTR1", 4);
    put32(expected, 4, 236);
    // The header takes 12 + 18 * 4 + 18 * 2 = 120 bytes, so the string area starts at 120. Its
    // single byte is padded to 124, thirteen type records of 6 bytes end at 202, and the four type
    // group entries end at 210. The 14-byte root record starts at the next multiple of four, 212.
    const std::uint32_t offsets[] = {120, 124, 124, 124, 0,   124, 124, 202, 210,
                                     210, 210, 210, 212, 212, 124, 212, 0,   226};
    for (std::size_t i = 0; i < std::size(offsets); ++i) {
        put32(expected, 12 + 4 * i, offsets[i]);
    }
    // Slots pair up with the offsets above except at the end: the 4 resource group entries are
    // counted in slot 16, but their offset 226 stands in slot 17.
    const std::uint16_t counts[] = {1, 0, 0, 0, 0, 0, 13, 4, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0};
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        put16(expected, 84 + 2 * i, counts[i]);
    }
    for (std::uint16_t t = 0; t < 13; ++t) {
        put16(expected, 124 + 6 * t + 2, t);
        put16(expected, 124 + 6 * t + 4, 0x000C);
    }
    // Group g covers the indices from entry g up to entry g + 1. All 13 built-in types therefore
    // lie in group 0, and the root further down lies in group 2, which gives it the id 0x0200.
    const std::uint16_t typeGroups[] = {0, 13, 13, 13};
    for (std::size_t g = 0; g < 4; ++g) put16(expected, 202 + 2 * g, typeGroups[g]);
    const std::uint16_t root[] = {0, 0x001E, kNone, kNone, kNone, kNone, kNone};
    for (std::size_t i = 0; i < 7; ++i) put16(expected, 212 + 2 * i, root[i]);
    const std::uint16_t resourceGroups[] = {0, 0, 0, 1};
    for (std::size_t g = 0; g < 4; ++g) put16(expected, 226 + 2 * g, resourceGroups[g]);
    // Must come last, because the checksum covers everything from byte 12 to the end, including
    // the offsets and counts.
    put32(expected, 8, crc32(expected.data() + 12, 236 - 12));

    ASSERT_EQ(map->getSize(), 236u);
    EXPECT_EQ(std::vector<std::uint8_t>(map->getBlob(), map->getBlob() + 236), expected);
    EXPECT_EQ(map->getResourceById(0x0200)->firstChildId, kNone);
    EXPECT_STREQ(map->getString(map->getResourceById(0x0200)->name), "");
    EXPECT_EQ(builder.finish(), nullptr) << "a second finish would link the tree again";
}

TEST(MetadataBuilderTest, ScalarTypesReuseBuiltinsOnlyForTheDefaultUnit) {
    MetadataBuilder builder(3);
    EXPECT_EQ(builder.addScalarDataType(INT32, unit::kDefaultInfo), 6);
    const unit::Info percent{quantity::NUMERIC, quantity::numeric::PERCENT};
    const std::uint16_t id = builder.addScalarDataType(INT32, percent);
    // The first type of group 3. Its table index is 13, directly after the built-in types, so id
    // and index differ.
    EXPECT_EQ(id, 0x0300);
    EXPECT_EQ(builder.addScalarDataType(INT64, unit::kDefaultInfo), 8);
    builder.addRoot();
    auto map = builder.finish();
    ASSERT_EQ(map->isValid(), 200u);
    const metadata::DataType* type = map->getDataType(id);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->getValueType(), INT32);
    EXPECT_EQ(type->getUnit(), percent);
    std::uint16_t byIndex = 0;
    EXPECT_EQ(map->getDataTypeByIndex(13, byIndex), type);
    EXPECT_EQ(byIndex, 0x0300);
    for (std::uint16_t t = 0; t < 13; ++t) {
        ASSERT_NE(map->getDataType(t), nullptr);
        EXPECT_EQ(map->getDataType(t)->getValueType(), t);
    }
}

TEST(MetadataBuilderTest, ListsStringsAndResourceFlags) {
    MetadataBuilder builder(1);
    const std::uint16_t empty = builder.addString("");
    EXPECT_EQ(empty, 0);
    // String ids are byte offsets: the empty text takes one byte, and "x" with its NUL takes two,
    // so the next one starts at 3.
    EXPECT_EQ(builder.addString("x"), 1);
    EXPECT_EQ(builder.addString("x"), 3) << "equal texts are not shared";
    EXPECT_EQ(builder.addParameterList(), kNone);
    const std::uint16_t p = builder.addParameter(1, true, INT32);
    // Arguments equal to kNone are skipped, so the stored list is p, p, kNone.
    EXPECT_EQ(builder.addParameterList(kNone, p, kNone, p), 1) << "after the lone terminator";
    const std::uint16_t root = builder.addRoot();
    const std::uint16_t r = builder.addResource(1, 3, root, kNone, 1, p);
    auto map = builder.finish();
    ASSERT_EQ(map->isValid(), 200u);
    EXPECT_EQ(map->getResourceById(r)->flags, 0x26);
    const std::uint16_t* list = map->getParameterListById(1);
    EXPECT_EQ(list[0], p);
    EXPECT_EQ(list[1], p);
    EXPECT_EQ(list[2], kNone);
    EXPECT_EQ(map->countNumberOfStrings(), 4u);
}

TEST(MetadataBuilderTest, ChildrenAreReachedInReverseOrderOfAddition) {
    MetadataBuilder builder(1);
    const std::uint16_t root = builder.addRoot();
    const std::uint16_t a = builder.addResource(builder.addString("a"), 0, root, kNone, 0, kNone);
    const std::uint16_t b = builder.addResource(builder.addString("b"), 0, root, kNone, 0, kNone);
    const std::uint16_t c = builder.addResource(builder.addString("c"), 0, root, kNone, 0, kNone);
    auto map = builder.finish();
    ASSERT_EQ(map->isValid(), 200u);
    std::vector<std::uint16_t> order;
    // Each child goes in front of its parent's earlier children, so firstChildId names the one
    // added last.
    for (std::uint16_t id = map->getResourceById(root)->firstChildId; id != kNone;
         id = map->getResourceById(id)->nextSiblingId) {
        order.push_back(id);
    }
    EXPECT_THAT(order, ::testing::ElementsAre(c, b, a));
}

TEST(MetadataBuilderTest, RefusesToExceedTheFormatLimits) {
    MetadataBuilder builder(1);
    const std::uint16_t root = builder.addRoot();
    // The index has one byte of the id, so a group holds 256 resources: the root and the 255 added
    // here. One refused addition also makes finish() fail.
    for (int i = 1; i < 256; ++i) {
        ASSERT_NE(builder.addResource(0, 0, root, kNone, 0, kNone), kNone);
    }
    EXPECT_EQ(builder.addResource(0, 0, root, kNone, 0, kNone), kNone);
    EXPECT_EQ(builder.finish(), nullptr);

    MetadataBuilder strings(1);
    // The first text takes 40001 bytes with its NUL. A second would end at 80002, beyond what
    // 16-bit string ids can address.
    const std::string big(40000, 'x');
    EXPECT_NE(strings.addString(big.c_str()), kNone);
    EXPECT_EQ(strings.addString(big.c_str()), kNone);
}

}  // namespace
}  // namespace lattice
