// The Wren watch's waypoint list: points of interest and route waypoints, on the tree road
// (radians) and the JSON road (degrees).
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "core/common/StringConversions.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/nspdevice/Navigation.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/model/base/StructMap.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wren/WrenWaypointTime.h"

using boost::property_tree::ptree;
using Parley::Wren::WaypointMapping;
using Task::NSP::WaypointRecord;

namespace {

// The limit counts the whole list given to the JSON saveWaypoints, not points of interest alone:
// savePOIs adds the route waypoints to its points first, so 70 points and 40 route waypoints make
// 110 and are refused.
constexpr int kMaxPoiCount = 100;

// The 51-byte record: name, route name, route index, the time (minute, hour, day, month and
// year, from kMinute), latitude and longitude (1e-7 degree), device type and subtype, type
// index, flags.
constexpr std::size_t kName = 0, kRouteName = 16, kRouteIndex = 32, kMinute = 33,
                      kLatitude = 39, kLongitude = 43, kType = 47, kSubtype = 48, kTypeIndex = 49,
                      kFlags = 50;
constexpr std::size_t kTextSize = 16;
// Set on the tree road by the presence of "sync_to_ravenmark" and on the JSON road by a true
// "new".
constexpr std::uint8_t kFlagNew = 0x01;
// Of the two roads that build a record here, only the JSON one sets this bit, from a true
// "deleted".
constexpr std::uint8_t kFlagDeleted = 0x02;

// Used by the tree road only. Route name, route index, time and type index have no row, so the
// code around each conversion handles them by hand. Type and subtype pass through here as raw
// bytes and are mapped separately. The row with the null name ends the table.
const Parley::Serialization::StructMap wrenWaypoint[] = {
    {"name", kName, Parley::Serialization::String, 16, Unit::None},
    {"latitude", kLatitude, Parley::Serialization::Int32, 4, Unit::DegreeE7},
    {"longitude", kLongitude, Parley::Serialization::Int32, 4, Unit::DegreeE7},
    {"type", kType, Parley::Serialization::UInt8, 1, Unit::None},
    {"subtype", kSubtype, Parley::Serialization::UInt8, 1, Unit::None},
    {"flags", kFlags, Parley::Serialization::UInt8, 1, Unit::None},
    {nullptr, 0, Parley::Serialization::End, 0, Unit::None},
};

// Waypoint JSON and its POI names.
const std::string kWpName = "Name", kWpType = "Type", kWpLatitude = "Latitude",
                  kWpLongitude = "Longitude", kWpTimestamp = "Timestamp",
                  kWpRouteName = "Routename", kWpRouteIndex = "Routeindex", kWpNew = "new",
                  kWpDeleted = "deleted";
// Each pair holds the waypoint name first and the point-of-interest name second: towards POIs
// "Timestamp" becomes "creation", and the other way it turns back. Members without a pair, such as
// "new" or "Routename", are not renamed.
const std::pair<const char*, const char*> kPoiNames[] = {
    {"Name", "name"},         {"Type", "type"},           {"Timestamp", "creation"},
    {"Latitude", "latitude"}, {"Longitude", "longitude"},
};

// A text field up to its NUL, never past its 16 bytes.
std::string text(const WaypointRecord& record, std::size_t at) {
    // A field with all 16 bytes in use has no NUL, so the length has to be bounded by the field
    // size; otherwise the string would run on into the next field.
    const char* start = reinterpret_cast<const char*>(record.data() + at);
    return std::string(start, strnlen(start, kTextSize));
}

// At most 15 bytes of ISO-8859-1 and a NUL.
void putText(WaypointRecord& record, std::size_t at, const std::string& utf8) {
    // The conversion comes before the cut, so the 15-byte limit counts ISO-8859-1 bytes: an "é"
    // takes one byte here, though it has two in UTF-8. A name of 20 letters keeps its first 15.
    const std::string latin = Util::ConvertToISO8859(utf8);
    // Clearing all 16 bytes first supplies the NUL and removes what an earlier step left in the
    // field, such as the unconverted name from the struct table in recordFromTree.
    std::fill(record.begin() + at, record.begin() + at + kTextSize, 0);
    std::memcpy(record.data() + at, latin.data(), std::min(kTextSize - 1, latin.size()));
}

namespace Fields = Parley::Wren::WaypointFields;

std::int32_t coordinate(const WaypointRecord& record, std::size_t at) {
    return Fields::coordinate(record.data() + at);
}

void putCoordinate(WaypointRecord& record, std::size_t at, std::int32_t value) {
    // Going through the unsigned type keeps the shifts well defined for southern and western
    // positions. The lowest byte goes first: 10 is stored as 0A 00 00 00, and -2 as FE FF FF FF.
    const auto raw = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) record[at + i] = static_cast<std::uint8_t>(raw >> (8 * i));
}

std::string timestamp(const WaypointRecord& record) {
    return Fields::timestamp(record.data() + kMinute);
}

void putTimestamp(WaypointRecord& record, const std::string& text) {
    Fields::putTimestamp(record.data() + kMinute, text);
}

// The service type is taken by value, which lets recordFromTree pass record[kType] itself although
// the mapping writes its result to that same byte.
void putType(WaypointRecord& record, std::uint8_t serviceType) {
    WaypointMapping::mapWaypointTypeToWren(serviceType, record[kType], record[kSubtype]);
}

std::uint8_t serviceType(const WaypointRecord& record) {
    // The mapping returns its answer through this variable; the 0 is what callers get if it
    // assigns nothing.
    unsigned char type = 0;
    WaypointMapping::mapWaypointTypeFromWren(record[kType], record[kSubtype], type);
    return type;
}

// The order of every write: points of interest (no route name) first, then by route name and
// index; names from Z to A; then the oldest first.
bool waypointBefore(const WaypointRecord& a, const WaypointRecord& b) {
    // An empty string sorts before every other one, which is what puts the points of interest
    // ahead of the routes without a case of their own.
    const std::string routeA = text(a, kRouteName), routeB = text(b, kRouteName);
    if (routeA != routeB) return routeA < routeB;
    // The bytes compare as unsigned numbers, 0 to 255. Records built here without a route name
    // keep index 0, so points of interest tie on it and go on to the name.
    if (a[kRouteIndex] != b[kRouteIndex]) return a[kRouteIndex] < b[kRouteIndex];
    const std::string nameA = text(a, kName), nameB = text(b, kName);
    if (nameA != nameB) return nameA > nameB;
    // Two records equal in every key give false both ways, as std::sort requires of a strict
    // order. For example, the points "Alp" and "Zoo" and the entries 2 and 1 of route "A" end up
    // as Zoo, Alp, A 1, A 2.
    return Fields::compareTimes(a.data() + kMinute, b.data() + kMinute) < 0;
}

// Moves the members of every element of the list from one set of names to the other; what
// is no array gives an empty one.
ltjson::Json renamed(const ltjson::Json& list, bool toPoi) {
    ltjson::Json::array out;
    for (const ltjson::Json& element : list.array_items()) {
        // This is a copy, so the caller's list keeps its names.
        auto members = element.map_items();
        for (const auto& names : kPoiNames)
            toPoi ? renameKey(members, names.first, names.second)
                  : renameKey(members, names.second, names.first);
        out.emplace_back(std::move(members));
    }
    return ltjson::Json(std::move(out));
}

// Fills the record from the struct table first, then overwrites the fields whose stored form
// differs from the tree's. A missing "name" or "timestamp" throws from get, which is why
// saveWaypoints runs this for all children before it touches the watch.
WaypointRecord recordFromTree(const ptree& child) {
    // The zeros matter: a record whose route name is never written reads back as a point of
    // interest with index 0.
    WaypointRecord record{};
    if (!Parley::Serialization::TreeToStruct(wrenWaypoint, record.data(), child))
        throw DeviceException("Failed to convert waypoints", 0);
    putText(record, kName, child.get<std::string>("name"));
    putTimestamp(record, child.get<std::string>("timestamp"));
    // At this point the byte still holds the service's type as the table copied it; this call
    // turns it into the device's type and subtype pair.
    putType(record, record[kType]);
    // The name sits at offset 0, so the start of the record doubles as a C string. This has to
    // follow putText, which guarantees the NUL within the 16 bytes.
    record[kTypeIndex] =
        WaypointMapping::guessWaypointTypeIndex(reinterpret_cast<const char*>(record.data()));
    // The table also copies a "flags" value from the tree. It is dropped here, so that only the
    // sync marker below decides the flags.
    record[kFlags] = 0;
    const std::string routeName = child.get<std::string>("routename", "");
    if (!routeName.empty()) {
        putText(record, kRouteName, routeName);
        const int index = child.get<int>("routeindex", 0);
        // An index that does not fit the byte becomes 0 instead of wrapping: 255 is kept, while
        // 256 and -1 are both stored as 0.
        record[kRouteIndex] = index >= 0 && index <= 255 ? static_cast<std::uint8_t>(index) : 0;
    }
    const std::string name = text(record, kName);
    // Only the presence of the key counts; its value is never read.
    if (child.find("sync_to_ravenmark") != child.not_found()) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "Waypoint %s will be marked as NEW for Ravenmark sync.", name.c_str());
        record[kFlags] |= kFlagNew;
    }
    // The two figures differ in unit: the first is the stored integer in 1e-7 degree, the second
    // the tree's radians. A latitude of 0.5 shows as about 286478898 beside 0.5.
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint latitude: %f (%f)",
                 static_cast<double>(coordinate(record, kLatitude)),
                 child.get<double>("latitude", 0.0));
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint longitude: %f (%f)",
                 static_cast<double>(coordinate(record, kLongitude)),
                 child.get<double>("longitude", 0.0));
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint name: '%s'", name.c_str());
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint type: %d", record[kType]);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint subtype: %d", record[kSubtype]);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint typeindex: %d", record[kTypeIndex]);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint route name: '%s'",
                 text(record, kRouteName).c_str());
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint route index: %d",
                 record[kRouteIndex]);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint flags: %d", record[kFlags]);
    return record;
}

// The JSON counterpart of recordFromTree. It uses no struct table, because the positions arrive in
// degrees and the time as a numeric id, so each field is converted on its own.
WaypointRecord recordFromJson(const ltjson::Json& waypoint) {
    WaypointRecord record{};
    putText(record, kName, waypoint[kWpName].string_value());
    // The id is first turned into the time text that the tree road also uses, so both roads share
    // one way of packing the time.
    putTimestamp(record, Vellum::LogbookUtil::idToTime(
                             static_cast<std::uint32_t>(waypoint[kWpTimestamp].uint_value())));
    // Degrees are scaled to the stored unit: 47.5 becomes 475000000.
    putCoordinate(record, kLatitude, Vellum::degreesTo10E7th(waypoint[kWpLatitude].number_value()));
    putCoordinate(record, kLongitude,
                  Vellum::degreesTo10E7th(waypoint[kWpLongitude].number_value()));
    putType(record, static_cast<std::uint8_t>(waypoint[kWpType].int_value()));
    record[kTypeIndex] =
        WaypointMapping::guessWaypointTypeIndex(reinterpret_cast<const char*>(record.data()));
    const std::string& routeName = waypoint[kWpRouteName].string_value();
    if (!routeName.empty()) {
        putText(record, kRouteName, routeName);
        const ltjson::Json& index = waypoint[kWpRouteIndex];
        // An index that is no number leaves the 0 from the zeroed record.
        if (index.type() == ltjson::Json::NUMBER)
            record[kRouteIndex] = static_cast<std::uint8_t>(index.int_value());
    }
    // Here the value decides, unlike the marker on the tree road: a "new" of false leaves the bit
    // clear.
    if (waypoint[kWpNew].bool_value()) record[kFlags] |= kFlagNew;
    if (waypoint[kWpDeleted].bool_value()) record[kFlags] |= kFlagDeleted;
    return record;
}

// The inverse of recordFromJson. savePOIs sends the route waypoints through both, so a field added
// to one has to be added to the other or it is lost on that trip. The type index is left out,
// since recordFromJson guesses it again.
ltjson::Json jsonFromRecord(const WaypointRecord& record) {
    ltjson::Json::object waypoint;
    waypoint.emplace_back(kWpName, Util::ConvertFromISO8859(text(record, kName)));
    waypoint.emplace_back(kWpType, static_cast<int>(serviceType(record)));
    waypoint.emplace_back(kWpLatitude, Vellum::deg10E7thToDegrees(coordinate(record, kLatitude)));
    waypoint.emplace_back(kWpLongitude, Vellum::deg10E7thToDegrees(coordinate(record, kLongitude)));
    waypoint.emplace_back(kWpTimestamp,
                          static_cast<unsigned>(Vellum::LogbookUtil::timeToId(timestamp(record))));
    const std::string routeName = text(record, kRouteName);
    // Points of interest get neither route member, and the two flags below appear only when set,
    // so an absent member means an empty route name or a clear bit.
    if (!routeName.empty()) {
        waypoint.emplace_back(kWpRouteName, Util::ConvertFromISO8859(routeName));
        waypoint.emplace_back(kWpRouteIndex, static_cast<int>(record[kRouteIndex]));
    }
    if (record[kFlags] & kFlagNew) waypoint.emplace_back(kWpNew, true);
    if (record[kFlags] & kFlagDeleted) waypoint.emplace_back(kWpDeleted, true);
    return ltjson::Json(std::move(waypoint));
}

// These two results mean the watch itself has stopped answering. The tree road treats other
// failures as the refusal of a single record.
bool watchGone(int result) {
    return result == Task::TASK_RESULT_ERROR_TIMEOUT ||
           result == Task::TASK_RESULT_PORT_DISCONNECTED;
}

}  // namespace

int WrenDevice::getMaxPoiCount() const { return kMaxPoiCount; }

// The caller owns the counter and sets it back to 0 after each good read, so only refusals in a
// row add up. The call that reaches kMaxRefusedWaypointReads logs and returns true. The class name
// is a parameter because the firmware 1.0 device shares this check.
bool WrenDevice::waypointReadsRefusedTooOften(unsigned& refused, std::uint32_t index,
                                              std::uint32_t count, const char* className) {
    if (++refused < kMaxRefusedWaypointReads) return false;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "%s::loadWaypoints: %u reads refused in a row, %u of %u asked", className, refused,
                 index + 1, static_cast<unsigned>(count));
    return true;
}

// Reads leniently: only a failed count throws, while lost or refused records just make the tree
// shorter. A result with fewer entries than the watch's count is therefore possible, unlike on the
// JSON road.
ptree WrenDevice::loadWaypoints() {
    Task::NSP::NumWaypoints count(this);
    prepareTask(count, false);
    if (count.runTask() != Task::TASK_RESULT_OK)
        throw DeviceException("Failed to get waypoint amount", 0);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "num waypoints: %d",
                 static_cast<int>(count.getCount()));
    ptree result;
    unsigned refused = 0;
    for (std::uint32_t index = 0; index < count.getCount(); ++index) {
        Task::NSP::GetWaypoint read(index, this);
        prepareTask(read, false);
        const int status = read.runTask();
        // A refused record is left out; a watch that no longer answers would have every
        // later read wait out its time-outs too.
        if (watchGone(status)) break;
        if (status != Task::TASK_RESULT_OK) {
            // A count no watch holds, with every read refused, would be walked to its end.
            if (WrenDevice::waypointReadsRefusedTooOften(refused, index, count.getCount(),
                                                         kClassName))
                break;
            continue;
        }
        refused = 0;
        const WaypointRecord& record = read.getRecord();
        ptree waypoint = Parley::Serialization::StructToTree(wrenWaypoint, record.data());
        // The unconverted name is kept for putWaypointAction, while the tree gets the UTF-8 form.
        const std::string name = waypoint.get<std::string>("name", "");
        waypoint.put("name", Util::ConvertFromISO8859(name));
        const std::string routeName = text(record, kRouteName);
        if (!routeName.empty()) {
            waypoint.put("routename", Util::ConvertFromISO8859(routeName));
            waypoint.put("routeindex", static_cast<int>(record[kRouteIndex]));
        }
        waypoint.put("timestamp", timestamp(record));
        // Replaces the raw device type from the table. The service type is derived from type and
        // subtype together, so the separate subtype is then removed.
        waypoint.put("type", static_cast<int>(serviceType(record)));
        waypoint.erase("subtype");
        putWaypointAction(waypoint, record[kFlags], name);
        // add_child appends even when the key exists, so all records can sit side by side under
        // "waypoint"; put_child would replace the one before.
        result.add_child("waypoint", waypoint);
    }
    return result;
}

DeviceResult WrenDevice::saveWaypoints(const ptree& waypoints, bool clearRouteStore) {
    // Every record is made before the erase: a child that cannot be converted leaves the
    // watch's list as it was.
    std::vector<WaypointRecord> records;
    // The children's keys are not looked at. An empty tree gives no records, and the replacement
    // then simply empties the list.
    for (const auto& child : waypoints) records.push_back(recordFromTree(child.second));
    return replaceWaypoints(records, clearRouteStore);
}

// Reads strictly: the first failed read ends the load with its error and leaves out untouched.
// savePOIs depends on this, because it writes the result back after an erase and a shortened list
// would drop waypoints.
DeviceResult WrenDevice::loadWaypoints(ltjson::Json& out, bool pointsOfInterest) {
    Task::NSP::NumWaypoints count(this);
    prepareTask(count, false);
    int status = count.runTask();
    if (status != Task::TASK_RESULT_OK) return taskResultToDeviceResult(status);
    std::vector<WaypointRecord> records;
    for (std::uint32_t index = 0; index < count.getCount(); ++index) {
        Task::NSP::GetWaypoint read(index, this);
        prepareTask(read, false);
        status = read.runTask();
        if (status != Task::TASK_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenDevice::loadWaypoints: Error getting waypoint %u: %s", index,
                         Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(status)));
            return taskResultToDeviceResult(status);
        }
        records.push_back(read.getRecord());
    }
    // Sorting before the filter gives callers the same order that replaceWaypoints writes,
    // whatever order the watch returned.
    std::sort(records.begin(), records.end(), waypointBefore);
    ltjson::Json::array list;
    for (const WaypointRecord& record : records)
        if (text(record, kRouteName).empty() == pointsOfInterest)
            list.push_back(jsonFromRecord(record));
    out = ltjson::Json(std::move(list));
    return DEVICE_RESULT_OK;
}

DeviceResult WrenDevice::saveWaypoints(const ltjson::Json& waypoints) {
    const std::size_t count = waypoints.array_items().size();
    // A negative limit would become a huge number when cast to size_t, so it is raised to 0 first.
    // With a limit of 100, a list of 100 passes and 101 is refused before anything is sent to the
    // watch.
    if (count > static_cast<std::size_t>(std::max(0, getMaxPoiCount()))) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveWaypoints: too many waypoints (%lu)",
                     static_cast<unsigned long>(count));
        return DEVICE_RESULT_INVALID_INPUT;
    }
    // Made before the erase, so that a value that cannot be stored leaves the list as it was.
    std::vector<WaypointRecord> records;
    for (const ltjson::Json& waypoint : waypoints.array_items())
        records.push_back(recordFromJson(waypoint));
    return replaceWaypoints(records, false);
}

// Erases, then writes the records one at a time. A failed erase returns before the route store or
// any record is touched; a failed write stops the loop, and the old list is already gone by then.
// The caller's vector is left sorted.
DeviceResult WrenDevice::replaceWaypoints(std::vector<WaypointRecord>& records,
                                          bool clearRouteStore) {
    Task::NSP::EraseWaypoints erase(this);
    prepareTask(erase, false);
    int status = erase.runTask();
    if (status != Task::TASK_RESULT_OK) return taskResultToDeviceResult(status);
    if (clearRouteStore) clearRoutes();
    // SetWaypoint is given no position, so the sequence of the writes is what carries the order.
    std::sort(records.begin(), records.end(), waypointBefore);
    for (const WaypointRecord& record : records) {
        Task::NSP::SetWaypoint write(record, this);
        prepareTask(write, false);
        status = write.runTask();
        if (status != Task::TASK_RESULT_OK) return taskResultToDeviceResult(status);
    }
    return DEVICE_RESULT_OK;
}

// The renaming also runs after a failed load, so callers must check the result before they use the
// points.
DeviceResult WrenDevice::loadPOIs(ltjson::Json& points) {
    const DeviceResult result = loadWaypoints(points, true);
    points = renamed(points, true);
    return result;
}

// A save replaces the watch's whole list, so the route waypoints are read first and written back
// together with the new points.
DeviceResult WrenDevice::savePOIs(const ltjson::Json& points) {
    ltjson::Json routeWaypoints;
    const DeviceResult loaded = loadWaypoints(routeWaypoints, false);
    // Without them the save would erase the route waypoints from the watch.
    if (loaded != DEVICE_RESULT_OK) return loaded;
    ltjson::Json::array combined = renamed(points, false).array_items();
    // Appending at the end is enough, as replaceWaypoints sorts the records before writing them.
    for (const ltjson::Json& waypoint : routeWaypoints.array_items()) combined.push_back(waypoint);
    return saveWaypoints(ltjson::Json(std::move(combined)));
}
