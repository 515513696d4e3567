#pragma once

#include <cstdint>
#include <vector>

#include "core/common/Json.h"
#include "legacy/binaryarea/BinaryBlockInfo.h"

namespace Vellum {

// The waypoints area of the third-generation watch: a 6-byte header (version, count, CRC) and
// from byte 32 a sorted table of waypoint records, 52 bytes (version 820) or 54 bytes with an
// altitude (version 822). Parsed waypoints carry degrees; the objects written carry 1e-7
// degree units.
class WaypointsAreaConverter {
public:
    static void getHeaderPosition(unsigned int& offset, unsigned long& size);
    // One record's place by the header's version; 0, 0 for a short or erased image.
    static void getWaypointPosition(const std::vector<unsigned char>& image, unsigned int& offset,
                                    unsigned long& size);
    static void getWaypointPosition(bool withAltitude, unsigned int& offset, unsigned long& size);
    static uint16_t getWaypointCount(const std::vector<unsigned char>& image);

    // An empty array for a damaged area: never part of the waypoints.
    static ltjson::Json parse(const std::vector<unsigned char>& image, bool typeMapping);
    // The waypoints of the routes: their named points, or the first and last point ("A",
    // "B") of a route without any. Null when a route point has no valid position, so that
    // nothing is written.
    static ltjson::Json convertRoutePoints(const ltjson::Json& routes);
    static bool createBinary(const ltjson::Json& waypoints, unsigned long areaSize,
                             std::vector<unsigned char>& image,
                             std::vector<BinaryBlockInfo>& blocks, bool withAltitude,
                             bool typeMapping);
};

}  // namespace Vellum
