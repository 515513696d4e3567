/*
 * Reads and writes the waypoints area, a header and a table of fixed-size records, and derives a
 * waypoint list from routes. The version in the header decides the record form: the one with
 * altitude is two bytes longer, and Layout shifts the later fields to match, so reading and
 * writing share one set of offsets. convertRoutePoints produces the JSON that createBinary takes,
 * with coordinates as integers from degreesTo10E7th, whereas parse returns degrees. createBinary
 * builds the records, sorts them and only then copies and checksums them.
 */
#include "legacy/binaryarea/WaypointsAreaConverter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/binaryarea/AreaCrc.h"
#include "legacy/binaryarea/LittleEndian.h"
#include "legacy/binaryarea/RoutePosition.h"
#include "legacy/device/nspdevice/Navigation.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/model/base/Utf8Text.h"

namespace Vellum {

namespace {

using Parley::Wren::WaypointMapping;
using Record = std::vector<unsigned char>;

constexpr unsigned int kWaypointStore_HeaderOffset = 0;
// The header takes 6 bytes; bytes 6 to 31 are not written and keep the 0xFF fill.
constexpr unsigned int kWaypointStore_WaypointTableOffset = 32;
constexpr unsigned long kHeaderSize = 6;
constexpr uint16_t kVersion = 820;
constexpr uint16_t kVersionWithAltitude = 822;
constexpr unsigned long kRecordSize = 52;
constexpr unsigned long kRecordSizeWithAltitude = 54;
constexpr size_t kTextSize = 16;
// Stored when a waypoint has no altitude; parse returns it unchanged as the number 30000.
constexpr int16_t kNoAltitude = 30000;
constexpr uint16_t kMaxCount = 0xFFFF;  // the header keeps a 16-bit count
// 9999-12-31T23:59:59, the last second the calendar holds.
constexpr uint64_t kLastSecond = 253402300799ull;
const char* const kNoTime = "1980-01-01T00:00:00";

// Offsets of the fields behind the altitude, which version 822 moves by two bytes.
struct Layout {
    // With no shift the time takes bytes 40 to 46, the route index 47, the type and subtype 48 and
    // 49, and the type index 50. With altitude at bytes 8 and 9 the name starts at 10 and the type
    // index is at 52, still inside the 54-byte record.
    explicit Layout(bool withAltitude) : shift(withAltitude ? 2 : 0) {}
    size_t name() const { return 8 + shift; }
    size_t routeName() const { return 24 + shift; }
    size_t year() const { return 40 + shift; }
    size_t routeIndex() const { return 47 + shift; }
    size_t deviceType() const { return 48 + shift; }
    size_t typeIndex() const { return 50 + shift; }
    size_t shift;
};

// Must hold before the version or the count is read, as both lie in the first four bytes.
bool validHeader(const std::vector<unsigned char>& image) {
    return image.size() >= kHeaderSize && !erasedWord(image, 0);
}

bool knownVersion(uint16_t version) {
    return version == kVersion || version == kVersionWithAltitude;
}

// The field's bytes up to its first NUL (all of them when it has none).
std::string readText(const std::vector<unsigned char>& image, size_t at) {
    const auto begin = image.begin() + at;
    return std::string(begin, std::find(begin, begin + kTextSize, 0));
}

void writeText(Record& record, size_t at, const std::string& text) {
    // At most 15 bytes of text are kept, so the 16-byte field ends in a NUL; buildRecord relies on
    // that when it reads the stored name back as a C string.
    const std::string kept = truncateUtf8(text, kTextSize - 1);
    std::fill(record.begin() + at, record.begin() + at + kTextSize, 0);
    std::copy(kept.begin(), kept.end(), record.begin() + at);
}

// The caller must have checked that the whole record lies in the image, as no bounds are checked
// here.
ltjson::Json parseRecord(const std::vector<unsigned char>& image, size_t at, bool withAltitude,
                         bool typeMapping) {
    const Layout layout(withAltitude);
    ltjson::Json::object waypoint;
    waypoint.emplace_back("Latitude", deg10E7thToDegrees(readI32(image, at)));
    waypoint.emplace_back("Longitude", deg10E7thToDegrees(readI32(image, at + 4)));
    if (withAltitude) waypoint.emplace_back("Altitude", static_cast<int>(readI16(image, at + 8)));
    waypoint.emplace_back("Name", sanitizeUtf8(readText(image, at + layout.name())));
    waypoint.emplace_back("Routename", sanitizeUtf8(readText(image, at + layout.routeName())));
    waypoint.emplace_back("Routeindex", static_cast<int>(image[at + layout.routeIndex()]));

    const size_t time = at + layout.year();
    const Date date{readU16(image, time), image[time + 2], image[time + 3]};
    const TimeHMS clock{image[time + 4], image[time + 5], image[time + 6]};
    std::string timestamp;
    Util::DateTimeToString(timestamp, date, clock);
    waypoint.emplace_back("Timestamp", timestamp);

    const unsigned char deviceType = image[at + layout.deviceType()];
    unsigned char type = deviceType;
    if (typeMapping)
        WaypointMapping::mapWaypointTypeFromWren(deviceType, image[at + layout.deviceType() + 1],
                                                 type);
    waypoint.emplace_back("Type", static_cast<int>(type));
    return ltjson::Json(std::move(waypoint));
}

Record buildRecord(const ltjson::Json& waypoint, bool withAltitude, bool typeMapping) {
    const Layout layout(withAltitude);
    // The zero fill is the value of whatever is not set below: a waypoint without a route gets an
    // empty route name and index 0, and the last byte of the record stays 0.
    Record record(withAltitude ? kRecordSizeWithAltitude : kRecordSize, 0);
    // The coordinates are signed; the cast keeps the two's complement bits, so the low four bytes
    // of -1 are FF FF FF FF.
    writeLE(record, 0, static_cast<uint64_t>(waypoint["Latitude"].int_value()), 4);
    writeLE(record, 4, static_cast<uint64_t>(waypoint["Longitude"].int_value()), 4);
    if (withAltitude) {
        const ltjson::Json& altitude = waypoint["Altitude"];
        const int64_t value =
            altitude.type() == ltjson::Json::NUL ? kNoAltitude : altitude.int_value();
        writeLE(record, 8, static_cast<uint64_t>(value), 2);
    }

    writeText(record, layout.name(), waypoint["Name"].string_value());
    const std::string& routeName = waypoint["Routename"].string_value();
    if (!routeName.empty()) {
        writeText(record, layout.routeName(), routeName);
        record[layout.routeIndex()] =
            static_cast<unsigned char>(waypoint["Routeindex"].int_value());
    }

    Date date{};
    TimeHMS clock{};
    Util::StringToDateTime(waypoint["Timestamp"].string_value(), date, clock);
    const size_t time = layout.year();
    writeLE(record, time, date.year, 2);
    record[time + 2] = date.month;
    record[time + 3] = date.day;
    record[time + 4] = clock.hour;
    record[time + 5] = clock.minute;
    record[time + 6] = clock.second;

    const ltjson::Json& typeValue = waypoint["Type"];
    const unsigned char type = typeValue.type() == ltjson::Json::NUL
                                   ? 255
                                   : static_cast<unsigned char>(typeValue.int_value());
    unsigned char deviceType = type;
    unsigned char deviceSubtype = 0;
    if (typeMapping) WaypointMapping::mapWaypointTypeToWren(type, deviceType, deviceSubtype);
    record[layout.deviceType()] = deviceType;
    record[layout.deviceType() + 1] = deviceSubtype;

    // From the name as stored, after the cut.
    const std::string storedName(reinterpret_cast<const char*>(&record[layout.name()]));
    record[layout.typeIndex()] = WaypointMapping::guessWaypointTypeIndex(storedName.c_str());
    return record;
}

// Route name, route index, then name; texts compared as bytes up to their NUL.
bool recordBefore(const Record& a, const Record& b, const Layout& layout) {
    // strncmp stops at the first NUL or after 16 bytes, so it cannot leave the field. An empty
    // route name compares lowest, which puts waypoints without a route at the head of the table.
    const int route =
        std::strncmp(reinterpret_cast<const char*>(&a[layout.routeName()]),
                     reinterpret_cast<const char*>(&b[layout.routeName()]), kTextSize);
    if (route != 0) return route < 0;
    // Keeps a route's waypoints in their order along the route: index 2 comes before index 10, as
    // the bytes are compared as numbers, and the name matters only for equal indexes.
    if (a[layout.routeIndex()] != b[layout.routeIndex()])
        return a[layout.routeIndex()] < b[layout.routeIndex()];
    return std::strncmp(reinterpret_cast<const char*>(&a[layout.name()]),
                        reinterpret_cast<const char*>(&b[layout.name()]), kTextSize) < 0;
}

// Seconds since 1970-01-01 00:00:00, no time zone; "1980-01-01T00:00:00" past the calendar.
std::string timestampText(uint64_t seconds) {
    // Tested before the cast and the addition, since the calendar cannot represent a later second.
    if (seconds > kLastSecond) return kNoTime;
    return Util::TimeToString(Util::epoch + boost::posix_time::seconds(static_cast<long>(seconds)),
                              false);
}

// An empty name and type 255 are markers for "use the point's own value"; other values override
// the point, as for the two ends of a route without named points.
ltjson::Json toWaypoint(const ltjson::Json& point, const std::string& routeName,
                        const std::string& timestamp, uint16_t routeIndex, const std::string& name,
                        unsigned char type) {
    ltjson::Json::object waypoint;
    waypoint.emplace_back("Latitude", degreesTo10E7th(point["Latitude"].number_value()));
    waypoint.emplace_back("Longitude", degreesTo10E7th(point["Longitude"].number_value()));
    // Left null when the point has none, so the watch stores "no altitude" rather than 0 m.
    const ltjson::Json& altitude = point["Altitude"];
    waypoint.emplace_back(
        "Altitude",
        altitude.type() == ltjson::Json::NUL
            ? ltjson::Json()
            : ltjson::Json(static_cast<int>(static_cast<int16_t>(altitude.int_value()))));
    waypoint.emplace_back("Name", name.empty() ? point["Name"].string_value() : name);
    waypoint.emplace_back("Type", type == 255 ? ltjson::Json(point["Type"].int_value())
                                              : ltjson::Json(static_cast<int>(type)));
    waypoint.emplace_back("Routename", routeName);
    waypoint.emplace_back("Timestamp", timestamp);
    waypoint.emplace_back("Routeindex", static_cast<int>(routeIndex));
    return ltjson::Json(std::move(waypoint));
}

// Both fields must be present with the right type; an empty string still counts as a name.
bool isNamedPoint(const ltjson::Json& point) {
    return point["Type"].type() == ltjson::Json::NUMBER &&
           point["Name"].type() == ltjson::Json::STRING;
}

}  // namespace

void WaypointsAreaConverter::getHeaderPosition(unsigned int& offset, unsigned long& size) {
    offset = kWaypointStore_HeaderOffset;
    size = kHeaderSize;
}

void WaypointsAreaConverter::getWaypointPosition(const std::vector<unsigned char>& image,
                                                 unsigned int& offset, unsigned long& size) {
    offset = 0;
    size = 0;
    if (!validHeader(image)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WaypointsAreaConverter::getWaypointPosition: invalid binary");
        return;
    }
    // Any version other than the one with altitude gets the shorter record size here, while
    // getWaypointCount reports 0 for an unknown version.
    getWaypointPosition(readU16(image, 0) == kVersionWithAltitude, offset, size);
}

void WaypointsAreaConverter::getWaypointPosition(bool withAltitude, unsigned int& offset,
                                                 unsigned long& size) {
    offset = kWaypointStore_WaypointTableOffset;
    size = withAltitude ? kRecordSizeWithAltitude : kRecordSize;
}

uint16_t WaypointsAreaConverter::getWaypointCount(const std::vector<unsigned char>& image) {
    if (!validHeader(image)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WaypointsAreaConverter::getWaypointCount: invalid binary");
        return 0;
    }
    return knownVersion(readU16(image, 0)) ? readU16(image, 2) : 0;
}

ltjson::Json WaypointsAreaConverter::parse(const std::vector<unsigned char>& image,
                                           bool typeMapping) {
    // A failure at any record gives this empty array, not the records read so far, and looks the
    // same as an area without waypoints.
    const ltjson::Json none{ltjson::Json::array()};
    if (!validHeader(image)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WaypointsAreaConverter::parse: invalid binary");
        return none;
    }
    const uint16_t version = readU16(image, 0);
    if (!knownVersion(version)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WaypointsAreaConverter::parse: unsupported binary version");
        return none;
    }
    const bool withAltitude = version == kVersionWithAltitude;
    const size_t recordSize = withAltitude ? kRecordSizeWithAltitude : kRecordSize;
    const uint16_t count = readU16(image, 2);

    ltjson::Json::array waypoints;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kWaypointStore_WaypointTableOffset + i * recordSize;
        // With altitude, record 2 starts at 32 + 2 * 54 = 140 and the image must hold 194 bytes.
        // The length test has to come first, as the second test reads the record.
        if (at + recordSize > image.size() || erasedWord(image, at)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WaypointsAreaConverter::parse: invalid binary");
            return none;
        }
        waypoints.push_back(parseRecord(image, at, withAltitude, typeMapping));
    }
    return ltjson::Json(std::move(waypoints));
}

ltjson::Json WaypointsAreaConverter::convertRoutePoints(const ltjson::Json& routes) {
    const ltjson::Json::array& list = routes.array_items();
    // All points of all routes are checked before the first is converted. One bad position gives a
    // null value rather than an array, which createBinary refuses.
    for (const ltjson::Json& route : list) {
        for (const ltjson::Json& point : route["RoutePoints"].array_items()) {
            if (!validRoutePosition(point)) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "WaypointsAreaConverter::convertRoutePoints: invalid coordinates");
                return ltjson::Json();
            }
        }
    }

    ltjson::Json::array waypoints;
    for (const ltjson::Json& route : list) {
        const std::string timestamp = timestampText(route["LastModifiedDate"].uint_value());
        const std::string& routeName = route["Name"].string_value();
        const ltjson::Json::array& points = route["RoutePoints"].array_items();
        uint16_t named = 0;
        for (const ltjson::Json& point : points) {
            // Skipped points do not advance the index: in the order plain, named, plain, named the
            // named ones get 0 and 1.
            if (!isNamedPoint(point)) continue;
            waypoints.push_back(toWaypoint(point, routeName, timestamp, named, "", 255));
            ++named;
        }
        // A route with points but no named ones is represented by its two ends, A and B. A single
        // point yields both, at the same place; a route without points yields nothing.
        if (named == 0 && !points.empty()) {
            waypoints.push_back(toWaypoint(points.front(), routeName, timestamp, 0, "A", 23));
            waypoints.push_back(toWaypoint(points.back(), routeName, timestamp, 1, "B", 24));
        }
    }
    return ltjson::Json(std::move(waypoints));
}

bool WaypointsAreaConverter::createBinary(const ltjson::Json& waypoints, unsigned long areaSize,
                                          std::vector<unsigned char>& image,
                                          std::vector<BinaryBlockInfo>& blocks, bool withAltitude,
                                          bool typeMapping) {
    if (areaSize == 0 || waypoints.type() != ltjson::Json::ARRAY) return false;

    const Layout layout(withAltitude);
    std::vector<Record> records;
    for (const ltjson::Json& waypoint : waypoints.array_items())
        records.push_back(buildRecord(waypoint, withAltitude, typeMapping));
    // Sorting precedes the copy because the checksum runs over the records in stored order. Being
    // stable, it leaves records with equal keys in input order.
    std::stable_sort(records.begin(), records.end(), [&layout](const Record& a, const Record& b) {
        return recordBefore(a, b, layout);
    });

    image.assign(areaSize, 0xFF);
    const unsigned long recordSize = withAltitude ? kRecordSizeWithAltitude : kRecordSize;
    const unsigned long tableSize = records.size() * recordSize;
    // Three records without altitude need 32 + 156 = 188 bytes. Even with no records the area must
    // hold 32, which keeps the 6-byte header writes below inside the image. No block is added
    // before this test.
    if (records.size() > kMaxCount || kWaypointStore_WaypointTableOffset + tableSize > areaSize) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "createWaypointsBinary: Too many waypoints");
        return false;
    }

    AreaCrc crc;
    for (size_t i = 0; i < records.size(); ++i) {
        std::copy(records[i].begin(), records[i].end(),
                  image.begin() + kWaypointStore_WaypointTableOffset + i * recordSize);
        // The checksum covers the records only, not the header or the gap before the table.
        crc.process(records[i].data(), records[i].size());
    }
    if (tableSize != 0) blocks.emplace_back(kWaypointStore_WaypointTableOffset, tableSize);

    writeLE(image, 0, withAltitude ? kVersionWithAltitude : kVersion, 2);
    writeLE(image, 2, records.size(), 2);
    // An empty table gets 0xFFFF in place of a checksum; otherwise the value is complete only
    // after the loop above.
    writeLE(image, 4, records.empty() ? 0xFFFF : crc.checksum(), 2);
    blocks.emplace_back(kWaypointStore_HeaderOffset, kHeaderSize);
    // The table's block was added before the header's; the sort covers the whole vector, including
    // entries the caller already had.
    std::stable_sort(blocks.begin(), blocks.end());
    return true;
}

}  // namespace Vellum
