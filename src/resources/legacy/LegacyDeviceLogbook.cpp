/*
 * Answers GET and PUT requests for a legacy device's logbook by passing them to a LogbookProvider
 * that is held weakly and locked anew for each call. A request runs through parsePath, then
 * lockDevice, then the handler for its resource, and the reservation lasts until the response is
 * built. The exception is a PUT of "status", which is answered before any locking. In the other
 * direction, doUpdateProgress sends read progress out as a PUT through the server, and
 * sendNewLogNotification turns the provider's new-move callback into an event for subscribers.
 */
#include "resources/legacy/LegacyDeviceLogbook.h"

#include "core/common/Paths.h"
#include "core/common/StringConversions.h"
#include "core/kdx/Event.h"
#include "core/kdx/Events.h"
#include "core/kdx/PathParseUtil.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Server.h"
#include "core/kdx/ValidSerial.h"
#include "legacy/service/LogbookProvider.h"
#include "resources/data/Logbook.h"
#include "resources/data/TargetFile.h"
#include "resources/legacy/DeviceResultResponse.h"
#include "resources/legacy/SplitPath.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace Vellum {
namespace {

using KDX::DeviceResultResponse;
using KDX::Response;

// Sent both when the file can't be opened and when the finished file can't be committed, so a
// client sees one text for either failure.
const char* const kDataOpenError = "Failed to open file for the data";
const char* const kSummaryOpenError = "Failed to open file for the summary";

Response ok() { return Response(KDX::OK, {}, {}, {}); }
Response failed(KDX::Status status, std::string text) {
    return Response::makeError(status, std::move(text));
}

// Tells a key that is present with a null value from one that is missing, which a look at the
// value's type can't do. A body that isn't an object has no members.
bool hasMember(const ltjson::Json& body, const char* key) {
    if (body.type() != ltjson::Json::OBJECT) return false;
    const auto& members = body.object_items();
    return std::any_of(members.begin(), members.end(),
                       [&](const ltjson::Json::object::value_type& m) { return m.first == key; });
}

// A file parameter of the body: the long form (a file URI) when the body has it, else the
// short form (a name in the data directory).
struct FileKey {
    // The long form wins by its mere presence: with {"DataFileURI": null, "DataFile": "a"} the key
    // is DataFileURI, the value is null and absent() is true, so "a" is not used.
    FileKey(const ltjson::Json& body, const char* uriKey, const char* nameKey)
        : isUri(hasMember(body, uriKey)), key(isUri ? uriKey : nameKey), value(body[key]) {}

    bool absent() const { return value.type() == ltjson::Json::NUL; }
    bool isText() const { return value.type() == ltjson::Json::STRING; }
    // Where the file lies; empty when the value would lead outside the places files may go.
    std::string path() const { return KDX::Logbook::getFullFilePath(value.string_value(), isUri); }

    // The constructor derives key from isUri and value from key, and members are initialised in
    // the order of declaration, so these three must stay in this order.
    bool isUri;
    std::string key;
    ltjson::Json value;
};

}  // namespace

LegacyDeviceLogbook::LegacyDeviceLogbook(const KDX::Server* server,
                                         std::weak_ptr<LogbookProvider> provider)
    : KDX::LegacySupport("Logbook", server, {}), mProvider(std::move(provider)) {}

LegacyDeviceLogbook::~LegacyDeviceLogbook() = default;

// Hooks the node up to the provider's new-move callback. This can't move to the constructor,
// because weak_from_this yields nothing until a shared_ptr owns the object.
void LegacyDeviceLogbook::registerFinished() {
    KDX::LegacySupport::registerFinished();
    // The handler may outlive this node in the provider: it holds the node weakly.
    if (const auto logbookProvider = mProvider.lock()) {
        std::weak_ptr<Node> self = weak_from_this();
        logbookProvider->setNewMoveNotificationHandler([self](const std::string& serial) {
            // The weak pointer is to the base Node, hence the cast. Once the node is gone the lock
            // gives null and the notification is dropped.
            if (const auto node = std::dynamic_pointer_cast<LegacyDeviceLogbook>(self.lock())) {
                node->sendNewLogNotification(serial);
            }
        });
    }
}

// Splits the URI below this node into serial, optional log id and resource.
// "<serial>/byid/42/Data" gives byId true, logId 42 and resource "data"; "<serial>/Entries" gives
// "entries" with logId left at 0. Keywords are lowercased, the serial keeps its case. A path of
// the wrong shape ends with an empty resource, which matches no handler and so becomes "invalid
// resource".
LegacyDeviceLogbook::Request LegacyDeviceLogbook::parsePath(const KDX::Header& header) const {
    const std::vector<std::string> parts =
        KDX::PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    Request request;
    request.serial = parts[0];
    if (parts.size() > 1) {
        const std::string second = Util::tolower(parts[1]);
        request.byId = second == "byid";
        if (!request.byId) request.resource = second;
    }
    // A third part is a log id after "byid"; after anything else it makes the path invalid, so
    // "<serial>/entries/x" loses its resource.
    if (parts.size() > 2) {
        if (request.byId) {
            request.logId = KDX::pathId(parts[2]);
        } else {
            request.resource.clear();
        }
    }
    if (parts.size() > 3) {
        request.resource = request.byId ? Util::tolower(parts[3]) : std::string();
    }
    // No path has more than four parts, so "<serial>/byid/42/data/x" is refused even though its
    // fourth part is a known resource.
    if (parts.size() > 4) request.resource.clear();
    return request;
}

// The returned shared_ptr keeps the provider alive for as long as the caller works with it. The
// refusal is written only when null is returned, so callers return it in just that case.
std::shared_ptr<LogbookProvider> LegacyDeviceLogbook::provider(Response& refusal) const {
    auto found = mProvider.lock();
    if (!found) refusal = failed(KDX::INTERNAL_SERVER_ERROR, "Logbook not available");
    return found;
}

Response LegacyDeviceLogbook::get(const KDX::Header& header, const ltjson::Json& body) {
    const Request request = parsePath(header);
    Response refusal;
    const auto reservation = lockDevice(request.serial, refusal);
    // A missing reservation doesn't stop the request by itself; it is turned away only when
    // lockDevice also filled in a refusal.
    if (!reservation && !refusal.empty()) return refusal;

    const std::string& resource = request.resource;
    if (resource == "init") return initLogbook(request.serial);
    if (resource == "entries") return getEntries(request.serial, body);
    if (resource == "summary") {
        return failed(KDX::NOT_IMPLEMENTED, "Summary reading not supported with legacy devices");
    }
    // "data" may answer with the log in the response itself, while "tofile" passes true and writes
    // to files only.
    if (resource == "data") return getDataAndSummary(request.serial, request.logId, body, false);
    if (resource == "tofile") return getDataAndSummary(request.serial, request.logId, body, true);
    if (resource == "synced") return getSyncedState(request.serial, request.logId);
    return failed(KDX::NOT_FOUND, "invalid resource");
}

Response LegacyDeviceLogbook::put(const KDX::Header& header, const ltjson::Json& body) {
    const Request request = parsePath(header);
    // Progress reports of a running read pass here: they must not wait for its reservation.
    if (request.resource == "status") return ok();
    Response refusal;
    const auto reservation = lockDevice(request.serial, refusal);
    if (!reservation && !refusal.empty()) return refusal;
    if (request.resource == "synced") {
        // With a log id the body's State is stored for that one log; without one all logs are
        // marked and the body is not read.
        return request.byId ? putSyncedState(request.serial, request.logId, body)
                            : putAllSynced(request.serial);
    }
    return failed(KDX::NOT_FOUND, "invalid resource");
}

Response LegacyDeviceLogbook::initLogbook(const std::string& serial) {
    Response refusal;
    const auto logbook = provider(refusal);
    if (!logbook) return refusal;
    // Hands this node over as the listener, which is how progress gets back to doUpdateProgress.
    if (!logbook->initLogbook(serial, *this)) {
        return failed(KDX::INTERNAL_SERVER_ERROR, "Failed to init logbook");
    }
    return ok();
}

Response LegacyDeviceLogbook::getEntries(const std::string& serial, const ltjson::Json& body) {
    Response refusal;
    const auto logbook = provider(refusal);
    if (!logbook) return refusal;
    std::string entries;
    // The request body goes to the provider as it came, and the text it fills in becomes the
    // response content unchanged.
    const DeviceResult result = logbook->getLogbook(serial, body, entries);
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result, "Failed to get logbook from the device");
    }
    return Response(KDX::OK, std::move(entries), {}, {});
}

Response LegacyDeviceLogbook::getSyncedState(const std::string& serial, std::uint32_t logId) {
    Response refusal;
    const auto logbook = provider(refusal);
    if (!logbook) return refusal;
    bool synced = false;
    const DeviceResult result = logbook->getSyncedState(serial, logId, synced);
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result, "Failed to get sync state for the move");
    }
    // The content is a bare JSON boolean, not an object.
    return Response(KDX::OK, synced ? "true" : "false", {}, {});
}

Response LegacyDeviceLogbook::putSyncedState(const std::string& serial, std::uint32_t logId,
                                             const ltjson::Json& body) {
    const ltjson::Json& state = body["State"];
    // Checked before the provider is looked up, so a missing State or one such as 1 or "true" is a
    // bad request whether or not the service is there.
    if (state.type() != ltjson::Json::BOOL) {
        return failed(KDX::BAD_REQUEST, "State-parameter missing or invalid type");
    }
    Response refusal;
    const auto logbook = provider(refusal);
    if (!logbook) return refusal;
    return DeviceResultResponse(logbook->putSyncedState(serial, logId, state.bool_value()));
}

Response LegacyDeviceLogbook::putAllSynced(const std::string& serial) {
    Response refusal;
    const auto logbook = provider(refusal);
    if (!logbook) return refusal;
    return DeviceResultResponse(logbook->putAllSynced(serial));
}

// Reads one log and sends it to a data file, a summary file, both, or the response. Both files are
// opened before the device is asked, so a bad path fails without a read, and they are committed
// only after the read succeeded.
Response LegacyDeviceLogbook::getDataAndSummary(const std::string& serial, std::uint32_t logId,
                                                const ltjson::Json& body, bool filesOnly) {
    Response refusal;
    const auto logbook = provider(refusal);
    if (!logbook) return refusal;
    const FileKey target(body, "ToFileURI", "ToFile");
    const FileKey data(body, "DataFileURI", "DataFile");
    const FileKey summary(body, "SummaryFileURI", "SummaryFile");
    if (filesOnly) {
        // With nowhere to write there is nothing to do, so the device isn't read and the request
        // succeeds.
        if (data.absent() && summary.absent()) return ok();
        if (!target.absent()) {
            return failed(KDX::BAD_REQUEST, "Invalid mix of " + target.key + " and " + data.key +
                                                "/" + summary.key + " parameters");
        }
        // Past this loop at least one of the two is text, so a "tofile" request always has a file
        // open below and never reaches the inline branch.
        for (const FileKey* file : {&data, &summary}) {
            if (!file->absent() && !file->isText()) {
                return failed(KDX::BAD_REQUEST, "Invalid " + file->key + " parameter value");
            }
        }
    }

    // Files are written beside their targets and renamed into place once the log is read.
    std::unique_ptr<KDX::TargetFile> dataFile;
    // DataFile comes first, then ToFile. When neither is text there is no data file, and the log
    // is returned inline unless a summary file was asked for.
    const FileKey* dataChoice = data.isText() ? &data : target.isText() ? &target : nullptr;
    if (dataChoice) {
        const std::string path = dataChoice->path();
        // An empty path means the value was refused; no TargetFile is made for it, and the check
        // below reports it like a file that failed to open.
        if (!path.empty()) dataFile = std::make_unique<KDX::TargetFile>(path);
        if (!dataFile || !dataFile->isOpen()) return failed(KDX::BAD_REQUEST, kDataOpenError);
    }
    std::unique_ptr<KDX::TargetFile> summaryFile;
    if (summary.isText()) {
        const std::string path = summary.path();
        if (!path.empty()) summaryFile = std::make_unique<KDX::TargetFile>(path);
        if (!summaryFile || !summaryFile->isOpen()) {
            return failed(KDX::BAD_REQUEST, kSummaryOpenError);
        }
    }

    DeviceResult result = DEVICE_RESULT_OK;
    std::ostringstream inline_;
    if (summaryFile) {
        // A stream that was never opened discards what is written to it. It stands in for the data
        // when only a summary is wanted, since getLogEntry takes its data stream by reference.
        std::ofstream dropped;
        std::ostream& out = dataFile ? dataFile->stream() : dropped;
        result = logbook->getLogEntry(serial, logId, out, &summaryFile->stream());
    } else if (dataFile) {
        result = logbook->getLogEntry(serial, logId, dataFile->stream(), nullptr);
    } else {
        result = logbook->getLogEntry(serial, logId, inline_, nullptr);
    }
    if (result != DEVICE_RESULT_OK) {
        return DeviceResultResponse::error(result, "Failed to get log entry from the device");
    }
    // Returning earlier on a device error leaves both files uncommitted, so a failed read doesn't
    // replace an existing target.
    if (dataFile && !dataFile->commit()) return failed(KDX::BAD_REQUEST, kDataOpenError);
    if (summaryFile && !summaryFile->commit()) return failed(KDX::BAD_REQUEST, kSummaryOpenError);
    if (!dataFile && !summaryFile) return Response(KDX::OK, inline_.str(), {}, {});
    return ok();
}

// Broadcasts progress as a PUT on the logbook's Status path. The cleaned serial is used in both
// the path and the body so that the two agree. The callback ignores the outcome, as nobody waits
// for it, and without a server the report is dropped.
void LegacyDeviceLogbook::doUpdateProgress(int percent, const std::string& serial) {
    const KDX::Server* server = getServer();
    if (!server) return;
    const std::string clean = KDX::validSerial(serial);
    const ltjson::Json body(ltjson::Json::object{{"Serial", clean}, {"Progress", percent}});
    server->put(KDX::privateApiRoot() + "/Logbook/" + clean + "/Status", body.dump(),
                KDX::Server::Function([](std::uint32_t, KDX::CallType, const KDX::Header&,
                                         const void*) { return Response(); }));
}

// Tells subscribers that a device has a new log. The event node is looked up on first use and
// again whenever the cached weak reference has expired; if none is found, the notification is
// dropped.
void LegacyDeviceLogbook::sendNewLogNotification(const std::string& serial) {
    std::shared_ptr<KDX::Events> events;
    {
        // The lock covers only the lookup and the cache. It is released before the send, so a slow
        // delivery doesn't hold up other notifications.
        std::lock_guard<std::mutex> lock(mEventsMutex);
        events = mEvents.lock();
        if (!events) {
            events = std::dynamic_pointer_cast<KDX::Events>(
                find(Vellum::getApiRoot() + "/EventListener", true));
            mEvents = events;
        }
    }
    if (!events) return;
    // The part after the serial must match the path that subscriptionRequest accepts, or
    // subscribers would wait on a path that gets no events.
    const std::string uri = serial + "/Logbook/UnsynchronisedLogs";
    events->send(uri, KDX::Event::create("1", KDX::PUT, uri, Response()), false);
}

// The comparison is exact, including case and the leading slash. The accepted answer carries a
// fixed content of 0 and doesn't ask the device.
Response LegacyDeviceLogbook::subscriptionRequest(const std::string& subPath) const {
    if (subPath == "/Logbook/UnsynchronisedLogs")
        return Response(KDX::OK, "{\"Content\":0}", {}, {});
    return failed(KDX::NOT_FOUND, "No such resource.");
}

}  // namespace Vellum
