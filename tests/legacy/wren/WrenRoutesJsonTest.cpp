#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "legacy/binaryarea/LittleEndian.h"
#include "legacy/device/nspdevice/Navigation.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/wren/WrenRig.h"
#include "support/LogCapture.h"

using namespace wrentest;
using testsupport::LogCapture;

namespace {

constexpr std::size_t kImageAt = WrenDevice::kRouteAddress;
constexpr std::size_t kImageSize = WrenDevice::kRouteStoreSize;
constexpr std::size_t kRecord = 48;

using Json = ltjson::Json;

Json object(const std::vector<std::pair<std::string, Json>>& members) {
    return Json(Json::object(members.begin(), members.end()));
}

Json point(double latitude, double longitude, Json type = Json()) {
    std::vector<std::pair<std::string, Json>> members{{"Latitude", latitude},
                                                      {"Longitude", longitude}};
    if (type.type() != Json::NUL) members.emplace_back("Type", type);
    return object(members);
}

Json named(double latitude, double longitude, const std::string& name, int type) {
    return object(
        {{"Latitude", latitude}, {"Longitude", longitude}, {"Name", name}, {"Type", type}});
}

Json route(const std::string& name, std::vector<Json> points) {
    return object({{"Name", name}, {"Distance", 1234}, {"RoutePoints", Json(points)}});
}

// Ten points northward from 61 N 24 E, 0.01 degree apart.
std::vector<Json> trail() {
    std::vector<Json> out;
    for (int i = 0; i < 10; ++i) out.push_back(point(61 + i * 0.01, 24));
    return out;
}

// A 51-byte waypoint record: name, route name and index, a time, the position and a type.
Bytes waypointRecord(const std::string& name, const std::string& routeName, int index,
                     double latitude, double longitude, std::uint8_t type = 0,
                     std::uint8_t subtype = 0) {
    Bytes out(51, 0);
    std::copy(name.begin(), name.end(), out.begin());
    std::copy(routeName.begin(), routeName.end(), out.begin() + 16);
    out[32] = static_cast<std::uint8_t>(index);
    out[35] = 15;
    out[36] = 6;
    Vellum::writeLE(out, 37, 2021, 2);
    Vellum::writeLE(out, 39, static_cast<std::uint32_t>(Vellum::degreesTo10E7th(latitude)), 4);
    Vellum::writeLE(out, 43, static_cast<std::uint32_t>(Vellum::degreesTo10E7th(longitude)), 4);
    out[47] = type;
    out[48] = subtype;
    return out;
}

std::vector<Bytes> plainWaypoints(int count) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i)
        out.push_back(waypointRecord("Hut" + std::to_string(i), "", 0, 60, 25));
    return out;
}

// A watch found through its "Wren" row, holding these waypoints.
struct RouteWatch {
    explicit RouteWatch(const std::vector<Bytes>& waypoints = {})
        : found(options(), [&](legacysim::SimWatch& watch) { watch.setWaypoints(waypoints); }) {}
    legacysim::SimWatch& watch() { return found.watch(); }
    WrenDevice& device() { return *found.device; }

    DeviceResult save(const std::vector<Json>& routes) {
        std::string unused;
        return device().saveRoutes(Json(routes), unused);
    }
    Json load() {
        Json out;
        EXPECT_EQ(DEVICE_RESULT_OK, device().loadRoutes(out));
        return out;
    }
    // The route area as the watch holds it (zeros where nothing was written).
    Bytes image() {
        Bytes memory = watch().memory(11);
        memory.resize(kImageAt + kImageSize, 0);
        return Bytes(memory.begin() + kImageAt, memory.end());
    }
    void setImage(const Bytes& image) {
        Bytes memory(kImageAt, 0);
        memory.insert(memory.end(), image.begin(), image.end());
        watch().setMemory(11, memory);
    }
    std::size_t rawWrites() { return watch().count(11, 22) + watch().count(11, 24); }

    enddevicetest::NspWait wait{300};
    FoundWren found;
};

std::vector<std::string> routeNames(const Json& routes) {
    std::vector<std::string> out;
    for (const Json& r : routes.array_items()) out.push_back(r["Name"].string_value());
    return out;
}

// The Name of every point, "-" where it is null.
std::vector<std::string> pointNames(const Json& route) {
    std::vector<std::string> out;
    for (const Json& p : route["RoutePoints"].array_items())
        out.push_back(p["Name"].type() == Json::NUL ? "-" : p["Name"].string_value());
    return out;
}

}  // namespace

// A store left by clearRoutes reads as no routes.
TEST(WrenRoutesJson, ClearedImageLoadsEmpty) {
    RouteWatch w;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().clearRoutes());
    EXPECT_EQ(Json(Json::array{}), w.load());
}

// Routes come back in the table's order (descending names) numbered from 1, with the record's
// members and the nulls the watch has no value for.
TEST(WrenRoutesJson, TableOrderWithIds) {
    RouteWatch w;
    ASSERT_EQ(DEVICE_RESULT_OK,
              w.save({route("Alpha", trail()), route("Charlie", trail()), route("Bravo", {})}));
    const Json routes = w.load();
    EXPECT_EQ((std::vector<std::string>{"Charlie", "Bravo", "Alpha"}), routeNames(routes));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, routes[i]["Id"].uint_value());
    const Json& charlie = routes[0];
    EXPECT_EQ(1234u, charlie["Distance"].uint_value());
    EXPECT_EQ(10, charlie["RoutePointCount"].int_value());
    for (const char* key : {"LastModifiedDate", "ActivityId", "Ascent", "Descent"})
        EXPECT_EQ(Json::NUL, charlie[key].type()) << key;
    EXPECT_EQ(Json::NUL, charlie["RoutePoints"][0]["Altitude"].type());
    EXPECT_EQ(Json::NUL, charlie["RoutePoints"][0]["RelativeDistance"].type());
    // A route without points has no RoutePoints member.
    EXPECT_EQ(Json::NUL, routes[1]["RoutePoints"].type());
}

// Route waypoints go to the points nearest to them, in the route's order; one that would go
// back along the route spoils the placement of the whole route.
TEST(WrenRoutesJson, PlacesRouteWaypointsOnNearestPoints) {
    struct Case {
        const char* what;
        std::vector<double> latitudes;  // of the route waypoints, in list order
        std::vector<std::string> expected;
        bool failed;
    };
    const std::vector<Case> cases = {
        {"nearest to 0, 5, 9",
         {61.0001, 61.0502, 61.0899},
         {"W0", "-", "-", "-", "-", "W1", "-", "-", "-", "W2"},
         false},
        {"second nearest to 0 too",
         {61.0001, 60.99},
         {"-", "-", "-", "-", "-", "-", "-", "-", "-", "-"},
         true},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> waypoints;
        for (std::size_t i = 0; i < c.latitudes.size(); ++i)
            waypoints.push_back(waypointRecord("W" + std::to_string(i), "Trail",
                                               static_cast<int>(i), c.latitudes[i], 24, 16, 3));
        RouteWatch w(waypoints);
        ASSERT_EQ(DEVICE_RESULT_OK, w.save({route("Trail", trail())})) << c.what;
        w.watch().setWaypoints(waypoints);
        LogCapture log;
        const Json routes = w.load();
        EXPECT_EQ(c.expected, pointNames(routes[0])) << c.what;
        EXPECT_EQ(c.failed, LogCapture::has(LOG_LEVEL_INFO,
                                            "guessRoutepointToWaypointMapping: failed to combine "
                                            "waypoint to the route points (route Trail, wp W1, "
                                            "0 <= 0)"))
            << c.what;
        if (!c.failed) {
            unsigned char type = 0;
            Parley::Wren::WaypointMapping::mapWaypointTypeFromWren(16, 3, type);
            EXPECT_EQ(type, routes[0]["RoutePoints"][5]["Type"].int_value());
            EXPECT_EQ(Json::NUL, routes[0]["RoutePoints"][4]["Type"].type());
        }
    }
}

// A waypoint exactly on a point stays there, though a later point lies on it as well.
TEST(WrenRoutesJson, ExactPointWinsOverLaterEqualOne) {
    std::vector<Json> points = trail();
    points[7] = points[3];
    RouteWatch w;
    ASSERT_EQ(DEVICE_RESULT_OK, w.save({route("Loop", points)}));
    const Json stored = w.load()[0]["RoutePoints"][3];
    w.watch().setWaypoints({waypointRecord("Cairn", "Loop", 0, stored["Latitude"].number_value(),
                                           stored["Longitude"].number_value())});
    EXPECT_EQ((std::vector<std::string>{"-", "-", "-", "Cairn", "-", "-", "-", "-", "-", "-"}),
              pointNames(w.load()[0]));
}

// Saved routes load back at their own places, the one across the 180 degree meridian
// included, with the names and types of their typed points.
TEST(WrenRoutesJson, SaveThenLoadRoundTrip) {
    const std::vector<Json> saved = {
        route("Zigzag", {named(61.5, 24.5, "Start", 3), point(61.51, 24.52),
                         named(61.52, 24.50, "Turn", 7), point(61.53, 24.55)}),
        route("Dateline",
              {point(-16.5, -170.0), named(-16.6, 179.5, "Reef", 12), point(-16.7, 170.0)}),
        route("Alone", {point(0.25, -0.25)}),
    };
    RouteWatch w(plainWaypoints(2));
    ASSERT_EQ(DEVICE_RESULT_OK, w.save(saved));
    EXPECT_EQ(5u, w.watch().waypoints().size());
    const Json loaded = w.load();
    ASSERT_EQ((std::vector<std::string>{"Zigzag", "Dateline", "Alone"}), routeNames(loaded));

    std::map<std::string, Json> byName;
    for (const Json& r : loaded.array_items()) byName[r["Name"].string_value()] = r;
    for (const Json& original : saved) {
        const std::string name = original["Name"].string_value();
        const Json& back = byName[name];
        EXPECT_EQ(original["Distance"].uint_value(), back["Distance"].uint_value());
        const auto& in = original["RoutePoints"].array_items();
        const auto& out = back["RoutePoints"].array_items();
        ASSERT_EQ(in.size(), out.size()) << name;
        for (std::size_t j = 0; j < in.size(); ++j) {
            const double latitude = in[j]["Latitude"].number_value();
            // About a metre either way.
            EXPECT_NEAR(latitude, out[j]["Latitude"].number_value(), 1e-5) << name << j;
            EXPECT_NEAR(in[j]["Longitude"].number_value(), out[j]["Longitude"].number_value(),
                        1e-5 / std::cos(latitude * M_PI / 180))
                << name << j;
            EXPECT_EQ(in[j]["Name"], out[j]["Name"]) << name << j;
            EXPECT_EQ(in[j]["Type"], out[j]["Type"]) << name << j;
        }
    }
}

// The record of each route: flags, centre, extents and the device types of its end points.
TEST(WrenRoutesJson, RecordFieldsOfSavedRoutes) {
    struct Case {
        const char* what;
        std::vector<Json> points;
        std::uint8_t flags;
        bool zeroRecord;
    };
    const std::vector<Case> cases = {
        {"-170 to 170 is shifted", {point(10, -170), point(10.1, 170)}, 1, false},
        {"-80 to 170 is not", {point(10, -80), point(10.1, 170)}, 0, false},
        {"no points", {}, 0, true},
    };
    for (const Case& c : cases) {
        RouteWatch w;
        LogCapture log;
        ASSERT_EQ(DEVICE_RESULT_OK, w.save({route("R", c.points)})) << c.what;
        const Bytes image = w.image();
        EXPECT_EQ(c.flags, image[32 + 47]) << c.what;
        EXPECT_EQ(c.flags == 1, LogCapture::has(LOG_LEVEL_DEBUG,
                                                "WrenDevice::saveRoutes: wrapping route R "
                                                "around 180 degrees meridian"))
            << c.what;
        EXPECT_EQ(c.points.size(), Vellum::readU16(image, 32 + 20)) << c.what;
        if (c.zeroRecord) {
            for (std::size_t at = 26; at < 46; ++at) EXPECT_EQ(0, image[32 + at]) << c.what << at;
        } else if (c.flags) {
            // Shifted: the points lie at 10 and -10 degrees, the centre at 0.
            EXPECT_EQ(0, Vellum::readI32(image, 32 + 30)) << c.what;
            const double east = 10 * 111120 * std::cos(10.05 * M_PI / 180);
            EXPECT_NEAR(east, Vellum::readI32(image, 32 + 34), 1) << c.what;
        } else {
            EXPECT_EQ(450000000, Vellum::readI32(image, 32 + 30)) << c.what;
        }
    }
}

// Type counts by its low 8 bits; a Type that is no number is no type and makes no route
// waypoint.
TEST(WrenRoutesJson, TypesOfRoutePoints) {
    RouteWatch w;
    ASSERT_EQ(DEVICE_RESULT_OK,
              w.save({route("Typed", {point(61, 24, 300), point(61.1, 24, "7")})}));
    unsigned char type = 0, subtype = 0;
    Parley::Wren::WaypointMapping::mapWaypointTypeToWren(44, type, subtype);
    const Bytes image = w.image();
    EXPECT_EQ(type, image[32 + 42]);
    EXPECT_EQ(subtype, image[32 + 43]);
    unsigned char none = 0, noneSub = 0;
    Parley::Wren::WaypointMapping::mapWaypointTypeToWren(255, none, noneSub);
    EXPECT_EQ(none, image[32 + 44]);
    EXPECT_EQ(noneSub, image[32 + 45]);
    const std::vector<Bytes> waypoints = w.watch().waypoints();
    ASSERT_EQ(1u, waypoints.size());
    EXPECT_EQ(type, waypoints[0][47]);
    EXPECT_EQ(subtype, waypoints[0][48]);
    EXPECT_EQ("Typed", std::string(reinterpret_cast<const char*>(waypoints[0].data() + 16)));
}

// Limits refuse the save before anything is written: too many routes even before the
// waypoints are read; route waypoints and plain ones together at most 100.
TEST(WrenRoutesJson, LimitsOfTheSave) {
    struct Case {
        const char* what;
        std::size_t routes;
        int typedPoints;
        DeviceResult result;
        std::size_t waypointsAfter;
    };
    const std::vector<Case> cases = {
        {"51 routes", 51, 0, DEVICE_RESULT_INVALID_INPUT, 60},
        {"41 typed points", 1, 41, DEVICE_RESULT_INVALID_INPUT, 60},
        {"40 typed points", 1, 40, DEVICE_RESULT_OK, 100},
    };
    for (const Case& c : cases) {
        RouteWatch w(plainWaypoints(60));
        std::vector<Json> routes;
        for (std::size_t r = 0; r < c.routes; ++r) {
            std::vector<Json> points;
            for (int i = 0; i < c.typedPoints; ++i) points.push_back(point(61 + i * 0.001, 24, 5));
            routes.push_back(route("R" + std::to_string(r), points));
        }
        LogCapture log;
        EXPECT_EQ(c.result, w.save(routes)) << c.what;
        EXPECT_EQ(c.waypointsAfter, w.watch().waypoints().size()) << c.what;
        if (c.result != DEVICE_RESULT_OK) {
            EXPECT_EQ(0u, w.rawWrites()) << c.what;
            EXPECT_EQ(0u, w.watch().count(11, 4)) << c.what;
        }
        if (c.routes > 50) {
            EXPECT_EQ(0u, w.watch().count(11, 2)) << c.what;
            EXPECT_TRUE(
                LogCapture::has(LOG_LEVEL_ERROR, "WrenDevice::saveRoutes: too many routes (51)"));
        }
    }
}

// The plain waypoints cannot be read: nothing is written, so the user's points stay.
TEST(WrenRoutesJson, FailedWaypointReadWritesNothing) {
    RouteWatch w(plainWaypoints(3));
    w.watch().setErrorFlags(11, 3, 0x01);
    EXPECT_NE(DEVICE_RESULT_OK, w.save({route("Trail", trail())}));
    EXPECT_EQ(0u, w.rawWrites());
    EXPECT_EQ(0u, w.watch().count(11, 4));
    EXPECT_EQ(3u, w.watch().waypoints().size());
}

// Images whose counts reach past the route area: erased memory, and a record whose points
// would lie beyond it. Nothing is read past the image and the caller's value stays.
TEST(WrenRoutesJson, ImagesReachingPastTheAreaFail) {
    struct Case {
        const char* what;
        Bytes image;
        const char* line;
    };
    Bytes erased(kImageSize, 0xFF);
    Bytes farPoints(kImageSize, 0xFF);
    Vellum::writeLE(farPoints, 0, 0x01003008, 4);
    Vellum::writeLE(farPoints, 4, 1, 4);
    std::fill(farPoints.begin() + 32, farPoints.begin() + 32 + kRecord, 0);
    farPoints[32] = 'F';
    // Points 15940 to 15945 fit; the seventh would end 8 bytes past the area.
    Vellum::writeLE(farPoints, 32 + 16, 15940, 4);
    Vellum::writeLE(farPoints, 32 + 20, 10, 2);
    const std::vector<Case> cases = {
        {"erased", erased, "WrendDevice::loadRoutes: Invalid data: 4294967295 > 50"},
        {"points past the end", farPoints,
         "WrendDevice::loadRoutes: Invalid data: 130008 > 130000"},
    };
    for (const Case& c : cases) {
        RouteWatch w;
        w.setImage(c.image);
        LogCapture log;
        Json out = Json("untouched");
        EXPECT_EQ(DEVICE_RESULT_ERROR, w.device().loadRoutes(out)) << c.what;
        EXPECT_EQ(Json("untouched"), out) << c.what;
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, c.line)) << c.what;
    }
}

namespace {

// A plain route image of one route "Long" of `points` points 2 m apart eastward from its
// centre, the offsets of `erased` points erased, and the route waypoints of `marks`: one a
// point index, at that point's position moved `off` units of 1e-7 degree north.
struct LongRoute {
    LongRoute(std::size_t points, const std::vector<std::size_t>& marks, std::int32_t off = 0,
              const std::vector<std::size_t>& erased = {})
        : image(kImageSize, 0xFF) {
        std::fill(image.begin(), image.begin() + 32 + kRecord, 0);
        Vellum::writeLE(image, 0, 0x01003008, 4);
        Vellum::writeLE(image, 4, 1, 4);
        std::copy_n("Long", 4, image.begin() + 32);
        Vellum::writeLE(image, 32 + 20, points, 2);
        Vellum::writeLE(image, 32 + 26, static_cast<std::uint32_t>(kCentre.latitude), 4);
        Vellum::writeLE(image, 32 + 30, static_cast<std::uint32_t>(kCentre.longitude), 4);
        for (std::size_t j = 0; j < points; ++j) {
            Vellum::writeLE(image, 2432 + 8 * j, 2 * j, 4);
            Vellum::writeLE(image, 2432 + 8 * j + 4, 0, 4);
        }
        for (const std::size_t j : erased) Vellum::writeLE(image, 2432 + 8 * j, 0xFFFFFFFF, 4);
        Json::array list;
        for (std::size_t k = 0; k < marks.size(); ++k) {
            const Vellum::gpsLocation at = Vellum::metricXYToDegrees10E7th(
                {static_cast<std::int32_t>(2 * marks[k]), 0}, kCentre);
            list.push_back(object({{"Routename", "Long"},
                                   {"Name", "M" + std::to_string(k)},
                                   {"Type", 1},
                                   {"Latitude", Vellum::deg10E7thToDegrees(at.latitude + off)},
                                   {"Longitude", Vellum::deg10E7thToDegrees(at.longitude)}}));
        }
        waypoints = Json(list);
    }
    static constexpr Vellum::gpsLocation kCentre{610000000, 240000000};
    Bytes image;
    Json waypoints;
};

// The indexes of the points that carry a name.
std::vector<std::size_t> namedPoints(const Json& route) {
    std::vector<std::size_t> out;
    const Json::array& points = route["RoutePoints"].array_items();
    for (std::size_t j = 0; j < points.size(); ++j)
        if (points[j]["Name"].type() == Json::STRING) out.push_back(j);
    return out;
}

}  // namespace

// A route of n points with a waypoint near every third one, and of 10n: each waypoint is
// placed on its point, and ten times the points and waypoints cost about ten times the work, where
// a walk of the points for every waypoint costs a hundred times.
TEST(WrenRoutesJson, NearestPointWorkGrowsWithThePointsAndWaypoints) {
    std::uint64_t work[2] = {};
    const std::size_t sizes[2] = {1000, 10000};
    for (int i = 0; i < 2; ++i) {
        std::vector<std::size_t> marks;
        for (std::size_t j = 1; j < sizes[i]; j += 3) marks.push_back(j);
        const LongRoute area(sizes[i], marks, 1);
        Json routes;
        ASSERT_EQ(DEVICE_RESULT_OK,
                  WrenDevice::routesFromImage(area.image, area.waypoints, routes, &work[i]));
        ASSERT_EQ(1u, routes.array_items().size());
        EXPECT_EQ(marks, namedPoints(routes[0])) << sizes[i];
    }
    EXPECT_GT(work[0], 1000u);
    EXPECT_LT(work[1], 11 * work[0]);
    EXPECT_LT(work[1], 100 * 10000u);
}

// A waypoint's walk ends at the first point exactly on it, so an erased point after it leaves
// its placement alone; a waypoint only near a point walks on into the erased one, and then the
// route has none placed.
TEST(WrenRoutesJson, ErasedPointSpoilsOnlyTheWaypointsThatWalkIntoIt) {
    struct Case {
        const char* what;
        std::int32_t off;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"exactly on points before it", 0, {2, 4}},
        {"near points before it", 1, {}},
    };
    for (const Case& c : cases) {
        const LongRoute area(10, {2, 4}, c.off, {6});
        Json routes;
        LogCapture log;
        ASSERT_EQ(DEVICE_RESULT_OK, WrenDevice::routesFromImage(area.image, area.waypoints, routes))
            << c.what;
        EXPECT_EQ(c.expected, namedPoints(routes[0])) << c.what;
    }
}
