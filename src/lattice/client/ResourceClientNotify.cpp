// Notifications, subscription counts and the devices' busy state.
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Status.h"
#include "lattice/client/LtValueToJson.h"
#include "lattice/client/ResourceClient.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

namespace {

constexpr char kLogSource[] = "ResourceClientNotify";
// Used both to build the path for the subscription and to recognise the path when results and
// notifications come in.
constexpr char kBusyStateSuffix[] = "/Sync/BusyState";
constexpr char kDevicePrefix[] = "/net/";
// A device starts as unknown and becomes pending when a subscription is requested. The first value
// then makes it busy or not busy, and a failed subscription returns it to unknown.
constexpr std::uint32_t kBusyUnknown = 0;
constexpr std::uint32_t kBusyPending = 1;
constexpr std::uint32_t kNotBusy = 2;
constexpr std::uint32_t kBusy = 3;
// The local routing table: local resource 256 of the local lattice.
constexpr std::uint32_t kRoutingTableResource = 0x0100000F;
// Other route codes leave the device records alone but are still passed to the routing callback.
constexpr std::uint8_t kRouteNew = 0;
constexpr std::uint8_t kRouteLost = 1;
constexpr std::uint8_t kRouteError = 2;
// A record made by a lookup, before anything says how the device is reached.
constexpr auto kNoConnectionType = static_cast<KDX::LT::ConnectionType>(0);

// 100 counts as success here, while onUnsubscribeResult accepts only 200 to 299.
bool isSuccess(lattice::Result result) { return result == 100 || (result >= 200 && result <= 299); }

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size is compared first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The URI the owner sees: a device's resource as <serial>/<path>, a local one under the API
// root.
std::string notificationUri(const std::string& path, const std::string& apiRoot) {
    if (path.rfind(kDevicePrefix, 0) == 0) {
        // sizeof includes the terminating zero, hence the minus 1: five characters are cut, and
        // "/net/AB/x" becomes "AB/x".
        return path.substr(sizeof(kDevicePrefix) - 1);
    }
    // With the root "/api", "/Info" becomes "/api/Lattice/Info". A path that starts with "/net"
    // without a following slash is returned as it is.
    if (path.rfind("/net", 0) != 0 && path.rfind('/', 0) == 0) {
        return apiRoot + "/Lattice" + path;
    }
    return path;
}

}  // namespace

ResourceClient::NotifyCBQueue::NotificationData::NotificationData(NotificationType kind,
                                                                  ltjson::Json value)
    : type(kind), data(std::move(value)) {}

// Packs the routing arguments into JSON so that both kinds of item fit one queue. sendNotification
// reads them back by the same three keys.
ResourceClient::NotifyCBQueue::NotificationData::NotificationData(NotificationType kind,
                                                                  const std::string& serial,
                                                                  std::uint8_t latticeId,
                                                                  std::uint8_t notificationType)
    : type(kind),
      data(ltjson::Json::object{{"Serial", serial},
                                {"LtId", static_cast<int>(latticeId)},
                                {"Type", static_cast<int>(notificationType)}}) {}

ResourceClient::NotifyCBQueue::NotifyCBQueue(NotifyCallback notifyCallback,
                                             RoutingCallback routingCallback)
    : mNotifyCallback(std::move(notifyCallback)), mRoutingCallback(std::move(routingCallback)) {}

// Stops the thread and waits for it, including a callback that is still running. The flag is
// changed under the queue lock so that the thread cannot miss it between testing its condition and
// going to sleep.
ResourceClient::NotifyCBQueue::~NotifyCBQueue() {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mRunning = false;
    }
    mWakeUp.notify_all();
    if (mThread.joinable()) {
        try {
            mThread.join();
        } catch (const std::system_error&) {
        }
    }
    mQueue.clear();
}

// Queues a notification for the callback thread, which the first push starts. Without a callback
// the notification is dropped, so the queue does not fill up unread.
void ResourceClient::NotifyCBQueue::push(ltjson::Json&& notification) {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mNotifyCallback || !start()) {
            return;
        }
        mQueue.emplace_back(NotificationData::NOTIFICATION, std::move(notification));
    }
    // Signalled after the lock is released, so that the woken thread can take it at once.
    mWakeUp.notify_one();
}

void ResourceClient::NotifyCBQueue::push(const std::string& serial, std::uint8_t latticeId,
                                         std::uint8_t notificationType) {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mRoutingCallback || !start()) {
            return;
        }
        mQueue.emplace_back(NotificationData::ROUTING, serial, latticeId, notificationType);
    }
    mWakeUp.notify_one();
}

// Starts the thread on first use and reports whether it runs. The caller holds the queue lock, so
// a new thread waits in next() until push has added its item.
bool ResourceClient::NotifyCBQueue::start() {
    if (mRunning) {
        return true;
    }
    if (!mNotifyCallback && !mRoutingCallback) {
        return false;
    }
    // A thread that was stopped is never started again (only the destructor stops it).
    if (mThread.joinable()) {
        return false;
    }
    mRunning = true;
    try {
        mThread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Undone so that a later push can try again. The exception passes through push to its
        // caller.
        mRunning = false;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }
    return mRunning;
}

// Delivers items one at a time and in order. An item of type NONE is the sign from next() to end
// the thread.
void ResourceClient::NotifyCBQueue::run() {
    for (;;) {
        NotificationData item = next();
        if (item.type == NotificationData::NONE) {
            return;
        }
        sendNotification(std::move(item));
    }
}

ResourceClient::NotifyCBQueue::NotificationData ResourceClient::NotifyCBQueue::next() {
    std::unique_lock<std::mutex> lock(mQueueMutex);
    // The condition is tested again after each wake-up, so a wake-up without cause does not reach
    // an empty queue.
    mWakeUp.wait(lock, [this] { return !mRunning || !mQueue.empty(); });
    if (!mRunning) {
        // Stopping: what is still queued is dropped.
        return {};
    }
    NotificationData item = std::move(mQueue.front());
    mQueue.pop_front();
    return item;
}

void ResourceClient::NotifyCBQueue::sendNotification(NotificationData&& item) {
    {
        // The queue may have been stopped since next() returned. The lock is released before the
        // callback runs, so a callback that leads to another push does not deadlock.
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mRunning) {
            return;
        }
    }
    switch (item.type) {
        case NotificationData::ROUTING:
            if (mRoutingCallback) {
                mRoutingCallback(item.data["Serial"].string_value(),
                                 static_cast<std::uint8_t>(item.data["LtId"].int_value()),
                                 static_cast<std::uint8_t>(item.data["Type"].int_value()));
            }
            break;
        case NotificationData::NOTIFICATION:
            if (mNotifyCallback) {
                mNotifyCallback(0, item.data);
            }
            break;
        case NotificationData::NONE:
            break;
    }
}

// Subscribes to the device's busy state on the client's own behalf. The state is set to pending
// first, because onSubscribeResult takes over a first value only from pending. The device lock is
// released before execute, since the handling of the result needs it.
KDX::Response ResourceClient::subscribeBusyState(const std::string& serial) {
    if (!mBusyStateEnabled) {
        return KDX::Response::makeError(KDX::SERVICE_UNAVAILABLE,
                                        "Busy State subscription is disabled");
    }
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        auto it = mKnownDevices.find(serial);
        if (it == mKnownDevices.end()) {
            it = mKnownDevices.emplace(serial, ConnectedDeviceInfo{}).first;
            it->second.connectionType = kNoConnectionType;
        }
        it->second.busyState = kBusyPending;
    }
    KDX::Response response = execute(++mLastCallId, Operation::SUBSCRIBE,
                                     kDevicePrefix + serial + kBusyStateSuffix, "", 3000, true);
    if (response.status() != KDX::OK) {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        // Looked up again because the device may have been removed while the request was running.
        const auto it = mKnownDevices.find(serial);
        if (it != mKnownDevices.end()) {
            it->second.busyState = kBusyUnknown;
        }
        ____debugOut(LOG_LEVEL_INFO, kLogSource, __LINE__,
                     "Failed to subscribe %s/Sync/BusyState (%s). Either the device doesn't "
                     "support it or this is an actual error.",
                     serial.c_str(), KDX::getStatus(response.status()).c_str());
    }
    return response;
}

// Does nothing once it has succeeded. After a failure the flag stays false and the next call tries
// again, replacing the record of the own serial with a fresh one.
void ResourceClient::subscribeRoutingTable() {
    if (mRoutingTableSubscribed) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        mKnownDevices[mSerial] = ConnectedDeviceInfo{};
    }
    const KDX::Response response =
        execute(++mLastCallId, Operation::SUBSCRIBE, "Net", "", 3000, true);
    if (response.status() == KDX::OK) {
        mRoutingTableSubscribed = true;
    }
}

// Keeps the connection type until deviceConnected takes it over.
void ResourceClient::deviceDiscovered(const std::string& serial, KDX::LT::ConnectionType type) {
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    mDiscoveredDevices[serial] = type;
}

// Unlike subscribeBusyState, this creates no record for an unknown serial and returns false
// instead.
bool ResourceClient::updateConnectionType(const std::string& serial, KDX::LT::ConnectionType type) {
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    const auto it = mKnownDevices.find(serial);
    if (it == mKnownDevices.end()) {
        return false;
    }
    it->second.connectionType = type;
    return true;
}

void ResourceClient::deviceConnected(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    // A fresh record replaces the old one, so busy state and streaming flag start over along with
    // the hash. The discovered type is used once and then removed.
    ConnectedDeviceInfo record;
    const auto discovered = mDiscoveredDevices.find(serial);
    if (discovered != mDiscoveredDevices.end()) {
        record.connectionType = discovered->second;
        mDiscoveredDevices.erase(discovered);
    }
    // A device that comes back may bring other metadata: its hash is asked for again.
    mKnownDevices[serial] = record;
}

// Removes the device's records and resource paths, and saves the metadata first if it was
// connected over BLE. The device lock is taken twice: the connection type must be read before the
// metadata lock, but holding both in that order would reverse the order used elsewhere.
void ResourceClient::deviceDisconnected(const std::string& serial) {
    bool save = false;
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        const auto it = mKnownDevices.find(serial);
        save =
            it != mKnownDevices.end() && it->second.connectionType == KDX::LT::ConnectionType::Ble;
    }
    // Reading a BLE device's metadata again is slow: keep it for its return. The metadata
    // lock comes first, as everywhere.
    std::lock_guard<std::mutex> metadataLock(mMetadataMutex);
    if (save && mMetadataContainers.contains(serial)) {
        mMetadataContainers.save(serial);
    }
    std::lock_guard<std::mutex> deviceLock(mDeviceMutex);
    mKnownDevices.erase(serial);
    mDiscoveredDevices.erase(serial);
    // The device is gone: its resources are forgotten, nothing is released.
    for (auto it = mResourcePaths.begin(); it != mResourcePaths.end();) {
        if (BaseOpData::serialFromPath(it->second, mSerial) == serial) {
            // The stored parameters are removed while the iterator is still valid, as their key
            // comes from it.
            mPathParameterStorage.remove(it->first);
            it = mResourcePaths.erase(it);
        } else {
            ++it;
        }
    }
}

// Expects the serial as the value and two parameters, the route code and then the lattice id. A
// message of another shape is ignored.
void ResourceClient::handleRoutingTableChange(const lattice::Value& value,
                                              const lattice::ParameterList& parameters) {
    if (value.getType() != lattice::STRING || parameters.getCount() != 2) {
        return;
    }
    const char* text = lattice::Value::ConversionHelper<char*>::convertTo(value);
    if (text == nullptr) {
        return;
    }
    const std::string serial(text);
    const lattice::Value* typeValue = parameters.getValue(0);
    const lattice::Value* latticeIdValue = parameters.getValue(1);
    if (typeValue == nullptr || latticeIdValue == nullptr) {
        return;
    }
    const auto type = typeValue->castTo<std::uint8_t>();
    const auto latticeId = latticeIdValue->castTo<std::uint8_t>();
    if (type == kRouteLost || type == kRouteError) {
        deviceDisconnected(serial);
    } else if (type == kRouteNew) {
        deviceConnected(serial);
    }
    // Queued after the device records have changed, so the owner's callback finds them up to date.
    mNotifyQueue.push(serial, latticeId, type);
}

// Subscriptions end with the connection. A count left behind would make the next subscription look
// like a second one.
void ResourceClient::onRemoteLatticeDisconnected(std::uint8_t latticeId) {
    std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
    for (auto it = mSubscriptionCounts.begin(); it != mSubscriptionCounts.end();) {
        if (it->first.getLatticeId() == latticeId) {
            it = mSubscriptionCounts.erase(it);
        } else {
            ++it;
        }
    }
}

// An unknown device and a state that is still unknown or pending count as not busy.
bool ResourceClient::isDeviceBusy(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    const auto it = mKnownDevices.find(serial);
    return it != mKnownDevices.end() && it->second.busyState == kBusy;
}

// Returns a copy, which stays valid after the lock is released. An unknown id gives an empty text,
// and onNotify drops such a notification.
std::string ResourceClient::getResourcePath(lattice::ResourceId id) {
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    const auto it = mResourcePaths.find(id);
    return it == mResourcePaths.end() ? std::string() : it->second;
}

// Updates the busy state and returns true if the owner should not see the notification. With a
// count of 1 the single subscription is taken to be the client's own; with 2 the owner has
// subscribed as well and the notification is passed on.
bool ResourceClient::takeBusyStateNotification(lattice::ResourceId id, const std::string& path,
                                               const std::string& serial,
                                               const lattice::Value& value) {
    std::lock_guard<std::mutex> deviceLock(mDeviceMutex);
    const auto it = mKnownDevices.find(serial);
    if (it == mKnownDevices.end() || it->second.busyState == kBusyUnknown ||
        !endsWith(path, kBusyStateSuffix)) {
        return false;
    }
    // A value of another type leaves the last known state in place.
    if (value.getType() == lattice::UINT8) {
        it->second.busyState = value.castTo<std::uint8_t>() != 0 ? kBusy : kNotBusy;
    }
    std::lock_guard<std::mutex> subscriptionsLock(mSubscriptionsMutex);
    const auto count = mSubscriptionCounts.find(id);
    return count != mSubscriptionCounts.end() && count->second == 1;
}

void ResourceClient::onNotify(lattice::ResourceId id, const lattice::Value& value,
                              const lattice::ParameterList& parameters) {
    // There is no return after this: if the id has a path, the routing change also goes out as an
    // ordinary notification.
    if (static_cast<std::uint32_t>(id) == kRoutingTableResource) {
        handleRoutingTableChange(value, parameters);
    }
    const std::string path = getResourcePath(id);
    if (path.empty()) {
        return;
    }
    const std::string serial = BaseOpData::serialFromPath(path, mSerial);
    if (mBusyStateEnabled && takeBusyStateNotification(id, path, serial, value)) {
        return;
    }
    ltjson::Json::object notification{{"Method", "PUT"}, {"Uri", notificationUri(path, mApiRoot)}};
    {
        // The lock covers the whole conversion, which reads the container. If there is no
        // container or the conversion fails, the notification is still sent, but without a Body.
        std::lock_guard<std::mutex> lock(mMetadataMutex);
        const std::shared_ptr<MetadataContainer> container = containerFor(serial);
        if (container) {
            std::unordered_map<std::string, ltjson::Json> members;
            if (ltValueToJson(value, container, members)) {
                const auto content = members.find(KDX_FAKE_RETURN_VALUE_NAME);
                notification.emplace_back(
                    "Body", content == members.end() ? ltjson::Json() : content->second);
            } else {
                ____debugOut(LOG_LEVEL_ERROR, kLogSource, __LINE__,
                             "Failed to convert notify ltValue to json");
            }
        }
    }
    mNotifyQueue.push(ltjson::Json(std::move(notification)));
}

// Counts the subscription, settles a pending busy state and passes the result on last, so that
// both are in place before the operation is completed. The two locks are taken one after the
// other.
void ResourceClient::onSubscribeResult(std::uint16_t requestId, lattice::ResourceId id,
                                       lattice::Result result, const lattice::Value& value) {
    if (isSuccess(result)) {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        ++mSubscriptionCounts[id];
    }
    if (mBusyStateEnabled) {
        const std::string path = getResourcePath(id);
        const std::string serial = BaseOpData::serialFromPath(path, mSerial);
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        const auto it = mKnownDevices.find(serial);
        // Only a pending state is settled here, so a later subscription by the owner to the same
        // resource does not overwrite a known state.
        if (it != mKnownDevices.end() && it->second.busyState == kBusyPending &&
            endsWith(path, kBusyStateSuffix)) {
            if (isSuccess(result) && value.getType() == lattice::UINT8) {
                it->second.busyState = value.castTo<std::uint8_t>() != 0 ? kBusy : kNotBusy;
            } else {
                it->second.busyState = kBusyUnknown;
            }
        }
    }
    handleResult(requestId, result, value);
}

void ResourceClient::onUnsubscribeResult(std::uint16_t requestId, lattice::ResourceId id,
                                         lattice::Result result, const lattice::Value& value) {
    if (result >= 200 && result <= 299) {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        // Removes the whole count, however many subscriptions it held. After a failed request the
        // count stays.
        mSubscriptionCounts.erase(id);
    }
    handleResult(requestId, result, value);
}

}  // namespace ltclient
