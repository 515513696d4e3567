#pragma once

#include <cstdint>
#include <vector>

#include "core/common/Json.h"
#include "legacy/binaryarea/BinaryBlockInfo.h"

namespace Vellum {

// Regions of the routes area. Each region's room runs to the next one: 50 routes of 52 bytes,
// 10000 route points of 12 bytes, 50 extra-store records of 20 bytes, then the waypoint index.
inline constexpr unsigned int kRouteStore_HeaderOffset = 0;
inline constexpr unsigned int kRouteStore_RouteTableOffset = 32;
inline constexpr unsigned int kRouteStore_PointTableOffset = 2632;
inline constexpr unsigned int kRouteStore_ExtraTableOffset = 122632;
inline constexpr unsigned int kRouteStore_WaypointIndexTableOffset = 123632;

// The routes area of the third-generation watch: routes with their points as metre offsets
// from an origin of each route, and an extra store with each route's id, time, activity and
// the places of its waypoints among its points. The waypoints' names and types live in the
// waypoints area; `parse` joins them back by route name and position.
class RoutesAreaConverter {
public:
    // One record of each region.
    static void getHeaderPosition(unsigned int& offset, unsigned long& size);
    static void getRouteItemPosition(unsigned int& offset, unsigned long& size);
    static void getRoutePointsPosition(unsigned int& offset, unsigned long& size);
    static void getExtraStorePosition(unsigned int& offset, unsigned long& size);
    static void getWaypointIndexTablePosition(unsigned int& offset, unsigned long& size);

    static bool hasExtraStore(const std::vector<unsigned char>& image);
    static unsigned int getRouteCount(const std::vector<unsigned char>& image);
    static unsigned int getRoutePointCount(const std::vector<unsigned char>& image);
    // The waypoint index entries of all routes; needs the extra store in the image.
    static unsigned int getWaypointCount(const std::vector<unsigned char>& image);

    // The routes array; an empty array when any route or point is damaged. `waypoints` is the
    // parsed waypoints area, whose names and types go to the route points they belong to.
    // The work done (waypoints indexed, points read, steps of the nearest-point search) is
    // added to `work` when given; it grows with the routes, points and waypoints, not with
    // their products.
    static ltjson::Json parse(const std::vector<unsigned char>& image,
                              const ltjson::Json& waypoints, std::uint64_t* work = nullptr);
    // On false the image and the blocks are left as they were.
    static bool createBinary(const ltjson::Json& routes, unsigned long areaSize,
                             std::vector<unsigned char>& image,
                             std::vector<BinaryBlockInfo>& blocks, bool typeMapping);
};

}  // namespace Vellum
