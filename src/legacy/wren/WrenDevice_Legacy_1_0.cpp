#include "legacy/wren/WrenDevice_Legacy_1_0.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "core/common/StringConversions.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/model/base/StructMap.h"
#include "legacy/parley/protocols/NspPacket.h"
#include "legacy/wren/WrenWaypointTime.h"

using boost::property_tree::ptree;
using Parley::Wren::WaypointMapping;

namespace {

// The packed 34-byte record of firmware 1.0: minute, hour, day, month, year, name (16 bytes,
// NUL-terminated only when shorter), latitude and longitude (1e-7 degree), device type and
// subtype, type index, flags. No route name or index.
constexpr std::size_t kRecordSize = 34;
using LegacyWaypoint = std::array<std::uint8_t, kRecordSize>;
// The time (minute, hour, day, month, year) starts at kMinute.
constexpr std::size_t kMinute = 0, kName = 6, kLatitude = 22, kLongitude = 26, kType = 30,
                      kSubtype = 31, kTypeIndex = 32, kFlags = 33;
constexpr std::size_t kNameSize = 16;
constexpr std::uint8_t kFlagNew = 0x01;

const Parley::Serialization::StructMap wrenWaypoint[] = {
    {"name", kName, Parley::Serialization::String, 16, Unit::None},
    {"latitude", kLatitude, Parley::Serialization::Int32, 4, Unit::DegreeE7},
    {"longitude", kLongitude, Parley::Serialization::Int32, 4, Unit::DegreeE7},
    {"type", kType, Parley::Serialization::UInt8, 1, Unit::None},
    {"subtype", kSubtype, Parley::Serialization::UInt8, 1, Unit::None},
    {"flags", kFlags, Parley::Serialization::UInt8, 1, Unit::None},
    {nullptr, 0, Parley::Serialization::End, 0, Unit::None},
};

// Index and record: 38 bytes each way.
std::vector<std::uint8_t> payload(std::uint32_t index, const LegacyWaypoint* record) {
    std::vector<std::uint8_t> data(4 + kRecordSize, 0);
    for (std::size_t i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(index >> (8 * i));
    if (record) std::copy(record->begin(), record->end(), data.begin() + 4);
    return data;
}

// The record at an index (from 0); the bytes after the index carry nothing and go as zeros.
class GetLegacyWaypoint : public Task::NSP::WatchCommand {
public:
    GetLegacyWaypoint(std::uint32_t index, EndDevice* device)
        : WatchCommand(3, "NspTaskGetWaypoint", device, 0, payload(index, nullptr)) {}

    bool processResponsePacket(Parley::NspPacket& packet) override {
        if (packet.subId != mSubId || !(packet.flags & Parley::NSP_FLAG_ACK) ||
            packet.dataSize > Parley::kNspMaxDataSize)
            return true;
        if (packet.dataSize < 4 + kRecordSize) {
            setTaskDone(Task::TASK_RESULT_ERROR);  // no whole record in it
            return true;
        }
        std::copy(packet.data + 4, packet.data + 4 + kRecordSize, mRecord.begin());
        setTaskDone(Task::TASK_RESULT_OK);
        return true;
    }
    const LegacyWaypoint& getRecord() const { return mRecord; }

private:
    LegacyWaypoint mRecord{};
};

// Appends one record to the list.
class SetLegacyWaypoint : public Task::NSP::WatchCommand {
public:
    SetLegacyWaypoint(const LegacyWaypoint& record, EndDevice* device)
        : WatchCommand(5, "NspTaskSetWaypoint", device, 0, payload(0, &record)) {}
};

// The stored name: up to its NUL, never past its 16 bytes.
std::string name(const LegacyWaypoint& record) {
    const char* start = reinterpret_cast<const char*>(record.data() + kName);
    return std::string(start, strnlen(start, kNameSize));
}

namespace Fields = Parley::Wren::WaypointFields;

std::int32_t coordinate(const LegacyWaypoint& record, std::size_t at) {
    return Fields::coordinate(record.data() + at);
}

std::string timestamp(const LegacyWaypoint& record) {
    return Fields::timestamp(record.data() + kMinute);
}

void putTimestamp(LegacyWaypoint& record, const std::string& text) {
    Fields::putTimestamp(record.data() + kMinute, text);
}

// Oldest first; within one minute by name, byte by byte as unsigned values, a prefix first.
bool legacyBefore(const LegacyWaypoint& a, const LegacyWaypoint& b) {
    if (const int order = Fields::compareTimes(a.data() + kMinute, b.data() + kMinute))
        return order < 0;
    return name(a) < name(b);
}

LegacyWaypoint recordFromTree(const ptree& child) {
    LegacyWaypoint record{};
    try {
        if (!Parley::Serialization::TreeToStruct(wrenWaypoint, record.data(), child))
            throw DeviceException("Failed to convert waypoints", 0);
        // The whole field: a 16-byte name is stored without a terminator.
        const std::string latin = Util::ConvertToISO8859(child.get<std::string>("name"));
        std::fill(record.begin() + kName, record.begin() + kName + kNameSize, 0);
        std::memcpy(record.data() + kName, latin.data(), std::min(kNameSize, latin.size()));
        putTimestamp(record, child.get<std::string>("timestamp"));
    } catch (const std::runtime_error&) {
        // A missing name or time, or a position that is no finite number.
        throw DeviceException("Failed to convert waypoints", 0);
    }
    WaypointMapping::mapWaypointTypeToWren(record[kType], record[kType], record[kSubtype]);
    const std::string stored = name(record);
    record[kTypeIndex] = WaypointMapping::guessWaypointTypeIndex(stored.c_str());
    record[kFlags] = 0;
    if (child.find("sync_to_ravenmark") != child.not_found()) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "Waypoint %s will be marked as NEW for Ravenmark sync.", stored.c_str());
        record[kFlags] |= kFlagNew;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint latitude: %f (%f)",
                 static_cast<double>(coordinate(record, kLatitude)),
                 child.get<double>("latitude", 0.0));
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint longitude: %f (%f)",
                 static_cast<double>(coordinate(record, kLongitude)),
                 child.get<double>("longitude", 0.0));
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint name: %s", stored.c_str());
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint type: %d", record[kType]);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint subtype: %d", record[kSubtype]);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint typeindex: %d", record[kTypeIndex]);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Waypoint flags: %d", record[kFlags]);
    return record;
}

bool watchGone(int result) {
    return result == Task::TASK_RESULT_ERROR_TIMEOUT ||
           result == Task::TASK_RESULT_PORT_DISCONNECTED;
}

}  // namespace

std::unique_ptr<EndDevice> WrenDevice_Legacy_1_0::create(
    const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
    auto nsp = nspHostFor(host, kClassName);
    if (!nsp) return nullptr;
    return std::make_unique<WrenDevice_Legacy_1_0>(nsp, cache);
}

std::string WrenDevice_Legacy_1_0::getClassName() { return kClassName; }

bool WrenDevice_Legacy_1_0::isValid() { return hasVersion(1, 0, 0); }

ptree WrenDevice_Legacy_1_0::loadWaypoints() {
    Task::NSP::NumWaypoints count(this);
    prepareTask(count, false);
    if (count.runTask() != Task::TASK_RESULT_OK)
        throw DeviceException("Failed to get waypoint amount", 0);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "num waypoints: %d",
                 static_cast<int>(count.getCount()));
    ptree result;
    unsigned refused = 0;
    for (std::uint32_t index = 0; index < count.getCount(); ++index) {
        GetLegacyWaypoint read(index, this);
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
        const LegacyWaypoint& record = read.getRecord();
        ptree waypoint = Parley::Serialization::StructToTree(wrenWaypoint, record.data());
        const std::string stored = name(record);
        waypoint.put("name", Util::ConvertFromISO8859(stored));
        waypoint.put("timestamp", timestamp(record));
        unsigned char type = 0;
        WaypointMapping::mapWaypointTypeFromWren(record[kType], record[kSubtype], type);
        waypoint.put("type", static_cast<int>(type));
        waypoint.erase("subtype");
        putWaypointAction(waypoint, record[kFlags], stored);
        result.add_child("waypoint", waypoint);
    }
    return result;
}

DeviceResult WrenDevice_Legacy_1_0::saveWaypoints(const ptree& waypoints, bool) {
    // Every record is made before the erase: a child that cannot be converted leaves the
    // watch's list as it was.
    std::vector<LegacyWaypoint> records;
    for (const auto& child : waypoints) records.push_back(recordFromTree(child.second));

    Task::NSP::EraseWaypoints erase(this);
    prepareTask(erase, false);
    int status = erase.runTask();
    if (status != Task::TASK_RESULT_OK) return taskResultToDeviceResult(status);
    std::stable_sort(records.begin(), records.end(), legacyBefore);
    for (const LegacyWaypoint& record : records) {
        SetLegacyWaypoint write(record, this);
        prepareTask(write, false);
        status = write.runTask();
        if (status != Task::TASK_RESULT_OK) return taskResultToDeviceResult(status);
    }
    return DEVICE_RESULT_OK;
}

// The JSON road reads and writes the current record (55-byte payloads): on this watch it would
// misread the answers and overwrite the list with records the watch does not use.
int WrenDevice_Legacy_1_0::getMaxPoiCount() const { return TarnDevice::getMaxPoiCount(); }

DeviceResult WrenDevice_Legacy_1_0::loadPOIs(ltjson::Json& points) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice_Legacy_1_0::loadPOIs: points of interest not available in 1.0");
    return TarnDevice::loadPOIs(points);
}

DeviceResult WrenDevice_Legacy_1_0::savePOIs(const ltjson::Json& points) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice_Legacy_1_0::savePOIs: points of interest not available in 1.0");
    return TarnDevice::savePOIs(points);
}
