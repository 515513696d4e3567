// Wren routes as JSON: the route image read back with its route waypoints placed on the route
// points, and written from JSON routes together with the waypoint list.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/math/policies/error_handling.hpp>

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/binaryarea/AreaCrc.h"
#include "legacy/binaryarea/LittleEndian.h"
#include "legacy/binaryarea/NearestRoutePoints.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/nspdevice/Navigation.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/wren/WrenDevice.h"

using Vellum::gpsLocation;
using Vellum::WaypointsByRoute;
using Vellum::waypointsByRoute;

namespace {

// Turns a route image of header, 48-byte records and 8-byte points into JSON, and builds such an
// image from JSON. On load the waypoints are grouped by route name, a record's points are decoded
// as offsets from the route's centre, and waypoints are matched to nearby points, which then carry
// their name and type. On save the typed points are also copied into the waypoint list, while the
// image takes the positions. Both directions share the half-turn shift for routes over the 180
// degree meridian. The image is written before the waypoint list, so a failed image write leaves
// the list alone.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kMaxRoutes = 50;
constexpr std::size_t kMaxRoutePoints = 1000;
constexpr std::size_t kMaxPoints = 10000;
constexpr std::uint32_t kPlainMagic = 0x01003008;
constexpr std::size_t kRecordSize = 48;
constexpr std::size_t kPointSize = 8;
// The points start after room for all 50 records, however many are in use: 32 + 50 * 48 = 2432.
// Point h therefore lies at 2432 + 8 * h.
constexpr std::size_t kPointOffset = kHeaderSize + kMaxRoutes * kRecordSize;
// Stands for a point without a type. A JSON point whose Type is the number 255 is treated the same
// way and makes no waypoint.
constexpr std::uint8_t kNoType = 255;
// Angles are integers in units of 1e-7 degree, so 180 degrees is 1800000000, which still fits a
// signed 32-bit value; twice that does not.
constexpr std::int32_t kHalfTurn = 1800000000;
constexpr std::int32_t kQuarterTurn = 900000000;

// The plain route record: name, first point index, point count, distance, centre, the first
// and last points' device types, and the flags.
constexpr std::size_t kName = 0, kFirstPoint = 16, kPointCount = 20, kDistance = 22,
                      kCentreLat = 26, kCentreLon = 30, kExtentX = 34, kExtentY = 38,
                      kFirstType = 42, kFirstSubtype = 43, kLastType = 44, kLastSubtype = 45,
                      kFlags = 47;
// Set on save when the longitudes were shifted before the centre and offsets were computed. Load
// must test it and shift back, or the route comes out on the other side of the globe.
constexpr std::uint8_t kWrapped = 0x01;

using Bytes = std::vector<unsigned char>;
using RouteRecord = std::array<unsigned char, kRecordSize>;

// A route crossing the 180 degree meridian is kept half a turn away; the same rule turns it
// back.
std::int32_t shiftHalfTurn(std::int32_t longitude) {
    // The sign test picks the direction that cannot overflow, whatever the input. 179 degrees
    // becomes -1 and -179 becomes 1, so neighbours across the meridian end up close together
    // around zero, and a second call gives 179 and -179 again. 180 degrees comes back as -180, the
    // same meridian.
    return longitude < 0 ? longitude + kHalfTurn : longitude - kHalfTurn;
}

// One decoded point with the reasons it may be unusable. Placement of waypoints refuses both
// flagged kinds, while the route listing itself fails only on a point that was not converted.
struct StoredPoint {
    gpsLocation position;
    // An offset far enough off the centre gives no position at all.
    bool converted = false;
    // Erased memory: x of 0xFFFFFFFF.
    bool erased = false;
};

// The route's points that lie in the image, in order; the list ends early at the first point
// past the image.
std::vector<StoredPoint> storedPoints(const Bytes& image, std::size_t record) {
    // Held in 64 bits because the index comes straight from the image: with 0xFFFFFFFF, adding the
    // count or multiplying by 8 would wrap in 32 bits and could pass the bounds check below.
    const std::uint64_t first = Vellum::readU32(image, record + kFirstPoint);
    const std::uint16_t count = Vellum::readU16(image, record + kPointCount);
    const gpsLocation centre{Vellum::readI32(image, record + kCentreLat),
                             Vellum::readI32(image, record + kCentreLon)};
    const bool wrapped = image[record + kFlags] & kWrapped;
    std::vector<StoredPoint> points;
    for (std::uint64_t h = first; h < first + count; ++h) {
        // Tests the end of the point, not its start, so both words can be read. The caller notices
        // a cut list by comparing its size with the record's count.
        if (kPointOffset + kPointSize * (h + 1) > image.size()) break;
        const std::size_t at = kPointOffset + kPointSize * static_cast<std::size_t>(h);
        StoredPoint point;
        point.erased = Vellum::erasedWord(image, at);
        const Vellum::LocationXY offset{Vellum::readI32(image, at), Vellum::readI32(image, at + 4)};
        try {
            point.position = Vellum::metricXYToDegrees10E7th(offset, centre);
            // The offset is relative to the shifted centre, so the position has to be rebuilt
            // first and turned back afterwards.
            if (wrapped) point.position.longitude = shiftHalfTurn(point.position.longitude);
            point.converted = true;
        } catch (const boost::math::rounding_error&) {
        }
        // A point that failed to convert is still added, which keeps the index in this list equal
        // to the point's number within the route.
        points.push_back(point);
    }
    return points;
}

std::string recordName(const Bytes& image, std::size_t record) {
    const char* start = reinterpret_cast<const char*>(image.data() + record + kName);
    // A name that fills all 16 bytes has no terminator, so the length is bounded here instead of
    // relying on a zero byte.
    return std::string(start, strnlen(start, 16));
}

// Each route waypoint goes to the route's point nearest to it, the first of equals; the
// waypoints must follow the route's order, or none is placed. A waypoint's walk of the points
// ends at the first point exactly on it, so a point that is missing, erased or off the range
// spoils the placement only for a waypoint with no point exactly on it before that point.
std::map<std::size_t, ltjson::Json> guessRoutepointToWaypointMapping(
    const std::vector<StoredPoint>& points, std::uint16_t count, const std::string& routeName,
    const std::vector<const ltjson::Json*>& waypoints, std::uint64_t& work) {
    std::map<std::size_t, ltjson::Json> mapping;
    // An empty map stands for both nothing to place and a failed placement. The early return for a
    // zero count also means that a complete list further down has at least one point.
    if (count == 0 || waypoints.empty()) return mapping;
    // Each waypoint needs a point of its own after the previous one's.
    if (waypoints.size() > count) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "guessRoutepointToWaypointMapping: more waypoints (%lu) than route points "
                     "(%u) in route %s",
                     static_cast<unsigned long>(waypoints.size()), static_cast<unsigned>(count),
                     routeName.c_str());
        return {};
    }
    std::vector<gpsLocation> targets;
    targets.reserve(waypoints.size());
    for (const ltjson::Json* waypoint : waypoints) {
        gpsLocation target;
        try {
            // A coordinate that cannot be held as an integer of 1e-7 degree raises the rounding
            // error, and then no waypoint of this route is placed.
            target.latitude = Vellum::degreesTo10E7th((*waypoint)["Latitude"].number_value());
            target.longitude = Vellum::degreesTo10E7th((*waypoint)["Longitude"].number_value());
        } catch (const boost::math::rounding_error&) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "guessRoutepointToWaypointMapping: invalid binary");
            return {};
        }
        targets.push_back(target);
    }
    // The points before the first unusable one.
    std::vector<gpsLocation> usable;
    for (std::size_t j = 0; j < count && j < points.size(); ++j) {
        ++work;
        // Stops instead of skipping, because the indexes in the usable list must stay the route's
        // own point numbers.
        if (points[j].erased || !points[j].converted) break;
        usable.push_back(points[j].position);
    }
    // False when the image ended early or a point was unusable. The nearest point found is then
    // only the nearest of the leading part, and a point behind the gap might have been closer.
    const bool complete = usable.size() == count;
    const std::vector<std::uint32_t> best = usable.empty()
                                                ? std::vector<std::uint32_t>()
                                                : Vellum::nearestRoutePoints(usable, targets, work);
    long last = -1;
    for (std::size_t k = 0; k < waypoints.size(); ++k) {
        // With an incomplete list only a distance of zero is accepted, since no later point can
        // beat it. The test for an empty list has to come first, because the result list is empty
        // too in that case and must not be indexed.
        if (!complete && (usable.empty() || Vellum::locDiff(targets[k], usable[best[k]]) != 0)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "guessRoutepointToWaypointMapping: invalid binary");
            return {};
        }
        const ltjson::Json& waypoint = *waypoints[k];
        // The indexes must rise strictly, so two waypoints cannot share a point. Points 2, 5, 9
        // are accepted; 2, 5, 5 fails at the third waypoint and drops the first two as well.
        // Starting from -1 lets the first waypoint take point 0.
        if (static_cast<long>(best[k]) <= last) {
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                         "guessRoutepointToWaypointMapping: failed to combine waypoint to the "
                         "route points (route %s, wp %s, %d <= %d)",
                         routeName.c_str(), waypoint["Name"].string_value().c_str(),
                         static_cast<int>(best[k]), static_cast<int>(last));
            return {};
        }
        // The keys arrive in rising order, so the end is the right hint and the insertion needs no
        // search.
        mapping.emplace_hint(mapping.end(), best[k], waypoint);
        last = static_cast<long>(best[k]);
    }
    return mapping;
}

// Called for each point in turn. The last type is overwritten every time and so ends up as that of
// the final point, while the first type is set once. Without mapping, the type is stored as given
// with subtype 0; a route without points keeps the zeros of its fresh record.
void putTypes(RouteRecord& record, std::uint8_t type, bool mapping, bool first) {
    unsigned char deviceType = type, deviceSubtype = 0;
    if (mapping)
        Parley::Wren::WaypointMapping::mapWaypointTypeToWren(type, deviceType, deviceSubtype);
    if (first) {
        record[kFirstType] = deviceType;
        record[kFirstSubtype] = deviceSubtype;
    }
    record[kLastType] = deviceType;
    record[kLastSubtype] = deviceSubtype;
}

struct Extremes {
    gpsLocation low, high;
};

// Both corners start from the first position, not from zero, so that a route lying wholly in one
// hemisphere does not get the origin drawn into its box.
Extremes extremes(const std::vector<gpsLocation>& positions) {
    if (positions.empty()) return {};
    Extremes out{positions.front(), positions.front()};
    for (const gpsLocation& at : positions) {
        out.low.latitude = std::min(out.low.latitude, at.latitude);
        out.low.longitude = std::min(out.low.longitude, at.longitude);
        out.high.latitude = std::max(out.high.latitude, at.latitude);
        out.high.longitude = std::max(out.high.longitude, at.longitude);
    }
    return out;
}

std::int32_t middle(std::int32_t low, std::int32_t high) {
    // Summed as double because two longitudes near 180 degrees give about 3600000000, beyond the
    // signed 32-bit range. The cast drops the fraction towards zero: -3 and 0 give -1.
    return static_cast<std::int32_t>((static_cast<double>(low) + high) * 0.5);
}

// The routes of a route image, with the route waypoints of `waypoints` placed on their points.
DeviceResult routesOfImage(const Bytes& image, const ltjson::Json& waypoints, ltjson::Json& routes,
                           std::uint64_t& work) {
    // The table holds at most 50 records; a larger count (erased memory reads 0xFFFFFFFF)
    // would put records past the image.
    const std::uint32_t count = Vellum::readU32(image, 4);
    if (count > kMaxRoutes) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrendDevice::loadRoutes: Invalid data: %lu > %lu",
                     static_cast<unsigned long>(count), static_cast<unsigned long>(kMaxRoutes));
        return DEVICE_RESULT_ERROR;
    }
    // Keyed by the route name as text, which is why the record's name is converted from ISO 8859
    // before the lookup.
    const WaypointsByRoute byRoute = waypointsByRoute(waypoints, work);
    static const std::vector<const ltjson::Json*> kNone;
    ltjson::Json::array list;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Records are packed directly behind the header, so record 2 starts at 32 + 2 * 48 = 128.
        const std::size_t record = kHeaderSize + i * kRecordSize;
        const std::string name = Util::ConvertFromISO8859(recordName(image, record));
        const std::uint64_t first = Vellum::readU32(image, record + kFirstPoint);
        const std::uint16_t pointCount = Vellum::readU16(image, record + kPointCount);
        const std::vector<StoredPoint> points = storedPoints(image, record);
        const auto found = byRoute.find(name);
        const auto mapping = guessRoutepointToWaypointMapping(
            points, pointCount, name, found == byRoute.end() ? kNone : found->second, work);
        // A route without placed waypoints is logged but does not stop the load; its points are
        // then listed with null Name and Type.
        if (mapping.empty())
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenDevice::loadRoutes: no waypoints for route %s", name.c_str());

        ltjson::Json::array routePoints;
        for (std::size_t j = 0; j < pointCount; ++j) {
            // The record promises more points than the image holds. The whole load fails here
            // instead of returning a shortened route. The logged figure is the end of the missing
            // point: 2440 is the point area's start at 2432 plus one point of 8 bytes.
            if (j >= points.size()) {
                const std::uint64_t h = first + j;
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "WrendDevice::loadRoutes: Invalid data: %lu > %lu",
                             static_cast<unsigned long>(8 * h + 2440),
                             static_cast<unsigned long>(WrenDevice::kRouteStoreSize));
                return DEVICE_RESULT_ERROR;
            }
            if (!points[j].converted) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "WrenDevice::loadRoutes: invalid point %lu of route %s",
                             static_cast<unsigned long>(j), name.c_str());
                return DEVICE_RESULT_ERROR;
            }
            ltjson::Json::object point;
            point.emplace_back("Latitude", Vellum::deg10E7thToDegrees(points[j].position.latitude));
            point.emplace_back("Longitude",
                               Vellum::deg10E7thToDegrees(points[j].position.longitude));
            point.emplace_back("Altitude", nullptr);
            point.emplace_back("RelativeDistance", nullptr);
            // The mapping's key is the point's number within the route, the same as j. Points
            // without an entry still get both members, set to null.
            const auto waypoint = mapping.find(j);
            if (waypoint != mapping.end()) {
                point.emplace_back("Name", waypoint->second["Name"].string_value());
                point.emplace_back("Type", waypoint->second["Type"].int_value());
            } else {
                point.emplace_back("Name", nullptr);
                point.emplace_back("Type", nullptr);
            }
            routePoints.emplace_back(std::move(point));
        }

        ltjson::Json::object route;
        // Ids count from 1 in the order of the table; they are not stored in the image.
        route.emplace_back("Id", i + 1);
        route.emplace_back("Name", name);
        route.emplace_back("Distance", Vellum::readU32(image, record + kDistance));
        route.emplace_back("RoutePointCount", static_cast<unsigned>(pointCount));
        route.emplace_back("LastModifiedDate", nullptr);
        route.emplace_back("ActivityId", nullptr);
        route.emplace_back("Ascent", nullptr);
        route.emplace_back("Descent", nullptr);
        // The member is left out entirely for a route without points, so readers must not expect
        // an empty array.
        if (!routePoints.empty()) route.emplace_back("RoutePoints", std::move(routePoints));
        list.emplace_back(std::move(route));
    }
    // Assigned only after every route was decoded, so an error return leaves the caller's value as
    // it was.
    routes = ltjson::Json(std::move(list));
    return DEVICE_RESULT_OK;
}

}  // namespace

DeviceResult WrenDevice::loadRoutes(ltjson::Json& routes) {
    ltjson::Json waypoints;
    // Read before the routes, because the image holds positions and only the waypoint list can
    // give points their names. A failure here ends the load before the route memory is read.
    const DeviceResult loaded = loadWaypoints(waypoints, false);
    if (loaded != DEVICE_RESULT_OK) return loaded;

    Task::NSP::ReadPmemRaw read(kRouteAddress, kRouteStoreSize, this);
    prepareMemoryTask(read);
    const int status = read.runTask();
    if (status != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::loadRoutes: Memory read error: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(status)));
        return taskResultToDeviceResult(status);
    }
    Bytes image(kRouteStoreSize, 0);
    read.getData(image.data(), static_cast<std::uint32_t>(image.size()));

    return routesFromImage(image, waypoints, routes);
}

// Decodes an image already in memory, without device access. The image must cover the header and
// the records it counts, since only point reads are checked against its size. A null work pointer
// is allowed; otherwise the steps are added to its value, also when decoding fails.
DeviceResult WrenDevice::routesFromImage(const std::vector<unsigned char>& image,
                                         const ltjson::Json& waypoints, ltjson::Json& routes,
                                         std::uint64_t* work) {
    std::uint64_t steps = 0;
    const DeviceResult result = routesOfImage(image, waypoints, routes, steps);
    if (work) *work += steps;
    return result;
}

DeviceResult WrenDevice::saveRoutes(const ltjson::Json& routes, std::string&) {
    const ltjson::Json::array& list = routes.array_items();
    // The table has 50 fixed slots in front of the points; a further record would run into the
    // point area.
    if (list.size() > kMaxRoutes) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveRoutes: too many routes (%lu)",
                     static_cast<unsigned long>(list.size()));
        return DEVICE_RESULT_INVALID_INPUT;
    }
    // The list is written whole at the end: without the plain waypoints the user's points of
    // interest would be lost.
    ltjson::Json plain;
    const DeviceResult loaded = loadWaypoints(plain, true);
    if (loaded != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveRoutes: cannot read the waypoints, nothing written");
        return loaded;
    }
    ltjson::Json::array waypoints = plain.array_items();

    const bool mapping = TarnDevice::needsWaypointMapping(getModel(), "");
    std::vector<RouteRecord> table;
    Bytes points;
    std::size_t total = 0;
    for (const ltjson::Json& route : list) {
        RouteRecord record{};
        const std::string& routeName = route["Name"].string_value();
        const std::string name = Util::ConvertToISO8859(routeName);
        // At most 16 bytes are copied and the last is then zeroed, so a name keeps 15 characters
        // at most. The record starts out zeroed, which terminates shorter names. The sort and the
        // log label both rely on that terminator.
        std::memcpy(record.data() + kName, name.data(), std::min<std::size_t>(16, name.size()));
        record[kName + 15] = 0;
        const char* label = reinterpret_cast<const char*>(record.data());
        // The running total before this route is the index of its first point, because the points
        // of all routes are appended to one block. After routes of 3 and 5 points the next one
        // starts at 8.
        Vellum::writeLE(record, kFirstPoint, total, 4);
        Vellum::writeLE(record, kDistance, route["Distance"].uint_value(), 4);

        const ltjson::Json::array& routePoints = route["RoutePoints"].array_items();
        if (routePoints.size() > kMaxRoutePoints) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenDevice::saveRoutes: too many points (%lu) in route %s",
                         static_cast<unsigned long>(routePoints.size()), label);
            return DEVICE_RESULT_INVALID_INPUT;
        }
        Vellum::writeLE(record, kPointCount, routePoints.size(), 2);

        std::vector<gpsLocation> positions;
        int routeIndex = 0;
        for (const ltjson::Json& point : routePoints) {
            const ltjson::Json& typeValue = point["Type"];
            const std::uint8_t type = typeValue.type() == ltjson::Json::NUMBER
                                          ? static_cast<std::uint8_t>(typeValue.int_value())
                                          : kNoType;
            // The position list is still empty only for the first point, so this call must stay
            // ahead of the push below.
            putTypes(record, type, mapping, positions.empty());
            gpsLocation position;
            try {
                position.latitude = Vellum::degreesTo10E7th(point["Latitude"].number_value());
                position.longitude = Vellum::degreesTo10E7th(point["Longitude"].number_value());
            } catch (const boost::math::rounding_error&) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "WrenDevice::saveRoutes: invalid position in route %s", label);
                return DEVICE_RESULT_INVALID_INPUT;
            }
            positions.push_back(position);
            // The position has already been stored, so an untyped point stays part of the route
            // and only adds no waypoint.
            if (type == kNoType) continue;
            ltjson::Json::object waypoint;
            // Old route members are dropped before the new ones are appended. The object is a
            // plain sequence of members, so without this filter the same key could appear twice.
            for (const auto& member : point.object_items())
                if (member.first != "Routename" && member.first != "Routeindex")
                    waypoint.push_back(member);
            waypoint.emplace_back("Routename", routeName);
            // Counts typed points only: if points 0, 3 and 7 have types, their waypoints get 0, 1
            // and 2.
            waypoint.emplace_back("Routeindex", routeIndex++);
            waypoints.emplace_back(std::move(waypoint));
        }

        Extremes corners = extremes(positions);
        // Longitudes reaching both -90 or less and 90 or more are taken as crossing the 180 degree
        // meridian. With 179 and -179 the plain middle would be 0, half the globe away from both;
        // shifted to -1 and 1, they lie one degree from it.
        const bool wrap =
            corners.low.longitude <= -kQuarterTurn && corners.high.longitude >= kQuarterTurn;
        if (wrap) {
            for (gpsLocation& position : positions)
                position.longitude = shiftHalfTurn(position.longitude);
            // The corners must be taken anew, since the shift changes which point is the
            // westernmost and which the easternmost.
            corners = extremes(positions);
        }
        const gpsLocation centre{middle(corners.low.latitude, corners.high.latitude),
                                 middle(corners.low.longitude, corners.high.longitude)};
        Vellum::writeLE(record, kCentreLat, static_cast<std::uint32_t>(centre.latitude), 4);
        Vellum::writeLE(record, kCentreLon, static_cast<std::uint32_t>(centre.longitude), 4);
        if (wrap) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "WrenDevice::saveRoutes: wrapping route %s around 180 degrees meridian",
                         label);
            record[kFlags] |= kWrapped;
        }
        std::uint32_t extentX = 0, extentY = 0;
        for (const gpsLocation& position : positions) {
            const Vellum::LocationXY offset = Vellum::degrees10E7thToMetricXY(position, centre);
            // Widened to 64 bits first, because the absolute value of the lowest 32-bit integer
            // does not fit in 32 bits.
            extentX =
                std::max(extentX, static_cast<std::uint32_t>(std::abs(std::int64_t{offset.x})));
            extentY =
                std::max(extentY, static_cast<std::uint32_t>(std::abs(std::int64_t{offset.y})));
            std::array<unsigned char, kPointSize> bytes{};
            Vellum::writeLE(bytes, 0, static_cast<std::uint32_t>(offset.x), 4);
            Vellum::writeLE(bytes, 4, static_cast<std::uint32_t>(offset.y), 4);
            points.insert(points.end(), bytes.begin(), bytes.end());
        }
        Vellum::writeLE(record, kExtentX, extentX, 4);
        Vellum::writeLE(record, kExtentY, extentY, 4);
        table.push_back(record);
        total += positions.size();
        // Checked after each route, so the point block is at most 10000 * 8 = 80000 bytes when it
        // is copied into the image. Exactly 10000 points are accepted.
        if (total > kMaxPoints) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenDevice::saveRoutes: too many route points (%lu) to save to device",
                         static_cast<unsigned long>(total));
            return DEVICE_RESULT_INVALID_INPUT;
        }
    }
    // A negative limit is raised to 0 first; cast directly to an unsigned size it would become
    // huge and let any list through. The count covers plain waypoints and those made from route
    // points together.
    if (waypoints.size() > static_cast<std::size_t>(std::max(0, getMaxPoiCount()))) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveRoutes: too many waypoints (%lu)",
                     static_cast<unsigned long>(waypoints.size()));
        return DEVICE_RESULT_INVALID_INPUT;
    }

    // The table is in descending name order.
    std::sort(table.begin(), table.end(), [](const RouteRecord& a, const RouteRecord& b) {
        return std::strcmp(reinterpret_cast<const char*>(b.data()),
                           reinterpret_cast<const char*>(a.data())) < 0;
    });
    // Everything not filled in below stays 0xFF, the pattern of erased memory.
    Bytes image(kRouteStoreSize, 0xFF);
    for (std::size_t i = 0; i < table.size(); ++i)
        std::copy(table[i].begin(), table[i].end(), image.begin() + kHeaderSize + i * kRecordSize);
    std::copy(points.begin(), points.end(), image.begin() + kPointOffset);
    // Clears the header from the checksum field on, so with no routes the checksum stays 0. This
    // has to come before the checksum is stored.
    std::fill(image.begin() + 12, image.begin() + kHeaderSize, 0);
    Vellum::writeLE(image, 0, kPlainMagic, 4);
    Vellum::writeLE(image, 4, table.size(), 4);
    Vellum::writeLE(image, 8, total, 4);
    const std::size_t usedTable = kHeaderSize + table.size() * kRecordSize;
    if (!table.empty() || total) {
        // One running checksum over the used records and then the used points, leaving out the
        // header and the gap between them. For two routes the first part is 96 bytes.
        Vellum::AreaCrc crc;
        crc.process(image.data() + kHeaderSize, usedTable - kHeaderSize);
        crc.process(image.data() + kPointOffset, points.size());
        Vellum::writeLE(image, 12, crc.checksum(), 2);
    }
    // Receives the lengths of both used parts, so the unused rest of the table can be told apart
    // from the data.
    const DeviceResult written =
        writeRouteImage(image.data(), usedTable, kPointOffset, points.size(), "WrenDevice::");
    if (written != DEVICE_RESULT_OK) return written;
    // Reached only once the routes are written. The list holds the plain waypoints first, followed
    // by the new route waypoints in input order.
    return saveWaypoints(ltjson::Json(std::move(waypoints)));
}
