/*
 * Writes a client's route to a watch as KBEM and reads the points of a stored route back as JSON.
 * The request methods first split the path and hand legacy devices on; for the rest, segments are
 * checked before they enter a device path. Both directions call handleDescriptors before using the
 * codec, and it takes the descriptor bytes from a cache per serial or from the watch. A write
 * checks and completes the body, encodes it, then sends data and header under one hold on the
 * serial. A failing step ends the request with an error answer. mCacheMutex guards the cache and
 * is not held during device requests.
 */
#include "resources/data/Routes.h"

#include "core/common/DebugLog.h"
#include "core/kdx/PathParseUtil.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/data/DescriptorUtil.h"
#include "resources/devices/Device.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <set>
#include <sstream>

namespace KDX {
namespace {

constexpr unsigned long kFilenameTimeoutMs = 3000;
constexpr unsigned long kDataTimeoutMs = 3000;
constexpr unsigned long kHeaderTimeoutMs = 15000;
const char* const kDescriptorId = "ROUTE_POINTS";

// Header keys as clients may send them and as the watch takes them.
const std::pair<const char*, const char*> kHeaderKeys[] = {
    {"Id", "id"},
    {"Name", "name"},
    {"ActivityId", "activityId"},
    {"Distance", "distance"},
    {"LastModifiedDate", "lastModifiedDate"},
    {"RoutePointCount", "routePointCount"},
};

Response ok() { return Response(OK, {}, {}, {}); }

Response failed(Status status, const char* text) { return Response::makeError(status, text); }

// A member that is not an object reads as an empty object.
ltjson::Json::map objectOf(const ltjson::Json& value) {
    return value.type() == ltjson::Json::OBJECT ? value.map_items() : ltjson::Json::map{};
}

void setNullWhereAbsent(ltjson::Json::map& object, const char* key) {
    if (object.find(key) == object.end()) object[key] = nullptr;
}

// Serial and index end up in device paths: only plain names pass.
bool safeSegment(const std::string& text) { return Device::isSafeSerial(text); }

}  // namespace

// Used both to read the client's body and to name the member sent to the watch, so a change here
// alters both formats.
const char* const Routes::kRouteHeaderName = "Header";
const char* const Routes::kRouteDataName = "Data";

Routes::Routes(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
               std::weak_ptr<LT::LatticeBase> lattice, std::shared_ptr<LT::Filesystem> fileSystem)
    : LegacySupport("Routes", "Routes", server, std::move(connectedDevices)),
      mDevice(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()), std::set<Status>{}, 3, 0)),
      mFileSystem(std::move(fileSystem)) {}

Routes::~Routes() = default;

// An index counts only when there are exactly two segments. 123/4 gives serial 123 and index 4;
// 123 alone gives an empty index, which get refuses but put accepts because it does not use the
// index.
void Routes::parsePath(const Header& header, std::string& serial, std::string& index) const {
    const std::vector<std::string> parts =
        PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    serial = parts.empty() ? std::string() : parts[0];
    index = parts.size() == 2 ? parts[1] : std::string();
}

Response Routes::get(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::string index;
    parsePath(header, serial, index);
    if (serial.empty() || index.empty()) return failed(NOT_FOUND, "invalid path parameters");
    // The legacy test precedes the segment check, so a legacy request is passed on with its header
    // and body unchanged and is not held to the name rule, which is there for the paths built in
    // getRoutePoints.
    if (isLegacy(serial)) return getLegacy(header, body);
    if (!safeSegment(serial) || !safeSegment(index)) {
        return failed(NOT_FOUND, "invalid path parameters");
    }
    return getRoutePoints(serial, index);
}

Response Routes::put(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::string index;
    parsePath(header, serial, index);
    if (serial.empty()) return failed(NOT_FOUND, "invalid serial path parameter");
    if (isLegacy(serial)) return putLegacy(header, body);
    if (!safeSegment(serial)) return failed(NOT_FOUND, "invalid serial path parameter");
    return putRoutePoints(serial, body);
}

Response Routes::post(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::string index;
    parsePath(header, serial, index);
    if (serial.empty()) return failed(NOT_FOUND, "invalid serial path parameter");
    if (isLegacy(serial)) return postLegacy(header, body);
    return Response(NOT_IMPLEMENTED, {}, {}, {});
}

// Asks the watch for the name of the file that holds the points, then reads and decodes that file.
// An empty file name and an empty file are both answered with status OK and the JSON text null,
// not with an error. A failed device request passes its own status on to the client.
Response Routes::getRoutePoints(const std::string& serial, const std::string& index) {
    const auto name =
        mDevice->get("/net/" + serial + "/Settings/Navigation/Route/" + index + "/Filename", "",
                     kFilenameTimeoutMs);
    if (name.status() != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Routes::getRoute: Failed to get route filename");
        return failed(name.status(), "Failed to get route filename");
    }
    const std::string fileName = name.mBody["Content"].string_value();
    if (fileName.empty()) return Response(OK, "null", {}, {});

    BKFL::KflParser codec;
    const Response loaded = handleDescriptors(codec, serial);
    if (loaded.status() != OK) return loaded;

    std::vector<std::uint8_t> bytes;
    const Status read =
        mFileSystem ? mFileSystem->readFile(serial, fileName, bytes) : INTERNAL_SERVER_ERROR;
    if (read != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Routes::getRoutePoints: Failed to read points file");
        return failed(read, "Failed to read points file");
    }
    if (bytes.empty()) return Response(OK, "null", {}, {});
    try {
        std::ostringstream text;
        codec.decodeToJson(bytes.data(), bytes.size(), text, false);
        return Response(OK, text.str(), {}, {});
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Routes::getRoutePoints: Failed to decode points");
        return failed(INTERNAL_SERVER_ERROR, "Failed to decode points");
    }
}

// Must run before validatePointsCount, which looks up only routePointCount: a count sent as
// RoutePointCount would otherwise go unchecked. When both spellings are present the capitalised
// one wins, so {"Name": "A", "name": "B"} ends as name A. Keys outside the table stay as they are.
Response Routes::validateHeader(ltjson::Json::map& header) {
    for (const auto& key : kHeaderKeys) {
        const auto upper = header.find(key.first);
        if (upper == header.end()) continue;
        header[key.second] = upper->second;
        header.erase(key.first);
    }
    return ok();
}

// Makes the header agree with the points. For 12 points, a missing count is filled in as 12 and a
// count of 11 is refused. A count of another JSON type, such as a string, is overwritten rather
// than refused.
Response Routes::validatePointsCount(ltjson::Json::map& header, ltjson::Json::map& data) {
    const auto points = data.find("RoutePoints");
    if (points == data.end() || points->second.type() != ltjson::Json::ARRAY ||
        points->second.array_items().empty()) {
        return failed(BAD_REQUEST, "No points");
    }
    const std::size_t count = points->second.array_items().size();
    const auto given = header.find("routePointCount");
    if (given != header.end() && given->second.type() == ltjson::Json::NUMBER) {
        // A negative, fractional or huge count never equals a real one.
        const double value = given->second.number_value();
        // The range test comes before the cast because converting a double outside the unsigned
        // 32-bit range is undefined. Written as a negation, it also refuses NaN, for which both
        // comparisons are false.
        if (!(value >= 0 && value < 4294967296.0) ||
            static_cast<std::size_t>(static_cast<std::uint32_t>(value)) != count) {
            return failed(BAD_REQUEST, "Mismatching point count");
        }
    } else {
        header["routePointCount"] = static_cast<double>(count);
    }
    // 1000 points pass and 1001 do not; a mismatching count is reported before the size is looked
    // at.
    if (count > kMaxPoints) return failed(BAD_REQUEST, "Too many points");
    return ok();
}

// Builds a new list and stores it only at the end, so a refused route leaves data as it was.
// Altitude, Name and Type may be absent and become null. The other three keys must be present,
// though a null value satisfies the test. An element that is not an object is read as an empty one
// and so fails with "Missing Latitude".
Response Routes::checkRoutePoints(ltjson::Json::map& data) {
    ltjson::Json::array completed;
    const auto points = data.find("RoutePoints");
    if (points != data.end() && points->second.type() == ltjson::Json::ARRAY) {
        completed.reserve(points->second.array_items().size());
        for (const ltjson::Json& element : points->second.array_items()) {
            ltjson::Json::map point = objectOf(element);
            setNullWhereAbsent(point, "Altitude");
            setNullWhereAbsent(point, "Name");
            setNullWhereAbsent(point, "Type");
            for (const char* key : {"Latitude", "Longitude", "RelativeDistance"}) {
                if (point.find(key) == point.end()) {
                    return failed(BAD_REQUEST, (std::string("Missing ") + key).c_str());
                }
            }
            completed.emplace_back(std::move(point));
        }
    }
    data["RoutePoints"] = std::move(completed);
    return ok();
}

Response Routes::putRoutePoints(const std::string& serial, const ltjson::Json& body) {
    const ltjson::Json& headerValue = body[kRouteHeaderName];
    const ltjson::Json& dataValue = body[kRouteDataName];
    if (headerValue.type() == ltjson::Json::NUL || dataValue.type() == ltjson::Json::NUL) {
        return failed(BAD_REQUEST, "Mandatory field missing or null");
    }
    ltjson::Json::map header = objectOf(headerValue);
    ltjson::Json::map data = objectOf(dataValue);
    // The body checks come before handleDescriptors, so a malformed route is refused without
    // reading descriptors from the watch.
    Response checked = validateHeader(header);
    if (checked.status() != OK) return checked;
    checked = validatePointsCount(header, data);
    if (checked.status() != OK) return checked;
    checked = checkRoutePoints(data);
    if (checked.status() != OK) return checked;
    setNullWhereAbsent(data, "Points");
    setNullWhereAbsent(data, "CompressedRoutePoints");

    BKFL::KflParser codec;
    const Response loaded = handleDescriptors(codec, serial);
    if (loaded.status() != OK) return loaded;
    std::size_t size = 0;
    try {
        size = codec.encodeJson(ltjson::Json(data).dump(), 0);
    } catch (const std::exception&) {
        size = 0;
    }
    if (size == 0) return failed(BAD_REQUEST, "Failed to encode Data to KBEM");
    std::vector<std::uint8_t> encoded = codec.data();

    // Data and header are two requests: another write to the same watch in between would
    // pair this route's points with its header.
    SerialLocks::Hold writing = mWriteLocks.lock(serial);
    const Status dataStatus =
        mDevice
            ->streamOp(ltclient::Operation::PUT,
                       "/net/" + serial + "/Settings/Navigation/Route/Data",
                       ltjson::Json(ltjson::Json::object{{"Data", ""}}).dump(), kDataTimeoutMs,
                       encoded, nullptr, false)
            .status();
    if (dataStatus != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Routes::put: Failed to put route data");
        return failed(dataStatus, "Failed to put route data");
    }
    // Sent only after the data request succeeded. The hold taken above lasts until this method
    // returns and so covers this request too.
    const auto written = mDevice->put(
        "/net/" + serial + "/Settings/Navigation/Route",
        ltjson::Json(ltjson::Json::object{{kRouteHeaderName, header}}).dump(), kHeaderTimeoutMs);
    if (written.status() != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Routes::put: Failed to put route header");
        return failed(written.status(), "Failed to put route header");
    }
    return ok();
}

// An empty version stands for a failed lookup. getDescriptors stores nothing under an empty
// version and so finds no match for it, which makes such a request read from the watch.
std::string Routes::getSwVersion(const std::string& serial) const {
    try {
        return DescriptorUtil::getSwVersion(mConnectedDevices, serial);
    } catch (const std::exception&) {
        return {};
    }
}

// The vector must arrive empty, since only an empty one leads to the device read. A serial has a
// single cache entry: if it was stored for version A and the watch now reports B, it does not
// match and the fresh bytes replace it.
Response Routes::getDescriptors(const std::string& serial, std::vector<std::uint8_t>& descriptors) {
    const std::string sw = getSwVersion(serial);
    {
        std::lock_guard<std::mutex> lock(mCacheMutex);
        const auto entry = mCache.find(serial);
        if (entry != mCache.end() && entry->second.first == sw) {
            descriptors = entry->second.second;
        }
    }
    // The mutex is free during this read, so a slow watch does not hold up requests for others.
    // Two requests for one serial may both read; the entry stored last stays.
    if (descriptors.empty()) {
        const Status read =
            DescriptorUtil::readDescriptorsFromDevice(*mDevice, serial, kDescriptorId, descriptors);
        if (read != OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Routes::getDescriptors: Failed to read descriptors.");
            return failed(read, "Failed to read descriptors");
        }
        if (!descriptors.empty() && !sw.empty()) {
            std::lock_guard<std::mutex> lock(mCacheMutex);
            mCache[serial] = {sw, descriptors};
        }
    }
    if (descriptors.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Routes::getDescriptors: No descriptors.");
        return failed(INTERNAL_SERVER_ERROR, "No descriptors");
    }
    return ok();
}

Response Routes::handleDescriptors(BKFL::KflParser& codec, const std::string& serial) {
    std::vector<std::uint8_t> descriptors;
    const Response read = getDescriptors(serial, descriptors);
    if (read.status() != OK) return read;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "Routes::handleDescriptors: %s decode descriptors", serial.c_str());
    try {
        codec.decode(descriptors.data(), descriptors.size());
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Routes::handleDescriptors: Failed to decode descriptors.");
        // Without this the next request would take the same undecodable bytes from the cache and
        // fail again; now it reads them from the watch.
        removeDescriptors(serial);
        return failed(INTERNAL_SERVER_ERROR, "Failed to decode descriptors");
    }
    return ok();
}

void Routes::removeDescriptors(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mCacheMutex);
    mCache.erase(serial);
}

std::size_t Routes::cachedDescriptorCount() const {
    std::lock_guard<std::mutex> lock(mCacheMutex);
    return mCache.size();
}

}  // namespace KDX
