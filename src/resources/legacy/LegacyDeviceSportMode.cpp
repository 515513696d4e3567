/*
 * Serves a watch's sport mode groups, settings, displays, timestamps and apps. Reads other than
 * apps get the whole document through getModes, from the store or the watch, and cut the answer
 * out of it. Writes run in edit under the watch's write lock, with this object as their access to
 * the modes. save then writes the document to the watch through flush or, in store-only mode,
 * keeps it until a POST on the bare serial calls flushToDevice. A store entry with two empty
 * checksums holds a document not flushed yet.
 */
#include "resources/legacy/LegacyDeviceSportMode.h"

#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/ModeAppsToSave.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/service/DeviceServiceBase.h"
#include "resources/legacy/DeviceResultResponse.h"
#include "resources/legacy/SportModeGroupWrites.h"
#include "resources/legacy/SportModeKeys.h"
#include "resources/legacy/SportModeSettingsWrites.h"

#include <chrono>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace Vellum {
namespace {

using namespace SportModeKeys;
using KDX::DeviceResultResponse;
using KDX::Response;
using ltjson::Json;
using Object = Json::object;
using Array = Json::array;

const char* const kCustomModesChecksumKey = "CustomModesChecksum";
const char* const kAppsChecksumKey = "AppsChecksum";
const char* const kSportModesKey = "SportModes";
// What a watch without binary areas is stored with.
const char* const kNoAreaChecksum = "FFFF";

// Compared with path segments that parsePath has lower-cased, so these must be lower case
// themselves.
const char* const kGroups = "groups";
const char* const kTimestamps = "timestamps";
const char* const kSettings = "settings";
const char* const kDisplays = "displays";
const char* const kApps = "apps";

Response answer(const Json& body) { return Response(KDX::OK, body.dump(), {}, {}); }
Response failed(KDX::Status status, std::string text) {
    return Response::makeError(status, std::move(text));
}

// The object's members less those named.
Object without(const Json& value, std::initializer_list<const char*> names) {
    // A value that is not an object yields an empty object, so callers need no type check.
    Object kept;
    if (value.type() != Json::OBJECT) return kept;
    for (const auto& member : value.object_items()) {
        bool drop = false;
        for (const char* name : names) drop = drop || member.first == name;
        if (!drop) kept.push_back(member);
    }
    return kept;
}

const Array& itemsOf(const Json& value) { return value.array_items(); }

std::uint32_t asTimestamp(const Json& value) {
    return static_cast<std::uint32_t>(value.uint_value());
}

// A path segment's leading decimal digits as an id; 0 without digits or beyond 32 bits.
unsigned int readId(const std::string& segment) {
    // Reading stops at the first other character: "12abc" gives 12, "abc" gives 0.
    unsigned long long value = 0;
    std::size_t position = 0;
    while (position < segment.size() && segment[position] >= '0' && segment[position] <= '9') {
        value = value * 10 + static_cast<unsigned>(segment[position] - '0');
        // Checked after each digit, so value is at most 4294967295 before the next step and ten
        // times that still fits in 64 bits; "4294967296" gives 0.
        if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
        ++position;
    }
    return static_cast<unsigned int>(value);
}

// The checksums of the watch's CustomModes and Apps areas, the table read afresh for the first.
int getBinaryAreaChecksums(const std::shared_ptr<DeviceServiceBase>& service,
                           const std::string& serial, std::string& customModes, std::string& apps) {
    // If this call fails, the apps sum is not read and stays as the caller set it.
    int result = service->getBinAreaChecksum(serial, kCustomModesKey, true, customModes);
    if (result != DEVICE_RESULT_OK) return result;
    return service->getBinAreaChecksum(serial, "Apps", false, apps);
}

// The app references without code of `document`, as "mode <id> (Index <n>)" joined, where the
// watch's apps area holds no apps: a save then has no app to give them. Empty where it holds
// some, where it cannot be read, or where the document shows no such reference.
std::string referencesTheWatchLacks(const DeviceServiceBase& service, const std::string& serial,
                                    const Json& document) {
    const std::vector<BareAppReference> references = bareAppReferences(document);
    // Without such references the watch need not be asked.
    if (references.empty()) return {};
    const auto watch = service.getTarnDevice(serial);
    Json apps;
    if (!watch || watch->loadApps(apps, false) != DEVICE_RESULT_OK ||
        !apps.array_items().empty())
        return {};
    // Two references give, for example, "mode 5 (Index 2), mode 7 (Index 0)".
    std::string named;
    for (const BareAppReference& reference : references) {
        if (!named.empty()) named += ", ";
        named += "mode " + std::to_string(reference.mode) + " (Index " +
                 std::to_string(reference.index) + ")";
    }
    return named;
}

}  // namespace

// An empty clock means the system clock, so now() can call mClock without a test. With storeOnly
// set, save keeps documents in the store and leaves the watch alone until a flush.
LegacyDeviceSportMode::LegacyDeviceSportMode(const KDX::Server* server,
                                             std::weak_ptr<DeviceServiceBase> service,
                                             bool storeOnly, Clock clock)
    : KDX::LegacySupport("SportMode", server, {}),
      mDeviceService(std::move(service)),
      mStoreOnly(storeOnly),
      mClock(clock ? std::move(clock) : systemClock()) {}

LegacyDeviceSportMode::~LegacyDeviceSportMode() = default;

LegacyDeviceSportMode::Clock LegacyDeviceSportMode::systemClock() {
    // Whole seconds since the epoch, in the 32 bits that asTimestamp also uses for stored
    // timestamps.
    return [] {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return static_cast<std::uint32_t>(seconds.count());
    };
}

std::uint32_t LegacyDeviceSportMode::now() const { return mClock(); }

// Paths.

void LegacyDeviceSportMode::parsePath(const KDX::Header& header, std::string& serial,
                                      std::string& section, std::string& timestampKind,
                                      unsigned int& id) const {
    // Outputs are cleared first, so a path with more than three parts returns with an empty
    // serial, which each verb refuses. W1/Groups/12 gives section "groups" and id 12;
    // W1/Timestamps/Displays gives section "timestamps", timestampKind "displays" and id 0.
    serial.clear();
    section.clear();
    timestampKind.clear();
    id = 0;
    const std::vector<std::string> parts =
        KDX::PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    if (parts.size() > 3) return;
    serial = parts[0];
    if (parts.size() > 1) section = Util::tolower(parts[1]);
    if (parts.size() > 2) {
        if (section == kTimestamps) {
            timestampKind = Util::tolower(parts[2]);
        } else {
            id = readId(parts[2]);
        }
    }
}

Response LegacyDeviceSportMode::get(const KDX::Header& header, const Json&) {
    std::string serial, section, kind;
    unsigned int id = 0;
    parsePath(header, serial, section, kind, id);
    if (serial.empty() || section.empty()) {
        return failed(KDX::NOT_FOUND, "Invalid sport mode GET path");
    }
    // Id 0 means no usable id in the path, so groups/0 and groups/abc list all groups as well.
    if (section == kGroups) return id != 0 ? getGroup(serial, id) : getGroups(serial);
    // An unknown kind matches none of these and falls through to the error at the end.
    if (section == kTimestamps) {
        if (kind == kGroups) return getGroupTimestamps(serial);
        if (kind == kSettings) return getSettingsTimestamps(serial);
        if (kind == kDisplays) return getDisplaysTimestamps(serial);
    }
    if (section == kSettings) return getSettings(serial, id);
    if (section == kDisplays) return getDisplays(serial, id);
    if (section == kApps) return getApps(serial);
    return failed(KDX::NOT_FOUND, "Unsupported sport mode GET path");
}

Response LegacyDeviceSportMode::put(const KDX::Header& header, const Json& body) {
    std::string serial, section, kind;
    unsigned int id = 0;
    parsePath(header, serial, section, kind, id);
    // The id is tested before the section: a PUT to apps without an id is NOT_FOUND, with one it
    // is BAD_METHOD.
    if (serial.empty() || id == 0) return failed(KDX::NOT_FOUND, "Invalid sport mode PUT path");
    if (section == kApps) return failed(KDX::BAD_METHOD, "PUT operation not supported for apps");
    if (section == kGroups) return putGroup(serial, id, body);
    if (section == kSettings) return putSettings(serial, id, body);
    if (section == kDisplays) return putDisplays(serial, id, body);
    return failed(KDX::NOT_FOUND, "Unsupported sport mode PUT path");
}

Response LegacyDeviceSportMode::post(const KDX::Header& header, const Json& body) {
    std::string serial, section, kind;
    unsigned int id = 0;
    parsePath(header, serial, section, kind, id);
    if (serial.empty()) return failed(KDX::NOT_FOUND, "Invalid sport mode POST path");
    if (section == kGroups && id != 0) return postGroup(serial, id, body);
    // A POST on the bare serial asks for the stored modes to be written to the watch.
    if (section.empty() && id == 0) return flushToDevice(serial);
    return failed(KDX::NOT_FOUND, "Unsupported sport mode POST path");
}

Response LegacyDeviceSportMode::del(const KDX::Header& header, const Json&) {
    std::string serial, section, kind;
    unsigned int id = 0;
    parsePath(header, serial, section, kind, id);
    if (serial.empty() || id == 0) return failed(KDX::NOT_FOUND, "Invalid sport mode DEL path");
    if (section == kGroups) return delGroup(serial, id);
    return failed(KDX::NOT_FOUND, "Unsupported sport mode DEL path");
}

// The store.

int LegacyDeviceSportMode::getModes(const std::string& serial, Json& document) {
    // For a watch with binary areas the order of choice is an unflushed store entry, then an entry
    // whose two checksums match the watch, then a read of the watch. The caller must not hold
    // mStoreMutex. document is null after a failed read of the modes.
    const auto service = mDeviceService.lock();
    if (!service) return DEVICE_RESULT_ERROR;
    bool binaryArea = false;
    int result = service->supportsBinaryArea(serial, binaryArea);
    if (result != DEVICE_RESULT_OK) return result;

    // These values stay for a watch without binary areas. They are not empty, so flushToDevice
    // counts its entry as recorded and does not take it for an unflushed one.
    std::string customModesSum = kNoAreaChecksum;
    std::string appsSum = kNoAreaChecksum;
    if (binaryArea) {
        // Held across the checksum reads, so that an entry checked here is the one answered.
        std::lock_guard<std::mutex> lock(mStoreMutex);
        const auto entry = mStore.find(serial);
        if (entry != mStore.end()) {
            const std::string& storedModes = entry->second[kCustomModesChecksumKey].string_value();
            const std::string& storedApps = entry->second[kAppsChecksumKey].string_value();
            if (storedModes.empty() && storedApps.empty()) {
                // Written in store-only mode and not flushed yet: the store is the truth.
                document = entry->second[kSportModesKey];
                return DEVICE_RESULT_OK;
            }
        }
        customModesSum.clear();
        appsSum.clear();
        result = getBinaryAreaChecksums(service, serial, customModesSum, appsSum);
        if (result != DEVICE_RESULT_OK) return result;
        // entry is still valid, as the lock has been held since the lookup. One differing sum is
        // enough to read the watch again.
        if (entry != mStore.end() &&
            entry->second[kCustomModesChecksumKey].string_value() == customModesSum &&
            entry->second[kAppsChecksumKey].string_value() == appsSum) {
            document = entry->second[kSportModesKey];
            return DEVICE_RESULT_OK;
        }
    }

    // The store lock is released by now, because eraseEntry and keepAsHeld take it themselves and
    // std::mutex is not recursive. The sums were read before the modes, so a change on the watch
    // in between leaves an old sum in the entry and the next read goes to the watch.
    Json read;
    result = service->getCustomModes(serial, read);
    // Success without an object counts as bad data, so it is not stored.
    if (result == DEVICE_RESULT_OK && read.type() != Json::OBJECT) {
        result = DEVICE_RESULT_NOT_VALID_DATA;
    }
    if (result != DEVICE_RESULT_OK) {
        document = nullptr;
        eraseEntry(serial);
        return result;
    }
    // Each mode carries its place as read, so that a save gives every mode back its own values
    // whatever modes were removed, added or moved before it.
    document = CustomModesAreaConverter::withPlacesAsRead(read);
    // The caller gets document even when keepAsHeld decides not to keep it.
    keepAsHeld(serial, customModesSum, appsSum, document);
    return DEVICE_RESULT_OK;
}

void LegacyDeviceSportMode::keepAsHeld(const std::string& serial,
                                       const std::string& customModesChecksum,
                                       const std::string& appsChecksum, const Json& document) {
    // An app shown without its code names its place in the apps area as read; the save that
    // reads the apps again for it writes them at new places. Each read gives such modes anew,
    // so that no edit starts from places that a save moved.
    if (showsBareAppReferences(document)) {
        // Erasing also removes an older entry, which would otherwise remain as this watch's modes.
        // After this, flushToDevice finds nothing to flush.
        eraseEntry(serial);
        return;
    }
    toStorage(serial, customModesChecksum, appsChecksum, document);
}

void LegacyDeviceSportMode::toStorage(const std::string& serial,
                                      const std::string& customModesChecksum,
                                      const std::string& appsChecksum, const Json& document) {
    // Empty checksums passed here mark the document as not flushed; save relies on that in
    // store-only mode.
    Json entry(Object{{kCustomModesChecksumKey, customModesChecksum},
                      {kAppsChecksumKey, appsChecksum},
                      {kSportModesKey, document}});
    std::lock_guard<std::mutex> lock(mStoreMutex);
    // Replaces an earlier entry whole, so that checksums and document stay together.
    mStore[serial] = std::move(entry);
}

void LegacyDeviceSportMode::eraseEntry(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    mStore.erase(serial);
}

// Reads.

Response LegacyDeviceSportMode::getGroups(const std::string& serial) {
    // Timestamps live on the modes while groups list only mode IDs, so the two are joined through
    // a map. With mode 5 stamped 100 for settings and 200 for displays, a group listing 5 and 9
    // shows 100 and 200 for 5, and 0 and 0 for 9 if there is no mode 9.
    Json document;
    const int result = getModes(serial, document);
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result, "Failed to get sport mode groups from device");
    }
    std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> timestamps;
    for (const auto& mode : itemsOf(document[kCustomModesKey])) {
        // The first value is the settings timestamp, the second the displays one; a mode ID that
        // occurs twice keeps the last pair.
        timestamps[mode[kModeIDKey].int_value()] = {asTimestamp(mode[kSettingsTimestampKey]),
                                                    asTimestamp(mode[kDisplaysTimestampKey])};
    }
    Array groups;
    for (const auto& group : itemsOf(document[kCustomModeGroupsKey])) {
        // The plain ID list gives way to "Modes" below, which carries the IDs with their
        // timestamps.
        Object listed = without(group, {kTimestampKey, kCustomModeIDsKey});
        Array modes;
        for (const auto& entry : itemsOf(group[kCustomModeIDsKey])) {
            const auto found = timestamps.find(entry.int_value());
            const std::uint32_t settings = found != timestamps.end() ? found->second.first : 0;
            const std::uint32_t displays = found != timestamps.end() ? found->second.second : 0;
            modes.push_back(
                Object{{kIDKey, entry},
                       {"Timestamps", Object{{kSettingsKey, settings}, {kDisplaysKey, displays}}}});
        }
        listed.emplace_back("Modes", std::move(modes));
        groups.emplace_back(std::move(listed));
    }
    return answer(Json(std::move(groups)));
}

Response LegacyDeviceSportMode::getGroup(const std::string& serial, unsigned int id) {
    const char* const kFailed = "Failed to get sport mode group from device";
    Json document;
    const int result = getModes(serial, document);
    if (result != DEVICE_RESULT_OK) return DeviceResultResponse::error(result, kFailed);
    const Json& groups = document[kCustomModeGroupsKey];
    // A document without a group array is reported as invalid device data, unlike an unknown id,
    // which is the client's error and gives BAD_REQUEST.
    if (groups.type() != Json::ARRAY) {
        return DeviceResultResponse::error(DEVICE_RESULT_NOT_VALID_DATA, kFailed);
    }
    for (const auto& group : groups.array_items()) {
        if (group[kGroupIDKey].uint_value() != id) continue;
        // The group goes out in an array of one, without its timestamp and without the id that the
        // client already named in the path.
        const Json one(Array{Json(without(group, {kTimestampKey, kGroupIDKey}))});
        return answer(Object{{kSettingsKey, Object{{kCustomModeGroupsKey, one}}}});
    }
    return failed(KDX::BAD_REQUEST, "Group not available");
}

Response LegacyDeviceSportMode::getGroupTimestamps(const std::string& serial) {
    Json document;
    const int result = getModes(serial, document);
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result,
                                           "Failed to get sport mode group timestamps from device");
    }
    Array list;
    for (const auto& group : itemsOf(document[kCustomModeGroupsKey])) {
        // A group without a numeric timestamp is listed with 0 rather than skipped.
        const Json& stamp = group[kTimestampKey];
        list.push_back(Object{{kIDKey, group[kGroupIDKey].int_value()},
                              {kTimestampKey, stamp.type() == Json::NUMBER ? stamp : Json(0)}});
    }
    return answer(Json(std::move(list)));
}

Response LegacyDeviceSportMode::getSettingsTimestamps(const std::string& serial) {
    return getTimestamps(serial, kSettingsTimestampKey);
}

Response LegacyDeviceSportMode::getDisplaysTimestamps(const std::string& serial) {
    return getTimestamps(serial, kDisplaysTimestampKey);
}

Response LegacyDeviceSportMode::getTimestamps(const std::string& serial, const std::string& key) {
    // Serves both mode timestamp lists; key picks which one. A mode without a number there is
    // listed with 0.
    Json document;
    const int result = getModes(serial, document);
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result,
                                           "Failed to get sport mode timestamps from device");
    }
    Array list;
    for (const auto& mode : itemsOf(document[kCustomModesKey])) {
        const Json& stamp = mode[key];
        list.push_back(Object{{kIDKey, mode[kModeIDKey].int_value()},
                              {kTimestampKey, stamp.type() == Json::NUMBER ? stamp : Json(0)}});
    }
    return answer(Json(std::move(list)));
}

Response LegacyDeviceSportMode::getSettings(const std::string& serial, unsigned int id) {
    Json document;
    const int result = getModes(serial, document);
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result, "Failed to get sport mode settings from device");
    }
    for (const auto& mode : itemsOf(document[kCustomModesKey])) {
        if (mode[kModeIDKey].uint_value() != id) continue;
        // Timestamps and displays have their own paths and are left out. The place as read is
        // dropped too: it is bookkeeping for a save, not a setting.
        const Json one(
            Array{Json(without(mode, {kSettingsTimestampKey, kDisplaysTimestampKey, kDisplaysKey,
                                      CustomModesAreaConverter::kPlaceAsReadKey}))});
        return answer(Object{{kSettingsKey, Object{{kCustomModesKey, one}}}});
    }
    return failed(KDX::BAD_REQUEST, "Mode not found");
}

Response LegacyDeviceSportMode::getDisplays(const std::string& serial, unsigned int id) {
    Json document;
    const int result = getModes(serial, document);
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result, "Failed to get sport mode displays from device");
    }
    for (const auto& mode : itemsOf(document[kCustomModesKey])) {
        if (mode[kModeIDKey].uint_value() != id) continue;
        // Only the displays go out, in the same wrapping that getSettings uses and without the
        // mode's ID.
        const Json one(Array{Json(Object{{kDisplaysKey, mode[kDisplaysKey]}})});
        return answer(Object{{kSettingsKey, Object{{kCustomModesKey, one}}}});
    }
    return failed(KDX::BAD_REQUEST, "Mode not found");
}

Response LegacyDeviceSportMode::getApps(const std::string& serial) {
    // Apps come straight from the watch; the store and its checksums play no part.
    const auto service = mDeviceService.lock();
    if (!service) return DeviceResultResponse(DEVICE_RESULT_ERROR);
    const auto watch = service->getTarnDevice(serial);
    if (!watch) return failed(KDX::NOT_FOUND, "Device not supported or not connected");
    Json apps;
    const int result = watch->loadApps(apps, true);
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result, "Failed to get apps from the device");
    }
    return answer(apps);
}

// Writes.

bool LegacyDeviceSportMode::findWatch(const std::string& serial, Watch& watch) {
    // watch is filled only when true is returned. Its limits depend on the device's model, utf8 on
    // what the device supports.
    const auto service = mDeviceService.lock();
    if (!service) return false;
    const auto device = service->getTarnDevice(serial);
    if (!device) return false;
    watch.limits = SportModeLimits::forModel(device->getModel());
    watch.utf8 = device->supportsUtf8Encoding();
    return true;
}

Response LegacyDeviceSportMode::edit(const std::string& serial,
                                     const std::function<Response(SportModeAccess&)>& write) {
    // Held until write returns, so that reading the document, changing it and saving it are one
    // step for this watch. save and flush do not take this lock themselves, so whoever calls them
    // must hold it.
    const KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    return write(*this);
}

Response LegacyDeviceSportMode::postGroup(const std::string& serial, unsigned int id,
                                          const Json& body) {
    // The lambda may capture by reference because edit runs it before returning.
    return edit(serial, [&](SportModeAccess& access) {
        return SportModes::postGroup(access, serial, id, body);
    });
}

Response LegacyDeviceSportMode::putGroup(const std::string& serial, unsigned int id,
                                         const Json& body) {
    return edit(serial, [&](SportModeAccess& access) {
        return SportModes::putGroup(access, serial, id, body);
    });
}

Response LegacyDeviceSportMode::delGroup(const std::string& serial, unsigned int id) {
    return edit(serial,
                [&](SportModeAccess& access) { return SportModes::delGroup(access, serial, id); });
}

Response LegacyDeviceSportMode::putSettings(const std::string& serial, unsigned int id,
                                            const Json& body) {
    return edit(serial, [&](SportModeAccess& access) {
        return SportModes::putSettings(access, serial, id, body);
    });
}

Response LegacyDeviceSportMode::putDisplays(const std::string& serial, unsigned int id,
                                            const Json& body) {
    return edit(serial, [&](SportModeAccess& access) {
        return SportModes::putDisplays(access, serial, id, body);
    });
}

// Saving and flushing.

Response LegacyDeviceSportMode::save(const std::string& serial, const Json& document) {
    if (!mDeviceService.lock()) return failed(KDX::INTERNAL_SERVER_ERROR, "No DeviceService");
    // The OK here means stored, not written to the watch. The empty checksums mark the document as
    // unflushed, which flushToDevice looks for.
    if (mStoreOnly) {
        toStorage(serial, {}, {}, document);
        return DeviceResultResponse(DEVICE_RESULT_OK);
    }
    return flush(serial, document);
}

Response LegacyDeviceSportMode::flush(const std::string& serial, const Json& document) {
    // Writes the document and records it with the checksums that the write returned. Expects the
    // watch's write lock to be held and mStoreMutex to be free, since the store helpers take the
    // latter.
    const auto service = mDeviceService.lock();
    if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "No DeviceService");
    std::string customModesSum;
    std::string appsSum;
    int result = service->putCustomModes(serial, document, customModesSum, appsSum);
    // Two empty sums would make the stored entry look unflushed, so a write that returns neither
    // counts as failed.
    if (result == DEVICE_RESULT_OK && customModesSum.empty() && appsSum.empty()) {
        result = DEVICE_RESULT_NOT_VALID_DATA;
    }
    if (result != DEVICE_RESULT_OK) {
        // The watch may hold anything now: the next read goes to it.
        eraseEntry(serial);
        const char* const kFailed = "Failed to put sport modes to device";
        // This result alone gets a closer look: if the watch holds no apps, the answer is
        // BAD_REQUEST and names the references that need one. Otherwise the general error below is
        // given.
        if (result == DEVICE_RESULT_INVALID_INPUT) {
            const std::string lacking = referencesTheWatchLacks(*service, serial, document);
            if (!lacking.empty()) {
                return failed(KDX::BAD_REQUEST,
                              std::string(kFailed) + ". " +
                                  DeviceResultResponse::defaultErrorMessage(result) +
                                  ": the watch holds no apps for the app references of " +
                                  lacking);
            }
        }
        return DeviceResultResponse::error(result, kFailed);
    }
    // The watch holds the modes in the document's order now.
    keepAsHeld(serial, customModesSum, appsSum,
               CustomModesAreaConverter::withPlacesAsRead(document));
    return DeviceResultResponse(DEVICE_RESULT_OK);
}

// Writes the stored document unless the watch already holds it. An entry with empty checksums is
// flushed. One whose two sums match the watch is not, nor is a recorded entry of a watch without
// binary areas, which has no sums to compare. A recorded entry whose sums differ from the watch's
// is written again.
Response LegacyDeviceSportMode::flushToDevice(const std::string& serial) {
    // No write of this watch may change the entry between the decision and the flush.
    const KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    Json document;
    {
        // Held while the watch's sums are read, so that entry stays valid and its document is not
        // replaced during the decision.
        std::lock_guard<std::mutex> lock(mStoreMutex);
        const auto entry = mStore.find(serial);
        if (entry == mStore.end()) return failed(KDX::BAD_REQUEST, "Nothing to flush");
        const auto service = mDeviceService.lock();
        if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "No DeviceService");
        bool binaryArea = false;
        int result = service->supportsBinaryArea(serial, binaryArea);
        if (result != DEVICE_RESULT_OK) {
            return DeviceResultResponse::error(result, "Failed to check binary area support");
        }
        const std::string storedModes = entry->second[kCustomModesChecksumKey].string_value();
        const std::string storedApps = entry->second[kAppsChecksumKey].string_value();
        // Both sums must be there; save in store-only mode leaves both empty.
        const bool recorded = !storedModes.empty() && !storedApps.empty();
        bool held = false;
        if (recorded && binaryArea) {
            std::string customModesSum;
            std::string appsSum;
            result = getBinaryAreaChecksums(service, serial, customModesSum, appsSum);
            if (result != DEVICE_RESULT_OK) {
                return DeviceResultResponse::error(
                    result, "Failed to read CustomModes- or Apps-area checksum from device");
            }
            held = storedModes == customModesSum && storedApps == appsSum;
        } else if (recorded) {
            held = true;
        }
        // document is filled only when there is something to write; left null, it says so after
        // the lock is released.
        if (!held) document = entry->second[kSportModesKey];
    }
    if (document.type() == Json::NUL) return failed(KDX::BAD_REQUEST, "Nothing to flush");
    // Called outside the block above because flush takes mStoreMutex itself. The write lock is
    // still held.
    return flush(serial, document);
}

}  // namespace Vellum
