// Routes saved and loaded the way the third-generation watch's driver does it: the waypoints
// area first, from the routes' own points, then the routes area; each written block by block
// into erased memory and read back region by region through the converters' getters.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/binaryarea/WaypointsAreaConverter.h"

namespace {

using binaryareatest::json;
using Vellum::BinaryBlockInfo;
using Vellum::RoutesAreaConverter;
using Vellum::WaypointsAreaConverter;
using Bytes = std::vector<unsigned char>;

// Each size serves three times: as the erased flash, as the limit passed to createBinary and as
// the length of the read buffers in load(). Offsets therefore mean the same place in all of them.
constexpr unsigned long kWaypointsArea = 8192;
constexpr unsigned long kRoutesArea = 131072;

// One binary area of the watch: erased flash that takes the written blocks.
struct FlashArea {
    explicit FlashArea(unsigned long size) : bytes(size, 0xFF) {}
    // Only the listed blocks reach the flash, each at the offset it has in the image. Image bytes
    // that no block covers are dropped, so a block left out of the list reads back as 0xFF. Every
    // block must lie inside both the image and the area, as nothing here checks it.
    void write(const Bytes& image, const std::vector<BinaryBlockInfo>& blocks) {
        for (const BinaryBlockInfo& block : blocks)
            std::copy(image.begin() + block.offset, image.begin() + block.offset + block.size,
                      bytes.begin() + block.offset);
    }
    // Copies a region into the reader's buffer, which must hold it.
    void read(Bytes& buffer, unsigned long offset, unsigned long size) const {
        // A failed ASSERT leaves only this function, so the caller carries on with the buffer as
        // it was. The check covers the flash side too as long as the buffer is as long as the
        // area, which load() ensures.
        ASSERT_LE(offset + size, buffer.size());
        std::copy(bytes.begin() + offset, bytes.begin() + offset + size, buffer.begin() + offset);
    }
    Bytes bytes;
};

// An aggregate: the tests give the two flags in braces and both areas start out erased. The flags
// stay the same between save() and load(), since typeMapping must match in both directions for the
// types to come back.
struct Watch {
    bool withAltitude;
    bool typeMapping;
    FlashArea waypoints{kWaypointsArea};
    FlashArea routes{kRoutesArea};

    // Returns false as soon as a converter refuses the list. The waypoints are stored before the
    // routes image is built, so a refusal by the routes converter leaves the waypoints area
    // already written.
    bool save(const ltjson::Json& list) {
        const ltjson::Json points = WaypointsAreaConverter::convertRoutePoints(list);
        // A result that is not an array counts as a refusal, and so do more than 100 points;
        // exactly 100 still pass.
        if (points.type() != ltjson::Json::ARRAY || points.array_items().size() > 100) return false;
        Bytes image;
        std::vector<BinaryBlockInfo> blocks;
        if (!WaypointsAreaConverter::createBinary(points, kWaypointsArea, image, blocks,
                                                  withAltitude, typeMapping))
            return false;
        waypoints.write(image, blocks);
        // The image and the block list are reused, so the waypoints' bytes and blocks must be gone
        // before the routes are built.
        image.clear();
        blocks.clear();
        if (!RoutesAreaConverter::createBinary(list, kRoutesArea, image, blocks, typeMapping))
            return false;
        routes.write(image, blocks);
        return true;
    }

    // Reads in the order a driver has to: the header first, because the counts in it tell how much
    // of the next region to fetch. The buffers start as 0xFF, so a region that was not fetched
    // looks erased to the parsers.
    ltjson::Json load() const {
        Bytes buffer(kWaypointsArea, 0xFF);
        unsigned int offset = 0;
        unsigned long size = 0;
        WaypointsAreaConverter::getHeaderPosition(offset, size);
        waypoints.read(buffer, offset, size);
        const unsigned count = WaypointsAreaConverter::getWaypointCount(buffer);
        WaypointsAreaConverter::getWaypointPosition(buffer, offset, size);
        // The getter gives the size of one item, so the region is that size times the count.
        waypoints.read(buffer, offset, size * count);
        const ltjson::Json points = WaypointsAreaConverter::parse(buffer, typeMapping);

        Bytes area(kRoutesArea, 0xFF);
        RoutesAreaConverter::getHeaderPosition(offset, size);
        routes.read(area, offset, size);
        const unsigned routeCount = RoutesAreaConverter::getRouteCount(area);
        const unsigned pointCount = RoutesAreaConverter::getRoutePointCount(area);
        RoutesAreaConverter::getRouteItemPosition(offset, size);
        routes.read(area, offset, size * routeCount);
        RoutesAreaConverter::getRoutePointsPosition(offset, size);
        routes.read(area, offset, size * pointCount);
        // Decided from what has been read so far. The extra store has one record per route, while
        // the index table after it has its own entry count, asked for once the records are in the
        // buffer.
        if (RoutesAreaConverter::hasExtraStore(area)) {
            RoutesAreaConverter::getExtraStorePosition(offset, size);
            routes.read(area, offset, size * routeCount);
            const unsigned entries = RoutesAreaConverter::getWaypointCount(area);
            RoutesAreaConverter::getWaypointIndexTablePosition(offset, size);
            routes.read(area, offset, size * entries);
        }
        // The routes area does not stand alone: the parsed waypoints supply the names and types of
        // the route points.
        return RoutesAreaConverter::parse(area, points);
    }
};

// The result refers into the given list, which must outlive it. A missing name is recorded as a
// failure and yields a static null value, so the test runs on with a valid reference.
const ltjson::Json& routeNamed(const ltjson::Json& routes, const std::string& name) {
    for (const auto& route : routes.array_items())
        if (route["Name"].string_value() == name) return route;
    static const ltjson::Json none;
    ADD_FAILURE() << "no route " << name << " in " << routes.dump();
    return none;
}

// Whole metres at the route's origin: about 1e-5 degree north, more east near the poles.
void expectNear(const ltjson::Json& written, const ltjson::Json& read) {
    // At latitude 61.5 the cosine is about 0.477, so the longitude may be off by about 2.1e-5
    // degree.
    const double latitude = written["Latitude"].number_value();
    EXPECT_NEAR(latitude, read["Latitude"].number_value(), 1e-5);
    EXPECT_NEAR(written["Longitude"].number_value(), read["Longitude"].number_value(),
                1e-5 / std::cos(latitude * M_PI / 180.0));
}

// The first route has what is hard to store: a name over 15 bytes, a date above the signed 32-bit
// maximum of 2147483647, missing altitudes and unnamed points between named ones. The second has
// no names, types or date at all.
const char* const kRoutes = R"([
    {"Id": 21, "Name": "Hut to hut tour long", "LastModifiedDate": 2200000000, "ActivityId": 5,
     "Distance": 12000, "Ascent": 800, "Descent": 750, "RoutePoints": [
        {"Latitude": 61.5, "Longitude": 23.75, "RelativeDistance": 0},
        {"Latitude": 61.51, "Longitude": 23.76, "Altitude": 150, "Type": 32, "Name": "Hut3",
         "RelativeDistance": 0.25},
        {"Latitude": 61.52, "Longitude": 23.77, "RelativeDistance": 0.5},
        {"Latitude": 61.53, "Longitude": 23.78, "Altitude": 210, "Type": 40, "Name": "Lake",
         "RelativeDistance": 0.75},
        {"Latitude": 61.54, "Longitude": 23.79, "Type": 5,
         "Name": "A very long peak name", "RelativeDistance": 1}]},
    {"Id": 22, "Name": "Plain", "RoutePoints": [
        {"Latitude": -33.9, "Longitude": 18.4, "Altitude": 10},
        {"Latitude": -33.8, "Longitude": 18.5, "Altitude": 20}]}
])";

// The points are one degree apart across the 180th meridian, but 359 by plain subtraction.
const char* const kAcrossTheDateLine = R"(
    {"Id": 23, "Name": "Fiji", "RoutePoints": [
        {"Latitude": -16.8, "Longitude": 179.5, "Type": 3, "Name": "West"},
        {"Latitude": -16.9, "Longitude": -179.5, "Type": 4, "Name": "East"}]})";

ltjson::Json allRoutes() {
    std::string text = kRoutes;
    // The last bracket closes the outer array, so the new route becomes its third element,
    // written[2].
    text.insert(text.rfind(']'), std::string(",") + kAcrossTheDateLine);
    return json(text);
}

}  // namespace

TEST(RoutesWaypointsRoad, SavedRoutesLoadBack) {
    const ltjson::Json written = allRoutes();
    // Mapped types without altitude (most models), device types with altitude (two models).
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "820 mapped" : "822 unmapped");
        Watch watch{!mapped, mapped};
        ASSERT_TRUE(watch.save(written));
        const ltjson::Json read = watch.load();
        ASSERT_EQ(3u, read.array_items().size()) << read.dump();

        const ltjson::Json& tour = routeNamed(read, "Hut to hut tour");  // cut to 15 bytes
        EXPECT_EQ(21u, tour["Id"].uint_value());
        EXPECT_EQ(2200000000u, tour["LastModifiedDate"].uint_value());
        EXPECT_EQ(5, tour["ActivityId"].int_value());
        EXPECT_EQ(12000u, tour["Distance"].uint_value());
        EXPECT_EQ(800, tour["Ascent"].int_value());
        EXPECT_EQ(5, tour["RoutePointCount"].int_value());
        const ltjson::Json& points = tour["RoutePoints"];
        const ltjson::Json& sent = written[0]["RoutePoints"];
        ASSERT_EQ(5u, points.array_items().size());
        for (size_t i = 0; i < 5; ++i) {
            expectNear(sent[i], points[i]);
            // Distances come back as whole 65535ths, rounded down: 0.25 * 65535 is 16383.75,
            // stored as 16383 and read as about 0.249989. Both 0 and 1 survive exactly.
            EXPECT_DOUBLE_EQ(
                std::trunc(sent[i]["RelativeDistance"].number_value() * 65535) / 65535.0,
                points[i]["RelativeDistance"].number_value());
        }
        // Gaps in the altitudes take their neighbours' values.
        const int altitudes[] = {150, 150, 150, 210, 210};
        // Point 2 lies between 150 and 210 and takes the earlier value; point 0 has nothing before
        // it and takes the next one. This holds in the mapped pass too, where the waypoints are
        // saved without altitude.
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(altitudes[i], points[i]["Altitude"].int_value());
        EXPECT_EQ(ltjson::Json::NUL, points[0]["Name"].type());
        EXPECT_EQ("Hut3", points[1]["Name"].string_value());
        // Mapping loses detail: 32 returns as 26 and 40 as 0, while 5 below is unchanged. Without
        // mapping every type returns as sent.
        EXPECT_EQ(mapped ? 26 : 32, points[1]["Type"].int_value());
        EXPECT_EQ("Lake", points[3]["Name"].string_value());
        EXPECT_EQ(mapped ? 0 : 40, points[3]["Type"].int_value());
        EXPECT_EQ("A very long pea", points[4]["Name"].string_value());
        EXPECT_EQ(5, points[4]["Type"].int_value());

        // Its first and last point are waypoints "A" and "B" of the waypoints area, but the
        // extra store joins only the named points that were written.
        const ltjson::Json& plain = routeNamed(read, "Plain");
        for (const auto& point : plain["RoutePoints"].array_items())
            EXPECT_EQ(ltjson::Json::NUL, point["Name"].type());
        // A date that was never given reads back as null, not as zero.
        EXPECT_EQ(ltjson::Json::NUL, plain["LastModifiedDate"].type());

        const ltjson::Json& fiji = routeNamed(read, "Fiji");
        ASSERT_EQ(2u, fiji["RoutePoints"].array_items().size());
        // The longitudes must return on their own side of the date line: 180.5 in place of -179.5
        // would fail.
        for (size_t i = 0; i < 2; ++i)
            expectNear(written[2]["RoutePoints"][i], fiji["RoutePoints"][i]);
        EXPECT_EQ("West", fiji["RoutePoints"][0]["Name"].string_value());
        EXPECT_EQ("East", fiji["RoutePoints"][1]["Name"].string_value());
    }
}

TEST(RoutesWaypointsRoad, AreaWithoutExtraStoreGuessesTheWaypoints) {
    const ltjson::Json written = json(kRoutes);
    Watch watch{false, true};
    ASSERT_TRUE(watch.save(written));
    // Cleared between save and load, so load() skips the extra store and its index table and the
    // parser has to match points to waypoints by position.
    watch.routes.bytes[14] = 0;
    const ltjson::Json read = watch.load();
    ASSERT_EQ(2u, read.array_items().size());
    // Without the extra store routes are numbered by their place in the table.
    const ltjson::Json& tour = routeNamed(read, "Hut to hut tour");
    // Sent as 21 and first in the list, yet numbered 2, while "Plain" gets 1: the table holds
    // these two in reverse order.
    EXPECT_EQ(2u, tour["Id"].uint_value());
    // A null entry marks a point that must stay unnamed even though named waypoints lie close by
    // on the route.
    const char* const names[] = {nullptr, "Hut3", nullptr, "Lake", "A very long pea"};
    for (size_t i = 0; i < 5; ++i) {
        const ltjson::Json& point = tour["RoutePoints"][i];
        if (names[i])
            EXPECT_EQ(names[i], point["Name"].string_value()) << i;
        else
            EXPECT_EQ(ltjson::Json::NUL, point["Name"].type()) << i;
    }
    // Here the nearest points take the start and end waypoints too.
    const ltjson::Json& plain = routeNamed(read, "Plain");
    EXPECT_EQ(1u, plain["Id"].uint_value());
    // Neither these names nor the types 23 and 24 were in the list sent; they come from the
    // waypoints made for the ends of the route.
    EXPECT_EQ("A", plain["RoutePoints"][0]["Name"].string_value());
    EXPECT_EQ(23, plain["RoutePoints"][0]["Type"].int_value());
    EXPECT_EQ("B", plain["RoutePoints"][1]["Name"].string_value());
    EXPECT_EQ(24, plain["RoutePoints"][1]["Type"].int_value());
}

TEST(RoutesWaypointsRoad, NothingIsWrittenForAPointOffTheGlobe) {
    Watch watch{false, true};
    // Latitude 95 is beyond the pole at 90. The refusal has to come before the first write, so
    // both areas must still be erased from end to end.
    const ltjson::Json bad = json(
        R"([{"Name": "Bad", "RoutePoints": [{"Latitude": 95, "Longitude": 0, "Type": 1,
                                            "Name": "x"}]}])");
    EXPECT_FALSE(watch.save(bad));
    EXPECT_EQ(Bytes(kWaypointsArea, 0xFF), watch.waypoints.bytes);
    EXPECT_EQ(Bytes(kRoutesArea, 0xFF), watch.routes.bytes);
}
