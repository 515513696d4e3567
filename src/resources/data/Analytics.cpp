/*
 * Turns one GET into a chain of device steps: the request path gives the serial, the device is
 * asked to produce its events, and the file it wrote is read back, decoded to JSON and deleted.
 * The per-serial lock is taken before the device is asked and held until the chain returns, so the
 * steps of two requests for one watch cannot mix. Descriptors go through a cache shared by
 * requests for different serials, which has its own mutex. If decoding fails, the cached
 * descriptors are dropped so that the next request reads them from the device again.
 */
#include "resources/data/Analytics.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "platform/json/JsonText.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <set>
#include <sstream>
#include <utility>

namespace KDX {

const char* const Analytics::SYSTEMEVENTS_FILENAME = "sysevt.kbm";
const char* const Analytics::SYSTEMEVENT_RESOURCE = "systemevents";

namespace {

constexpr unsigned long kEventsTimeoutMs = 10000;
const char* const kSystemEventsDescriptorIdentifier = "SYSEVENTS";

std::string statusName(Status status) {
    std::ostringstream text;
    text << status;
    return text.str();
}

}  // namespace

// The lattice is locked once, here: if it has expired or is not an LT::Lattice, the cast yields a
// null pointer and that is what the Sync object receives.
Analytics::Analytics(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                     std::weak_ptr<LT::LatticeBase> lattice,
                     std::shared_ptr<LT::Filesystem> fileSystem)
    : ServerNode<JsonBody>("Analytics", server, true),
      mConnectedDevices(std::move(connectedDevices)),
      mDevice(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()), std::set<Status>{}, 3, 0)),
      mFileSystem(std::move(fileSystem)) {}

// Defined here because destroying mDevice needs the complete Sync type, which this file includes.
Analytics::~Analytics() = default;

// The request body is ignored. A path without a serial and a path with an unknown resource both
// answer 404, with different texts.
Response Analytics::get(const Header& header, const ltjson::Json&) {
    std::string serial;
    AnalyticsResource resource = NONE;
    parsePath(header, getFullName(), serial, resource);
    if (serial.empty()) return Response::makeError(NOT_FOUND, "invalid path - no serial");
    if (resource != SYSTEMEVENTS) return Response::makeError(NOT_FOUND, "invalid resource");
    return handleSystemeventGet(serial);
}

// Empty pieces are skipped, so doubled or trailing slashes do no harm, and the resource name is
// compared in lower case. A subpath "ABC/SystemEvents/" gives serial "ABC" and SYSTEMEVENTS;
// "ABC/systemevents/x" has three pieces, so the serial is set but the resource stays NONE.
void Analytics::parsePath(const Header& header, const std::string& nodeFullName,
                          std::string& serial, AnalyticsResource& resource) {
    serial.clear();
    resource = NONE;
    std::vector<std::string> pieces;
    std::istringstream in(PathParseUtil::getSubPath(nodeFullName, header.mUri));
    for (std::string piece; std::getline(in, piece, '/');) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.empty()) return;
    serial = pieces[0];
    if (pieces.size() == 2 && Util::tolower(pieces[1]) == SYSTEMEVENT_RESOURCE) {
        resource = SYSTEMEVENTS;
    }
}

Status Analytics::getExternalErrorMessage(Status status) {
    return status == NOT_FOUND || status == SERVICE_UNAVAILABLE ? status : INTERNAL_SERVER_ERROR;
}

Response Analytics::handleSystemeventGet(const std::string& serial) {
    // Must stay a named local: it lives until this function returns, and so covers reading and
    // deleting the file as well.
    const SerialLocks::Hold hold = mFileLocks.lock(serial);
    const std::string contract =
        ltjson::Json(ltjson::Json::object{{"filename", ltjson::Json(SYSTEMEVENTS_FILENAME)}})
            .dump();
    const auto answer = mDevice->op(ltclient::Operation::GET, "/net/" + serial + "/Analytics/Data",
                                    contract, kEventsTimeoutMs);
    const Status status = answer.status();
    // CREATED means the device has written the file, and NO_CONTENT is passed on as it is.
    // Anything else counts as a failure, even OK.
    if (status == CREATED) return handleGeneratedSystemevents(serial);
    if (status == NO_CONTENT) return Response(NO_CONTENT, {}, {}, {});
    // The caller gets the reduced status, while the text keeps the device's own code for
    // diagnosis.
    return Response::makeError(
        getExternalErrorMessage(status),
        "Analytics::Systemevents::get: Could not get events, code " + statusName(status));
}

Response Analytics::handleGeneratedSystemevents(const std::string& serial) {
    std::vector<std::uint8_t> events;
    const Status read = mFileSystem->readFile(serial, SYSTEMEVENTS_FILENAME, events);
    if (read != OK) {
        return Response::makeError(
            getExternalErrorMessage(read),
            "Analytics::Systemevents::get: Could not read event file, code " + statusName(read));
    }
    // The response is built before the file is deleted, and the deletion happens whether or not
    // decoding worked. A file that cannot be decoded is therefore not met again by the next
    // request.
    Response response = handleSystemeventBinary(serial, events);
    // A failed deletion is only logged; the response already built is still returned.
    if (mFileSystem->deleteFile(serial, SYSTEMEVENTS_FILENAME) != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Analytics::get: Failed to delete %s",
                     SYSTEMEVENTS_FILENAME);
    }
    return response;
}

Response Analytics::handleSystemeventBinary(const std::string& serial,
                                            const std::vector<std::uint8_t>& events) {
    const std::string sw = DescriptorUtil::getSwVersion(mConnectedDevices, serial);
    // Checked before the descriptors are fetched, so an empty file costs no descriptor read from
    // the device.
    if (events.empty()) return Response::makeError(NO_CONTENT, "Empty systemevents");

    std::vector<std::uint8_t> descriptors;
    // Captures serial by reference, which is fine because the reader is used only during the
    // getDescriptors() call below.
    const DescriptorUtil::Reader reader = [this, &serial](std::vector<std::uint8_t>& bytes) {
        return DescriptorUtil::readDescriptorsFromDevice(*mDevice, serial,
                                                         kSystemEventsDescriptorIdentifier, bytes);
    };
    // An empty identifier keeps them in memory only.
    const Response found = DescriptorUtil::getDescriptors(serial, sw, mDescriptors, reader,
                                                          mDescriptorMutex, descriptors, "");
    if (found.status() != OK) {
        return Response::makeError(
            getExternalErrorMessage(found.status()),
            "Could not read descriptors, code " + statusName(found.status()));
    }

    // The empty version and identifier limit the removal to the cache entry in memory; no store
    // file is touched.
    const auto dropDescriptors = [&] {
        DescriptorUtil::removeDescriptors(serial, "", mDescriptorMutex, mDescriptors, "");
    };
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Analytics::get: %s decode descriptors",
                 serial.c_str());
    // The parser has to take in the descriptors before it can decode events. Either step failing
    // may be the fault of the descriptors, so both handlers drop them.
    BKFL::KflParser parser;
    try {
        parser.decode(descriptors.data(), descriptors.size());
    } catch (const std::exception&) {
        dropDescriptors();
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode descriptors");
    }
    std::string decoded;
    try {
        decoded = sjson::write(parser.decodeToJson(events.data(), events.size(), false));
    } catch (const std::exception&) {
        dropDescriptors();
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode events");
    }
    return Response(OK, std::move(decoded), {}, {});
}

}  // namespace KDX
