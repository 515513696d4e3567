#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/Json.h"

// Positions as watches keep them: signed 32-bit integers of 1e-7 degree, and route points as
// whole metres east (x) and north (y) of an origin. Conversions to integers round half away
// from zero; a value that is not finite throws boost::math::rounding_error.
namespace Vellum {

struct gpsLocation {
    std::int32_t latitude = 0;
    std::int32_t longitude = 0;
};

struct LocationXY {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

int degreesTo10E7th(double degrees);
double deg10E7thToDegrees(int units);
// Offsets from the origin on a flat map scaled at the origin's latitude.
LocationXY degrees10E7thToMetricXY(const gpsLocation& position, const gpsLocation& origin);
gpsLocation metricXYToDegrees10E7th(const LocationXY& offset, const gpsLocation& origin);
// A cheap distance: |dLat| + |dLon| in 1e-7 degree, in wrapping 32-bit arithmetic.
std::int32_t locDiff(const gpsLocation& a, const gpsLocation& b);
// The elements of the list whose "Routename" is the name, byte for byte, in list order.
std::vector<ltjson::Json> getWaypointsForRoute(const ltjson::Json& waypoints,
                                               const std::string& routeName);

}  // namespace Vellum
