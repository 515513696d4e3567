/*
 * Converts positions between degrees, 1e-7-degree integers and whole-metre offsets from an origin,
 * and picks one route's points out of a waypoint list. The functions keep no state. The two metric
 * conversions undo each other only when both get the same origin, since its latitude sets the
 * east-west scale, and only to within the rounding to whole metres.
 */
#include "legacy/device/nspdevice/Navigation.h"

#include <boost/math/special_functions/round.hpp>
#include <cmath>

namespace Vellum {

namespace {

constexpr double kUnitsPerDegree = 10000000.0;
constexpr double kDegree = 0.0000001;
constexpr double kMetresPerDegree = 111120.0;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Also throws when the result does not fit an int: 215 degrees would need 2150000000 units, above
// 2147483647.
std::int32_t roundToInt(double value) { return boost::math::iround(value); }

// Two's-complement difference, as the watches compute it.
std::int32_t wrappingDifference(std::int32_t a, std::int32_t b) {
    // Subtracting as unsigned keeps an overflow defined: it wraps modulo 2^32.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

int degreesTo10E7th(double degrees) { return roundToInt(degrees * kUnitsPerDegree); }

double deg10E7thToDegrees(int units) { return units * kDegree; }

LocationXY degrees10E7thToMetricXY(const gpsLocation& position, const gpsLocation& origin) {
    const std::int32_t dLon = wrappingDifference(position.longitude, origin.longitude);
    const std::int32_t dLat = wrappingDifference(position.latitude, origin.latitude);
    LocationXY offset;
    // A degree of longitude shrinks with the cosine of the latitude: 1000 units at 60 degrees
    // north are 11.112 m * 0.5 = 5.556, stored as 6.
    offset.x = roundToInt(dLon * kDegree * kMetresPerDegree *
                          std::cos(origin.latitude * kDegree * kRadiansPerDegree));
    offset.y = roundToInt(dLat * kDegree * kMetresPerDegree);
    return offset;
}

gpsLocation metricXYToDegrees10E7th(const LocationXY& offset, const gpsLocation& origin) {
    const double lat0 = origin.latitude * kDegree;
    gpsLocation position;
    // Divides by the cosine used above: 6 m at 60 degrees gives 1080 units, not the 1000 it came
    // from.
    position.longitude =
        roundToInt((origin.longitude * kDegree +
                    offset.x / (std::cos(lat0 * kRadiansPerDegree) * kMetresPerDegree)) *
                   kUnitsPerDegree);
    position.latitude = roundToInt((offset.y / kMetresPerDegree + lat0) * kUnitsPerDegree);
    return position;
}

std::int32_t locDiff(const gpsLocation& a, const gpsLocation& b) {
    // Widened to 64 bits first, because the absolute value of -2^31 does not fit 32 signed bits.
    const std::uint32_t dLat = static_cast<std::uint32_t>(
        std::abs(static_cast<std::int64_t>(wrappingDifference(a.latitude, b.latitude))));
    const std::uint32_t dLon = static_cast<std::uint32_t>(
        std::abs(static_cast<std::int64_t>(wrappingDifference(a.longitude, b.longitude))));
    return static_cast<std::int32_t>(dLat + dLon);
}

std::vector<ltjson::Json> getWaypointsForRoute(const ltjson::Json& waypoints,
                                               const std::string& routeName) {
    std::vector<ltjson::Json> route;
    if (waypoints.type() != ltjson::Json::ARRAY) return route;
    for (const ltjson::Json& point : waypoints.array_items()) {
        const ltjson::Json& name = point["Routename"];
        // An element whose name is missing or not a string counts as having an empty name.
        const std::string& text =
            name.type() == ltjson::Json::STRING ? name.string_value() : std::string();
        if (text == routeName) route.push_back(point);
    }
    return route;
}

}  // namespace Vellum
