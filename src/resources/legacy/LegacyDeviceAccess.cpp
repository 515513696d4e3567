/*
 * Serves reads, writes and deletes on paths below a legacy device's serial. Each request is split
 * into serial and path; the route and clock paths are handled here, other reads and writes go to
 * getPath and putPath, and other deletes are refused. Route requests go to a LegacyRouteSource
 * found in the node tree and remembered weakly, and their values return wrapped in "Content".
 * Clock requests go to the device or the service, whose numeric result DeviceResultResponse turns
 * into the answer. The service is held weakly too, so handlers that need it lock it first and
 * answer 500 when it is gone.
 */
#include "resources/legacy/LegacyDeviceAccess.h"

#include "core/common/DebugLog.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/service/DeviceServiceBase.h"
#include "resources/legacy/DeviceResultResponse.h"
#include "resources/legacy/LegacyRouteSource.h"
#include "resources/legacy/SplitPath.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cctype>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Vellum {

namespace {

using KDX::Response;
using ltjson::Json;

// 9999-12-31T23:59:59Z, the last second the date types hold.
constexpr std::int64_t kLastSecond = 253402300799;

// The closing slash of the two prefixes matters: without it "/Settings/Navigation/Route" would
// also match the RouteList paths, and a position in the list would be taken for a route id.
const char* const kRouteList = "/Settings/Navigation/RouteList";
const char* const kRouteListCount = "/Settings/Navigation/RouteList/Count";
const char* const kRouteListPrefix = "/Settings/Navigation/RouteList/";
const char* const kRoutePrefix = "/Settings/Navigation/Route/";

// Wraps a value in the shape the route reads share: a count of 2 becomes {"Content": 2}.
Response responseContent(const Json& value) {
    return Response(KDX::OK, Json(Json::object{{"Content", value}}).dump(), {}, {});
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The unsigned decimal number of the digits; throws std::out_of_range when it does not fit.
std::uint32_t toId(const std::string& digits) {
    // Summed in 64 bits and checked after each digit: the value before a step is at most
    // 4294967295, so ten times that plus 9 cannot overflow. "4294967295" passes, "4294967296"
    // throws at its last digit, and "007" gives 7. The caller must have made sure that the text
    // holds digits only.
    std::uint64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            throw std::out_of_range("route number out of range");
    }
    return static_cast<std::uint32_t>(value);
}

bool allOf(const std::string& text, int (*test)(int)) {
    // Empty text fails, so a path with nothing between or after its slashes has no number and no
    // parameter.
    if (text.empty()) return false;
    for (const char c : text)
        if (!test(static_cast<unsigned char>(c))) return false;
    return true;
}

// Fixed ASCII ranges keep the locale out of the test; toId relies on this when it subtracts '0'
// from each character.
int isAsciiDigit(int c) { return c >= '0' && c <= '9'; }
int isAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path ending in "/<digits>/<letters>": the number and the letters.
bool matchParameter(const std::string& path, std::uint32_t& number, std::string& parameter) {
    const auto last = path.rfind('/');
    // A slash at position 0 has nothing before it, and last - 1 must not wrap around when last is
    // 0.
    if (last == std::string::npos || last == 0) return false;
    const auto before = path.rfind('/', last - 1);
    if (before == std::string::npos) return false;
    // For "/Settings/Navigation/Route/12/Distance" the digits are "12" and the letters "Distance".
    // Only the last two segments are looked at; the caller has checked the prefix.
    const std::string digits = path.substr(before + 1, last - before - 1);
    std::string letters = path.substr(last + 1);
    // Both parts are tested before toId runs, so a path of another shape returns false and only a
    // number too large throws. The outputs are written after that, so a failed match leaves them
    // untouched.
    if (!allOf(digits, isAsciiDigit) || !allOf(letters, isAsciiAlpha)) return false;
    number = toId(digits);
    parameter = std::move(letters);
    return true;
}

// A path ending in "/<digits>": the number.
bool matchTrailingNumber(const std::string& path, std::uint32_t& number) {
    const auto last = path.rfind('/');
    if (last == std::string::npos) return false;
    const std::string digits = path.substr(last + 1);
    if (!allOf(digits, isAsciiDigit)) return false;
    number = toId(digits);
    return true;
}

Response serviceGone() {
    return Response::makeError(KDX::INTERNAL_SERVER_ERROR, "DeviceService not available");
}

Response noRoutesResource() {
    return Response::makeError(KDX::INTERNAL_SERVER_ERROR, "No legacy routes resource");
}

Response routeNotAvailable() {
    return Response::makeError(KDX::BAD_REQUEST, "Route not available");
}

Response pathNotSupported() { return Response::makeError(KDX::NOT_FOUND, "Path not supported"); }

}  // namespace

// Holding the service weakly means this node does not prolong its life; a request locks it for its
// own duration.
LegacyDeviceAccess::LegacyDeviceAccess(const KDX::Server* server,
                                       std::weak_ptr<DeviceServiceBase> service)
    : KDX::ServerNode<KDX::JsonBody>("Access", server, true), mDeviceService(std::move(service)) {}

LegacyDeviceAccess::~LegacyDeviceAccess() = default;

void LegacyDeviceAccess::parsePath(const KDX::Header& header, std::string& serial,
                                   std::string& path) const {
    KDX::splitPath(header, getFullName(), serial, path);
}

Response LegacyDeviceAccess::get(const KDX::Header& header, const Json& body) {
    std::string serial;
    std::string path;
    KDX::splitPath(header, getFullName(), serial, path);
    // The two whole paths are compared first: "/Settings/Navigation/RouteList/Count" also starts
    // with the list prefix, but has no number for matchParameter to find and would end in getPath.
    if (path == kRouteList) return getRouteList(serial);
    if (path == kRouteListCount) return getRouteListCount(serial);
    const bool route = startsWith(path, kRoutePrefix);
    if (route || startsWith(path, kRouteListPrefix)) {
        try {
            std::uint32_t number = 0;
            std::string parameter;
            // Under the Route prefix the number is a route's id, under the RouteList prefix a
            // position in the list.
            if (matchParameter(path, number, parameter)) {
                return route ? getRouteParam(serial, number, parameter)
                             : getRouteListParam(serial, number, parameter);
            }
        } catch (const std::exception&) {
            // An exception is logged and not answered here: control falls through to getPath with
            // the whole path, as it does for a path that did not match.
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "LegacyDeviceAccess::get: Parsing path failed");
        }
    }
    return getPath(serial, path, body);
}

Response LegacyDeviceAccess::put(const KDX::Header& header, const Json& body) {
    std::string serial;
    std::string path;
    parsePath(header, serial, path);
    // A write needs both a device and something to write to; a delete asks for the same.
    if (serial.empty() || path.empty()) return pathNotSupported();
    if (path == "/Dev/Time") return setTime(serial, body);
    if (path == "/Settings/General/TimeZoneInfo") return putDateAndTime(serial, body);
    return putPath(serial, path, body);
}

Response LegacyDeviceAccess::del(const KDX::Header& header, const Json&) {
    std::string serial;
    std::string path;
    parsePath(header, serial, path);
    if (serial.empty() || path.empty()) return pathNotSupported();
    return delPath(serial, path);
}

Response LegacyDeviceAccess::delPath(const std::string& serial, const std::string& path) {
    std::uint32_t id = 0;
    try {
        // The prefix and the trailing number must both fit, as in "/Settings/Navigation/Route/12"
        // for id 12. Any other path, and a number beyond 32 bits, ends in the 404 below.
        if (startsWith(path, kRoutePrefix) && matchTrailingNumber(path, id))
            return delRoute(serial, id);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LegacyDeviceAccess::del: Parsing path failed");
    }
    return pathNotSupported();
}

std::shared_ptr<LegacyRouteSource> LegacyDeviceAccess::getRoutesResource() {
    // The lock covers lookup and store together, so that concurrent requests do not race on
    // mRoutes. The tree is searched when the remembered node is gone or was not found before; a
    // failed search stores an empty pointer, and the next request tries again.
    std::lock_guard<std::mutex> lock(mRoutesMutex);
    if (auto routes = mRoutes.lock()) return routes;
    std::shared_ptr<LegacyRouteSource> routes;
    if (const auto root = getRoot())
        routes =
            std::dynamic_pointer_cast<LegacyRouteSource>(root->find("LegacyDevice/Routes", true));
    mRoutes = routes;
    return routes;
}

Response LegacyDeviceAccess::getRouteList(const std::string& serial) {
    if (!mDeviceService.lock()) return serviceGone();
    const auto routes = getRoutesResource();
    if (!routes) return noRoutesResource();
    std::vector<std::uint32_t> ids;
    Response answer = routes->getRouteIDs(serial, ids);
    // A failure of the routes resource is passed on unchanged, with its own status and text; the
    // other route reads do the same.
    if (answer.status() != KDX::OK) return answer;
    // Ids 3 and 8 give {"Content": {"ids": [3, 8]}}.
    return responseContent(Json(Json::object{{"ids", Json(ids)}}));
}

Response LegacyDeviceAccess::getRouteListCount(const std::string& serial) {
    if (!mDeviceService.lock()) return serviceGone();
    const auto routes = getRoutesResource();
    if (!routes) return noRoutesResource();
    std::vector<std::uint32_t> ids;
    Response answer = routes->getRouteIDs(serial, ids);
    if (answer.status() != KDX::OK) return answer;
    return responseContent(Json(static_cast<unsigned long long>(ids.size())));
}

Response LegacyDeviceAccess::getRouteParam(const std::string& serial, std::uint32_t id,
                                           const std::string& parameter) {
    if (!mDeviceService.lock()) return serviceGone();
    // The name is checked before the routes are fetched, so an unknown one costs no transfer from
    // the routes resource.
    if (parameter != "Distance" && parameter != "NumOfRoutePoints")
        return Response::makeError(KDX::NOT_FOUND, "Invalid path");
    const auto routes = getRoutesResource();
    if (!routes) return noRoutesResource();
    Json list;
    Response answer = routes->getRoutes(serial, list);
    if (answer.status() != KDX::OK) return answer;
    if (list.type() != Json::ARRAY) return routeNotAvailable();
    // One name differs between path and route record: ".../Route/7/NumOfRoutePoints" reads
    // "RoutePointCount" of the route whose "Id" is 7, while "Distance" is the same in both.
    const std::string member = parameter == "NumOfRoutePoints" ? "RoutePointCount" : parameter;
    for (const Json& route : list.array_items()) {
        const Json& routeId = route["Id"];
        // The id is widened to signed 64 bits, so that one above 2147483647 does not turn negative
        // in the comparison.
        if (routeId.type() == Json::NUMBER && routeId.int_value() == static_cast<std::int64_t>(id))
            return responseContent(route[member]);
    }
    return routeNotAvailable();
}

Response LegacyDeviceAccess::getRouteListParam(const std::string& serial, std::uint32_t index,
                                               const std::string& parameter) {
    if (!mDeviceService.lock()) return serviceGone();
    if (parameter != "Name" && parameter != "LastModifiedDate" && parameter != "ActivityId" &&
        parameter != "Distance")
        return Response::makeError(KDX::NOT_FOUND, "Invalid path");
    const auto routes = getRoutesResource();
    if (!routes) return noRoutesResource();
    Json list;
    Response answer = routes->getRoutes(serial, list);
    if (answer.status() != KDX::OK) return answer;
    // The index counts from 0: in a list of 3 routes, 0 to 2 are answered and 3 is refused, as is
    // a list that is no array.
    if (list.type() != Json::ARRAY || index >= list.array_items().size())
        return routeNotAvailable();
    return responseContent(list.array_items()[index][parameter]);
}

Response LegacyDeviceAccess::delRoute(const std::string& serial, std::uint32_t id) {
    const auto routes = getRoutesResource();
    if (!routes) return noRoutesResource();
    return routes->delRoute(serial, id);
}

Response LegacyDeviceAccess::setTime(const std::string& serial, const Json& body) {
    const auto service = mDeviceService.lock();
    if (!service) return serviceGone();
    // The cast gives null both for an unknown serial and for a device of another kind, so both get
    // the same 404.
    const auto device = std::dynamic_pointer_cast<NspEndDevice>(service->getDevice(serial));
    if (!device) return Response::makeError(KDX::NOT_FOUND, "Device not found");
    const Json& value = body["value"];
    const Response invalid = Response::makeError(KDX::BAD_REQUEST, "Invalid time value");
    if (value.type() != Json::NUMBER) return invalid;
    // Read whole: a time after 2038 does not fit 32 bits, and one before 1970 has no local
    // time.
    const std::int64_t seconds = value.int_value();
    if (seconds < 0 || seconds > kLastSecond) return invalid;
    boost::posix_time::ptime utc;
    boost::posix_time::ptime local;
    try {
        // Counts from the epoch: 86400 becomes 1970-01-02 00:00:00 UTC.
        utc = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
              boost::posix_time::seconds(seconds);
        // Uses the time zone of the machine this runs on, not one sent by the client. The shift
        // can carry a time near the end of the range past what the date types hold, which is why
        // the conversion stands inside the try.
        local = boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(utc);
    } catch (const std::exception&) {
        return invalid;
    }
    if (utc.is_special() || local.is_special()) return invalid;
    return KDX::DeviceResultResponse(device->setDateAndTime(local, utc));
}

Response LegacyDeviceAccess::putDateAndTime(const std::string& serial, const Json& body) {
    const auto service = mDeviceService.lock();
    if (!service) return serviceGone();
    const Json& info = body["timeZoneInfo"];
    // Returns a pointer so that a missing field and one of the wrong type get different messages.
    // If timeZoneInfo is no object, every field counts as missing and the answer names utcTime.
    const auto member = [&info](const char* name) -> const Json* {
        if (info.type() != Json::OBJECT) return nullptr;
        for (const auto& item : info.object_items())
            if (item.first == name) return &item.second;
        return nullptr;
    };
    const auto bad = [](const char* text) { return Response::makeError(KDX::BAD_REQUEST, text); };
    const Json* utcTime = member("utcTime");
    if (!utcTime) return bad("Missing utcTime field");
    if (utcTime->type() != Json::NUMBER) return bad("Invalid utcTime field type");
    const Json* utcOffset = member("utcOffset");
    if (!utcOffset) return bad("Missing utcOffset field");
    if (utcOffset->type() != Json::NUMBER) return bad("Invalid utcOffset field type");
    std::int64_t offset = utcOffset->int_value();
    const Json* dstActive = member("dstActive");
    // dstActive may be left out, which counts as false; dstOffset is then not looked at.
    if (dstActive && dstActive->type() != Json::BOOL) return bad("Invalid dstActive field type");
    if (dstActive && dstActive->bool_value()) {
        const Json* dstOffset = member("dstOffset");
        if (!dstOffset) return bad("Missing dstOffset field");
        if (dstOffset->type() != Json::NUMBER) return bad("Invalid dstOffset field type");
        // The daylight saving offset replaces the standard one and is not added to it: with
        // utcOffset 60, dstOffset 120 and dstActive true, 120 is sent. utcOffset is required all
        // the same.
        offset = dstOffset->int_value();
    }
    return KDX::DeviceResultResponse(service->setDateAndTime(
        serial, static_cast<unsigned int>(utcTime->uint_value()), static_cast<short>(offset)));
}

}  // namespace Vellum
