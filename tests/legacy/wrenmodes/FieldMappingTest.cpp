/*
 * Checks both directions of the service id and device type table, which treat a missing key
 * differently: the forward lookup answers 65534, the reverse one throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "legacy/wrenmodes/FieldMapping.h"

namespace {

using Parley::Wren::FieldMapping;

TEST(FieldMappingTest, ServiceIdsToDeviceTypes) {
    const FieldMapping mapping;
    EXPECT_EQ(mapping.size(), 64u);
    const struct {
        int id;
        int type;
    } cases[] = {
        {0, 6},
        {20, 1},
        {31, 48},
        {71, 173},
        {104, 108},
        // Not in the table, and 23, whose pair is the very answer for an unknown id.
        {18, 65534},
        {105, 65534},
        {-1, 65534},
        {23, 65534},
    };
    for (const auto& c : cases) EXPECT_EQ(mapping.getDeviceType(c.id), c.type) << c.id;
}

TEST(FieldMappingTest, DeviceTypesToServiceIds) {
    const FieldMapping mapping;
    EXPECT_EQ(mapping.getServiceId(48), 31);
    EXPECT_EQ(mapping.getServiceId(1), 20);
    EXPECT_EQ(mapping.getServiceId(65534), 23);
    // The message is compared as well as the type, so replacing the bimap lookup with another
    // throwing lookup would show up here.
    try {
        mapping.getServiceId(2);
        FAIL() << "no pair for 2";
    } catch (const std::out_of_range& error) {
        EXPECT_EQ(std::string(error.what()), "bimap<>: invalid key");
    }
}

}  // namespace
