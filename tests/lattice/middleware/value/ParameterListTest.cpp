/*
 * Checks a parameter list through its fixed-capacity instances: the count cannot pass the
 * capacity, and slots are reachable by index before they are counted. The last test fills a list
 * with structures and a plain number, then lets it go out of scope to see what the codec fake was
 * asked to clean.
 */
#include "lattice/middleware/value/ParameterList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lattice/middleware/value/StructureCodecFake.h"
#include "lattice/middleware/value/ValueStorage.h"

namespace {

using lattice::ParameterList;
using lattice::ParameterListInstance;
using lattice::Value;

TEST(ParameterListTest, EmptyHasNoRoom) {
    EXPECT_EQ(0u, ParameterList::Empty.getCount());
    EXPECT_EQ(0u, ParameterList::Empty.getCapacity());
    EXPECT_EQ(nullptr, ParameterList::Empty.getValue(0));
}

TEST(ParameterListTest, CountStaysWithinTheRoom) {
    ParameterListInstance<2> list;
    EXPECT_EQ(0u, list.getCount());
    EXPECT_EQ(2u, list.getCapacity());
    EXPECT_FALSE(list.setCount(3));
    EXPECT_EQ(0u, list.getCount());
    // Slot access is bounded by the capacity, not the count: index 2 of 2 gives null, while slot 0
    // can be written below with the count still 0.
    EXPECT_EQ(nullptr, list.getValue(2));

    const lattice::ValueStorage first(uint16_t(7));
    const lattice::ValueStorage second("on");
    *list.getValue(0) = Value(first);
    list[1] = Value(second);
    ASSERT_TRUE(list.setCount(2));

    const ParameterList& base = list;
    EXPECT_EQ(2u, base.getCount());
    EXPECT_EQ(7, base.getValue(0)->castTo<int32_t>());
    EXPECT_EQ(lattice::STRING, base.getValue(1)->getType());
    EXPECT_STREQ("on", Value::ConversionHelper<char*>::convertTo(*base.getValue(1)));
}

TEST(ParameterListTest, DestroyingAListReleasesItsDecodedStructuresOnce) {
    lattice::test::StructureCodecFake codec(9);
    // The codec and wire buffers are declared outside the block, so they outlive the list that
    // refers to them.
    uint8_t wire[2][8] = {};
    int32_t number = 1;
    {
        ParameterListInstance<3> list;
        list[0] = Value(codec.kKnownType, 0x04, 9, wire[0]);
        list[1] = Value(lattice::INT32, Value::kLocalFlags, 0, &number);
        list[2] = Value(500, 0x04, 9, wire[1]);
        list.setCount(3);
        list[0].deserialize();
        list[2].deserialize();
    }
    using Cleaned = std::pair<void*, uint16_t>;
    // The known type is cleaned by its decoded image and type 500 by its wire bytes, since the
    // fake decodes nothing for it. The INT32 in between must not appear.
    EXPECT_THAT(codec.cleaned, ::testing::UnorderedElementsAre(
                                   Cleaned{&codec.image, codec.kKnownType}, Cleaned{wire[1], 500}));
}

}  // namespace
