/*
 * Keeps a table from URI text to the ids of the tasks subscribed to it, and hands an event to the
 * callbacks of the matching tasks. A subscription enters through post, which first asks the legacy
 * device or the middleware where the URI names one, and leaves through delTask or
 * unsubscribeDevice. Events come in through send or sendToListeners, are matched in checkEvent and
 * go out in sendEvents. The table is guarded by mSubscriptionLock, which stays held while
 * callbacks run, so a callback must not re-enter, on the same thread, a method that takes it.
 * Where locks nest, that one is taken first.
 */
#include "core/kdx/Events.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/kdx/ConnectedDevicesBase.h"
#include "core/kdx/DeviceBase.h"
#include "core/kdx/LatticeBase.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Task.h"
#include "core/kdx/TaskManager.h"
#include "platform/url/Url.h"

#include <algorithm>
#include <optional>

namespace KDX {
namespace {

const char* const kLatticeSegment = "/Lattice/";

// A text shorter than the prefix is compared as far as it goes and yields false, without an
// exception.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The forms in which a subscription names the URI of a request or an event, read from it
// once: the URI as written; its scheme, host and path when it has a query; its host and path;
// its path, with and without its leading '/'.
class Events::UriForms {
public:
    // Keeps a reference to the URI, not a copy, so the string must outlive this object. A URI that
    // does not parse has only its written form.
    UriForms(const std::string& uri, std::atomic<std::size_t>& parses)
        : mUri(uri), mUrl(platform::Url::parse(uri)) {
        ++parses;
        if (!mUrl) return;
        mHostPath = mUrl->host() + mUrl->path();
        if (uri.find('?') != std::string::npos) mSchemeHostPath = mUrl->scheme() + "://" + mHostPath;
    }
    const std::string& uri() const { return mUri; }
    const std::optional<platform::Url>& url() const { return mUrl; }

    // The subscriptions' entries that it matches, each once.
    template <typename Subscriptions, typename Visit>
    void forEachMatch(Subscriptions& subscriptions, Visit visit) const {
        const std::string* forms[5] = {&mUri, nullptr, nullptr, nullptr, nullptr};
        std::string unrooted;
        if (mUrl) {
            const std::string& path = mUrl->path();
            if (!mSchemeHostPath.empty()) forms[1] = &mSchemeHostPath;
            forms[2] = &mHostPath;
            forms[3] = &path;
            if (!path.empty() && path.front() == '/') {
                unrooted = path.substr(1);
                forms[4] = &unrooted;
            }
        }
        for (std::size_t i = 0; i < 5; ++i) {
            if (!forms[i]) continue;
            bool seen = false;
            // Two forms can be the same text; visiting the entry twice would deliver one event
            // twice to its tasks.
            for (std::size_t j = 0; j < i; ++j) seen = seen || (forms[j] && *forms[j] == *forms[i]);
            if (seen) continue;
            const auto found = subscriptions.find(*forms[i]);
            if (found != subscriptions.end()) visit(*found);
        }
    }

private:
    const std::string& mUri;
    std::optional<platform::Url> mUrl;
    std::string mHostPath;
    std::string mSchemeHostPath;
};

Events::Events(const Server* server, std::weak_ptr<TaskManager> taskManager,
               std::weak_ptr<LT::LatticeBase> lattice)
    : ServerNode<JsonBody>("EventListener", server, false),
      mTaskManager(std::move(taskManager)),
      mLattice(std::move(lattice)) {}

// The unsubscription thread uses this object, and destroying a joinable std::thread would end the
// process, so it is waited for here. The wait can last as long as the middleware request still
// running.
Events::~Events() {
    std::lock_guard<std::mutex> guard(mUnsubscribeThreadLock);
    if (mUnsubscribeThread.joinable()) mUnsubscribeThread.join();
}

void Events::setConnectedDevices(std::weak_ptr<ConnectedDevicesBase> connectedDevices) {
    std::lock_guard<std::mutex> guard(mConnectedDevicesLock);
    mConnectedDevices = std::move(connectedDevices);
}

// Done here and not in the constructor because shared_from_this needs a shared_ptr that already
// owns the node.
void Events::registerFinished() {
    if (const auto taskManager = mTaskManager.lock()) {
        taskManager->setEventHandler(std::static_pointer_cast<Events>(shared_from_this()));
    }
}

// The lock covers only the reading of the weak pointer. The search runs without it, on a
// shared_ptr that keeps the registry alive meanwhile. Null also stands for a registry that is
// gone.
std::shared_ptr<DeviceBase> Events::findDevice(const std::string& serial) {
    std::shared_ptr<ConnectedDevicesBase> connectedDevices;
    {
        std::lock_guard<std::mutex> guard(mConnectedDevicesLock);
        connectedDevices = mConnectedDevices.lock();
    }
    if (!connectedDevices) return nullptr;
    Response unused;
    return connectedDevices->findDeviceBase(serial, unused, false);
}

// A resource under the API root goes to the middleware with an empty target; a device is its own
// target.
std::string Events::middlewareDevice(const std::string& device) const {
    return device == Vellum::getApiRoot() ? std::string() : device;
}

Response Events::post(const Header& header, const ltjson::Json& body) {
    const std::string uri = body["Uri"].string_value();
    // Without a Uri the body can only be a device-wide unsubscribe, answered with OK even if
    // nothing matched.
    if (uri.empty()) {
        const std::string& serial = body["Serial"].string_value();
        if (!serial.empty() && body["Operation"].string_value() == "Unsubscribe") {
            // A client ends its own subscriptions; the server's own request ends every one.
            if (header.mFromClient) {
                unsubscribeDevice(serial, header.mRequester);
            } else {
                unsubscribeDevice(serial);
            }
            return Response(OK, {}, {}, {});
        }
        return Response::makeError(BAD_REQUEST, "Events::post empty uri");
    }
    // Neither parsed nor kept: every request of anybody would be matched against it.
    if (uri.size() > kMaxUriBytes) return Response(REQUEST_URL_TOO_LARGE, {}, {}, {});
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Adding EventListener for path: %s",
                 uri.c_str());
    // The location ends in the id of the subscribing task, such as /17 for task 17; that id is
    // also what the table stores.
    const std::string location = std::string(kEventListenerScheme) + "://" + getFullName() + "/" +
                                 std::to_string(header.mTaskId);

    std::string device;
    std::string path;
    if (parsePath(uri, device, path)) {
        if (isLegacy(device)) {
            const Response answer = sendSubscriptionRequestToLegacy(device, uri, body);
            // Codes up to 299 count as acceptance. The task is recorded only after the device has
            // accepted, so a refusal leaves nothing to undo.
            if (static_cast<std::uint64_t>(answer.status()) > 299) {
                return Response::makeError(answer.status(), answer.errorText());
            }
            add(uri, header.mTaskId);
            return Response::makePost(answer.status(), location, answer.message());
        }
        if (const auto lattice = mLattice.lock()) {
            // Recorded before the request, so that an event arriving while it is under way finds
            // its subscriber; checkEvent would otherwise see no listener and could start to
            // unsubscribe the same resource. A refusal takes the entry out again.
            add(uri, header.mTaskId);
            // A missing or non-boolean Critical counts as true.
            const auto& critical = body["Critical"];
            const auto& content = body["Content"];
            const Response answer = lattice->sync(
                LT::LatticeBase::kSubscribe, middlewareDevice(device), device + "/" + path,
                content.type() == ltjson::Json::NUL ? std::string() : content.dump(),
                kMiddlewareTimeoutMs,
                critical.type() == ltjson::Json::BOOL ? critical.bool_value() : true);
            if (static_cast<std::uint64_t>(answer.status()) > 299) {
                remove(header.mTaskId);
                return Response::makeError(answer.status(), answer.errorText());
            }
            return Response::makePost(answer.status(), location, answer.message());
        }
    }
    // Reached by URIs that name no device, and by middleware paths when the middleware object is
    // gone.
    if (isValidKDXResource(uri)) {
        add(uri, header.mTaskId);
        return Response::makePost(OK, location, {});
    }
    return Response(NOT_FOUND, {}, {}, {});
}

// A URI with several subscribers is listed once, and the order is that of the hash map, so callers
// cannot rely on it.
Response Events::get() {
    ltjson::Json::array uris;
    {
        std::lock_guard<std::mutex> guard(mSubscriptionLock);
        for (const auto& entry : mSubscriptions) uris.emplace_back(entry.first);
    }
    return Response::makePost(OK, {}, ltjson::Json(std::move(uris)).dump());
}

Response Events::del(const Header& header, const ltjson::Json& body) {
    return delTask(header.mTaskId, body.type() == ltjson::Json::NUL ? std::string() : body.dump());
}

bool Events::parsePath(const std::string& uri, std::string& device, std::string& path) {
    return parsePath(UriForms(uri, mUriParses), device, path);
}

std::size_t Events::uriParses() const { return mUriParses; }

// In a URL the host is the device; in plain text it is the part before the first '/'. With API
// root R and a known serial S, R/Lattice/a/b gives R and a/b, and S/a/b gives S and a/b. On false
// both outputs are empty.
bool Events::parsePath(const UriForms& forms, std::string& device, std::string& path) {
    device.clear();
    path.clear();
    const std::string root = Vellum::getApiRoot();
    const auto known = [this](const std::string& serial) {
        const auto found = findDevice(serial);
        return found && found->deviceType() != DeviceBase::kInvalid;
    };
    const std::string& uri = forms.uri();
    if (const auto& url = forms.url()) {
        const std::string& urlPath = url->path();
        if (url->host() == root && startsWith(urlPath, kLatticeSegment)) {
            device = root;
            path = urlPath.substr(std::string(kLatticeSegment).size());
            return true;
        }
        if (known(url->host())) {
            device = url->host();
            // A URL that names a known device succeeds even without a path, which is then empty;
            // the plain form S/ fails further down.
            path = urlPath.size() < 2 ? std::string() : urlPath.substr(1);
            return true;
        }
        return false;
    }
    const std::string lattice = root + kLatticeSegment;
    if (startsWith(uri, lattice)) {
        device = root;
        path = uri.substr(lattice.size());
        return true;
    }
    // What else lies under the root is no device path. post tests such URIs with
    // isValidKDXResource.
    if (startsWith(uri, root + "/")) return false;
    const auto slash = uri.find('/');
    if (slash == std::string::npos || slash + 1 == uri.size()) return false;
    const std::string serial = uri.substr(0, slash);
    if (!known(serial)) return false;
    device = serial;
    path = uri.substr(slash + 1);
    return true;
}

bool Events::isLegacy(const std::string& device) {
    const auto found = findDevice(device);
    return found && found->deviceType() == DeviceBase::kLegacy;
}

// The URI must start with the API root, preceded by the public protocol prefix if it contains that
// prefix, and must contain the full name of this node or of a sibling. What follows the name is
// not checked, so resources below a node pass too.
bool Events::isValidKDXResource(const std::string& uri) {
    std::string prefix = Vellum::getApiRoot() + "/";
    if (uri.find(publicProtocolPrefix()) != std::string::npos) {
        prefix = publicProtocolPrefix() + prefix;
    }
    if (!startsWith(uri, prefix)) return false;
    if (uri.find(getFullName()) != std::string::npos) return true;
    for (const auto& sibling : getSiblings()) {
        if (uri.find(sibling.second->getFullName()) != std::string::npos) return true;
    }
    return false;
}

// Wraps the Content for the device: {"a":1} is sent as {"Subscription":{"a":1}}, and a missing
// Content as {"Subscription":{}}. The device may have gone since post looked it up, so it is
// searched again and its absence answered with an error status.
Response Events::sendSubscriptionRequestToLegacy(const std::string& device, const std::string& uri,
                                                 const ltjson::Json& body) {
    const auto& content = body["Content"];
    ltjson::Json::map parameters;
    if (content.type() != ltjson::Json::NUL) parameters = content.map_items();
    ltjson::Json::map subscription;
    subscription["Subscription"] = ltjson::Json(std::move(parameters));
    const std::string text = ltjson::Json(std::move(subscription)).dump();
    const std::string requestUri =
        uri.find(publicProtocolPrefix()) != std::string::npos ? uri : publicProtocolPrefix() + uri;

    std::shared_ptr<ConnectedDevicesBase> connectedDevices;
    {
        std::lock_guard<std::mutex> guard(mConnectedDevicesLock);
        connectedDevices = mConnectedDevices.lock();
    }
    if (!connectedDevices) return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
    Response unused;
    const auto found = connectedDevices->findDeviceBase(device, unused, false);
    if (!found) return Response(NOT_FOUND, {}, {}, {});
    return found->post(Header(OK, requestUri, 0, {}, 0), text);
}

bool Events::hasListener(const std::string& uri) { return hasListener(UriForms(uri, mUriParses)); }

bool Events::hasListener(const UriForms& forms) {
    bool found = false;
    std::lock_guard<std::mutex> guard(mSubscriptionLock);
    forms.forEachMatch(mSubscriptions, [&found](const auto&) { found = true; });
    return found;
}

// The lock is free between the look-up and the delivery, so `make` runs without it. A subscriber
// that leaves in between is simply not found by checkEvent.
void Events::sendToListeners(const std::string& uri, const std::function<std::string()>& make,
                             bool force) {
    const UriForms forms(uri, mUriParses);
    if (hasListener(forms)) send(forms, make(), force);
}

void Events::send(const std::string& uri, const std::string& event, bool force) {
    send(UriForms(uri, mUriParses), event, force);
}

void Events::send(const UriForms& forms, const std::string& event, bool force) {
    // An empty text has a meaning of its own in sendEvents, the event without a body that tells of
    // an ended subscription, so it is not let through here.
    if (event.empty() || forms.uri().empty()) return;
    if (!force) {
        // Those reach subscribers through the middleware's own notifications.
        std::string device;
        std::string path;
        // Events of legacy devices, and those whose URI names no device, go on even without force.
        if (parsePath(forms, device, path) && !isLegacy(device)) return;
    }
    checkEvent(forms, event, PUT);
}

void Events::checkEvent(const UriForms& forms, const std::string& event, CallType type) {
    if (forms.uri().empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Events::checkEvent empty uri");
        return;
    }
    // Held to the end of the method, so the ids collected cannot be unsubscribed before their
    // callbacks have run.
    std::lock_guard<std::mutex> guard(mSubscriptionLock);
    std::vector<std::uint32_t> taskIds;
    forms.forEachMatch(mSubscriptions, [&taskIds](const auto& entry) {
        taskIds.insert(taskIds.end(), entry.second.begin(), entry.second.end());
    });
    std::string device;
    std::string path;
    // An event for a middleware resource that nobody here listens to shows that the middleware
    // still holds a subscription for it, so that is ended. The URI is taken apart only in this
    // case.
    if (taskIds.empty() && parsePath(forms, device, path) && !isLegacy(device)) {
        const auto lattice = mLattice.lock();
        bool idle = false;
        // If an unsubscription is already running, this one is dropped, not queued; a later event
        // without listeners can start it again.
        if (lattice && mUnsubscribing.compare_exchange_strong(idle, true)) {
            std::lock_guard<std::mutex> threadGuard(mUnsubscribeThreadLock);
            // The last one has cleared the flag as its final step: this join is short.
            if (mUnsubscribeThread.joinable()) mUnsubscribeThread.join();
            // The request may take up to kMiddlewareTimeoutMs, so it runs on its own thread and
            // not under the subscription lock held here. The captured shared_ptr keeps the
            // middleware object alive until it ends. The old thread must be joined first, because
            // assigning to a joinable std::thread ends the process.
            mUnsubscribeThread = std::thread(
                [this, lattice, target = middlewareDevice(device), resource = device + "/" + path] {
                    lattice->sync(LT::LatticeBase::kUnsubscribe, target, resource, {},
                                  kMiddlewareTimeoutMs, true);
                    mUnsubscribing = false;
                });
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "Events: Unsubscribed resource without listeners: %s/%s", device.c_str(),
                         path.c_str());
        }
    }
    sendEvents(taskIds, event, type);
}

void Events::sendEvents(const std::vector<std::uint32_t>& taskIds, const std::string& event,
                        CallType type) {
    const auto taskManager = mTaskManager.lock();
    if (!taskManager) return;
    for (const auto taskId : taskIds) {
        const auto task = taskManager->get(taskId);
        // A task may have ended while its id is still in the table; it is skipped and its entry
        // left alone.
        if (!task || !task->getCallback().hasTarget()) continue;
        const Header header(CUSTOM_STATUS, task->getLocation(), event.size(), {}, 0);
        // An empty event arrives as a null pointer with a content length of 0, so callbacks must
        // test the pointer.
        task->getCallback()(taskId, type, header, event.empty() ? nullptr : &event);
    }
}

Response Events::delTask(std::uint32_t taskId, const std::string& body) {
    if (taskId == getTaskId()) {
        return Response::makeError(NOT_IMPLEMENTED, "Not allowed to delete Events service");
    }
    std::string uri;
    {
        // The lock is released before the middleware call below, which may block for seconds and
        // would hold up event delivery.
        std::lock_guard<std::mutex> guard(mSubscriptionLock);
        for (const auto& entry : mSubscriptions) {
            const auto& ids = entry.second;
            if (std::find(ids.begin(), ids.end(), taskId) != ids.end()) {
                uri = entry.first;
                break;
            }
        }
    }
    std::string device;
    std::string path;
    if (!uri.empty() && parsePath(uri, device, path) && !isLegacy(device)) {
        if (const auto lattice = mLattice.lock()) {
            lattice->sync(LT::LatticeBase::kUnsubscribe, middlewareDevice(device),
                          device + "/" + path, body, kMiddlewareTimeoutMs, true);
        }
    }
    // The entry goes whatever the middleware answered. BAD_REQUEST means that the task had no
    // subscription.
    return Response(remove(taskId) ? OK : BAD_REQUEST, {}, {}, {});
}

void Events::unsubscribeDevice(const std::string& serial) { unsubscribe(serial, nullptr); }

void Events::unsubscribeDevice(const std::string& serial,
                               const std::weak_ptr<const void>& requester) {
    unsubscribe(serial, &requester);
}

// Without a requester every task on a matching URI is ended. With one, only tasks that still exist
// and whose callback came from it are; if the task manager is gone, none are. The middleware is
// not told here.
void Events::unsubscribe(const std::string& serial, const std::weak_ptr<const void>* requester) {
    if (serial.empty()) return;
    const auto taskManager = mTaskManager.lock();
    const auto whose = [&](std::uint32_t taskId) {
        if (!requester) return true;
        const auto task = taskManager ? taskManager->get(taskId) : nullptr;
        return task && task->getCallback().isFrom(*requester);
    };
    std::lock_guard<std::mutex> guard(mSubscriptionLock);
    for (auto it = mSubscriptions.begin(); it != mSubscriptions.end();) {
        const std::string& uri = it->first;
        const auto at = uri.find(serial);
        const auto end = at + serial.size();
        const bool counts = at != std::string::npos && (at == 0 || uri[at - 1] == '/') &&
                            (end == uri.size() || uri[end] == '/');
        if (!counts) {
            ++it;
            continue;
        }
        auto& ids = it->second;
        // Moves the ids to end behind those that stay, both in their old order: of 3, 5, 8 with 5
        // to end, the list becomes 3, 8, 5. The tail is copied and cut off before the subscribers
        // are told.
        const auto kept = std::stable_partition(ids.begin(), ids.end(),
                                                [&](std::uint32_t id) { return !whose(id); });
        const std::vector<std::uint32_t> ended(kept, ids.end());
        ids.erase(kept, ids.end());
        sendEvents(ended, {}, DEL);
        if (ids.empty()) {
            it = mSubscriptions.erase(it);
        } else {
            ++it;
        }
    }
}

// The same lock-guarded table never holds an empty list, as both ways of removing ids erase an
// emptied entry. hasListener relies on this: a key that is found means a subscriber.
void Events::add(const std::string& uri, std::uint32_t taskId) {
    std::lock_guard<std::mutex> guard(mSubscriptionLock);
    mSubscriptions[uri].push_back(taskId);
}

// Removes one occurrence of the id, the first found, and returns false if there is none.
bool Events::remove(std::uint32_t taskId) {
    std::lock_guard<std::mutex> guard(mSubscriptionLock);
    for (auto it = mSubscriptions.begin(); it != mSubscriptions.end(); ++it) {
        auto& ids = it->second;
        const auto found = std::find(ids.begin(), ids.end(), taskId);
        if (found == ids.end()) continue;
        ids.erase(found);
        if (ids.empty()) mSubscriptions.erase(it);
        return true;
    }
    return false;
}

}  // namespace KDX
