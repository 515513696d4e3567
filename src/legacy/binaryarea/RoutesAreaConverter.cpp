/*
 * Converts a device's binary route area to a JSON array of routes and back. Reading checks the
 * header and the size of each table, groups the waypoints by route name, joins them to point
 * positions through the extra store or by nearest distance, and turns metre offsets back into
 * degrees. Writing collects items, points, extra records and waypoint entries in memory, sorts the
 * routes by name and copies the tables to fixed offsets in an image filled with 0xFF. Points and
 * waypoint entries sit in tables shared by the routes, which reach them by start and count. A
 * route's origin has to be settled before its points are stored, since each offset is measured
 * from it.
 */
#include "legacy/binaryarea/RoutesAreaConverter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/math/policies/error_handling.hpp>

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/binaryarea/AreaCrc.h"
#include "legacy/binaryarea/LittleEndian.h"
#include "legacy/binaryarea/NearestRoutePoints.h"
#include "legacy/binaryarea/RoutePosition.h"
#include "legacy/device/nspdevice/Navigation.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/model/base/Utf8Text.h"

namespace Vellum {

namespace {

using Parley::Wren::WaypointMapping;
using Bytes = std::vector<unsigned char>;
// Point position within its route -> the waypoint object that names it.
using WaypointMap = std::map<uint32_t, ltjson::Json>;

// First word of the header. Another value means another version, unless it is the erased word,
// which means there is no area at all.
constexpr uint32_t kMagic = 0x0100340C;
constexpr uint32_t kErased = 0xFFFFFFFF;
constexpr size_t kHeaderSize = 32;
constexpr size_t kItemSize = 52;
constexpr size_t kPointSize = 12;
constexpr size_t kExtraSize = 20;
constexpr size_t kIndexSize = 4;
constexpr size_t kNameSize = 16;
// These three limits bind only the writer; the reader bounds itself by the size of the image.
constexpr size_t kMaxRoutes = 50;
constexpr size_t kMaxRoutePoints = 1000;
constexpr size_t kMaxPoints = 10000;
// Stands for a missing altitude while a route is built. fillAltitudes replaces it from
// neighbouring points, and it is stored as it is when the route has no altitude at all.
constexpr int16_t kNoAltitude = 30000;
constexpr int64_t kHalfTurn = 1800000000;  // 180 degrees in 1e-7 degree
// 90 degrees. Points at or beyond it on both sides mark a route as crossing the 180th meridian,
// and it also bounds how far clearOfErased may move an origin.
constexpr int32_t kQuarterTurn = 900000000;

// Header fields.
constexpr size_t kRouteCountAt = 4;
constexpr size_t kPointCountAt = 8;
constexpr size_t kCrcAt = 12;
constexpr size_t kExtraFlagAt = 14;

// Route item fields.
constexpr size_t kFirstPointAt = 16;
constexpr size_t kPointsAt = 20;
constexpr size_t kDistanceAt = 22;
constexpr size_t kOriginAt = 26;
constexpr size_t kExtentAt = 34;
// Two bytes for the first point's type, then two for the last point's.
constexpr size_t kTypesAt = 42;
constexpr size_t kShiftedAt = 47;
constexpr size_t kAscentAt = 48;
constexpr size_t kDescentAt = 50;

// Extra-store fields.
constexpr size_t kModifiedAt = 4;
constexpr size_t kActivityAt = 12;
constexpr size_t kWaypointCountAt = 13;
// Sixteen bits are enough: the writer adds no more entries than points, and it stops above 10000
// points.
constexpr size_t kWaypointStartAt = 15;

const char* const kInvalidInput = "RoutesAreaConverter::createBinary: invalid input";

// None of these four checks a bound, so a caller tests the result against the image before reading
// there. Route 2 starts 2 * 52 = 104 bytes into its table.
size_t itemAt(size_t route) { return kRouteStore_RouteTableOffset + kItemSize * route; }
// The index is 64 bits wide so that a first-point number read from the image and a position in the
// route can be added without wrapping.
size_t pointAt(uint64_t point) { return kRouteStore_PointTableOffset + kPointSize * point; }
size_t extraAt(size_t route) { return kRouteStore_ExtraTableOffset + kExtraSize * route; }
size_t indexAt(uint64_t entry) { return kRouteStore_WaypointIndexTableOffset + kIndexSize * entry; }

// A record that ends within the image and is not erased.
bool present(const Bytes& image, size_t at, size_t size) {
    // The size test has to come first: the erased test reads the record's first word, which must
    // lie inside the image.
    return at + size <= image.size() && !erasedWord(image, at);
}

enum class Header { Invalid, OtherVersion, Valid };

// An image of 31 bytes, or one that starts with four 0xFF bytes, is Invalid. The size test guards
// the read of the first word.
Header checkHeader(const Bytes& image) {
    if (image.size() < kHeaderSize || readU32(image, 0) == kErased) return Header::Invalid;
    return readU32(image, 0) == kMagic ? Header::Valid : Header::OtherVersion;
}

// Header test of the count readers: logs an invalid image, stays quiet on another version.
bool readableHeader(const Bytes& image, const char* invalidMessage) {
    const Header header = checkHeader(image);
    if (header == Header::Invalid)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", invalidMessage);
    // True also promises at least 32 bytes, so callers read header fields without a size test of
    // their own.
    return header == Header::Valid;
}

// The zero defaults serve areas without the extra store: a zero time or activity comes out of the
// parse as null, and a zero waypoint count means no entries.
struct ExtraRecord {
    uint32_t id = 0;
    uint64_t modified = 0;
    uint8_t activity = 0;
    uint16_t waypointCount = 0;
    uint16_t waypointStart = 0;
};

// Reads 17 bytes from `at` without a bound check, so the caller must have passed the record
// through present().
ExtraRecord readExtra(const Bytes& image, size_t at) {
    ExtraRecord extra;
    extra.id = readU32(image, at);
    extra.modified = readU64(image, at + kModifiedAt);
    extra.activity = image[at + kActivityAt];
    extra.waypointCount = readU16(image, at + kWaypointCountAt);
    extra.waypointStart = readU16(image, at + kWaypointStartAt);
    return extra;
}

// The position of a stored point; false when it is missing, erased or lies off the globe's
// integer range.
bool readPoint(const Bytes& image, size_t item, uint64_t index, gpsLocation& position) {
    // Only the point is checked here; the route item must already be known to lie within the
    // image, because its origin is read without a test.
    const size_t at = pointAt(index);
    if (!present(image, at, kPointSize)) return false;
    const LocationXY offset{readI32(image, at), readI32(image, at + 4)};
    const gpsLocation origin{readI32(image, item + kOriginAt),
                             readI32(image, item + kOriginAt + 4)};
    // The conversion throws when a coordinate does not fit the integer units. Turned into false, a
    // damaged offset ends as a failed parse and not as an exception.
    try {
        position = metricXYToDegrees10E7th(offset, origin);
    } catch (const boost::math::rounding_error&) {
        return false;
    }
    return true;
}

// Routes stored across the 180th meridian keep their longitudes half a turn away; the same
// rule turns them back.
int32_t shiftHalfTurn(int32_t longitude) {
    // 179 degrees becomes -1 and -179 becomes 1; a second call restores them. 180 degrees comes
    // back as -180, the same meridian. The sum is made in 64 bits because kHalfTurn is, and the
    // result fits 32 again.
    return static_cast<int32_t>(longitude < 0 ? longitude + kHalfTurn : longitude - kHalfTurn);
}

const std::vector<const ltjson::Json*>& waypointsOf(const WaypointsByRoute& byRoute,
                                                    const std::string& routeName) {
    // Static because the function returns a reference: a local empty list would be gone when the
    // caller reads it.
    static const std::vector<const ltjson::Json*> kNone;
    const auto found = byRoute.find(routeName);
    return found == byRoute.end() ? kNone : found->second;
}

// Where each point position stands in the waypoint index: for every position a route may
// have (below 65,536), the index entries that hold it, in order. Made once a parse, so that a
// route reaches its waypoints through its own points rather than by walking its entries: many
// routes may share one long run of entries.
class WaypointIndex {
public:
    WaypointIndex(const Bytes& image, std::uint64_t& work) {
        // The table carries no length of its own here, so every whole entry up to the end of the
        // image is read, used or not.
        for (uint64_t entry = 0; indexAt(entry) + kIndexSize <= image.size(); ++entry) {
            ++work;
            const uint32_t position = readU32(image, indexAt(entry));
            // A route's point count has 16 bits, so a larger position can belong to no route. This
            // also drops erased entries, which read as 0xFFFFFFFF.
            if (position <= 0xFFFF) mEntries[position].push_back(static_cast<uint32_t>(entry));
        }
    }
    // The last entry in [from, to) that holds the position.
    std::optional<uint32_t> last(uint32_t position, uint64_t from, uint64_t to) const {
        const auto found = mEntries.find(position);
        if (found == mEntries.end()) return std::nullopt;
        const std::vector<uint32_t>& entries = found->second;
        // Finds the first entry at or past `to`; the one before it is the last below `to`. For
        // entries 3, 7, 12 and the range [5, 12) that is 7; for [8, 12) the 7 lies before `from`
        // and there is no result.
        const auto after = std::lower_bound(entries.begin(), entries.end(), to);
        if (after == entries.begin() || *(after - 1) < from) return std::nullopt;
        return *(after - 1);
    }

private:
    // Each list ascends, because the constructor appends entries in table order. The binary search
    // in last() depends on that.
    std::unordered_map<uint32_t, std::vector<uint32_t>> mEntries;
};

// The route's waypoints go to the positions its run of index entries names; of two entries
// for one position the later wins.
WaypointMap getRoutepointToWaypointMapping(const Bytes& image, size_t item,
                                           const ExtraRecord& extra, const std::string& routeName,
                                           const std::vector<const ltjson::Json*>& candidates,
                                           const WaypointIndex& index, std::uint64_t& work) {
    // A route that claims no waypoints gets none, without a log line, even if the list holds
    // waypoints under its name.
    if (extra.waypointCount == 0) return {};
    // Entries and candidates are paired by place, entry from + k with candidates[k], so unequal
    // counts would give names to the wrong points. The route then loses its waypoint names but
    // still parses.
    if (candidates.size() != extra.waypointCount) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "getRoutepointToWaypointMapping: Number of waypoints do not match in the "
                     "route (%s)",
                     routeName.c_str());
        return {};
    }
    const uint64_t from = extra.waypointStart;
    const uint64_t to = from + candidates.size();
    // The count is above zero here, so to - 1 cannot fall below `from`. Testing the last entry
    // covers the whole run.
    if (indexAt(to - 1) + kIndexSize > image.size()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "getRoutepointToWaypointMapping: invalid binary");
        return {};
    }
    // Only positions of the route's own points are ever looked up.
    const uint16_t count = readU16(image, item + kPointsAt);
    WaypointMap mapping;
    // With start 4 and entries 4, 5 and 6 holding positions 0, 9 and 9, position 0 gets
    // candidates[0] and position 9 gets candidates[2]; candidates[1] is dropped. Positions ascend,
    // so the end of the map is the right hint.
    for (uint32_t position = 0; position < count; ++position) {
        ++work;
        if (const auto entry = index.last(position, from, to))
            mapping.emplace_hint(mapping.end(), position, *candidates[*entry - from]);
    }
    return mapping;
}

// Areas from other writers have no extra store: each waypoint goes to the route's point
// nearest to it, and the waypoints must follow the route's order.
WaypointMap guessRoutepointToWaypointMapping(const Bytes& image, size_t item,
                                             const std::vector<const ltjson::Json*>& waypoints,
                                             const std::string& routeName, std::uint64_t& work) {
    if (waypoints.empty()) return {};
    // Each waypoint needs a point of its own after the previous one's: more waypoints than
    // points cannot follow the route's order. Refused before any is looked at, so that many
    // routes of one name do not each walk that name's waypoints.
    const uint16_t pointCount = readU16(image, item + kPointsAt);
    if (waypoints.size() > pointCount) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "guessRoutepointToWaypointMapping: more waypoints (%lu) than route points "
                     "(%u) in route %s",
                     static_cast<unsigned long>(waypoints.size()),
                     static_cast<unsigned>(pointCount), routeName.c_str());
        return {};
    }
    std::vector<gpsLocation> targets;
    targets.reserve(waypoints.size());
    for (const ltjson::Json* waypoint : waypoints) {
        gpsLocation target;
        // One waypoint whose coordinates do not convert costs the route all its waypoint names,
        // but not its points.
        try {
            target.latitude = degreesTo10E7th((*waypoint)["Latitude"].number_value());
            target.longitude = degreesTo10E7th((*waypoint)["Longitude"].number_value());
        } catch (const boost::math::rounding_error&) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "guessRoutepointToWaypointMapping: invalid coordinates (route %s, wp %s)",
                         routeName.c_str(), (*waypoint)["Name"].string_value().c_str());
            return {};
        }
        targets.push_back(target);
    }
    // Every point is read once; one that cannot be read fails the whole parse after this.
    const uint64_t first = readU32(image, item + kFirstPointAt);
    const uint16_t count = readU16(image, item + kPointsAt);
    std::vector<gpsLocation> points(count);
    for (uint32_t i = 0; i < count; ++i) {
        ++work;
        if (!readPoint(image, item, first + i, points[i])) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "guessRoutepointToWaypointMapping: invalid binary");
            return {};
        }
    }
    // There is at least one point here, since the waypoints are not empty and no more than the
    // points. The "no point" value therefore cannot come back, and each result is a valid
    // position.
    const std::vector<uint32_t> best = nearestRoutePoints(points, targets, work);
    WaypointMap mapping;
    // Starts below zero so that the first waypoint may sit on point 0.
    int64_t previous = -1;
    for (size_t k = 0; k < waypoints.size(); ++k) {
        const ltjson::Json& waypoint = *waypoints[k];
        // Positions must rise strictly. Nearest points 0, 4, 4 fail at the third waypoint, and the
        // whole mapping is given up rather than kept in part. The comparison is signed 64-bit
        // because `previous` begins at -1.
        if (static_cast<int64_t>(best[k]) <= previous) {
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                         "guessRoutepointToWaypointMapping: failed to combine waypoint to the "
                         "route points (route %s, wp %s, %d <= %d)",
                         routeName.c_str(), waypoint["Name"].string_value().c_str(),
                         static_cast<int>(best[k]), static_cast<int>(previous));
            return {};
        }
        mapping.emplace_hint(mapping.end(), best[k], waypoint);
        previous = best[k];
    }
    return mapping;
}

// False for a point that is missing, erased or off the integer range: the whole parse fails.
bool parsePoints(const Bytes& image, size_t item, bool shifted, const WaypointMap& mapping,
                 ltjson::Json::array& points) {
    const uint64_t first = readU32(image, item + kFirstPointAt);
    const uint16_t count = readU16(image, item + kPointsAt);
    // `j` counts within the route, which is how the mapping is keyed; first + j is the place in
    // the shared point table.
    for (uint32_t j = 0; j < count; ++j) {
        gpsLocation position;
        if (!readPoint(image, item, first + j, position)) return false;
        // The origin was stored in shifted longitudes, so the shift is undone only after the
        // offset has become degrees.
        if (shifted) position.longitude = shiftHalfTurn(position.longitude);
        // readPoint has shown that all 12 bytes of the record lie in the image, which covers the
        // altitude and distance reads below.
        const size_t at = pointAt(first + j);
        ltjson::Json::object point;
        point.emplace_back("Latitude", deg10E7thToDegrees(position.latitude));
        point.emplace_back("Longitude", deg10E7thToDegrees(position.longitude));
        point.emplace_back("Altitude", static_cast<int>(readI16(image, at + 8)));
        point.emplace_back("RelativeDistance", readU16(image, at + 10) / 65535.0);
        const auto waypoint = mapping.find(j);
        if (waypoint != mapping.end()) {
            point.emplace_back("Name", waypoint->second["Name"].string_value());
            point.emplace_back("Type", waypoint->second["Type"].int_value());
        } else {
            // Points without a waypoint carry both keys as null, and createBinary, which asks for
            // a number and a text, does not count them as waypoints.
            point.emplace_back("Name", ltjson::Json());
            point.emplace_back("Type", ltjson::Json());
        }
        points.emplace_back(std::move(point));
    }
    return true;
}

// The caller sees the same empty array as for an area without routes; only the log tells the two
// apart.
ltjson::Json invalidBinary() {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "RoutesAreaConverter::parse: invalid binary");
    return ltjson::Json(ltjson::Json::array());
}

// --- building ---

struct PointRecord {
    int32_t latitude;
    int32_t longitude;
    int16_t altitude;
    uint16_t relativeDistance;
};

// A route's rows for the item and extra tables, held together so that sorting moves both at once.
// The arrays start zeroed, so bytes that nothing sets are stored as 0.
struct BuiltRoute {
    std::array<unsigned char, kItemSize> item{};
    std::array<unsigned char, kExtraSize> extra{};
    std::string name;
    bool shifted = false;
};

unsigned char typeByte(const ltjson::Json& point) {
    const ltjson::Json& type = point["Type"];
    // A null type is stored as 0xFF; a number keeps only its low eight bits.
    return type.type() == ltjson::Json::NUL ? 0xFF : static_cast<unsigned char>(type.int_value());
}

// Fraction of the route's length in 1/65535; out-of-range values clamp, NaN stores 0.
uint16_t relativeDistance(const ltjson::Json& point) {
    const double scaled = point["RelativeDistance"].number_value() * 65535.0;
    // Written as a negation because any comparison with NaN is false: NaN ends here and does not
    // reach the cast, where it would be undefined.
    if (!(scaled > 0.0)) return 0;
    if (scaled >= 65535.0) return 0xFFFF;
    // The cast drops the fraction: 0.5 gives 32767.5, is stored as 32767 and reads back as about
    // 0.49999.
    return static_cast<uint16_t>(scaled);
}

void setTypes(const ltjson::Json::array& points, bool typeMapping, BuiltRoute& route) {
    // front() and back() need an element, so a route without points keeps zero type bytes. With a
    // single point, both ends get its type.
    if (points.empty()) return;
    unsigned char* types = &route.item[kTypesAt];
    // Without the mapping only the first byte of each pair is set; the second stays 0.
    if (!typeMapping) {
        types[0] = typeByte(points.front());
        types[2] = typeByte(points.back());
        return;
    }
    WaypointMapping::mapWaypointTypeToWren(typeByte(points.front()), types[0], types[1]);
    WaypointMapping::mapWaypointTypeToWren(typeByte(points.back()), types[2], types[3]);
}

// Leading gaps take the first known altitude, later gaps the last known one.
void fillAltitudes(std::vector<PointRecord>& records) {
    // Finds the first known altitude, which the second loop uses until it meets a real one. Gap,
    // gap, 120, gap, 130 becomes 120, 120, 120, 120, 130. If nothing is known, the marker itself
    // stays.
    int16_t current = kNoAltitude;
    for (const PointRecord& record : records) {
        if (record.altitude != kNoAltitude) {
            current = record.altitude;
            break;
        }
    }
    for (PointRecord& record : records) {
        if (record.altitude == kNoAltitude)
            record.altitude = current;
        else
            current = record.altitude;
    }
}

// Whether some point would not read back from its offsets: an east offset of -1 is the erased
// word that the reader refuses, and near a pole the way back may leave the integer range.
bool unreadable(const std::vector<PointRecord>& records, const gpsLocation& origin) {
    // Repeats the conversions that storing and reading will do, so it must use the same functions
    // and the same origin as placeRoute and readPoint.
    for (const PointRecord& record : records) {
        const LocationXY offset =
            degrees10E7thToMetricXY(gpsLocation{record.latitude, record.longitude}, origin);
        // Only the east offset matters, because it is the record's first word and that word is
        // what present() tests. A north offset of -1 is harmless.
        if (offset.x == -1) return true;
        try {
            metricXYToDegrees10E7th(offset, origin);
        } catch (const boost::math::rounding_error&) {
            return true;
        }
    }
    return false;
}

// Leaves the origin where it is unless a point would not read back; then moves it east or west
// half a metre at a time, nearest first, until every point does. False when no origin within a
// quarter turn of longitude serves.
bool clearOfErased(const std::vector<PointRecord>& records, gpsLocation& origin) {
    if (!unreadable(records, origin)) return true;
    gpsLocation probe = origin;
    probe.longitude = static_cast<int32_t>(static_cast<uint32_t>(origin.longitude) + 100000000u);
    // Measures how many metres ten degrees of longitude span at this latitude. The span shrinks
    // towards the poles, and the test below keeps a zero out of the division.
    const int32_t metres = degrees10E7thToMetricXY(probe, origin).x;  // east over 10 degrees
    if (metres <= 0) return false;
    // Half a metre in 1e-7 degree: if ten degrees span 1000000 metres, the step is 50 units. At
    // least 1, so that the origin really moves.
    const int64_t step = std::max<int64_t>(1, std::llround(0.5 * 100000000.0 / metres));
    // Each point rules out at most three of these origins.
    const int64_t tries = 2 * static_cast<int64_t>(records.size()) + 2;
    for (int64_t k = 1; k <= tries; ++k) {
        for (const int64_t shift : {k * step, -k * step}) {
            const int64_t longitude = origin.longitude + shift;
            // Skips this shift and does not end the search, because the shift to the other side
            // may still be within range.
            if (shift > kQuarterTurn || shift < -kQuarterTurn || longitude > kHalfTurn ||
                longitude < -kHalfTurn)
                continue;
            const gpsLocation moved{origin.latitude, static_cast<int32_t>(longitude)};
            if (!unreadable(records, moved)) {
                origin = moved;
                return true;
            }
        }
    }
    return false;
}

// Shifts a route across the 180th meridian half a turn and sets its origin; the points then
// go into the table as metre offsets. False when no origin keeps every point readable.
bool placeRoute(std::vector<PointRecord>& records, BuiltRoute& route, Bytes& pointTable) {
    // Lowest and highest value of one field. The iterators are dereferenced without a test, so the
    // records must not be empty.
    const auto bounds = [&records](int32_t PointRecord::*field) {
        const auto [low, high] = std::minmax_element(
            records.begin(), records.end(),
            [field](const PointRecord& a, const PointRecord& b) { return a.*field < b.*field; });
        return std::make_pair((*low).*field, (*high).*field);
    };
    gpsLocation origin;
    if (!records.empty()) {
        auto longitudes = bounds(&PointRecord::longitude);
        // Points at 179 and -179 degrees would lie 179 degrees either side of the middle. Shifted,
        // they become -1 and 1, and the offsets stay short.
        if (longitudes.first <= -kQuarterTurn && longitudes.second >= kQuarterTurn) {
            for (PointRecord& record : records) record.longitude = shiftHalfTurn(record.longitude);
            // The first bounds describe the unshifted longitudes, and the origin must come from
            // the shifted ones.
            longitudes = bounds(&PointRecord::longitude);
            route.shifted = true;
        }
        const auto latitudes = bounds(&PointRecord::latitude);
        origin.latitude =
            static_cast<int32_t>((static_cast<double>(latitudes.first) + latitudes.second) * 0.5);
        // Summed as double: two longitudes near 180 degrees add up to about 3.6e9, more than 32
        // bits hold.
        origin.longitude =
            static_cast<int32_t>((static_cast<double>(longitudes.first) + longitudes.second) * 0.5);
        // May move the origin, so it has to run before the origin is written to the item and
        // before any offset or extent is computed.
        if (!clearOfErased(records, origin)) return false;
    }
    writeLE(route.item, kOriginAt, static_cast<uint32_t>(origin.latitude), 4);
    writeLE(route.item, kOriginAt + 4, static_cast<uint32_t>(origin.longitude), 4);

    fillAltitudes(records);
    uint32_t extentX = 0;
    uint32_t extentY = 0;
    for (const PointRecord& record : records) {
        const LocationXY offset =
            degrees10E7thToMetricXY(gpsLocation{record.latitude, record.longitude}, origin);
        // The farthest offset from the final origin on each axis, without sign: -250 counts as 250
        // metres.
        extentX = std::max(extentX, static_cast<uint32_t>(std::abs(offset.x)));
        extentY = std::max(extentY, static_cast<uint32_t>(std::abs(offset.y)));
        // The table is shared, so the route's points go behind those of the routes built before
        // it.
        const size_t at = pointTable.size();
        pointTable.resize(at + kPointSize);
        writeLE(pointTable, at, static_cast<uint32_t>(offset.x), 4);
        writeLE(pointTable, at + 4, static_cast<uint32_t>(offset.y), 4);
        writeLE(pointTable, at + 8, static_cast<uint16_t>(record.altitude), 2);
        writeLE(pointTable, at + 10, record.relativeDistance, 2);
    }
    writeLE(route.item, kExtentAt, extentX, 4);
    writeLE(route.item, kExtentAt + 4, extentY, 4);
    return true;
}

}  // namespace

void RoutesAreaConverter::getHeaderPosition(unsigned int& offset, unsigned long& size) {
    offset = kRouteStore_HeaderOffset;
    size = kHeaderSize;
}

// The size is that of one 52-byte entry, not of the whole table; the three functions that follow
// also report one entry.
void RoutesAreaConverter::getRouteItemPosition(unsigned int& offset, unsigned long& size) {
    offset = kRouteStore_RouteTableOffset;
    size = kItemSize;
}

void RoutesAreaConverter::getRoutePointsPosition(unsigned int& offset, unsigned long& size) {
    offset = kRouteStore_PointTableOffset;
    size = kPointSize;
}

void RoutesAreaConverter::getExtraStorePosition(unsigned int& offset, unsigned long& size) {
    offset = kRouteStore_ExtraTableOffset;
    size = kExtraSize;
}

void RoutesAreaConverter::getWaypointIndexTablePosition(unsigned int& offset, unsigned long& size) {
    offset = kRouteStore_WaypointIndexTableOffset;
    size = kIndexSize;
}

bool RoutesAreaConverter::hasExtraStore(const Bytes& image) {
    if (!readableHeader(image, "RoutesAreaConverter::hasExtraStore: invalid binary")) return false;
    return image[kExtraFlagAt] != 0;
}

unsigned int RoutesAreaConverter::getRouteCount(const Bytes& image) {
    if (!readableHeader(image, "RoutesAreaConverter::getRouteCount: invalid binary")) return 0;
    // The stored number as it stands. Whether the table holds that many items is checked only by a
    // parse.
    return readU32(image, kRouteCountAt);
}

unsigned int RoutesAreaConverter::getRoutePointCount(const Bytes& image) {
    if (!readableHeader(image, "RoutesAreaConverter::getRoutePointCount: invalid binary")) return 0;
    return readU32(image, kPointCountAt);
}

unsigned int RoutesAreaConverter::getWaypointCount(const Bytes& image) {
    const char* const invalid = "RoutesAreaConverter::getWaypointCount: invalid binary";
    if (!readableHeader(image, invalid)) return 0;
    const uint32_t routes = readU32(image, kRouteCountAt);
    // Without the extra store the count is 0, even where a parse could still place waypoints by
    // distance.
    if (routes == 0 || image[kExtraFlagAt] == 0) return 0;
    unsigned int total = 0;
    for (size_t i = 0; i < routes; ++i) {
        // One missing or erased record makes the whole result 0, not a partial sum. The test also
        // ends the loop at the edge of the image when the stored route count is too large.
        if (!present(image, extraAt(i), kExtraSize)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", invalid);
            return 0;
        }
        total += readU16(image, extraAt(i) + kWaypointCountAt);
    }
    return total;
}

namespace {

// Every failure yields an empty array, never part of the routes: those already built are dropped
// when a later one cannot be read. Failing to place waypoints is no such failure and only leaves
// names and types null.
ltjson::Json parseRoutes(const Bytes& image, const ltjson::Json& waypoints, std::uint64_t& work) {
    const Header header = checkHeader(image);
    if (header == Header::Invalid) return invalidBinary();
    if (header == Header::OtherVersion) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "RoutesAreaConverter::parse: unsupported binary version");
        return ltjson::Json(ltjson::Json::array());
    }
    const uint32_t count = readU32(image, kRouteCountAt);
    if (count == 0) return ltjson::Json(ltjson::Json::array());

    const bool withExtra = image[kExtraFlagAt] != 0;
    std::vector<ExtraRecord> extras;
    // The count comes from the image and may be far larger than the table, so nothing is reserved
    // for it; the first record outside the image ends the loop.
    for (uint32_t i = 0; withExtra && i < count; ++i) {
        if (!present(image, extraAt(i), kExtraSize)) return invalidBinary();
        extras.push_back(readExtra(image, extraAt(i)));
    }

    // Routes that share points would each read them again: together the routes hold no more
    // points than the point table has room for, so that the routes cost no more than the area.
    const uint64_t room = image.size() > kRouteStore_PointTableOffset
                              ? (image.size() - kRouteStore_PointTableOffset) / kPointSize
                              : 0;
    uint64_t points = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ++work;
        if (!present(image, itemAt(i), kItemSize)) return invalidBinary();
        points += readU16(image, itemAt(i) + kPointsAt);
        // With room for 100 points, two routes that both claim the same 60 are refused at the
        // second, as 120 exceeds 100. Testing inside the loop stops at the first route too many.
        if (points > room) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "RoutesAreaConverter::parse: the routes hold more points than the area");
            return invalidBinary();
        }
    }

    const WaypointsByRoute byRoute = waypointsByRoute(waypoints, work);
    std::optional<WaypointIndex> index;
    // Built only where entries exist to be looked up; the loop below dereferences it under the
    // same condition.
    if (withExtra) index.emplace(image, work);
    ltjson::Json::array routes;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t item = itemAt(i);
        if (!present(image, item, kItemSize)) return invalidBinary();
        const auto nameBegin = image.begin() + item;
        // The name ends at its first zero byte. One that fills all 16 bytes has none, and the
        // search then stops at the end of the field.
        const std::string rawName(nameBegin, std::find(nameBegin, nameBegin + kNameSize, 0));
        const std::string name = sanitizeUtf8(rawName);
        const uint16_t pointCount = readU16(image, item + kPointsAt);
        ExtraRecord extra;
        if (withExtra)
            extra = extras[i];
        else
            extra.id = i + 1;  // without the extra store, the route's place in the table

        WaypointMap mapping;
        if (withExtra)
            mapping = getRoutepointToWaypointMapping(image, item, extra, name,
                                                     waypointsOf(byRoute, name), *index, work);
        else if (pointCount != 0) {
            // Other writers keep names in ISO 8859-1.
            const std::string converted = Util::ConvertFromISO8859(rawName);
            // The converted name serves only to find the waypoints and to log; the route is
            // returned under the sanitized one.
            mapping = guessRoutepointToWaypointMapping(image, item, waypointsOf(byRoute, converted),
                                                       converted, work);
        }

        ltjson::Json::object route;
        route.emplace_back("Id", extra.id);
        route.emplace_back("Name", name);
        route.emplace_back("Distance", readU32(image, item + kDistanceAt));
        route.emplace_back("RoutePointCount", static_cast<int>(pointCount));
        // A stored 0 means the value is unknown and becomes null; the activity below follows the
        // same rule.
        route.emplace_back("LastModifiedDate",
                           extra.modified == 0 ? ltjson::Json() : ltjson::Json(extra.modified));
        route.emplace_back("ActivityId", extra.activity == 0
                                             ? ltjson::Json()
                                             : ltjson::Json(static_cast<int>(extra.activity)));
        route.emplace_back("Ascent", static_cast<int>(readU16(image, item + kAscentAt)));
        route.emplace_back("Descent", static_cast<int>(readU16(image, item + kDescentAt)));

        // Byte 47 has a meaning only where this converter wrote the area, with the extra store.
        const bool shifted = withExtra && image[item + kShiftedAt] == 1;
        ltjson::Json::array points;
        if (!parsePoints(image, item, shifted, mapping, points)) return invalidBinary();
        // A route without points gets no "RoutePoints" key at all, rather than an empty array.
        if (!points.empty()) route.emplace_back("RoutePoints", std::move(points));
        routes.emplace_back(std::move(route));
    }
    return ltjson::Json(std::move(routes));
}

}  // namespace

ltjson::Json RoutesAreaConverter::parse(const Bytes& image, const ltjson::Json& waypoints,
                                        std::uint64_t* work) {
    std::uint64_t steps = 0;
    ltjson::Json routes = parseRoutes(image, waypoints, steps);
    // `work` may be null. Otherwise the steps are added to what it already holds, for a failed
    // parse too.
    if (work) *work += steps;
    return routes;
}

// Everything is built in local tables first. `image` and `blocks` are not touched until the last
// check has passed, so a false return leaves both as they were.
bool RoutesAreaConverter::createBinary(const ltjson::Json& routes, unsigned long areaSize,
                                       Bytes& image, std::vector<BinaryBlockInfo>& blocks,
                                       bool typeMapping) {
    if (areaSize == 0 || routes.type() != ltjson::Json::ARRAY) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", kInvalidInput);
        return false;
    }
    const ltjson::Json::array& list = routes.array_items();
    if (list.size() > kMaxRoutes) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "RoutesAreaConverter::createBinary: too many routes (%lu)",
                     static_cast<unsigned long>(list.size()));
        return false;
    }

    std::vector<BuiltRoute> built;
    Bytes pointTable;
    Bytes indexTable;
    for (const ltjson::Json& route : list) {
        BuiltRoute entry;
        // A limit of 15 leaves the last byte of the zeroed 16-byte field as terminator.
        entry.name = truncateUtf8(route["Name"].string_value(), kNameSize - 1);
        const ltjson::Json::array& points = route["RoutePoints"].array_items();
        if (points.size() > kMaxRoutePoints) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "RoutesAreaConverter::createBinary: too many points (%lu) in route %s",
                         static_cast<unsigned long>(points.size()), entry.name.c_str());
            return false;
        }

        std::copy(entry.name.begin(), entry.name.end(), entry.item.begin());
        // The points already in the shared table are those of earlier routes, so this must be
        // taken before placeRoute appends. After routes of 3 and 5 points, the next one starts at
        // 8.
        writeLE(entry.item, kFirstPointAt, pointTable.size() / kPointSize, 4);
        writeLE(entry.item, kDistanceAt, route["Distance"].uint_value(), 4);
        writeLE(entry.item, kAscentAt, route["Ascent"].uint_value(), 2);
        writeLE(entry.item, kDescentAt, route["Descent"].uint_value(), 2);
        setTypes(points, typeMapping, entry);

        std::vector<PointRecord> records;
        std::vector<uint32_t> waypointPositions;
        for (size_t j = 0; j < points.size(); ++j) {
            const ltjson::Json& point = points[j];
            if (point.type() != ltjson::Json::OBJECT) continue;
            // Has to come before the conversion to integers: within these limits the largest value
            // is 1800000000, which fits 32 bits.
            if (!validRoutePosition(point)) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", kInvalidInput);
                return false;
            }
            const ltjson::Json& altitude = point["Altitude"];
            records.push_back(PointRecord{degreesTo10E7th(point["Latitude"].number_value()),
                                          degreesTo10E7th(point["Longitude"].number_value()),
                                          altitude.type() == ltjson::Json::NUL
                                              ? kNoAltitude
                                              : static_cast<int16_t>(altitude.int_value()),
                                          relativeDistance(point)});
            // A waypoint needs both a numeric type and a text name; a point with only one of them
            // is stored as a plain point.
            if (point["Type"].type() == ltjson::Json::NUMBER &&
                point["Name"].type() == ltjson::Json::STRING)
                waypointPositions.push_back(static_cast<uint32_t>(j));
        }
        // The count of records actually stored, so that the watch never reads into the next
        // route's points.
        writeLE(entry.item, kPointsAt, records.size(), 2);
        if (!placeRoute(records, entry, pointTable)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "RoutesAreaConverter::createBinary: no origin keeps the points of route "
                         "%s readable",
                         entry.name.c_str());
            return false;
        }
        // The limit per route would still allow 50 * 1000 points, so the total is checked as well,
        // after each route.
        if (pointTable.size() / kPointSize > kMaxPoints) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "RoutesAreaConverter::createBinary: too many route points (%lu) to save "
                         "to device",
                         static_cast<unsigned long>(pointTable.size() / kPointSize));
            return false;
        }

        writeLE(entry.extra, 0, route["Id"].uint_value(), 4);
        writeLE(entry.extra, kModifiedAt,
                static_cast<uint64_t>(route["LastModifiedDate"].int_value()), 8);
        entry.extra[kActivityAt] = static_cast<unsigned char>(route["ActivityId"].int_value());
        writeLE(entry.extra, kWaypointCountAt, waypointPositions.size(), 2);
        // A route without waypoints stores start 0, which the reader never uses, since it returns
        // at a count of 0.
        writeLE(entry.extra, kWaypointStartAt,
                waypointPositions.empty() ? 0 : indexTable.size() / kIndexSize, 2);
        for (const uint32_t position : waypointPositions) {
            indexTable.resize(indexTable.size() + kIndexSize);
            writeLE(indexTable, indexTable.size() - kIndexSize, position, 4);
        }
        built.push_back(std::move(entry));
    }

    // Names in descending byte order; points and waypoint entries keep the input order, each
    // route reaching its own through its first-point index and start.
    std::stable_sort(built.begin(), built.end(),
                     [](const BuiltRoute& a, const BuiltRoute& b) { return a.name > b.name; });
    Bytes routeTable;
    Bytes extraTable;
    // Both tables are filled in one pass over the sorted routes: record i of the extra store must
    // describe item i, as the parse pairs them by place.
    for (BuiltRoute& route : built) {
        route.item[kShiftedAt] = route.shifted ? 1 : 0;
        routeTable.insert(routeTable.end(), route.item.begin(), route.item.end());
        extraTable.insert(extraTable.end(), route.extra.begin(), route.extra.end());
    }

    // Refers to a table without copying it, so the tables must stay unchanged until the copy into
    // the image.
    struct Region {
        unsigned int offset;
        const Bytes& bytes;
    };
    const Region regions[] = {{kRouteStore_RouteTableOffset, routeTable},
                              {kRouteStore_PointTableOffset, pointTable},
                              {kRouteStore_ExtraTableOffset, extraTable},
                              {kRouteStore_WaypointIndexTableOffset, indexTable}};
    // The tables have fixed offsets with gaps between them, so the need is the farthest end, not
    // the sum of sizes: 104 bytes at offset 5000 need 5104. Empty tables ask for no room.
    unsigned long used = kHeaderSize;
    for (const Region& region : regions)
        if (!region.bytes.empty()) used = std::max(used, region.offset + region.bytes.size());
    if (areaSize < used) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", kInvalidInput);
        return false;
    }

    // Space that no table fills keeps 0xFF, so the reader's erased test recognises unused records.
    image.assign(areaSize, 0xFF);
    for (const Region& region : regions) {
        if (region.bytes.empty()) continue;
        std::copy(region.bytes.begin(), region.bytes.end(), image.begin() + region.offset);
        // Only ranges that hold data are listed, not the erased space between them.
        blocks.emplace_back(region.offset, region.bytes.size());
    }
    // Header bytes without a field are 0, not erased. The area has at least 32 bytes, because
    // `used` started at the header size.
    std::fill(image.begin(), image.begin() + kHeaderSize, 0);
    writeLE(image, 0, kMagic, 4);
    writeLE(image, kRouteCountAt, built.size(), 4);
    writeLE(image, kPointCountAt, pointTable.size() / kPointSize, 4);
    // The checksum runs over the route table and then the point table, in that order, after the
    // shift flags are in the items. The extra store and the waypoint index are not covered. With
    // both tables empty the field stays 0.
    if (!routeTable.empty() || !pointTable.empty()) {
        AreaCrc crc;
        crc.process(routeTable.data(), routeTable.size());
        crc.process(pointTable.data(), pointTable.size());
        writeLE(image, kCrcAt, crc.checksum(), 2);
    }
    // The extra table has one record a route, so the flag is 0 only when there are no routes.
    image[kExtraFlagAt] = extraTable.empty() ? 0 : 1;
    blocks.emplace_back(kRouteStore_HeaderOffset, kHeaderSize);
    // Sorts the complete list, including blocks the caller had already put there.
    std::stable_sort(blocks.begin(), blocks.end());
    return true;
}

}  // namespace Vellum
