/*
 * Serves the points of interest of a legacy watch by reading and writing its list as a whole
 * through the device service. Each request is parsed into a serial and an id, where id 0 stands
 * for the list and any other id is matched against the "creation" of a POI. Adding, modifying and
 * deleting take the write lock of that serial, read the list, change the copy and write it back
 * before the lock is released. Replacing the whole list skips the read but takes the same lock.
 */
#include "resources/legacy/LegacyDevicePOI.h"

#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/service/DeviceServiceBase.h"
#include "resources/legacy/DeviceResultResponse.h"
#include "resources/legacy/SplitPath.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace Vellum {
namespace {

using KDX::DeviceResultResponse;
using KDX::Response;
using Array = ltjson::Json::array;
using Object = ltjson::Json::object;

const char* const kReadFailed = "Failed to get POIs from the device";

Response ok() { return Response(KDX::OK, {}, {}, {}); }
Response failed(KDX::Status status, std::string text) {
    return Response::makeError(status, std::move(text));
}

bool isNumber(const ltjson::Json& value) { return value.type() == ltjson::Json::NUMBER; }

// A "creation" that is missing or isn't a number matches no id.
bool hasCreation(const ltjson::Json& poi, std::uint32_t id) {
    return isNumber(poi["creation"]) && poi["creation"].uint_value() == id;
}

Response tooMany(int maximum) {
    return failed(KDX::BAD_REQUEST, "Too many POIs (max " + std::to_string(maximum) + ")");
}

// Whether one more POI than `count` still fits a watch with this maximum.
bool fitsOneMore(std::size_t count, int maximum) {
    // With a maximum of 100, a list of 99 takes one more and a list of 100 doesn't. The sign is
    // tested before the cast because a negative int would turn into a huge size_t; a negative
    // maximum other than kNoLimit therefore admits nothing.
    return maximum == LegacyDevicePOI::kNoLimit ||
           (maximum >= 0 && count < static_cast<std::size_t>(maximum));
}

// Compares a finished list, so unlike fitsOneMore it includes the limit: 100 POIs fit a maximum of
// 100.
bool fitsAll(std::size_t count, int maximum) {
    return maximum == LegacyDevicePOI::kNoLimit ||
           (maximum >= 0 && count <= static_cast<std::size_t>(maximum));
}

}  // namespace

LegacyDevicePOI::LegacyDevicePOI(const KDX::Server* server,
                                 std::weak_ptr<DeviceServiceBase> service)
    : KDX::LegacySupport("LegacyPOI", server, {}), mDeviceService(std::move(service)) {}

LegacyDevicePOI::~LegacyDevicePOI() = default;

// "<serial>" and "<serial>/list" give id 0, "<serial>/1234" gives id 1234. A longer path is
// signalled by an empty serial, which each caller must check before it goes on.
void LegacyDevicePOI::parsePath(const KDX::Header& header, std::string& serial,
                                std::uint32_t& id) const {
    const std::vector<std::string> parts =
        KDX::PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    serial = parts[0];
    id = 0;
    if (parts.size() > 2) {
        serial.clear();
        return;
    }
    if (parts.size() == 2 && parts[1] != "list") {
        id = KDX::pathId(parts[1]);
    }
}

// Altitude may be missing or null, but must be a number otherwise. "creation" isn't looked at
// here, because adding, modifying and replacing each have their own rule for it.
bool LegacyDevicePOI::validate(const ltjson::Json& poi, bool utf8) {
    if (!isNumber(poi["type"]) || !isNumber(poi["latitude"]) || !isNumber(poi["longitude"])) {
        return false;
    }
    if (poi["name"].type() != ltjson::Json::STRING) return false;
    const ltjson::Json& altitude = poi["altitude"];
    if (altitude.type() != ltjson::Json::NUL && !isNumber(altitude)) return false;
    const std::string& name = poi["name"].string_value();
    // The limit counts bytes in the encoding the watch uses. A name of fifteen "é" is 15 bytes in
    // ISO-8859-1 and fits, but 30 bytes in UTF-8 and is refused.
    const std::string counted = utf8 ? name : Util::ConvertToISO8859(name);
    return counted.size() <= kMaxNameBytes;
}

// Reports OK only when points holds an array, so callers may use array_items without a check of
// their own. A service that is gone counts as a device error.
int LegacyDevicePOI::getPOIs(const std::string& serial, ltjson::Json& points) const {
    const auto service = mDeviceService.lock();
    if (!service) return DEVICE_RESULT_ERROR;
    const int result = service->getPOIs(serial, points);
    if (result == DEVICE_RESULT_OK && points.type() != ltjson::Json::ARRAY) {
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return result;
}

// Overwrites the watch's list with the given one. Callers hold the write lock of the serial, since
// anything written after their read would be lost here.
Response LegacyDevicePOI::saveToDevice(const std::string& serial,
                                       const ltjson::Json& points) const {
    const auto service = mDeviceService.lock();
    if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "No DeviceService");
    const int result = service->putPOIs(serial, points);
    if (result == DEVICE_RESULT_OK) return ok();
    return DeviceResultResponse(result);
}

// Fills list and index only as a pair for the caller to edit, and signals success by status OK.
// The index stays valid as long as the list isn't changed, and the first match is taken. Callers
// that write the list back must already hold the write lock.
Response LegacyDevicePOI::findPoi(const std::string& serial, std::uint32_t id, Array& list,
                                  std::size_t& index) const {
    ltjson::Json points;
    const int result = getPOIs(serial, points);
    if (result != DEVICE_RESULT_OK) return DeviceResultResponse::error(result, kReadFailed);
    list = points.array_items();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const ltjson::Json& old) { return hasCreation(old, id); });
    if (found == list.end()) return failed(KDX::NOT_FOUND, "POI not found");
    index = static_cast<std::size_t>(found - list.begin());
    return ok();
}

// Takes no write lock, as it reads the list once and writes nothing. A single POI is picked out of
// the full list.
Response LegacyDevicePOI::get(const KDX::Header& header, const ltjson::Json&) {
    std::string serial;
    std::uint32_t id = 0;
    parsePath(header, serial, id);
    if (serial.empty()) return failed(KDX::NOT_FOUND, "invalid path");
    ltjson::Json points;
    const int result = getPOIs(serial, points);
    if (result != DEVICE_RESULT_OK) return DeviceResultResponse::error(result, kReadFailed);
    if (id == 0) return Response(KDX::OK, points.dump(), {}, {});
    for (const auto& poi : points.array_items()) {
        if (hasCreation(poi, id)) return Response(KDX::OK, poi.dump(), {}, {});
    }
    return failed(KDX::NOT_FOUND, "POI not found");
}

Response LegacyDevicePOI::put(const KDX::Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint32_t id = 0;
    parsePath(header, serial, id);
    if (serial.empty()) return failed(KDX::NOT_FOUND, "invalid path");
    // The path decides: without an id the body is a new POI, with one it replaces that POI.
    return id == 0 ? addPoi(serial, body) : modifyPoi(serial, id, body);
}

Response LegacyDevicePOI::post(const KDX::Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint32_t id = 0;
    parsePath(header, serial, id);
    if (serial.empty()) return failed(KDX::NOT_FOUND, "invalid path");
    return savePois(serial, body);
}

Response LegacyDevicePOI::del(const KDX::Header& header, const ltjson::Json&) {
    std::string serial;
    std::uint32_t id = 0;
    parsePath(header, serial, id);
    // Id 0 is refused, so a DEL on "<serial>" or "<serial>/list" can't clear the list. An empty
    // array sent by POST is the request for that.
    if (serial.empty() || id == 0) return failed(KDX::NOT_FOUND, "invalid path");
    return delPoi(serial, id);
}

// What depends only on the body or the watch is checked before the lock is taken. The duplicate
// and count checks need the current list, so they come after it.
Response LegacyDevicePOI::addPoi(const std::string& serial, const ltjson::Json& poi) {
    const auto service = mDeviceService.lock();
    if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "No device service");
    const auto watch = service->getTarnDevice(serial);
    if (!watch) return failed(KDX::NOT_FOUND, "Device not found");
    if (!validate(poi, watch->supportsUtf8Encoding())) {
        return failed(KDX::BAD_REQUEST, "Invalid POI");
    }
    if (!isNumber(poi["creation"])) return failed(KDX::BAD_REQUEST, "creation field missing");
    int maximum = 0;
    int result = service->getMaxPoiCount(serial, maximum);
    if (result != DEVICE_RESULT_OK) return DeviceResultResponse(result);

    // Held until the function returns, which includes the write in the return statement.
    KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    ltjson::Json points;
    result = getPOIs(serial, points);
    if (result != DEVICE_RESULT_OK) return DeviceResultResponse::error(result, kReadFailed);
    Array list = points.array_items();
    const std::uint64_t creation = poi["creation"].uint_value();
    // "creation" is the key the other requests find a POI by, so a second one with the same value
    // would be hidden behind the first.
    const bool exists = std::any_of(list.begin(), list.end(), [&](const ltjson::Json& old) {
        return isNumber(old["creation"]) && old["creation"].uint_value() == creation;
    });
    if (exists) return failed(KDX::BAD_REQUEST, "POI already exists");
    // Tested after the duplicate check, so a POI that is already in a full list is reported as
    // existing, not as one too many.
    if (!fitsOneMore(list.size(), maximum)) return tooMany(maximum);
    list.push_back(poi);
    return saveToDevice(serial, ltjson::Json(std::move(list)));
}

// Puts the body in the old POI's place, keeping its position. Members that only the old POI had
// are dropped, as nothing is merged. The list keeps its length, so the maximum isn't asked for.
Response LegacyDevicePOI::modifyPoi(const std::string& serial, std::uint32_t id,
                                    const ltjson::Json& poi) {
    const auto service = mDeviceService.lock();
    if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "No device service");
    const auto watch = service->getTarnDevice(serial);
    if (!watch) return failed(KDX::NOT_FOUND, "Device not found");
    if (!validate(poi, watch->supportsUtf8Encoding())) {
        return failed(KDX::BAD_REQUEST, "Invalid POI");
    }
    // The body may leave "creation" out, but a number in it must equal the id in the path;
    // changing it would give the POI a new identity.
    if (isNumber(poi["creation"]) && poi["creation"].uint_value() != id) {
        return failed(KDX::BAD_REQUEST, "can't change creation timestamp");
    }

    KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    Array list;
    std::size_t index = 0;
    const Response read = findPoi(serial, id, list, index);
    if (read.status() != KDX::OK) return read;
    const auto found = list.begin() + static_cast<std::ptrdiff_t>(index);
    Object replaced = poi.object_items();
    const auto key =
        std::find_if(replaced.begin(), replaced.end(),
                     [](const Object::value_type& m) { return m.first == "creation"; });
    // Makes the stored POI carry the id from the path: a "creation" in the body that isn't a
    // number is overwritten, and a missing one is appended. Without this the POI could no longer
    // be found by its id.
    if (key != replaced.end()) {
        key->second = ltjson::Json(static_cast<unsigned long>(id));
    } else {
        replaced.emplace_back("creation", ltjson::Json(static_cast<unsigned long>(id)));
    }
    *found = ltjson::Json(std::move(replaced));
    return saveToDevice(serial, ltjson::Json(std::move(list)));
}

// Checks the whole array before anything is written, so one invalid POI leaves the watch's list as
// it was.
Response LegacyDevicePOI::savePois(const std::string& serial, const ltjson::Json& pois) {
    if (pois.type() != ltjson::Json::ARRAY) return failed(KDX::BAD_REQUEST, "Invalid POI data");
    const auto service = mDeviceService.lock();
    if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "No device service");
    const auto watch = service->getTarnDevice(serial);
    if (!watch) return failed(KDX::NOT_FOUND, "Device not found");
    int maximum = 0;
    const int result = service->getMaxPoiCount(serial, maximum);
    if (result != DEVICE_RESULT_OK) return DeviceResultResponse(result);
    if (!fitsAll(pois.array_items().size(), maximum)) return tooMany(maximum);
    const bool utf8 = watch->supportsUtf8Encoding();
    for (const auto& poi : pois.array_items()) {
        if (!isNumber(poi["creation"])) {
            return failed(KDX::BAD_REQUEST, "Invalid POI, creation field missing");
        }
        if (!validate(poi, utf8)) return failed(KDX::BAD_REQUEST, "Invalid POI");
    }
    // No list is read here, but the lock is still needed: without it this write could fall between
    // another edit's read and write and be undone by it.
    KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    return saveToDevice(serial, pois);
}

// Needs no check of the service, because findPoi returns an error response when it is gone.
// Deleting the last POI writes an empty list.
Response LegacyDevicePOI::delPoi(const std::string& serial, std::uint32_t id) {
    KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    Array list;
    std::size_t index = 0;
    const Response read = findPoi(serial, id, list, index);
    if (read.status() != KDX::OK) return read;
    const auto found = list.begin() + static_cast<std::ptrdiff_t>(index);
    list.erase(found);
    return saveToDevice(serial, ltjson::Json(std::move(list)));
}

}  // namespace Vellum
