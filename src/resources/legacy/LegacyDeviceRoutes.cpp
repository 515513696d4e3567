/*
 * Serves a watch's route list over GET, PUT and POST, and to other code through getRoutes,
 * getRouteIDs and delRoute. Edits work on a whole list in memory, pass each incoming route through
 * validateRoute and write the list with saveToDevice under the watch's write lock; one bad route
 * ends the request before anything is written. Reads go through getRoutes, which answers from
 * mCache while the watch's area checksums match and otherwise reads the watch. Reads and saves
 * share mCache under mMutex, and a failed read or write of the routes drops the watch's entry.
 */
#include "resources/legacy/LegacyDeviceRoutes.h"

#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/service/DeviceServiceBase.h"
#include "resources/legacy/DeviceResultResponse.h"
#include "resources/legacy/SplitPath.h"

#include <algorithm>
#include <utility>

namespace Vellum {
namespace {

using KDX::DeviceResultResponse;
using KDX::Response;
using Object = ltjson::Json::object;
using Array = ltjson::Json::array;

const char* const kChecksum = "Checksum";
const char* const kRoutes = "Routes";
const char* const kRoutePoints = "RoutePoints";

// Client spellings and the stored ones; the lower-camel-case value wins when both are given.
const std::pair<const char*, const char*> kHeaderKeys[] = {
    {"id", "Id"},
    {"name", "Name"},
    {"activityId", "ActivityId"},
    {"distance", "Distance"},
    {"ascent", "Ascent"},
    {"descent", "Descent"},
    {"lastModifiedDate", "LastModifiedDate"},
    {"routePointCount", "RoutePointCount"},
};
const std::pair<const char*, const char*> kPointKeys[] = {
    {"altitude", "Altitude"},   {"latitude", "Latitude"},
    {"longitude", "Longitude"}, {"relativeDistance", "RelativeDistance"},
    {"name", "Name"},           {"type", "Type"},
};

Response ok() { return Response(KDX::OK, {}, {}, {}); }
Response failed(KDX::Status status, std::string text) {
    return Response::makeError(status, std::move(text));
}

// A value that is no object becomes an empty one, so the later member checks refuse it: a "Data"
// of 5 ends as "No points", a point that is a string as "Missing Latitude".
Object objectOf(const ltjson::Json& value) {
    return value.type() == ltjson::Json::OBJECT ? value.object_items() : Object{};
}

Object::iterator findKey(Object& object, const std::string& key) {
    return std::find_if(object.begin(), object.end(),
                        [&](const Object::value_type& member) { return member.first == key; });
}

// The result refers into object, or to one shared null when the key is absent, so it must not be
// kept across a change to object.
const ltjson::Json& member(const Object& object, const std::string& key) {
    static const ltjson::Json kNull;
    for (const auto& entry : object) {
        if (entry.first == key) return entry.second;
    }
    return kNull;
}

// Looks for the key first, since emplace_back alone would add a second member of the same name. A
// replaced member keeps its place, a new one goes to the end.
void setMember(Object& object, const std::string& key, ltjson::Json value) {
    const auto found = findKey(object, key);
    if (found != object.end()) {
        found->second = std::move(value);
    } else {
        object.emplace_back(key, std::move(value));
    }
}

// The first key's value moves to the second key, overwriting it.
void renameKey(Object& object, const std::string& from, const std::string& to) {
    if (from == to) return;
    const auto found = findKey(object, from);
    if (found == object.end()) return;
    // Copied before the erase, which ends the life of the member that found points to. setMember
    // looks up the target afterwards, because the erase may shift it.
    ltjson::Json value = found->second;
    object.erase(found);
    setMember(object, to, std::move(value));
}

bool isNumber(const ltjson::Json& value) { return value.type() == ltjson::Json::NUMBER; }

std::size_t pointCount(const ltjson::Json& route) {
    const ltjson::Json& points = route[kRoutePoints];
    return points.type() == ltjson::Json::ARRAY ? points.array_items().size() : 0;
}

// Names are measured and compared in the encoding the watch takes: "Café" is 5 bytes in UTF-8 and
// 4 in ISO 8859. The stored name stays as the client sent it.
std::string comparedName(const std::string& name, bool utf8) {
    return utf8 ? name : Util::ConvertToISO8859(name);
}

bool sameId(const ltjson::Json& route, std::uint64_t id) { return route["Id"].uint_value() == id; }

}  // namespace

// A client route that passed validation, in the stored form.
struct LegacyDeviceRoutes::Checked {
    // Filled by validateRoute only when it returns OK; header then has the stored key names and
    // data just the points.
    Object header;
    Object data;
    // Whether the list checked against already held a route with this id; addRoute then replaces
    // it, saveRoutes refuses the request.
    bool exists = false;
    std::uint64_t id = 0;

    // The stored form is flat: header members such as "Id" and "Name", with "RoutePoints" beside
    // them.
    ltjson::Json route() const {
        Object stored = header;
        setMember(stored, kRoutePoints, member(data, kRoutePoints));
        return ltjson::Json(std::move(stored));
    }
};

LegacyDeviceRoutes::LegacyDeviceRoutes(const KDX::Server* server,
                                       std::weak_ptr<DeviceServiceBase> service)
    : KDX::LegacySupport("Routes", server, {}), mDeviceService(std::move(service)) {}

LegacyDeviceRoutes::~LegacyDeviceRoutes() = default;

// id stays 0, meaning none given, unless the path has exactly two parts: W1/12 gives serial W1 and
// id 12, W1 alone gives id 0.
void LegacyDeviceRoutes::parsePath(const KDX::Header& header, std::string& serial,
                                   std::uint32_t& id) const {
    const std::vector<std::string> parts =
        KDX::PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    serial = parts[0];
    id = 0;
    if (parts.size() == 2) {
        id = KDX::pathId(parts[1]);
    }
}

Response LegacyDeviceRoutes::get(const KDX::Header& header, const ltjson::Json&) {
    std::string serial;
    std::uint32_t id = 0;
    parsePath(header, serial, id);
    // 0 stands for a missing id, so a GET for the list as a whole is refused here.
    if (serial.empty() || id == 0) return failed(KDX::NOT_FOUND, "invalid path");
    return getRoutePoints(serial, id);
}

Response LegacyDeviceRoutes::put(const KDX::Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint32_t id = 0;
    parsePath(header, serial, id);
    if (serial.empty()) return failed(KDX::NOT_FOUND, "invalid path");
    return addRoutes(serial, body);
}

Response LegacyDeviceRoutes::post(const KDX::Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint32_t id = 0;
    parsePath(header, serial, id);
    if (serial.empty()) return failed(KDX::NOT_FOUND, "invalid path");
    return saveRoutes(serial, body);
}

// Callers may hold the watch's write lock, as the edits do; this method takes only mMutex, and
// only around the cache. routes is set on success and null after a failed read of the routes;
// earlier failures leave it untouched.
Response LegacyDeviceRoutes::getRoutes(const std::string& serial, ltjson::Json& routes) {
    const auto service = mDeviceService.lock();
    if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "DeviceService not set");
    bool binaryArea = false;
    int result = service->supportsBinaryArea(serial, binaryArea);
    if (result != DEVICE_RESULT_OK) return DeviceResultResponse(result);

    std::string checksum;
    if (binaryArea) {
        std::string routesSum;
        result = service->getBinAreaChecksum(serial, "Routes", true, routesSum);
        if (result != DEVICE_RESULT_OK) {
            return DeviceResultResponse::error(result,
                                               "Failed to read Routes-area checksum from device");
        }
        std::string waypointsSum;
        result = service->getBinAreaChecksum(serial, "Waypoints", false, waypointsSum);
        if (result != DEVICE_RESULT_OK) {
            return DeviceResultResponse::error(
                result, "Failed to read Waypoints-area checksum from device");
        }
        // Both areas must be unchanged for the cached list to count, so the sums are joined:
        // "12AB" and "34CD" make "12AB34CD". They are read before the routes, so a change on the
        // watch in between leaves an old checksum in the entry and the next request reads the
        // watch again.
        checksum = routesSum + waypointsSum;
        std::lock_guard<std::mutex> lock(mMutex);
        const auto entry = mCache.find(serial);
        if (entry != mCache.end() && entry->second[kChecksum].string_value() == checksum) {
            routes = entry->second[kRoutes];
            return ok();
        }
    }

    ltjson::Json read;
    result = service->getRoutes(serial, read);
    // Success without an array is treated as bad data, so that only an array enters the cache.
    if (result == DEVICE_RESULT_OK && read.type() != ltjson::Json::ARRAY) {
        result = DEVICE_RESULT_NOT_VALID_DATA;
    }
    if (result != DEVICE_RESULT_OK) {
        routes = nullptr;
        eraseEntry(serial);
        return DeviceResultResponse::error(result, "Failed to get routes from device");
    }
    storeEntry(serial, checksum, read);
    routes = read;
    return ok();
}

Response LegacyDeviceRoutes::getRouteIDs(const std::string& serial,
                                         std::vector<std::uint32_t>& ids) {
    ltjson::Json routes;
    const Response read = getRoutes(serial, routes);
    if (read.status() != KDX::OK) return read;
    if (routes.type() != ltjson::Json::ARRAY) {
        return failed(KDX::INTERNAL_SERVER_ERROR, "Invalid data from the device");
    }
    for (const auto& route : routes.array_items()) {
        ids.push_back(static_cast<std::uint32_t>(route["Id"].uint_value()));
    }
    return ok();
}

Response LegacyDeviceRoutes::delRoute(const std::string& serial, std::uint32_t id) {
    KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    ltjson::Json routes;
    const Response read = getRoutes(serial, routes);
    if (read.status() != KDX::OK) return read;
    Array list = routes.array_items();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const ltjson::Json& route) { return sameId(route, id); });
    // Returns before the save, so an unknown id causes no write to the watch.
    if (found == list.end()) return failed(KDX::NOT_FOUND, "Route doesn't exists");
    list.erase(found);
    return saveToDevice(serial, list);
}

Response LegacyDeviceRoutes::getRoutePoints(const std::string& serial, std::uint32_t id) {
    ltjson::Json routes;
    const Response read = getRoutes(serial, routes);
    if (read.status() != KDX::OK) return read;
    for (const auto& route : routes.array_items()) {
        if (sameId(route, id)) {
            const ltjson::Json answer(Object{{kRoutePoints, route[kRoutePoints]}});
            return Response(KDX::OK, answer.dump(), {}, {});
        }
    }
    return failed(KDX::NOT_FOUND, "Requested route not available");
}

Response LegacyDeviceRoutes::findWatch(const std::string& serial, bool& utf8) {
    const auto service = mDeviceService.lock();
    if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "No DeviceService");
    const auto watch = service->getTarnDevice(serial);
    if (!watch) return failed(KDX::NOT_FOUND, "Device not found");
    utf8 = watch->supportsUtf8Encoding();
    return ok();
}

Response LegacyDeviceRoutes::addRoutes(const std::string& serial, const ltjson::Json& body) {
    if (body.type() == ltjson::Json::NUL) return failed(KDX::BAD_REQUEST, "No valid contract");
    bool utf8 = false;
    Response found = findWatch(serial, utf8);
    if (found.status() != KDX::OK) return found;

    KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    ltjson::Json routes;
    const Response read = getRoutes(serial, routes);
    if (read.status() != KDX::OK) return read;
    Array list = routes.array_items();
    if (body.type() == ltjson::Json::ARRAY) {
        // Each route is checked against the list as grown so far, so a later route replaces an
        // earlier one of the same body with the same Id. An error on the third of five routes
        // returns with the watch unchanged, as the first two are only in the local list.
        for (const auto& route : body.array_items()) {
            const Response added = addRoute(route, utf8, list);
            if (added.status() != KDX::OK) return added;
        }
    } else {
        const Response added = addRoute(body, utf8, list);
        if (added.status() != KDX::OK) return added;
    }
    return saveToDevice(serial, list);
}

Response LegacyDeviceRoutes::saveRoutes(const std::string& serial, const ltjson::Json& body) {
    if (body.type() != ltjson::Json::ARRAY) return failed(KDX::BAD_REQUEST, "Invalid route data");
    bool utf8 = false;
    Response found = findWatch(serial, utf8);
    if (found.status() != KDX::OK) return found;

    // Starts empty, so limits, names and Ids are checked among the new routes alone. An empty body
    // array passes and saves an empty list.
    Array list;
    for (const auto& route : body.array_items()) {
        Checked checked;
        const Response valid = validateRoute(route, utf8, list, checked);
        if (valid.status() != KDX::OK) return valid;
        if (checked.exists) {
            return failed(KDX::BAD_REQUEST,
                          "Route ID " + std::to_string(checked.id) + " already exists");
        }
        list.push_back(checked.route());
    }
    // The lock is needed only around the save, as no list read from the watch went into this one.
    KDX::SerialLocks::Hold editing = mWriteLocks.lock(serial);
    return saveToDevice(serial, list);
}

Response LegacyDeviceRoutes::addRoute(const ltjson::Json& route, bool utf8, Array& list) {
    Checked checked;
    const Response valid = validateRoute(route, utf8, list, checked);
    if (valid.status() != KDX::OK) return valid;
    // The old route is taken out and the new one goes to the end: Ids 1, 2, 3 with a new 2 become
    // 1, 3, 2.
    if (checked.exists) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const ltjson::Json& old) { return sameId(old, checked.id); }),
                   list.end());
    }
    list.push_back(checked.route());
    return ok();
}

Response LegacyDeviceRoutes::validateRoute(const ltjson::Json& route, bool utf8, const Array& list,
                                           Checked& checked) const {
    // The header is checked first, then the list limits, then each point. checked is filled only
    // at the end, so a refused route leaves it untouched.
    const ltjson::Json& headerValue = route["Header"];
    if (headerValue.type() == ltjson::Json::NUL) {
        return failed(KDX::BAD_REQUEST, "Route Header missing");
    }
    const ltjson::Json& dataValue = route["Data"];
    if (dataValue.type() == ltjson::Json::NUL) {
        return failed(KDX::BAD_REQUEST, "Route Data missing");
    }
    Object header = objectOf(headerValue);
    Object data = objectOf(dataValue);

    for (const auto& key : kHeaderKeys) renameKey(header, key.first, key.second);
    if (!isNumber(member(header, "Id"))) return failed(KDX::BAD_REQUEST, "Invalid route ID");
    if (member(header, "Name").type() != ltjson::Json::STRING) {
        return failed(KDX::BAD_REQUEST, "Invalid route name");
    }
    if (!isNumber(member(header, "ActivityId"))) {
        return failed(KDX::BAD_REQUEST, "Invalid route activity ID");
    }
    if (!isNumber(member(header, "Distance"))) {
        return failed(KDX::BAD_REQUEST, "Invalid route distance");
    }
    if (!isNumber(member(header, "LastModifiedDate"))) {
        return failed(KDX::BAD_REQUEST, "Invalid route last modified");
    }

    const std::string name = comparedName(member(header, "Name").string_value(), utf8);
    if (name.size() > kMaxNameBytes) {
        return failed(KDX::BAD_REQUEST,
                      "Route name too long (max " + std::to_string(kMaxNameBytes) + " bytes)");
    }
    const std::uint64_t id = member(header, "Id").uint_value();
    const bool exists = std::any_of(list.begin(), list.end(),
                                    [&](const ltjson::Json& old) { return sameId(old, id); });
    // A route being replaced skips these checks: it would clash with its own name, and it takes no
    // new place. With 49 routes a new one is accepted as the 50th; with 50 it is refused.
    if (!exists) {
        for (const auto& old : list) {
            if (comparedName(old["Name"].string_value(), utf8) == name) {
                return failed(KDX::BAD_REQUEST, "Route name (\"" + name + "\") already exists");
            }
        }
        if (list.size() >= kMaxRoutes) {
            return failed(KDX::BAD_REQUEST, "Max number (" + std::to_string(kMaxRoutes) +
                                                ") of routes already exists");
        }
    }

    renameKey(data, "routePoints", kRoutePoints);
    const ltjson::Json& pointsValue = member(data, kRoutePoints);
    const std::size_t points =
        pointsValue.type() == ltjson::Json::ARRAY ? pointsValue.array_items().size() : 0;
    if (points == 0) return failed(KDX::BAD_REQUEST, "No points");
    // A client may leave the count out, and a value that is no number is replaced by the real
    // count. A number must match: 3 with 2 points is refused.
    const ltjson::Json& count = member(header, "RoutePointCount");
    if (!isNumber(count)) {
        setMember(header, "RoutePointCount", ltjson::Json(static_cast<unsigned long>(points)));
    } else if (count.number_value() != static_cast<double>(points)) {
        return failed(KDX::BAD_REQUEST, "Mismatching point count");
    }
    if (points > kMaxRoutePoints) {
        return failed(KDX::BAD_REQUEST, "Route point count exceeds maximum (" +
                                            std::to_string(kMaxRoutePoints) + ")");
    }
    // Counts the points as they will be after the change, without the route being replaced. With
    // 9500 points held, 800 of them in the old version, a new version of 1000 gives 1000 + 8700 =
    // 9700 and passes the limit of 10000.
    std::size_t total = points;
    for (const auto& old : list) {
        if (!sameId(old, id)) total += pointCount(old);
    }
    if (total > kMaxTotalRoutePoints) {
        return failed(KDX::BAD_REQUEST, "Total number of route points exceeds maximum (" +
                                            std::to_string(kMaxTotalRoutePoints) + ")");
    }

    Array converted;
    converted.reserve(points);
    for (const auto& pointValue : pointsValue.array_items()) {
        // Other members are passed on as they came; altitude, name and type are not required.
        Object point = objectOf(pointValue);
        for (const auto& key : kPointKeys) renameKey(point, key.first, key.second);
        if (!isNumber(member(point, "Latitude"))) {
            return failed(KDX::BAD_REQUEST, "Missing Latitude");
        }
        if (!isNumber(member(point, "Longitude"))) {
            return failed(KDX::BAD_REQUEST, "Missing Longitude");
        }
        if (!isNumber(member(point, "RelativeDistance"))) {
            return failed(KDX::BAD_REQUEST, "Missing RelativeDistance");
        }
        converted.emplace_back(std::move(point));
    }
    // Only the points are kept of the data.
    checked.data = Object{{kRoutePoints, ltjson::Json(std::move(converted))}};
    checked.header = std::move(header);
    checked.exists = exists;
    checked.id = id;
    return ok();
}

Response LegacyDeviceRoutes::saveToDevice(const std::string& serial, const Array& list) {
    // Expects the caller to hold the watch's write lock. The device service takes the whole list
    // and hands back a checksum for it.
    const auto service = mDeviceService.lock();
    if (!service) return failed(KDX::INTERNAL_SERVER_ERROR, "No DeviceService");
    bool binaryArea = false;
    int result = service->supportsBinaryArea(serial, binaryArea);
    if (result != DEVICE_RESULT_OK) return DeviceResultResponse(result);
    const ltjson::Json routes(list);
    std::string checksum;
    result = service->putRoutes(serial, routes, checksum);
    // Without a checksum a later getRoutes could not recognise this list, so a watch with binary
    // areas must return one.
    if (result == DEVICE_RESULT_OK && binaryArea && checksum.empty()) {
        result = DEVICE_RESULT_NOT_VALID_DATA;
    }
    if (result != DEVICE_RESULT_OK) {
        // After a failed write the watch's list is unknown; without an entry the next request
        // reads it.
        eraseEntry(serial);
        return DeviceResultResponse::error(result, "Failed to put routes to device");
    }
    // A later read reuses this entry only if checksum equals the Routes sum followed by the
    // Waypoints sum, the form getRoutes compares.
    storeEntry(serial, checksum, routes);
    return ok();
}

void LegacyDeviceRoutes::storeEntry(const std::string& serial, const std::string& checksum,
                                    const ltjson::Json& routes) {
    // Built before the lock is taken, so mMutex is held just for the assignment. std::mutex is not
    // recursive, so storeEntry and eraseEntry must not be called while it is held.
    ltjson::Json entry(Object{{kChecksum, checksum}, {kRoutes, routes}});
    std::lock_guard<std::mutex> lock(mMutex);
    mCache[serial] = std::move(entry);
}

void LegacyDeviceRoutes::eraseEntry(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCache.erase(serial);
}

}  // namespace Vellum
