/*
 * Checks the mapping between service waypoint types and the device's pairs of type and subtype in
 * both directions, and the number guessed from the end of a waypoint's name. The mapping loses
 * information: several service types share one pair, so a round trip does not bring each of them
 * back. Values unknown to either side fall back to a fixed result.
 */
#include <gtest/gtest.h>

#include <string>

#include "legacy/device/nspdevice/WaypointMapping.h"

using Parley::Wren::WaypointMapping;

namespace {

struct Pair {
    unsigned char type;
    unsigned char subtype;
};

Pair toWren(unsigned char serviceType) {
    Pair pair{0, 0};
    WaypointMapping::mapWaypointTypeToWren(serviceType, pair.type, pair.subtype);
    return pair;
}

unsigned char fromWren(unsigned char type, unsigned char subtype) {
    // No mapping here yields 99, so a call that left its output unset would be noticed.
    unsigned char serviceType = 99;
    WaypointMapping::mapWaypointTypeFromWren(type, subtype, serviceType);
    return serviceType;
}

}  // namespace

TEST(WaypointMapping, ServiceTypesToDevicePairs) {
    const struct {
        unsigned char service;
        // 35 is the last service type with a pair; anything above gives 255, 255.
        Pair device;
    } cases[] = {{12, {16, 0}}, {0, {0, 0}},      {31, {1, 0}},
                 {35, {17, 0}}, {36, {255, 255}}, {255, {255, 255}}};
    for (const auto& c : cases) {
        const Pair pair = toWren(c.service);
        EXPECT_EQ(c.device.type, pair.type) << int(c.service);
        EXPECT_EQ(c.device.subtype, pair.subtype) << int(c.service);
    }
}

TEST(WaypointMapping, DevicePairsToServiceTypes) {
    // Within type 16 the subtype counts up from service type 12, so subtype 3 gives 15.
    EXPECT_EQ(15, fromWren(16, 3));
    EXPECT_EQ(26, fromWren(17, 0));
    EXPECT_EQ(0, fromWren(1, 1));
    EXPECT_EQ(0, fromWren(18, 0));
    EXPECT_EQ(0, fromWren(255, 255));
}

TEST(WaypointMapping, EveryTypeButTheSharedPairSurvivesTheRoundTrip) {
    for (int service = 0; service <= 35; ++service) {
        const Pair pair = toWren(static_cast<unsigned char>(service));
        // Types 32 to 35 come back as 26, because the reverse direction can return only one type
        // for the pair 17, 0.
        EXPECT_EQ(service < 32 ? service : 26, fromWren(pair.type, pair.subtype)) << service;
    }
}

TEST(WaypointMapping, TypeIndexFromTheNameEnd) {
    // Only digits at the very end count, leading zeros are allowed and a minus sign is not part of
    // the number. The default limit is 100, so 101 gives 0, as do numbers too large for an int.
    const struct {
        std::string name;
        int index;
    } cases[] = {{"Camp7", 7},  {"Camp007", 7}, {"Camp100", 100},       {"Camp101", 0},
                 {"Camp0", 0},  {"Camp", 0},    {"7Camp", 0},           {"", 0},
                 {"Camp-5", 5}, {"12", 12},     {"Camp99999999999", 0}, {"Camp2147483647", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.index, WaypointMapping::guessWaypointTypeIndex(c.name.c_str())) << c.name;
}

TEST(WaypointMapping, TypeIndexLimit) {
    // The limit itself is still accepted; one above it gives 0 rather than being cut down to the
    // limit.
    EXPECT_EQ(250, WaypointMapping::guessWaypointTypeIndex("P250", 250));
    EXPECT_EQ(0, WaypointMapping::guessWaypointTypeIndex("P251", 250));
    EXPECT_EQ(255, WaypointMapping::guessWaypointTypeIndex("P255", 255));
}
