#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

#include <boost/property_tree/ptree.hpp>

#include "legacy/wren/WrenDevice.h"
#include "support/LogCapture.h"

using boost::property_tree::ptree;
using testsupport::LogCapture;

namespace {

constexpr std::size_t kStore = 130000;
constexpr std::size_t kPlainPoints = 2432;
constexpr std::size_t kAltitudePoints = 2632;
constexpr double kPi = 3.14159265358979323846;

// CRC-16/CCITT-FALSE, bit by bit: the check sum the watch recomputes.
std::uint16_t crc16(const unsigned char* bytes, std::size_t length, std::uint16_t crc = 0xFFFF) {
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::uint32_t u32(const unsigned char* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
std::int32_t i32(const unsigned char* at) { return static_cast<std::int32_t>(u32(at)); }
std::uint16_t u16(const unsigned char* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
std::int16_t i16(const unsigned char* at) { return static_cast<std::int16_t>(u16(at)); }

struct Spot {
    double latitude;   // degrees
    double longitude;  // degrees
    std::optional<int> type = std::nullopt;
    std::optional<int> altitude = std::nullopt;
};

ptree point(const Spot& spot) {
    ptree tree;
    tree.put("latitude", spot.latitude * kPi / 180);
    tree.put("longitude", spot.longitude * kPi / 180);
    if (spot.type) tree.put("type", *spot.type);
    if (spot.altitude) tree.put("altitude", *spot.altitude);
    return tree;
}

ptree route(const std::string& name, const std::vector<Spot>& spots,
            std::optional<int> pointCount = std::nullopt) {
    ptree tree;
    tree.put("name", name);
    if (pointCount) tree.put("pointcount", *pointCount);
    tree.put("distance", 1234);
    tree.put("ascent", 11);
    tree.put("descent", 22);
    ptree& points = tree.put_child("routepoints", ptree());
    for (const Spot& spot : spots) points.add_child("routepoint", point(spot));
    return tree;
}

ptree routes(const std::vector<ptree>& list) {
    ptree tree;
    for (const ptree& one : list) tree.add_child("route", one);
    return tree;
}

// A route of `count` points along a meridian.
ptree line(const std::string& name, std::size_t count) {
    std::vector<Spot> spots;
    for (std::size_t i = 0; i < count; ++i) spots.push_back({60 + i * 1e-4, 25});
    return route(name, spots);
}

// The image a driver without a host builds for a model, as the Moa save does.
struct Built {
    DeviceResult result;
    std::vector<unsigned char> image;
    unsigned long size;
    const unsigned char* record(std::size_t i, bool altitude = false) const {
        return image.data() + 32 + i * (altitude ? 52 : 48);
    }
};

Built build(const ptree& tree, const std::string& model = "Wren", bool altitude = false) {
    WrenDevice device;
    device.setModel(model);
    boost::scoped_array<unsigned char> buffer(new unsigned char[device.getRouteStoreSize()]);
    std::memset(buffer.get(), 0xAB, kStore);
    unsigned long size = 7;
    const DeviceResult result =
        altitude ? device.saveRoutesWithAltiGraphRoutePoints(tree, buffer, size, false)
                 : device.saveBinRoutes(tree, buffer, size);
    return {result, std::vector<unsigned char>(buffer.get(), buffer.get() + kStore), size};
}

}  // namespace

TEST(WrenRouteImage, CheckSumIsCcittFalse) {
    const char* digits = "123456789";
    EXPECT_EQ(0x29B1, crc16(reinterpret_cast<const unsigned char*>(digits), 9));
}

// No routes: the magic, R 0, P 0, check sum 0 and zeros up to 31, erased bytes after.
TEST(WrenRouteImage, EmptyTree) {
    const Built built = build(ptree());
    ASSERT_EQ(DEVICE_RESULT_OK, built.result);
    EXPECT_EQ(kStore, built.size);
    const std::vector<unsigned char> header = {0x08, 0x30, 0x00, 0x01};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), built.image.begin()));
    for (std::size_t i = 4; i < 32; ++i) EXPECT_EQ(0, built.image[i]) << i;
    EXPECT_EQ(kStore - 32, static_cast<std::size_t>(
                               std::count(built.image.begin() + 32, built.image.end(), 0xFF)));
}

// The table runs from the greatest name down; the points stay in tree order, each route's
// index pointing at its own run; the check sum covers the table, then the points.
TEST(WrenRouteImage, TableOrderPointsAndCheckSum) {
    const ptree tree = routes({route("Alpha", {{10, 20}, {10.001, 20}}, 2),
                               route("Beta", {{-5, 30}}), route("Alp", {{1, 1}, {1, 1}, {1, 1}})});
    const Built built = build(tree);
    ASSERT_EQ(DEVICE_RESULT_OK, built.result);
    EXPECT_EQ(0x01003008u, u32(built.image.data()));
    EXPECT_EQ(3u, u32(built.image.data() + 4));
    EXPECT_EQ(6u, u32(built.image.data() + 8));
    const char* names[] = {"Beta", "Alpha", "Alp"};
    const std::uint32_t firsts[] = {2, 0, 3};
    const std::uint16_t counts[] = {0, 2, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const unsigned char* record = built.record(i);
        EXPECT_STREQ(names[i], reinterpret_cast<const char*>(record));
        EXPECT_EQ(firsts[i], u32(record + 16));
        EXPECT_EQ(counts[i], u16(record + 20));
        EXPECT_EQ(1234u, u32(record + 22));
        EXPECT_EQ(0, record[46]);
        EXPECT_EQ(0, record[47]);
    }
    // Alpha: centre 10.0005 N 20 E, its points 55.56 m south and north of it.
    EXPECT_EQ(100005000, i32(built.record(1) + 26));
    EXPECT_EQ(200000000, i32(built.record(1) + 30));
    const unsigned char* points = built.image.data() + kPlainPoints;
    EXPECT_EQ(0, i32(points));
    EXPECT_EQ(-55, i32(points + 4));
    EXPECT_EQ(55, i32(points + 12));
    EXPECT_EQ(0, i32(points + 16));  // Beta's only point is its centre
    EXPECT_EQ(55u, u32(built.record(1) + 38));
    // Between the table and the points, and after the points: erased.
    EXPECT_EQ(0xFF, built.image[32 + 3 * 48]);
    EXPECT_EQ(0xFF, built.image[kPlainPoints - 1]);
    EXPECT_EQ(0xFF, built.image[kPlainPoints + 6 * 8]);
    const std::uint16_t crc = crc16(points, 6 * 8, crc16(built.image.data() + 32, 3 * 48));
    EXPECT_EQ(crc, u16(built.image.data() + 12));
}

// Points at 179 and -179 degrees are moved half way round: about -1 and 1 degree, centre 0,
// flag bit 0.
TEST(WrenRouteImage, RouteAcrossTheDateLineIsShifted) {
    LogCapture log;
    const Built built = build(routes({route("Pacific", {{0, 179}, {0, -179}})}));
    ASSERT_EQ(DEVICE_RESULT_OK, built.result);
    const unsigned char* record = built.record(0);
    EXPECT_EQ(1, record[47]);
    EXPECT_NEAR(0, i32(record + 30), 100);
    const unsigned char* points = built.image.data() + kPlainPoints;
    EXPECT_NEAR(-111120, i32(points), 5);
    EXPECT_NEAR(111120, i32(points + 8), 5);
    EXPECT_NEAR(111120, i32(record + 34), 5);
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_DEBUG, "WrenDevice::saveRoutes: wrapping route Pacific around 180 degrees"));
}

// Only the extremes decide: -90 or less and 90 or more.
TEST(WrenRouteImage, ShiftTakesTheExtremesOnly) {
    struct Case {
        double west, east;
        int flag;
    };
    for (const Case& c : {Case{0, 90, 0}, Case{10, 80, 0}, Case{-100, 100, 1}, Case{-90, 90, 1},
                          Case{-89.9, 100, 0}}) {
        SCOPED_TRACE(c.west);
        const Built built = build(routes({route("R", {{70, c.west}, {-70, c.east}})}));
        ASSERT_EQ(DEVICE_RESULT_OK, built.result);
        EXPECT_EQ(c.flag, built.record(0)[47]);
    }
}

// Types of the first and last points, mapped for most models, as they stand for the models
// that take service types.
TEST(WrenRouteImage, TypeBytes) {
    struct Case {
        const char* model;
        std::optional<int> first, last;
        std::vector<int> bytes;
    };
    const Case cases[] = {
        {"Egret", std::nullopt, std::nullopt, {255, 0, 255, 0}},
        {"Wren", std::nullopt, std::nullopt, {255, 255, 255, 255}},
        {"Egret", 12, 33, {12, 0, 33, 0}},
        {"Wren", 12, 33, {16, 0, 17, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const Built built =
            build(routes({route("T", {{1, 1, c.first}, {1, 2, 5}, {1, 3, c.last}})}), c.model);
        ASSERT_EQ(DEVICE_RESULT_OK, built.result);
        const unsigned char* record = built.record(0);
        EXPECT_EQ(c.bytes, (std::vector<int>{record[42], record[43], record[44], record[45]}));
    }
}

// A name keeps 15 bytes and its terminator; a route without points has no centre, extents or
// types, and still its index.
TEST(WrenRouteImage, LongNamesAndEmptyRoutes) {
    const Built built =
        build(routes({route("ABCDEFGHIJKLMNOPQRST", {{45, 45}}), route("Empty", {}, 9)}));
    ASSERT_EQ(DEVICE_RESULT_OK, built.result);
    const unsigned char* empty = built.record(0);
    EXPECT_STREQ("Empty", reinterpret_cast<const char*>(empty));
    EXPECT_EQ(1u, u32(empty + 16));
    EXPECT_EQ(9, u16(empty + 20));
    for (std::size_t at = 26; at < 48; ++at) EXPECT_EQ(0, empty[at]) << at;
    EXPECT_EQ(std::string("ABCDEFGHIJKLMNO"), reinterpret_cast<const char*>(built.record(1)));
    EXPECT_EQ(0, built.record(1)[15]);
}

// The limits: 50 routes, 1000 points a route, 10000 in all; one more gives -7 with its line
// and leaves the buffer and the size as they were.
TEST(WrenRouteImage, Limits) {
    const auto many = [](std::size_t routeCount, std::size_t pointsEach, std::size_t extra) {
        std::vector<ptree> list;
        for (std::size_t i = 0; i < routeCount; ++i) list.push_back(line("R", pointsEach));
        if (extra) list.push_back(line("X", extra));
        return routes(list);
    };
    struct Case {
        ptree tree;
        DeviceResult result;
        const char* message;
    };
    const Case cases[] = {
        {many(50, 1, 0), DEVICE_RESULT_OK, nullptr},
        {many(51, 1, 0), DEVICE_RESULT_NOT_VALID_DATA,
         "WrenDevice::saveRoutes: too many routes (51)"},
        {many(1, 1000, 0), DEVICE_RESULT_OK, nullptr},
        {many(1, 1001, 0), DEVICE_RESULT_NOT_VALID_DATA,
         "WrenDevice::saveRoutes: too many points (1001) in route R"},
        {many(10, 1000, 0), DEVICE_RESULT_OK, nullptr},
        {many(10, 1000, 1), DEVICE_RESULT_NOT_VALID_DATA,
         "WrenDevice::saveRoutes: too many route points (10001) to save to device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree.size());
        LogCapture log;
        for (const bool altitude : {false, true}) {
            const Built built = build(c.tree, "Wren", altitude);
            EXPECT_EQ(c.result, built.result);
            if (c.message) {
                EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, c.message));
                EXPECT_EQ(7u, built.size);
                EXPECT_EQ(kStore, static_cast<std::size_t>(
                                      std::count(built.image.begin(), built.image.end(), 0xAB)));
            } else {
                EXPECT_EQ(kStore, built.size);
            }
        }
    }
}

// A route without its distance, name or points is no route: the tree's error passes up.
TEST(WrenRouteImage, MissingKeysThrow) {
    for (const char* key : {"name", "distance", "routepoints"}) {
        SCOPED_TRACE(key);
        ptree one = route("R", {{1, 1}});
        one.erase(key);
        EXPECT_THROW(build(routes({one})), boost::property_tree::ptree_error);
    }
}

// The altitude image: its own magic, 52-byte records with ascent and descent, 12-byte points
// at 2632 with altitudes filled in from the known ones and the share of the length reached.
TEST(WrenRouteImage, AltitudeImage) {
    const ptree tree = routes({
        route("Walk", {{0, 0, std::nullopt, 30000},
                       {0.001, 0, std::nullopt, 120},
                       {0.002, 0, std::nullopt, 30000},
                       {0.004, 0, std::nullopt, 130}}),
        route("Flat", {{0, 1, std::nullopt, 30000}, {0, 1.001, std::nullopt, 30000}}),
        route("One", {{5, 5, std::nullopt, 77}}),
    });
    const Built built = build(tree, "Wren", true);
    ASSERT_EQ(DEVICE_RESULT_OK, built.result);
    EXPECT_EQ(kStore, built.size);
    EXPECT_EQ(0x0100340Cu, u32(built.image.data()));
    EXPECT_EQ(7u, u32(built.image.data() + 8));
    EXPECT_STREQ("Walk", reinterpret_cast<const char*>(built.record(0, true)));
    EXPECT_EQ(11, u16(built.record(0, true) + 48));
    EXPECT_EQ(22, u16(built.record(0, true) + 50));
    EXPECT_EQ(0xFF, built.image[kAltitudePoints - 1]);

    const unsigned char* walk = built.image.data() + kAltitudePoints;
    std::vector<int> heights, shares;
    for (int i = 0; i < 4; ++i) {
        heights.push_back(i16(walk + 12 * i + 8));
        shares.push_back(u16(walk + 12 * i + 10));
    }
    EXPECT_EQ((std::vector<int>{120, 120, 120, 130}), heights);
    // 111 m of 444 m after the first step, 222 m after the second.
    EXPECT_EQ(0, shares[0]);
    EXPECT_NEAR(65535 / 4, shares[1], 200);
    EXPECT_NEAR(65535 / 2, shares[2], 200);
    EXPECT_EQ(65535, shares[3]);

    const unsigned char* flat = walk + 4 * 12;
    EXPECT_EQ(30000, i16(flat + 8));
    EXPECT_EQ(30000, i16(flat + 12 + 8));
    const unsigned char* one = walk + 6 * 12;
    EXPECT_EQ(77, i16(one + 8));
    EXPECT_EQ(0, u16(one + 10));

    const std::uint16_t crc = crc16(walk, 7 * 12, crc16(built.image.data() + 32, 3 * 52));
    EXPECT_EQ(crc, u16(built.image.data() + 12));
}
