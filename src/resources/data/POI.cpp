/*
 * Lists, reads, changes, removes and adds points of interest on a connected device. Each verb
 * first calls front, which parses the path and either produces the final answer, from a refusal or
 * from the legacy route, or returns an empty response that means go on. Clients name a point by
 * its creation date while the device wants its position, so get, put and del look the date up in
 * the device's list and then use the position found. The lock on the serial spans both steps, so
 * that another request through this object cannot change the list in between.
 */
#include "resources/data/POI.h"

#include "core/common/StringConversions.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "platform/url/Url.h"
#include "resources/devices/Device.h"

#include <cctype>
#include <set>
#include <utility>
#include <vector>

namespace KDX {
namespace {

using ltjson::Json;

// Applies to each single device call, not to a whole request: a list read in several fragments may
// wait this long for every one of them.
constexpr unsigned long kTimeoutMs = 3000;
const char* const kInvalidPath = "invalid path";
const char* const kMissingParameters = "invalid path - missing path parameters";
const char* const kInvalidDate = "invalid path - invalid creation date";

// These path failures reach the client as the body of the 400.
Response pathFailure(const char* text) { return Response(BAD_REQUEST, text, {}, {}); }

Response ok() { return Response(OK, {}, {}, {}); }

// Leading decimal digits as an unsigned 32-bit number; false without a leading digit or when
// the digits do not fit.
bool readCreationDate(const std::string& text, std::uint32_t& date) {
    // The cast is needed because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        // Stops at the first character that is no digit and keeps what was read, so "1700abc"
        // gives 1700.
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so value stays below 43 billion and cannot overflow its 64
        // bits however long the text is. 4294967295 is accepted, 4294967296 is not.
        if (value > 0xFFFFFFFFu) return false;
    }
    date = static_cast<std::uint32_t>(value);
    return true;
}

// Joins the parts without escaping, so the serial must have passed the check in front. For serial
// 123 and "List" the path is /net/123/Navigation/Poi/List.
std::string poiPath(const std::string& serial, const std::string& rest) {
    return "/net/" + serial + "/Navigation/Poi/" + rest;
}
}  // namespace

POI::POI(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
         std::weak_ptr<LT::LatticeBase> lattice)
    : LegacySupport("POI", server, std::move(connectedDevices)),
      mDevice(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()), std::set<Status>{}, 3, 0)) {}

POI::~POI() = default;

// Meant for failures only: any status outside these three, OK included, comes out as
// INTERNAL_SERVER_ERROR, so callers test for success first.
Status POI::getExternalErrorMessage(Status status) {
    return status == BAD_REQUEST || status == NOT_FOUND || status == SERVICE_UNAVAILABLE
               ? status
               : INTERNAL_SERVER_ERROR;
}

Response POI::parsePath(const Header& header, std::string& serial, std::uint32_t& creationDate,
                        PoiResource& kind, bool serialOnly) const {
    // The outputs start from known values, so a refused path cannot leave the caller with those of
    // an earlier parse.
    serial.clear();
    creationDate = 0;
    kind = NONE;
    const auto url = platform::Url::parse(header.mUri);
    if (!url) return pathFailure(kInvalidPath);
    // The node's name may begin in the host part of the URI, so host and path are joined before
    // comparing.
    const std::string text = url->host() + url->path();
    // Lower case serves only the comparison; the serial is later cut from text and keeps its own
    // case.
    const std::string node = Util::tolower(getFullName());
    const std::string lower = Util::tolower(text);
    // The core drops a trailing "/", so the node's own path stands for nothing after it.
    if (lower == node) return pathFailure(kMissingParameters);
    // The slash takes part in the comparison, so a path whose name merely begins with the node's
    // name is refused.
    if (lower.compare(0, node.size() + 1, node + "/") != 0) return pathFailure(kInvalidPath);

    std::vector<std::string> pieces;
    const std::string rest = text.substr(node.size() + 1);
    std::string::size_type start = 0;
    while (start <= rest.size()) {
        auto slash = rest.find('/', start);
        if (slash == std::string::npos) slash = rest.size();
        // Empty pieces are skipped, so doubled and trailing slashes do no harm: "123//list/" gives
        // "123" and "list".
        if (slash > start) pieces.push_back(rest.substr(start, slash - start));
        start = slash + 1;
    }
    if (pieces.empty()) return pathFailure(kMissingParameters);
    serial = pieces[0];
    kind = POINT;
    // Adding a point needs no date, so for POST whatever follows the serial is ignored.
    if (serialOnly) return {};
    if (pieces.size() == 1) return pathFailure("invalid path - missing creation date");
    if (pieces.size() > 2) return pathFailure("invalid path - too many parameters");
    // Tested before the date, since "list" starts with no digit and would otherwise be refused as
    // an invalid one.
    if (Util::tolower(pieces[1]) == "list") {
        kind = LIST;
        return {};
    }
    if (!readCreationDate(pieces[1], creationDate)) {
        return Response::makeError(BAD_REQUEST, kInvalidDate);
    }
    return {};
}

// An empty response tells the verb to go on; anything else is the final answer and is returned as
// it is. That need not be a failure, because a legacy device's successful answer comes back the
// same way.
Response POI::front(const Header& header, const ltjson::Json& body, int operation,
                    std::string& serial, std::uint32_t& creationDate, PoiResource& kind) {
    const Response parsed = parsePath(header, serial, creationDate, kind, operation == POST);
    if (!parsed.empty()) return parsed;
    // Only a single point can be changed or removed.
    if (kind == LIST && (operation == PUT || operation == DEL)) {
        // For a list path the date is still 0, so without this refusal put and del would search
        // for a point created at 0.
        return Response::makeError(BAD_REQUEST, kInvalidDate);
    }
    // Decided before the serial is checked, so the check below applies only to devices reached
    // through device paths built here.
    if (isLegacy(serial)) return doOp(operation, convertToLegacyHeader(header), body);
    // The serial goes into device paths.
    if (!Device::isSafeSerial(serial)) return pathFailure(kMissingParameters);
    return {};
}

Response POI::get(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint32_t date = 0;
    PoiResource kind = NONE;
    const Response refused = front(header, body, GET, serial, date, kind);
    if (!refused.empty()) return refused;
    // Taken after front, so refused and legacy requests do not wait for it. It is held until the
    // method returns.
    const SerialLocks::Hold hold = mWatchLocks.lock(serial);
    if (kind == LIST) return getList(serial);
    std::uint32_t position = 0;
    const Response found = getIndex(serial, date, position);
    if (found.status() != OK) return found;
    return getPoiWithIndex(serial, position);
}

Response POI::put(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint32_t date = 0;
    PoiResource kind = NONE;
    const Response refused = front(header, body, PUT, serial, date, kind);
    if (!refused.empty()) return refused;
    const SerialLocks::Hold hold = mWatchLocks.lock(serial);
    std::uint32_t position = 0;
    const Response found = getIndex(serial, date, position);
    // A date that is not found, or a list that cannot be read, ends the request before anything is
    // written to the device.
    if (found.status() != OK) return found;
    return modifyPoiWithIndex(serial, position, body);
}

Response POI::del(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint32_t date = 0;
    PoiResource kind = NONE;
    const Response refused = front(header, body, DEL, serial, date, kind);
    if (!refused.empty()) return refused;
    // A position is just a place in the list. If the lookup and the removal were not under one
    // lock, a change in between could make the position stand for another point.
    const SerialLocks::Hold hold = mWatchLocks.lock(serial);
    std::uint32_t position = 0;
    const Response found = getIndex(serial, date, position);
    if (found.status() != OK) return found;
    return deletePoiWithIndex(serial, position);
}

Response POI::post(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint32_t date = 0;
    PoiResource kind = NONE;
    const Response refused = front(header, body, POST, serial, date, kind);
    if (!refused.empty()) return refused;
    // There is no lookup here, but the lock keeps an addition from falling between the lookup and
    // the access of another request for the same serial.
    const SerialLocks::Hold hold = mWatchLocks.lock(serial);
    return addPoi(serial, body);
}

// Reads one piece of the list, starting at the given offset. CONTINUE tells the callers that more
// follows and OK that this was the last piece; the body is the creation array as JSON text, which
// fragmentDates parses again.
Response POI::getListFragment(const std::string& serial, std::uint32_t offset) {
    const auto answer = mDevice->get(poiPath(serial, "List"),
                                     Json(Json::object{{"Offset", offset}}).dump(), kTimeoutMs);
    const Status status = answer.status();
    if (status == CONTINUE || status == OK) {
        const Json& content = answer.mBody["Content"];
        if (content.type() != Json::OBJECT) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "missing/invalid content field");
        }
        const Json& creation = content["creation"];
        if (creation.type() != Json::ARRAY) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "invalid POI list from device");
        }
        return Response(status, creation.dump(), {}, {});
    }
    // Turned into an ordinary last fragment with no entries, so getList answers an empty list and
    // getIndex reports that the point was not found.
    if (status == NO_CONTENT) return Response(OK, "[]", {}, {});
    return Response::makeError(status, "Failed to get POI list fragment");
}

namespace {

// The fragment's dates; false when its text is no array.
bool fragmentDates(const Response& fragment, Json::array& dates) {
    std::string error;
    const Json parsed = Json::parse(fragment.message(), error);
    if (!error.empty() || parsed.type() != Json::ARRAY) return false;
    dates = parsed.array_items();
    return true;
}

// The client gets the narrowed status, while the text keeps the one the fragment read ended with.
Response listFailure(Status status) {
    return Response::makeError(POI::getExternalErrorMessage(status),
                               "Couldn't get POI list, status " + getStatus(status));
}

}  // namespace

Response POI::getList(const std::string& serial) {
    Json::array collected;
    for (unsigned attempt = 0;; ++attempt) {
        // The number of dates collected so far is the next offset: after fragments of 20 and 15
        // dates the reads have used offsets 0 and 20, and 35 dates are held.
        const Response fragment =
            getListFragment(serial, static_cast<std::uint32_t>(collected.size()));
        if (fragment.status() != CONTINUE && fragment.status() != OK) {
            return listFailure(fragment.status());
        }
        Json::array dates;
        if (!fragmentDates(fragment, dates)) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "invalid POI list from POI::getList");
        }
        collected.insert(collected.end(), dates.begin(), dates.end());
        if (fragment.status() == OK) return Response(OK, Json(collected).dump(), {}, {});
        // Bounds the loop for a device that keeps answering CONTINUE, for instance with empty
        // fragments that never move the offset on.
        if (attempt + 1 >= kMaxFragmentReads) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "Too many list read attempts");
        }
    }
}

Response POI::getIndex(const std::string& serial, std::uint32_t creationDate,
                       std::uint32_t& position) {
    // Kept in 64 bits so that a sum beyond the 32-bit range can be noticed before it is narrowed
    // for the device call.
    std::uint64_t offset = 0;
    for (unsigned attempt = 0;; ++attempt) {
        const Response fragment = getListFragment(serial, static_cast<std::uint32_t>(offset));
        if (fragment.status() != CONTINUE && fragment.status() != OK) {
            return listFailure(fragment.status());
        }
        Json::array dates;
        if (!fragmentDates(fragment, dates)) {
            return Response::makeError(INTERNAL_SERVER_ERROR,
                                       "invalid POI list from POI::getListFragment");
        }
        for (std::size_t i = 0; i < dates.size(); ++i) {
            // Every 32-bit integer is exact as a double, so comparing with == is reliable here.
            // Entries that are no numbers are passed over but still count towards the position.
            if (dates[i].type() == Json::NUMBER &&
                dates[i].number_value() == static_cast<double>(creationDate)) {
                if (offset + i > 0xFFFFFFFFu) break;
                // The position counts across fragments: a match at index 3 of the fragment read
                // from offset 20 is position 23. If a date occurs twice, the first one wins.
                position = static_cast<std::uint32_t>(offset + i);
                return ok();
            }
        }
        // Only the last fragment proves that the date is absent; running out of attempts below is
        // reported as a server error instead.
        if (fragment.status() == OK) return Response::makeError(NOT_FOUND, "Could not find POI");
        // Also gives up when the next offset would no longer fit the 32 bits that getListFragment
        // takes.
        if (attempt + 1 >= kMaxFragmentReads || offset + dates.size() > 0xFFFFFFFFu) {
            return Response::makeError(INTERNAL_SERVER_ERROR,
                                       "Could not find POI - all list read attempts done");
        }
        offset += dates.size();
    }
}

Response POI::getPoiWithIndex(const std::string& serial, std::uint32_t position) {
    const auto answer =
        mDevice->get(poiPath(serial, std::to_string(position) + "/Data"), "", kTimeoutMs);
    if (answer.status() != OK) {
        return Response::makeError(getExternalErrorMessage(answer.status()),
                                   "Could not get POI with index " + std::to_string(position) +
                                       ", code " + getStatus(answer.status()));
    }
    const Json& content = answer.mBody["Content"];
    if (content.type() != Json::OBJECT) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "missing/invalid content field");
    }
    // The device's content object is passed on as it came, without the envelope around it.
    return Response(OK, content.dump(), {}, {});
}

Response POI::modifyPoiWithIndex(const std::string& serial, std::uint32_t position,
                                 const ltjson::Json& body) {
    const auto answer =
        mDevice->put(poiPath(serial, std::to_string(position) + "/Data"), body.dump(), kTimeoutMs);
    // Only OK counts as done. Another success status would also be answered as an error, since
    // getExternalErrorMessage does not let it through.
    if (answer.status() != OK) {
        return Response::makeError(getExternalErrorMessage(answer.status()),
                                   "Could not modify POI with index " + std::to_string(position) +
                                       ", code " + getStatus(answer.status()));
    }
    return ok();
}

Response POI::deletePoiWithIndex(const std::string& serial, std::uint32_t position) {
    // Removal is a put as well, on the Remove resource of the position and with no body.
    const auto answer =
        mDevice->put(poiPath(serial, std::to_string(position) + "/Remove"), "", kTimeoutMs);
    if (answer.status() != OK) {
        return Response::makeError(getExternalErrorMessage(answer.status()),
                                   "Could not delete POI with index " + std::to_string(position) +
                                       ", code " + getStatus(answer.status()));
    }
    return ok();
}

Response POI::addPoi(const std::string& serial, const ltjson::Json& body) {
    // The Add path carries no position, so nothing has to be looked up first, and the answer does
    // not tell the client where the point ended up.
    const auto answer = mDevice->put(poiPath(serial, "Add"), body.dump(), kTimeoutMs);
    if (answer.status() != OK) {
        return Response::makeError(getExternalErrorMessage(answer.status()),
                                   "Could not add POI, code " + getStatus(answer.status()));
    }
    return ok();
}

}  // namespace KDX
