// The Moa driver's JSON loads on area images as a watch returns them: the first byte picks
// the routes road (a waypoints area and a routes area, each region filled from the input where
// the reads would put it, the rest erased), the laid-out routes road (both areas laid out as a
// writer lays them out, at the counts and sizes the input draws, up to the 8 MiB a watch's
// memory holds) or the custom-modes road (a custom-modes image and an apps image, the apps
// joined into the modes; the modes written back onto the image they were read from). Whatever
// the bytes, the result is a JSON value of the expected kind and nothing is read past an image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/binaryarea/WaypointsAreaConverter.h"
#include "legacy/device/nspdevice/Navigation.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kWaypointsArea = 8192;
constexpr std::size_t kRoutesArea = 131072;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::size_t word() { return byte() | static_cast<std::size_t>(byte()) << 8; }
    // Copies up to `limit` bytes into `area` at `offset`.
    void fill(Bytes& area, std::size_t offset, std::size_t limit) {
        const std::size_t n = std::min({limit, size, area.size() - offset});
        std::copy(data, data + n, area.begin() + static_cast<long>(offset));
        data += n;
        size -= n;
    }
};

void routesRoad(Input& input, bool typeMapping) {
    Bytes waypointsArea(kWaypointsArea, 0xFF);
    input.fill(waypointsArea, 0, 6);
    input.fill(waypointsArea, 32, input.word() % (kWaypointsArea - 32));
    const ltjson::Json waypoints =
        Vellum::WaypointsAreaConverter::parse(waypointsArea, typeMapping);
    check(waypoints.type() == ltjson::Json::ARRAY);

    Bytes routesArea(kRoutesArea, 0xFF);
    input.fill(routesArea, Vellum::kRouteStore_HeaderOffset, 32);
    input.fill(routesArea, Vellum::kRouteStore_RouteTableOffset, input.word() % 2600);
    input.fill(routesArea, Vellum::kRouteStore_PointTableOffset, input.word());
    input.fill(routesArea, Vellum::kRouteStore_ExtraTableOffset, input.word() % 1000);
    input.fill(routesArea, Vellum::kRouteStore_WaypointIndexTableOffset, input.word());
    const ltjson::Json routes = Vellum::RoutesAreaConverter::parse(routesArea, waypoints);
    check(routes.type() == ltjson::Json::ARRAY);
}

// --- the laid-out road ---
//
// Up to 65,535 waypoints and 65,535 routes of up to 65,535 points each, with or without the
// extra store, as a writer lays them out: each route's waypoints named after it and standing
// near its points (or, with the extra store, named by their positions in the index). The bytes
// of every record come from the input, read round and round, so that a few bytes make a large
// area and every byte shapes it. An area holds at most kAreaBytesPerInputByte bytes an input
// byte, so a short input stays fast and the longest reach the memory's 8 MiB.
constexpr std::size_t kMoaMemory = 8388608;
constexpr std::size_t kAreaBytesPerInputByte = 8;
constexpr std::size_t kRouteItem = 52;
constexpr std::size_t kRoutePoint = 12;
constexpr std::size_t kRouteExtra = 20;
constexpr std::size_t kIndexEntry = 4;
constexpr std::size_t kWaypointsTable = 32;
constexpr std::uint32_t kRoutesMagic = 0x0100340C;
constexpr std::size_t kMaxCount = 0xFFFF;

// The input after the drawn counts, read round and round.
struct Stream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() {
        if (size == 0) return 0;
        const std::uint8_t value = data[at];
        at = at + 1 == size ? 0 : at + 1;
        return value;
    }
    std::uint32_t u32() {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) value |= std::uint32_t{byte()} << shift;
        return value;
    }
    std::int8_t small() { return static_cast<std::int8_t>(byte()); }
};

// Writes that would end past the area are dropped, as the area ends there.
void put(Bytes& area, std::size_t at, std::uint64_t value, std::size_t width) {
    if (at + width > area.size()) return;
    for (std::size_t i = 0; i < width; ++i)
        area[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

void putText(Bytes& area, std::size_t at, const std::string& text) {
    if (at + 16 > area.size()) return;
    const auto begin = area.begin() + static_cast<long>(at);
    std::fill(begin, begin + 16, 0);
    std::copy(text.begin(),
              text.begin() + static_cast<long>(std::min<std::size_t>(text.size(), 15)), begin);
}

std::int32_t getI32(const Bytes& area, std::size_t at) {
    if (at + 4 > area.size()) return 0;
    return static_cast<std::int32_t>(area[at] | area[at + 1] << 8 | area[at + 2] << 16 |
                                     static_cast<std::uint32_t>(area[at + 3]) << 24);
}

std::size_t roundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit; }
std::size_t roomFor(std::size_t budget, std::size_t start, std::size_t record) {
    return budget > start ? (budget - start) / record : 0;
}

std::size_t pointAt(std::size_t point) {
    return Vellum::kRouteStore_PointTableOffset + kRoutePoint * point;
}

struct LaidOutRoute {
    std::string name;
    std::size_t first = 0;  // its first point in the table
    std::size_t points = 0;
    std::size_t firstWaypoint = 0;  // its waypoints are [firstWaypoint, firstWaypoint + waypoints)
    std::size_t waypoints = 0;
    Vellum::gpsLocation origin;
};

// The point of its route that the route's waypoint `t` stands at (or names, in the index).
std::size_t waypointPosition(const LaidOutRoute& route, std::size_t t) {
    if (route.points == 0 || route.waypoints > route.points) return t;
    return t * route.points / route.waypoints;
}

// What the last input of the laid-out road laid out and what its parse made of it, so that a
// driver that includes this file can show what a long input reaches.
struct Reached {
    std::size_t waypointsArea = 0;
    std::size_t routesArea = 0;
    std::size_t waypoints = 0;
    std::size_t routes = 0;
    std::size_t points = 0;
    bool extraStore = false;
    std::size_t parsedWaypoints = 0;
    std::size_t parsedRoutes = 0;
    std::size_t namedPoints = 0;
    std::uint64_t work = 0;
};
Reached reached;

void laidOutRoutesRoad(Input& input, std::size_t inputSize, bool typeMapping) {
    const std::size_t budget = std::min(kMoaMemory, kAreaBytesPerInputByte * inputSize);
    const std::uint8_t flags = input.byte();
    const bool withExtra = (flags & 0x01) != 0;
    const bool withAltitude = (flags & 0x02) != 0;
    const std::size_t record = withAltitude ? 54 : 52;
    const std::size_t waypointCount =
        std::min(input.word(), roomFor(budget, kWaypointsTable, record));
    const std::size_t routeCount =
        std::min(input.word(), roomFor(budget, Vellum::kRouteStore_RouteTableOffset, kRouteItem));
    const std::size_t pointsPerRoute = input.word();
    // 0: every route has a name of its own; n: the names repeat every n routes.
    const std::size_t names = input.byte();
    // How far past its records each area runs, erased, in 255ths of what the input allows.
    const std::size_t slack = input.byte();
    Stream stream{input.data, input.size};

    // Routes area: the items, the extra records and the waypoint index where the layout puts
    // them; the points after whatever of those runs furthest.
    std::vector<LaidOutRoute> routes(routeCount);
    for (std::size_t i = 0; i < routeCount; ++i) {
        LaidOutRoute& route = routes[i];
        route.name = "R" + std::to_string(names == 0 ? i : i % names);
        route.firstWaypoint = i * waypointCount / routeCount;
        route.waypoints = (i + 1) * waypointCount / routeCount - route.firstWaypoint;
    }
    const std::size_t itemsEnd = Vellum::kRouteStore_RouteTableOffset + kRouteItem * routeCount;
    std::size_t firstEntry = 0;
    std::size_t taken = std::max<std::size_t>(itemsEnd, Vellum::kRouteStore_PointTableOffset);
    if (withExtra) {
        taken = std::max(taken, Vellum::kRouteStore_ExtraTableOffset + kRouteExtra * routeCount);
        if (taken > Vellum::kRouteStore_WaypointIndexTableOffset)
            firstEntry = roundUp(taken - Vellum::kRouteStore_WaypointIndexTableOffset, kIndexEntry);
        taken = std::max(taken, Vellum::kRouteStore_WaypointIndexTableOffset +
                                    kIndexEntry * (firstEntry + waypointCount));
    }
    const std::size_t firstPoint =
        roundUp(taken - Vellum::kRouteStore_PointTableOffset, kRoutePoint);
    std::size_t room = roomFor(budget, pointAt(firstPoint), kRoutePoint);
    std::size_t next = firstPoint;
    for (LaidOutRoute& route : routes) {
        const std::size_t wanted =
            std::min(kMaxCount, pointsPerRoute - stream.byte() % (pointsPerRoute / 8 + 1));
        route.points = std::min(wanted, room);
        route.first = next;
        next += route.points;
        room -= route.points;
    }
    const std::size_t routesUsed = std::max(taken, pointAt(next));
    Bytes routesArea(std::min(budget, std::max(routesUsed, budget * slack / 255)), 0xFF);

    for (const LaidOutRoute& route : routes) {
        const std::int32_t step = 1 + (stream.byte() & 0x0F);
        for (std::size_t j = 0; j < route.points; ++j) {
            const std::size_t at = pointAt(route.first + j);
            put(routesArea, at,
                static_cast<std::uint32_t>(static_cast<std::int32_t>(j) * step +
                                           (stream.byte() & 0x07)),
                4);
            put(routesArea, at + 4, static_cast<std::uint32_t>(std::int32_t{stream.small()}), 4);
            put(routesArea, at + 8, stream.byte() | std::uint32_t{stream.byte()} << 8, 2);
            put(routesArea, at + 10, j * 0xFFFF / route.points, 2);
        }
    }
    for (std::size_t i = 0; withExtra && i < routeCount; ++i) {
        const LaidOutRoute& route = routes[i];
        const std::size_t at = Vellum::kRouteStore_ExtraTableOffset + kRouteExtra * i;
        put(routesArea, at, stream.byte() ? i + 1 : stream.u32(), 4);
        put(routesArea, at + 4, stream.u32(), 8);
        put(routesArea, at + 12, stream.byte(), 1);
        put(routesArea, at + 13, route.waypoints, 2);
        put(routesArea, at + 15, firstEntry + route.firstWaypoint, 2);
        for (std::size_t t = 0; t < route.waypoints; ++t)
            put(routesArea,
                Vellum::kRouteStore_WaypointIndexTableOffset +
                    kIndexEntry * (firstEntry + route.firstWaypoint + t),
                waypointPosition(route, t), 4);
    }
    for (std::size_t i = 0; i < routeCount; ++i) {
        LaidOutRoute& route = routes[i];
        const std::size_t at = Vellum::kRouteStore_RouteTableOffset + kRouteItem * i;
        if (at + kRouteItem > routesArea.size()) break;
        std::fill(routesArea.begin() + static_cast<long>(at),
                  routesArea.begin() + static_cast<long>(at + kRouteItem), 0);
        putText(routesArea, at, route.name);
        route.origin.latitude = static_cast<std::int32_t>(stream.u32() % 1700000001u) - 850000000;
        route.origin.longitude =
            static_cast<std::int32_t>(stream.u32() % 3600000001u - 1800000000u);
        put(routesArea, at + 16, route.first, 4);
        put(routesArea, at + 20, route.points, 2);
        put(routesArea, at + 22, stream.u32(), 4);
        put(routesArea, at + 26, static_cast<std::uint32_t>(route.origin.latitude), 4);
        put(routesArea, at + 30, static_cast<std::uint32_t>(route.origin.longitude), 4);
        put(routesArea, at + 34, stream.u32() >> 8, 4);
        put(routesArea, at + 38, stream.u32() >> 8, 4);
        for (std::size_t k = 42; k < 47; ++k) put(routesArea, at + k, stream.byte(), 1);
        put(routesArea, at + 47, withExtra ? stream.byte() & 0x01 : 0, 1);
        put(routesArea, at + 48, stream.byte(), 2);
        put(routesArea, at + 50, stream.byte(), 2);
    }
    if (routesArea.size() >= 32) {
        std::fill(routesArea.begin(), routesArea.begin() + 32, 0);
        put(routesArea, 0, kRoutesMagic, 4);
        put(routesArea, 4, routeCount, 4);
        put(routesArea, 8, next, 4);
        put(routesArea, 14, withExtra ? 1 : 0, 1);
    }

    // Waypoints area: each route's waypoints, in the routes' order, at its points.
    const std::size_t waypointsUsed = kWaypointsTable + record * waypointCount;
    Bytes waypointsArea(std::min(budget, std::max(waypointsUsed, budget * slack / 255)), 0xFF);
    put(waypointsArea, 0, withAltitude ? 822 : 820, 2);
    put(waypointsArea, 2, waypointCount, 2);
    put(waypointsArea, 4, stream.byte(), 2);
    const std::size_t shift = withAltitude ? 2 : 0;
    for (std::size_t k = 0; k < waypointCount; ++k) {
        const LaidOutRoute* route = nullptr;
        if (routeCount != 0) route = &routes[k * routeCount / waypointCount];
        while (route && k >= route->firstWaypoint + route->waypoints) ++route;
        const std::size_t t = route ? k - route->firstWaypoint : k;
        Vellum::gpsLocation at{stream.small(), stream.small()};
        if (route) {
            const std::size_t point = pointAt(route->first + waypointPosition(*route, t));
            try {
                const Vellum::gpsLocation position = Vellum::metricXYToDegrees10E7th(
                    {getI32(routesArea, point), getI32(routesArea, point + 4)}, route->origin);
                at.latitude += position.latitude;
                at.longitude += position.longitude;
            } catch (const std::exception&) {
            }
        }
        const std::size_t base = kWaypointsTable + record * k;
        // A latitude of -1 would be the erased word that ends the table.
        put(waypointsArea, base, static_cast<std::uint32_t>(at.latitude == -1 ? 0 : at.latitude),
            4);
        put(waypointsArea, base + 4, static_cast<std::uint32_t>(at.longitude), 4);
        if (withAltitude) put(waypointsArea, base + 8, stream.byte(), 2);
        putText(waypointsArea, base + 8 + shift, "W" + std::to_string(k));
        putText(waypointsArea, base + 24 + shift, route ? route->name : std::string());
        put(waypointsArea, base + 40 + shift, 1990 + stream.byte() % 60, 2);
        put(waypointsArea, base + 42 + shift, 1 + stream.byte() % 12, 1);
        put(waypointsArea, base + 43 + shift, 1 + stream.byte() % 28, 1);
        put(waypointsArea, base + 44 + shift, stream.byte() % 24, 1);
        put(waypointsArea, base + 45 + shift, stream.byte() % 60, 1);
        put(waypointsArea, base + 46 + shift, stream.byte() % 60, 1);
        put(waypointsArea, base + 47 + shift, t, 1);
        put(waypointsArea, base + 48 + shift, stream.byte(), 1);
        put(waypointsArea, base + 49 + shift, stream.byte(), 1);
        put(waypointsArea, base + 50 + shift, stream.byte(), 1);
        put(waypointsArea, base + 51 + shift, 0, 1);
    }

    const ltjson::Json waypoints =
        Vellum::WaypointsAreaConverter::parse(waypointsArea, typeMapping);
    check(waypoints.type() == ltjson::Json::ARRAY);
    std::uint64_t work = 0;
    const ltjson::Json parsed = Vellum::RoutesAreaConverter::parse(routesArea, waypoints, &work);
    check(parsed.type() == ltjson::Json::ARRAY);

    reached = Reached{waypointsArea.size(),
                      routesArea.size(),
                      waypointCount,
                      routeCount,
                      next - firstPoint,
                      withExtra,
                      waypoints.array_items().size(),
                      parsed.array_items().size(),
                      0,
                      work};
    for (const ltjson::Json& route : parsed.array_items())
        for (const ltjson::Json& point : route["RoutePoints"].array_items())
            if (point["Name"].type() == ltjson::Json::STRING) ++reached.namedPoints;
}

void customModesRoad(Input& input, const std::string& model) {
    Bytes modesImage(input.word() % 4096);
    input.fill(modesImage, 0, modesImage.size());
    const ltjson::Json modes = Vellum::CustomModesAreaConverter::parse(model, modesImage);
    // The modes written back onto the bytes they were read from, as a save does.
    if (modes.type() == ltjson::Json::OBJECT) {
        Bytes image;
        std::vector<Vellum::BinaryBlockInfo> blocks;
        Vellum::CustomModesAreaConverter::createBinary(model, modes, 8192, image, blocks,
                                                       modesImage);
    }
    if (!Vellum::CustomModesAreaConverter::containsApps(modes)) return;
    Bytes appsImage(input.size);
    input.fill(appsImage, 0, appsImage.size());
    ltjson::Json apps;
    if (!Vellum::AppsAreaConverter::parse(model, appsImage, false, apps)) return;
    check(apps.type() == ltjson::Json::ARRAY);
    if (apps.array_items().empty()) return;
    const ltjson::Json joined =
        Vellum::CustomModesAreaConverter::addAppsToCustomModes(modes, apps.array_items());
    check(joined.type() == modes.type());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Damaged images are the point here; their log lines are not.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    Input input{data, size};
    const std::uint8_t choice = input.byte();
    if (choice & 0x01)
        customModesRoad(input, (choice & 0x02) ? "Bunting" : "Moa");
    else if (choice & 0x04)
        laidOutRoutesRoad(input, size, (choice & 0x02) != 0);
    else
        routesRoad(input, (choice & 0x02) != 0);
    return 0;
}
