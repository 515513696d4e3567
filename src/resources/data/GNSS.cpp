/*
 * Handles a PUT that names ephemeris files on the local disk: it sends each file to its own upload
 * slot on the watch, then asks the watch for its data format and requests a load only if that
 * format calls for one. The body is checked in full before the first byte is sent, so the later
 * steps read its fields without testing their types again. Requests for a legacy device leave this
 * path once the body has passed and are forwarded by the base class. Each step answers a Response,
 * and the first one that is not OK ends the request and becomes its answer.
 */
#include "resources/data/GNSS.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/data/LocalFile.h"
#include "resources/devices/Device.h"

#include <set>
#include <utility>
#include <vector>

namespace KDX {
namespace {

using ltjson::Json;

// An upload may carry a file of up to 16777215 bytes, hence the longer limit; the format query and
// the load request send no file.
constexpr unsigned long kUploadTimeoutMs = 20000;
constexpr unsigned long kTimeoutMs = 3000;
// The upload goes to the watch as one byte list, whose length has 24 bits.
constexpr std::uint64_t kMaxUploadSize = 16u * 1024 * 1024 - 1;
// Kept in lower case because parsePath lowers the URI part before comparing; a capital letter here
// would never match.
const char* const kResourceName = "ephemerisdata";

Response ok() { return Response(OK, {}, {}, {}); }
Response refused(const char* text) { return Response::makeError(BAD_REQUEST, text); }

// An explicit null counts as absent, so a body with "Filepaths": null and a filled
// "FilepathsByIndex" is taken as the indexed form.
bool has(const Json& body, const char* key) { return body[key].type() != Json::NUL; }

// `rest` comes without a leading slash: serial "123" and "Upload/0" give
// "/net/123/Device/GNSS/ExtendedEphemerisData/Upload/0".
std::string ephemerisPath(const std::string& serial, const std::string& rest) {
    return "/net/" + serial + "/Device/GNSS/ExtendedEphemerisData/" + rest;
}

// Logs the text and answers with the same text. The device's own status stays readable in the text
// even where getExternalErrorMessage replaces it in the response.
Response deviceFailure(const std::string& text, Status status) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "GNSS/Ephemeris::put: %s", text.c_str());
    return Response::makeError(GNSS::getExternalErrorMessage(status), text);
}

}  // namespace

GNSS::GNSS(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
           std::weak_ptr<LT::LatticeBase> lattice)
    : LegacySupport("GNSS", server, std::move(connectedDevices)),
      mDevice(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()), std::set<Status>{}, 3, 0)) {}

// Defined here because the header only forward-declares LT::Sync, and the unique_ptr needs the
// complete type to delete it.
GNSS::~GNSS() = default;

// Only 404 and 503 reach the client unchanged; another failure, such as a 400 from the watch,
// becomes 500, so the client does not take it as a verdict on its own request.
Status GNSS::getExternalErrorMessage(Status status) {
    return status == NOT_FOUND || status == SERVICE_UNAVAILABLE ? status : INTERNAL_SERVER_ERROR;
}

// "123/EphemerisData" gives serial "123" and EPHEMERIS_DATA. "EphemerisData" alone has no serial
// in front, so the serial comes back empty and put answers 404. A third part, as in
// "123/EphemerisData/x", gives NONE. The resource name matches in any letter case; the serial
// keeps its case.
void GNSS::parsePath(const Header& header, std::string& serial, GnssPathResource& resource) const {
    const std::vector<std::string> parts =
        PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    serial = Util::tolower(parts[0]) == kResourceName ? std::string() : parts[0];
    resource =
        parts.size() == 2 && Util::tolower(parts[1]) == kResourceName ? EPHEMERIS_DATA : NONE;
}

// Exactly one of the two forms may be present. An empty array passes in either form, since the
// loops then find nothing to refuse.
Response GNSS::validateParameters(const ltjson::Json& body) {
    const bool byOrder = has(body, "Filepaths");
    const bool byIndex = has(body, "FilepathsByIndex");
    if (byOrder && byIndex) {
        return refused("Specifying both \"Filepaths\" and \"FilepathsByIndex\" is prohibited");
    }
    if (byOrder) {
        const Json& paths = body["Filepaths"];
        if (paths.type() != Json::ARRAY) return refused("\"Filepaths\" must be an array");
        for (const Json& path : paths.array_items()) {
            if (path.type() != Json::STRING) return refused("Invalid filepath");
        }
        return ok();
    }
    if (byIndex) {
        const Json& entries = body["FilepathsByIndex"];
        if (entries.type() != Json::ARRAY) return refused("\"FilepathsByIndex\" must be an array");
        // Slots as they are used: two indexes that name one slot are one index repeated.
        std::set<std::int64_t> slots;
        for (const Json& entry : entries.array_items()) {
            const Json& index = entry["Index"];
            if (index.type() == Json::NUL) return refused("Mandatory \"Index\" field is missing");
            if (index.type() != Json::NUMBER) {
                return refused("\"Index\" field is invalid type (should be number)");
            }
            // insert reports false in `second` when the slot is already in the set. Without this
            // check a later file would go to the same slot as an earlier one in the same request.
            if (!slots.insert(index.int_value()).second) {
                return refused("The same value in \"Index\" fields more than once");
            }
            const Json& path = entry["Filepath"];
            if (path.type() == Json::NUL) return refused("Mandatory \"Filepath\" field is missing");
            if (path.type() != Json::STRING) {
                return refused("\"Filepath\" field is invalid type (should be string)");
            }
        }
        return ok();
    }
    return refused("Either \"Filepaths\" or \"FilepathsByIndex\" field must be specified");
}

Response GNSS::put(const Header& header, const ltjson::Json& body) {
    std::string serial;
    GnssPathResource resource = NONE;
    parsePath(header, serial, resource);
    // Empty when the resource name stands where the serial belongs.
    if (serial.empty()) return Response::makeError(NOT_FOUND, "invalid serial path parameter");
    const Response valid = validateParameters(body);
    if (valid.status() != OK) return valid;
    // Decided before the resource is looked at, so for a legacy device the rest of the path is
    // left for the legacy node to judge.
    if (isLegacy(serial)) return putLegacy(header, body);
    // The serial goes into device paths.
    if (!Device::isSafeSerial(serial)) {
        return Response::makeError(NOT_FOUND, "invalid serial path parameter");
    }
    if (resource != EPHEMERIS_DATA) return Response::makeError(NOT_FOUND, "invalid resource");
    // The load must come after the last upload has succeeded; a failed upload returns first, so
    // the watch is not told to load an incomplete set.
    const Response uploaded = putExtendedEphemerisData(serial, body);
    if (uploaded.status() != OK) return uploaded;
    return loadExtendedEphemerisDataIfNeeded(serial);
}

// Files go one at a time and the first failure stops the run; those already sent are not taken
// back. With "Filepaths" the position is the slot: ["a", "b"] sends a to Upload/0 and b to
// Upload/1.
Response GNSS::putExtendedEphemerisData(const std::string& serial, const ltjson::Json& body) {
    const Json::array& paths = body["Filepaths"].array_items();
    // Also false when the client sent an empty "Filepaths"; the loop below then has no entries
    // either, and the answer is ok with nothing uploaded.
    if (!paths.empty()) {
        for (std::size_t slot = 0; slot < paths.size(); ++slot) {
            const Response uploaded =
                uploadFile(serial, static_cast<std::int64_t>(slot), paths[slot].string_value());
            if (uploaded.status() != OK) return uploaded;
        }
        return ok();
    }
    for (const Json& entry : body["FilepathsByIndex"].array_items()) {
        const Response uploaded =
            uploadFile(serial, entry["Index"].int_value(), entry["Filepath"].string_value());
        if (uploaded.status() != OK) return uploaded;
    }
    return ok();
}

Response GNSS::uploadFile(const std::string& serial, std::int64_t slot, const std::string& path) {
    // What is sent is what was read here, whole; a file that cannot be read whole goes nowhere.
    std::vector<std::uint8_t> bytes;
    // The size limit is passed to the read, so an oversized file is refused with its own status
    // before the watch is contacted.
    const LocalFile read = readLocalFile(path, bytes, kMaxUploadSize);
    if (read == LocalFile::kTooLarge) {
        return Response::makeError(REQUEST_TOO_LARGE, "File in \"" + path + "\" is too large");
    }
    if (read != LocalFile::kRead) {
        return Response::makeError(BAD_REQUEST, "Cannot open file in \"" + path + "\"");
    }
    const Status status = mDevice
                              ->streamOp(ltclient::Operation::PUT,
                                         ephemerisPath(serial, "Upload/" + std::to_string(slot)),
                                         Json(Json::object{{"Data", ""}}).dump(), kUploadTimeoutMs,
                                         bytes, nullptr, false)
                              .status();
    // Only OK counts as success here, whereas the load request also takes ACCEPTED.
    if (status != OK) {
        return deviceFailure(
            "Failed to upload ephemeris data, received " + getStatus(status) + " from device",
            status);
    }
    return ok();
}

// Works on the format the watch reports after the uploads: 1 and negative values finish at once,
// while 0, 2 and 3 send the load request.
Response GNSS::loadExtendedEphemerisDataIfNeeded(const std::string& serial) {
    EphemerisDataFormat format = 0;
    const Response queried = getExtendedEphemerisDataFormat(serial, format);
    if (queried.status() != OK) {
        // Logged here because getExtendedEphemerisDataFormat builds its errors without logging,
        // unlike deviceFailure.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "GNSS/Ephemeris::put: %s",
                     queried.errorText().c_str());
        return queried;
    }
    if (format == 1 || format < 0) return ok();
    const Status status = mDevice->put(ephemerisPath(serial, "Load"), "", kTimeoutMs).status();
    if (status == OK || status == ACCEPTED) return ok();
    return deviceFailure(
        "Failed to load ephemeris data, received " + getStatus(status) + " from device", status);
}

// Sets `format` only when it answers OK; on an error the caller's value is left as it was.
Response GNSS::getExtendedEphemerisDataFormat(const std::string& serial,
                                              EphemerisDataFormat& format) {
    const auto answer = mDevice->get(ephemerisPath(serial, "Format"), "", kTimeoutMs);
    if (answer.status() != OK) {
        return Response::makeError(getExternalErrorMessage(answer.status()),
                                   "Failed to get ephemeris data format, received " +
                                       getStatus(answer.status()) + " from device");
    }
    const Json& content = answer.mBody["Content"];
    // The type is tested first so that a missing or textual "Content" is reported as an error and
    // not read as some number.
    if (content.type() != Json::NUMBER) {
        return Response::makeError(
            INTERNAL_SERVER_ERROR,
            "Failed to get valid ephemeris data format, return value not integer");
    }
    const std::int64_t value = content.int_value();
    // Values from 4 up are an error, but low ones are folded together: 3 stays 3, 4 answers 500,
    // and -7 becomes -1, which the caller treats as no load needed.
    if (value >= 4) {
        return Response::makeError(
            INTERNAL_SERVER_ERROR,
            "Ephemeris data format outside of valid enum scale: " + std::to_string(value));
    }
    format = static_cast<EphemerisDataFormat>(value < -1 ? -1 : value);
    return ok();
}

}  // namespace KDX
