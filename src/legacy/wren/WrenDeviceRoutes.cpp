// The Wren route image: building it from a route tree and writing it to the watch.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/binaryarea/AreaCrc.h"
#include "legacy/binaryarea/LittleEndian.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/model/base/StructMap.h"
#include "legacy/wren/WrenDevice.h"

using boost::property_tree::ptree;
using Parley::Serialization::StructMap;

namespace {

// The image is a header, then a table with room for kMaxRoutes records, then the points. Both
// layouts share this header size, and the record and point sizes below differ by layout.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kMaxRoutes = 50;
constexpr std::size_t kMaxRoutePoints = 1000;
// This total is a limit of its own: 50 routes of 1000 points would make 50000, so routes that each
// pass their own check can still be refused together.
constexpr std::size_t kMaxPoints = 10000;
constexpr std::uint32_t kPlainMagic = 0x01003008;
constexpr std::uint32_t kAltitudeMagic = 0x0100340C;
constexpr std::size_t kPlainRecord = 48;
constexpr std::size_t kAltitudeRecord = 52;
constexpr std::size_t kPlainPoint = 8;
constexpr std::size_t kAltitudePoint = 12;
constexpr std::uint8_t kNoType = 255;
// Marks a point without a known altitude. buildRouteImage replaces it with a neighbouring altitude
// where the route has one.
constexpr std::int16_t kNoAltitude = 30000;
constexpr float kPi = 3.1415927f;
// This is the single-precision value of pi written out as a double, so angles are scaled by the
// same pi as kPi.
constexpr double kPiDegrees = 3.1415927410125732;
// Sixty nautical miles of 1852 metres to a degree, which is 111120 metres.
constexpr double kMetresPerDegree = 60.0 * 1852.0;

// Route records: name, first point index, point count, distance, centre, extents, the first
// and last points' device types, a reserved byte and the flags; the altitude record adds
// ascent and descent.
constexpr std::size_t kName = 0, kFirstPoint = 16, kPointCount = 20, kDistance = 22,
                      kCentreLat = 26, kCentreLon = 30, kExtentX = 34, kExtentY = 38,
                      kFirstType = 42, kFirstSubtype = 43, kLastType = 44, kLastSubtype = 45,
                      kFlags = 47, kAscent = 48, kDescent = 50;
constexpr std::uint8_t kWrapped = 0x01;

// A route point as the tree gives it, in 1e-7 degree (and metres).
const StructMap wrenRoutepoint[] = {
    {"longitude", 0, Parley::Serialization::Int32, 4, Unit::DegreeE7},
    {"latitude", 4, Parley::Serialization::Int32, 4, Unit::DegreeE7},
    {nullptr, 0, Parley::Serialization::End, 0, Unit::None},
};
// The same layout with a two-byte altitude after the coordinates, ten bytes in all. The altitude
// has no unit conversion, so it does not take the 1e-7 degree scale.
const StructMap altigraphRoutepoint[] = {
    {"longitude", 0, Parley::Serialization::Int32, 4, Unit::DegreeE7},
    {"latitude", 4, Parley::Serialization::Int32, 4, Unit::DegreeE7},
    {"altitude", 8, Parley::Serialization::Int16, 2, Unit::None},
    {nullptr, 0, Parley::Serialization::End, 0, Unit::None},
};

struct Point {
    std::int32_t latitude = 0;
    std::int32_t longitude = 0;
    std::int16_t altitude = 0;
};

// Lets the struct map do the unit conversion into a small byte buffer and reads the numbers back
// from it. The buffer's ten bytes fit the larger map. Without altitude the last two bytes stay 0,
// so the altitude reads as 0 and not as kNoAltitude.
Point convertPoint(const ptree& point, bool altitude) {
    std::array<unsigned char, 10> raw{};
    Parley::Serialization::TreeToStruct(altitude ? altigraphRoutepoint : wrenRoutepoint, raw.data(),
                                        point);
    const std::vector<unsigned char> bytes(raw.begin(), raw.end());
    Point converted;
    converted.longitude = Vellum::readI32(bytes, 0);
    converted.latitude = Vellum::readI32(bytes, 4);
    converted.altitude = Vellum::readI16(bytes, 8);
    return converted;
}

struct Corners {
    Point low, high;
};

// Finds the smallest and largest latitude and longitude in 1e-7 degree. The two axes are
// independent, so a corner need not be a point of the route. An empty list would leave the low
// values above the high ones, which is why buildRouteImage handles empty routes before calling
// this.
Corners findCornerCoordinates(const ptree& points) {
    Corners corners;
    corners.low.latitude = corners.low.longitude = std::numeric_limits<std::int32_t>::max();
    corners.high.latitude = corners.high.longitude = std::numeric_limits<std::int32_t>::min();
    for (const auto& child : points) {
        const Point point = convertPoint(child.second, false);
        corners.low.latitude = std::min(corners.low.latitude, point.latitude);
        corners.low.longitude = std::min(corners.low.longitude, point.longitude);
        corners.high.latitude = std::max(corners.high.latitude, point.latitude);
        corners.high.longitude = std::max(corners.high.longitude, point.longitude);
    }
    return corners;
}

// Moves the route half way round the globe, so that one crossing the 180 degree meridian
// lies around 0 instead.
void wrapCoordinatesAround180(ptree& points) {
    for (auto& child : points) {
        const float longitude = child.second.get<float>("longitude", 0.0f);
        // The tree's longitudes are radians, so pi is half a turn. Points at 3.0 and -3.0 become
        // about -0.1416 and 0.1416, which puts them next to each other around 0.
        child.second.put("longitude", longitude < 0 ? longitude + kPi : longitude - kPi);
    }
}

// Metres east and north of the centre, on a flat map at the centre's latitude.
std::int32_t metresEast(const Point& point, const Point& centre) {
    // A degree of longitude shrinks with the cosine of the latitude. With the centre at 60 degrees
    // and a point 1 degree east, the product is about 55559.997, and truncation gives 55559
    // metres. Points west of the centre come out negative.
    const double c = static_cast<float>(centre.latitude) / 1e7;
    // The difference is taken in 64 bits because two longitudes can lie further apart than 32 bits
    // hold: 1800000000 minus -1800000000 is 3600000000.
    const double d = static_cast<float>(std::int64_t{point.longitude} - centre.longitude);
    return static_cast<std::int32_t>(
        std::trunc(std::cos(c * kPiDegrees / 180) * (d / 1e7) * kMetresPerDegree));
}

// Needs no cosine, since a degree of latitude is taken as the same length everywhere. Half a
// degree north of the centre gives 55560, half a degree south -55560.
std::int32_t metresNorth(const Point& point, const Point& centre) {
    const double e = static_cast<float>(std::int64_t{point.latitude} - centre.latitude);
    return static_cast<std::int32_t>(std::trunc((e / 1e7) * kMetresPerDegree));
}

// One row of the route table, always held at the larger altitude size and zero-filled. A plain
// image copies only its first 48 bytes, so the ascent and descent fields fall away.
struct Record {
    std::array<unsigned char, kAltitudeRecord> bytes{};
    // The table is in descending name order.
    bool operator<(const Record& other) const {
        // The operands are swapped to reverse the order, so "Beta" sorts before "Alpha". The
        // comparison relies on the name standing at offset 0 and on its terminating zero, which
        // buildRouteImage sets for every record.
        return std::strcmp(reinterpret_cast<const char*>(other.bytes.data()),
                           reinterpret_cast<const char*>(bytes.data())) < 0;
    }
};

// Stores the value in little-endian order at one of the record offsets above. Signed values are
// cast to 32 bits by the callers first.
void put(Record& record, std::size_t at, std::uint64_t value, std::size_t width) {
    Vellum::writeLE(record.bytes, at, value, width);
}

}  // namespace

unsigned long WrenDevice::getRouteStoreSize() { return kRouteStoreSize; }

// Builds the plain image in a buffer of its own and writes it to the watch. The size is only a
// placeholder for the call, since the writing path does not set it.
DeviceResult WrenDevice::saveRoutes(const ptree& routes) {
    boost::scoped_array<unsigned char> buffer(new unsigned char[kRouteStoreSize]);
    unsigned long size = 0;
    return saveRoutes(routes, buffer, size, true);
}

DeviceResult WrenDevice::saveRoutes(const ptree& routes, boost::scoped_array<unsigned char>& buffer,
                                    unsigned long& size, bool write) {
    return saveRouteImage(routes, false, buffer, size, write);
}

DeviceResult WrenDevice::saveRoutesWithAltiGraphRoutePoints(
    const ptree& routes, boost::scoped_array<unsigned char>& buffer, unsigned long& size,
    bool write) {
    return saveRouteImage(routes, true, buffer, size, write);
}

// Only builds the plain image: the caller gets the bytes in its buffer and nothing is sent to the
// watch.
DeviceResult WrenDevice::saveBinRoutes(const ptree& routes,
                                       boost::scoped_array<unsigned char>& buffer,
                                       unsigned long& size) {
    return saveRoutes(routes, buffer, size, false);
}

// Common end of the save variants. The caller must have allocated buffer with at least
// kRouteStoreSize bytes, as it is filled here and not allocated. With write set, the image goes to
// the watch and size stays untouched; without it, size becomes that of the whole store, including
// its unused bytes.
DeviceResult WrenDevice::saveRouteImage(const ptree& routes, bool altitude,
                                        boost::scoped_array<unsigned char>& buffer,
                                        unsigned long& size, bool write) {
    std::size_t usedTable = 0, pointOffset = 0, usedPoints = 0;
    const DeviceResult built =
        buildRouteImage(routes, altitude, buffer.get(), usedTable, pointOffset, usedPoints);
    if (built != DEVICE_RESULT_OK) return built;
    if (write) return writeRouteImage(buffer.get(), usedTable, pointOffset, usedPoints, "");
    size = kRouteStoreSize;
    return DEVICE_RESULT_OK;
}

// Collects the records and points in vectors, checks the limits, and only then lays out the
// buffer, so a refused route tree leaves the buffer unchanged. A missing name, distance or
// routepoints node makes the property tree throw, as do missing ascent and descent in the altitude
// layout; those exceptions are not caught here.
DeviceResult WrenDevice::buildRouteImage(const ptree& routes, bool altitude, unsigned char* buffer,
                                         std::size_t& usedTable, std::size_t& pointOffset,
                                         std::size_t& usedPoints) {
    const std::size_t recordSize = altitude ? kAltitudeRecord : kPlainRecord;
    const std::size_t pointSize = altitude ? kAltitudePoint : kPlainPoint;
    if (routes.size() > kMaxRoutes) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveRoutes: too many routes (%lu)",
                     static_cast<unsigned long>(routes.size()));
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    const bool mapping = TarnDevice::needsWaypointMapping(getModel(), "");
    std::vector<Record> table;
    std::vector<unsigned char> points;
    std::size_t pointCount = 0;
    for (const auto& child : routes) {
        const ptree route = child.second;
        Record record;
        const std::string name = Util::ConvertToISO8859(route.get<std::string>("name"));
        // Up to 16 bytes are copied and the last one is then zeroed, so a name of 20 characters
        // keeps its first 15. Shorter names end in the record's own zeros. The log messages below
        // print the name straight from the record and depend on this.
        std::memcpy(record.bytes.data() + kName, name.data(),
                    std::min<std::size_t>(16, name.size()));
        record.bytes[kName + 15] = 0;
        // The index counts the points of the routes handled so far: routes of 3 and 5 points start
        // at 0 and 3.
        put(record, kFirstPoint, pointCount, 4);
        put(record, kPointCount, route.get<std::uint16_t>("pointcount", 0), 2);
        put(record, kDistance, route.get<std::uint32_t>("distance"), 4);
        if (altitude) {
            put(record, kAscent, route.get<std::uint16_t>("ascent"), 2);
            put(record, kDescent, route.get<std::uint16_t>("descent"), 2);
        }
        // This is a copy, so wrapping the longitudes below does not change the caller's tree.
        ptree routePoints = route.get_child("routepoints");
        if (routePoints.size() > kMaxRoutePoints) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenDevice::saveRoutes: too many points (%lu) in route %s",
                         static_cast<unsigned long>(routePoints.size()),
                         reinterpret_cast<const char*>(record.bytes.data()));
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        if (routePoints.empty()) {
            // No centre, extents or types to give: those bytes stay 0.
            table.push_back(record);
            continue;
        }
        Corners corners = findCornerCoordinates(routePoints);
        // A route reaching both -90 degrees or less and 90 or more is taken to cross the 180
        // degree meridian. Points at 170 and -170 seem 340 degrees apart; after wrapping they lie
        // at -10 and 10. The corners must be found again, since the centre and all metre offsets
        // come from them.
        if (static_cast<float>(corners.low.longitude) / 1e7 <= -90.0 &&
            static_cast<float>(corners.high.longitude) / 1e7 >= 90.0) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "WrenDevice::saveRoutes: wrapping route %s around 180 degrees meridian",
                         reinterpret_cast<const char*>(record.bytes.data()));
            record.bytes[kFlags] |= kWrapped;
            wrapCoordinatesAround180(routePoints);
            corners = findCornerCoordinates(routePoints);
        }
        Point centre;
        // The sum is formed in double because two 32-bit values can overflow: 1700000000 plus
        // 1790000000 is beyond the 32-bit maximum of 2147483647.
        centre.latitude = static_cast<std::int32_t>(
            (static_cast<double>(corners.low.latitude) + corners.high.latitude) * 0.5);
        centre.longitude = static_cast<std::int32_t>(
            (static_cast<double>(corners.low.longitude) + corners.high.longitude) * 0.5);
        put(record, kCentreLat, static_cast<std::uint32_t>(centre.latitude), 4);
        put(record, kCentreLon, static_cast<std::uint32_t>(centre.longitude), 4);

        // The altitude image: the route's length, and the first altitude it knows, for the
        // points before it.
        double length = 0;
        std::int16_t firstAltitude = kNoAltitude;
        if (altitude) {
            bool first = true;
            std::int32_t lastX = 0, lastY = 0;
            // A separate pass is needed because each point later stores its share of the total
            // length, which is not known until all the points have been seen. The distances use
            // the same truncated metre values as the second pass, so both sums agree.
            for (const auto& at : routePoints) {
                const Point point = convertPoint(at.second, true);
                const std::int32_t x = metresEast(point, centre), y = metresNorth(point, centre);
                if (!first)
                    length += std::sqrt(std::pow(static_cast<double>(x) - lastX, 2) +
                                        std::pow(static_cast<double>(y) - lastY, 2));
                if (firstAltitude == kNoAltitude && point.altitude != kNoAltitude)
                    firstAltitude = point.altitude;
                first = false;
                lastX = x;
                lastY = y;
            }
        }

        // The extents are the largest distances from the centre along each axis, so they are
        // half-widths and not the full width of the route.
        std::uint32_t extentX = 0, extentY = 0;
        bool first = true;
        double reached = 0;
        std::int32_t lastX = 0, lastY = 0;
        std::int16_t lastAltitude = kNoAltitude;
        for (const auto& at : routePoints) {
            const Point point = convertPoint(at.second, altitude);
            const std::uint8_t type =
                static_cast<std::uint8_t>(at.second.get<int>("type", kNoType));
            if (mapping) {
                unsigned char deviceType = 0, deviceSubtype = 0;
                Parley::Wren::WaypointMapping::mapWaypointTypeToWren(type, deviceType,
                                                                     deviceSubtype);
                // The first point sets the first type once, while the last type is overwritten by
                // each point until the final one remains. A route of one point gets the same type
                // in both places. The branch without mapping works the same way, with subtype 0.
                if (first) {
                    record.bytes[kFirstType] = deviceType;
                    record.bytes[kFirstSubtype] = deviceSubtype;
                }
                record.bytes[kLastType] = deviceType;
                record.bytes[kLastSubtype] = deviceSubtype;
            } else {
                if (first) {
                    record.bytes[kFirstType] = type;
                    record.bytes[kFirstSubtype] = 0;
                }
                record.bytes[kLastType] = type;
                record.bytes[kLastSubtype] = 0;
            }
            const std::int32_t x = metresEast(point, centre), y = metresNorth(point, centre);
            // The absolute value is taken in 64 bits because the lowest 32-bit number has no
            // positive counterpart in 32 bits.
            extentX = std::max(extentX, static_cast<std::uint32_t>(std::abs(std::int64_t{x})));
            extentY = std::max(extentY, static_cast<std::uint32_t>(std::abs(std::int64_t{y})));
            std::array<unsigned char, kAltitudePoint> bytes{};
            Vellum::writeLE(bytes, 0, static_cast<std::uint32_t>(x), 4);
            Vellum::writeLE(bytes, 4, static_cast<std::uint32_t>(y), 4);
            if (altitude) {
                if (!first)
                    reached += std::sqrt(std::pow(static_cast<double>(x) - lastX, 2) +
                                         std::pow(static_cast<double>(y) - lastY, 2));
                std::int16_t height = point.altitude;
                // A gap takes the altitude before it, and a gap at the start takes the first known
                // one. Altitudes of none, 120, none, 150 are stored as 120, 120, 120, 150. If the
                // route has no altitude at all, the marker value itself is stored.
                if (height == kNoAltitude) height = first ? firstAltitude : lastAltitude;
                // Position along the route, scaled to 16 bits: 100 metres into a route of 400
                // gives 16383, and the last point gives 65535. A zero length, as for a single
                // point or points that coincide, would divide by zero and gives 0 instead.
                const std::uint16_t relative =
                    length == 0 ? 0
                                : static_cast<std::uint16_t>(
                                      static_cast<std::int64_t>(reached / length * 65535));
                Vellum::writeLE(bytes, 8, static_cast<std::uint16_t>(height), 2);
                Vellum::writeLE(bytes, 10, relative, 2);
                lastAltitude = height;
            }
            // The point is always built at the larger size, and only the bytes of the chosen
            // layout are kept: x and y, or those with altitude and relative position.
            points.insert(points.end(), bytes.begin(), bytes.begin() + pointSize);
            first = false;
            lastX = x;
            lastY = y;
        }
        put(record, kExtentX, extentX, 4);
        put(record, kExtentY, extentY, 4);
        pointCount += routePoints.size();
        table.push_back(record);
    }
    // This must stay ahead of the copying below, which does not check the points against the room
    // in the buffer.
    if (pointCount > kMaxPoints) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveRoutes: too many route points (%lu) to save to device",
                     static_cast<unsigned long>(pointCount));
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // Sorting moves only the records. Each one carries the index of its first point, so the points
    // can stay in tree order.
    std::sort(table.begin(), table.end());

    // The points start behind the room for all 50 records, however many are used: at 2432 in the
    // plain layout and 2632 in the altitude one. usedTable counts only the filled part, so two
    // plain routes give 32 + 96 = 128. With 10000 altitude points the image ends at 122632, which
    // kRouteStoreSize has to hold.
    pointOffset = kHeaderSize + kMaxRoutes * recordSize;
    usedTable = kHeaderSize + table.size() * recordSize;
    usedPoints = points.size();
    std::fill(buffer, buffer + kRouteStoreSize, 0xFF);
    for (std::size_t i = 0; i < table.size(); ++i)
        std::memcpy(buffer + kHeaderSize + i * recordSize, table[i].bytes.data(), recordSize);
    if (!points.empty()) std::memcpy(buffer + pointOffset, points.data(), points.size());
    // Clears the header from byte 12 on, including the checksum's place; the first 12 bytes are
    // set by the three writes that follow.
    std::fill(buffer + 12, buffer + kHeaderSize, 0);
    Vellum::writeLE(buffer, 0, altitude ? kAltitudeMagic : kPlainMagic, 4);
    Vellum::writeLE(buffer, 4, table.size(), 4);
    Vellum::writeLE(buffer, 8, pointCount, 4);
    // The checksum runs over the used records and then the used points, leaving out the header and
    // the unfilled gap between them. It has to come after both have been copied into the buffer.
    // Without routes the field stays 0.
    if (!table.empty() || pointCount) {
        Vellum::AreaCrc crc;
        crc.process(buffer + kHeaderSize, usedTable - kHeaderSize);
        crc.process(buffer + pointOffset, usedPoints);
        Vellum::writeLE(buffer, 12, crc.checksum(), 2);
    }
    return DEVICE_RESULT_OK;
}

// Sends the header with the used records, then the used points, then one finalize for the whole
// store. The unused gap is not sent, which saves writing up to 50 empty records. The prefix only
// goes in front of the log messages.
DeviceResult WrenDevice::writeRouteImage(const unsigned char* buffer, std::size_t usedTable,
                                         std::size_t pointOffset, std::size_t usedPoints,
                                         const char* prefix) {
    const auto failed = [](int result) {
        return Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result));
    };
    Task::NSP::WritePmemRaw table(kRouteAddress, buffer, static_cast<std::uint32_t>(usedTable),
                                  this);
    prepareMemoryTask(table);
    int result = table.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%ssaveRoutes: Error in write 1: %s",
                     prefix, failed(result));
        return taskResultToDeviceResult(result);
    }
    // Without points the second write is skipped, and the finalize still follows the table.
    if (usedPoints) {
        Task::NSP::WritePmemRaw points(static_cast<std::uint32_t>(kRouteAddress + pointOffset),
                                       buffer + pointOffset, static_cast<std::uint32_t>(usedPoints),
                                       this);
        prepareMemoryTask(points);
        result = points.runTask();
        if (result != Task::TASK_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%ssaveRoutes: Error in write 2: %s",
                         prefix, failed(result));
            return taskResultToDeviceResult(result);
        }
    }
    // Reached only when the writes before it have succeeded. It names the start of the store, not
    // the start of the points, and so is issued once for both writes.
    Task::NSP::WritePmemRawFinalize finalize(kRouteAddress, this);
    prepareTask(finalize, false);
    result = finalize.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%ssaveRoutes:Error: %s", prefix,
                     failed(result));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

// Writes just a header with zero route and point counts, the same 32 bytes that buildRouteImage
// makes for an empty plain image. The records and points behind it are not overwritten here.
DeviceResult WrenDevice::clearRoutes() {
    std::array<unsigned char, kHeaderSize> header{};
    Vellum::writeLE(header, 0, kPlainMagic, 4);
    Task::NSP::WritePmemRaw clear(kRouteAddress, header.data(), kHeaderSize, this);
    prepareMemoryTask(clear);
    const int result = clear.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "clearRoutes: Error in write: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}
