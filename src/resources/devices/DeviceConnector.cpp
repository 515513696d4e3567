/*
 * Turns discovery, route and loss reports into requests to the service's own interface that create
 * and delete device nodes. Discovery stores a record by serial or, without one, by address. A
 * route that comes up starts a thread, which completes that record with what the device answers
 * and posts it through connectDevice; lost drops the records and hands over to
 * doDeviceDisconnected. Listeners hear of each step through doConnectionEvent, whose requests
 * leave one at a time. Entry points hold a Work, which shutdown waits for, and the maps under
 * mDevicesLock and the marks under mDisconnectLock are shared between all these threads.
 */
#include "resources/devices/DeviceConnector.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Sync.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/devices/FinishedThreads.h"

namespace KDX {
namespace {

using ltjson::Json;

// A macro and not a function, so that __FILE__ and __LINE__ name the place that logs.
#define CONNECTOR_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

// Device requests of the connect sequence: each attempt waits this long, three attempts.
constexpr unsigned long kDeviceTimeoutMs = 3000;
// With the time-out above, a request that gets no answer can hold its thread for up to 3 x 3000
// ms, nine seconds. That is why the connect sequence does not run on the thread that reports the
// route.
constexpr std::uint32_t kDeviceAttempts = 3;
// The mode for which ltUpdateDevice waits mAppModePause and finishes with ltAppReady. Another
// nonzero mode gets mOtherModePause and no further set-up.
constexpr std::uint8_t kApplicationMode = 5;

// Tells a device that could not be reached from one that answered with a refusal. Callers give up
// on the first, while ltGetMode goes on to its next path on some of the second.
bool isUnreachable(Status status) { return status == BAD_GATEWAY || status == GATEWAY_TIMEOUT; }

// Discovery names a TCP or UDP simulator by its endpoint, "127.0.0.1:9312", in the port; the
// posted connection (and so its event) gives address and port apart, as the device list does.
Json splitEndpoint(const Json& connection) {
    std::string address;
    std::int64_t port = 0;
    if (connection["Port"].type() != Json::STRING ||
        !Device::splitEndpoint(connection["Port"].string_value(), address, port)) {
        // Without a string port that can be split, as for UART, BLE or "Legacy", the connection
        // goes out unchanged.
        return connection;
    }
    Json::object split;
    for (const auto& member : connection.object_items()) {
        // The members are a list and not a map, so the old address and port must be left out or
        // they would appear twice. {Type, Port} becomes {Type, Address, Port}, with the port now a
        // number.
        if (member.first != "Address" && member.first != "Port") split.push_back(member);
    }
    split.emplace_back("Address", Json(address));
    split.emplace_back("Port", Json(static_cast<long long>(port)));
    return Json(std::move(split));
}

}  // namespace

// A stored Record has DeviceInfo and Connection at its top level; most of the other keys belong
// inside one of these two. connectDevice posts both objects next to the serial.
const char* const DeviceConnector::kInfoField = "DeviceInfo";
const char* const DeviceConnector::kConnectionField = "Connection";
// Holds the same text as "sw": doDeviceConnected writes both, and ltUpdateDevice copies "sw" here
// from the device's answer.
const char* const DeviceConnector::kSwVersionField = "SwVersion";
const char* const DeviceConnector::kVariantField = "variant";
const char* const DeviceConnector::kSwField = "sw";
const char* const DeviceConnector::kHwField = "hw";
const char* const DeviceConnector::kSerialField = "Serial";
const char* const DeviceConnector::kSerialVisibleField = "SerialVisible";
const char* const DeviceConnector::kTypeField = "Type";
const char* const DeviceConnector::kDescriptionField = "Description";
const char* const DeviceConnector::kNameField = "Name";
const char* const DeviceConnector::kAddressField = "Address";
const char* const DeviceConnector::kUuidField = "UUID";
const char* const DeviceConnector::kStateField = "State";

// Requests posted together may run on two workers at once, and their events then reach the
// listeners the other way round: a device's "FinishConnect" before its "AboutToConnect". Each
// request here is posted only once the one before it was answered, which is after its event
// left.
class DeviceConnector::OrderedPuts : public std::enable_shared_from_this<OrderedPuts> {
public:
    // Must be created through make_shared, as the constructor of DeviceConnector does: sendNext
    // uses weak_from_this, which gives an empty pointer for an object no shared_ptr owns, and the
    // chain would end after the first answer. The server may be null as long as nothing is added.
    explicit OrderedPuts(const Server* server) : mServer(server) {}

    // Queues the request; true when the caller is to call sendNext (none was on its way).
    bool add(std::string uri, std::string body) {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mClosed) return false;
        mQueue.emplace_back(std::move(uri), std::move(body));
        // mSending stays true from the first add until sendNext finds the queue empty. With A, B
        // and C added in a row, only A's caller gets true and sends; the answer to A sends B, the
        // answer to B sends C, and the answer to C clears the flag.
        if (mSending) return false;
        mSending = true;
        return true;
    }

    void sendNext() {
        for (;;) {
            std::pair<std::string, std::string> next;
            {
                std::lock_guard<std::mutex> guard(mMutex);
                // The flag is cleared under the lock that add takes, so a request added at this
                // moment is either seen here or makes its caller start a new chain.
                if (mQueue.empty() || mClosed) {
                    mSending = false;
                    return;
                }
                next = std::move(mQueue.front());
                mQueue.pop_front();
            }
            // A weak reference, so that an answer arriving after the connector is gone finds
            // nothing to continue instead of keeping the queue alive.
            const std::weak_ptr<OrderedPuts> self = weak_from_this();
            // Whatever comes back ends this one's turn.
            const auto answered = [self](std::uint32_t, CallType, const Header&, const void*) {
                if (const auto alive = self.lock()) alive->sendNext();
                return Response();
            };
            // A nonzero result means the request was taken and its answer will call sendNext
            // again, so the loop must end here or two requests would be under way together.
            if (mServer->put(next.first, next.second, answered) != 0) return;
            // Not taken (the service stops): no answer will come to send the next one.
        }
    }

    // Sends nothing more; the answer of one on its way finds the queue closed.
    void close() {
        std::lock_guard<std::mutex> guard(mMutex);
        // mSending is left as it is: if a request is on its way, its answer calls sendNext, which
        // clears the flag and stops.
        mClosed = true;
        mQueue.clear();
    }

private:
    const Server* mServer;
    std::mutex mMutex;
    std::deque<std::pair<std::string, std::string>> mQueue;
    bool mSending = false;
    bool mClosed = false;
};

// Marks the current thread as busy inside the connector for as long as the object lives. It tests
// false once shutdown has begun, and the method must then return at once. Methods that hold one
// call each other, so a thread can be listed several times; each object takes out one entry of its
// own thread, and therefore must be destroyed on the thread that made it.
class DeviceConnector::Work {
public:
    explicit Work(DeviceConnector& connector) : mConnector(connector) {
        std::lock_guard<std::mutex> guard(mConnector.mStopLock);
        if (mConnector.mStopping) return;
        mConnector.mWorking.push_back(std::this_thread::get_id());
        mHeld = true;
    }
    ~Work() {
        if (!mHeld) return;
        {
            std::lock_guard<std::mutex> guard(mConnector.mStopLock);
            auto& working = mConnector.mWorking;
            working.erase(std::find(working.begin(), working.end(), std::this_thread::get_id()));
        }
        // Wakes shutdown to look at mWorking again. settle waits on the same condition and goes
        // back to sleep, as its own test is still false.
        mConnector.mStopCondition.notify_all();
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    explicit operator bool() const { return mHeld; }

private:
    DeviceConnector& mConnector;
    bool mHeld = false;
};

// The device list and the node are held weakly, so either may go first; the methods lock them for
// each use and cope with null. mRequestCallback answers with an empty Response and serves requests
// whose result nobody needs.
DeviceConnector::DeviceConnector(const Server* server,
                                 std::weak_ptr<ConnectedDevices> connectedDevices,
                                 std::weak_ptr<LT::LatticeBase> lattice)
    : mServer(server),
      mRequestCallback(
          [](std::uint32_t, CallType, const Header&, const void*) { return Response(); }),
      mConnectedDevices(std::move(connectedDevices)),
      mLattice(std::move(lattice)),
      mConnectingEvents(std::make_shared<OrderedPuts>(server)) {
    // A route that goes reports its device lost; routes that come up are taken by the
    // connect sequence.
    if (const auto node = middleware()) {
        // The callbacks capture this, so shutdown has to take them away before the object goes.
        node->setCallbacks(
            [this](const std::string& serial, std::uint8_t ltId) { ltConnected(serial, ltId); },
            [this](const std::string& serial, std::uint8_t) { ltRouteLost(serial); });
    }
}

DeviceConnector::~DeviceConnector() {
    // The node must not call into a connector that is gone, even one never shut down.
    shutdown();
}

// The order matters: first no new reports, then no new events, then the wait for calls under way,
// and only then the join. ltConnected starts its threads while holding a Work, so after the wait
// no other thread can still add one. A second call, such as the destructor's, finds no threads
// left.
void DeviceConnector::shutdown() {
    // The node replaces its callbacks under the lock it calls them with: once this returns,
    // none of ours runs.
    if (const auto node = middleware()) node->setCallbacks({}, {});
    mConnectingEvents->close();
    {
        std::unique_lock<std::mutex> lock(mStopLock);
        mStopping = true;
        // Ends a pause in settle early, so that a connect thread waiting out a mode switch does
        // not delay the join.
        mStopCondition.notify_all();
        // A call under way on this thread (a shutdown from within a report) cannot be waited
        // for; the others end soon, as whatever they call next is refused.
        const auto self = std::this_thread::get_id();
        mStopCondition.wait(lock, [this, self] {
            return std::all_of(mWorking.begin(), mWorking.end(),
                               [self](const std::thread::id& id) { return id == self; });
        });
    }
    std::vector<ConnectThread> threads;
    {
        std::lock_guard<std::mutex> guard(mThreadsLock);
        // The list is emptied under the lock but joined outside it, so connectThreads is not
        // blocked while the threads finish.
        threads.swap(mConnectThreads);
    }
    for (auto& thread : threads) {
        if (thread.mThread.joinable()) thread.mThread.join();
    }
}

// Null when the node is gone or is not an LT::Lattice, so callers that use the node directly test
// the result.
std::shared_ptr<LT::Lattice> DeviceConnector::middleware() const {
    return std::dynamic_pointer_cast<LT::Lattice>(mLattice.lock());
}

// To be asked before a serial from outside is put into a path or a node name. The log names the
// kind of report but not the refused text.
bool DeviceConnector::acceptSerial(const std::string& serial, const char* report) {
    if (Device::isSafeSerial(serial)) return true;
    CONNECTOR_LOG(LOG_LEVEL_ERROR,
                  "DeviceConnector: %s refused: the serial is not 1 to 64 letters, digits, '_' "
                  "or '-'",
                  report);
    return false;
}

std::shared_ptr<ConnectedDevices> DeviceConnector::connectedDevices() const {
    return mConnectedDevices.lock();
}

// Null stands both for an unknown device and for a device list that no longer exists; callers
// treat the two alike.
std::shared_ptr<Device> DeviceConnector::findDevice(const std::string& serial) const {
    const auto devices = connectedDevices();
    return devices ? devices->findDevice(serial, true) : nullptr;
}

// Fire and forget: the answer goes to mRequestCallback, so a failed delete is not noticed here.
void DeviceConnector::deleteNode(const std::string& serial) const {
    if (mServer) mServer->del(privateProtocolPrefix() + serial, "", mRequestCallback);
}

// Stores how the device can be reached and announces it; connecting waits for ltConnected. A
// report needs a serial or an address. With only an address, the record waits in mByAddress until
// runConnect learns which serial belongs to it.
void DeviceConnector::doLtDeviceDiscovered(LT::ConnectionType type, const std::string& serial,
                                           const std::string& description,
                                           const std::string& device, const std::string& address) {
    const Work work(*this);
    if (!work) return;
    if (!serial.empty()) {
        if (!acceptSerial(serial, "discovery report")) return;
        std::lock_guard<std::mutex> guard(mDevicesLock);
        // A serial once listed here needs a record before ltConnected will connect it; see the
        // choice made there. Only its first report is logged.
        if (mDiscoveredSerials.insert(serial).second) {
            CONNECTOR_LOG(LOG_LEVEL_DEBUG, "Device discovered with serial %s", serial.c_str());
        }
    } else if (address.empty()) {
        CONNECTOR_LOG(LOG_LEVEL_ERROR, "No serial nor address available in discovery");
        return;
    } else {
        CONNECTOR_LOG(LOG_LEVEL_DEBUG,
                      "Device discovered (%s) without serial - wait for route notification event",
                      address.c_str());
    }

    Json::map connection;
    const std::string typeText = LT::toText(type);
    // Each type keeps just the members needed to open it again. The key Port holds the whole
    // endpoint text for TCP and UDP, which connectDevice splits when it posts the record.
    switch (static_cast<unsigned>(type)) {
        case 2:  // UART
            connection = {{kTypeField, Json(typeText)}, {"PortName", Json(device)},
                          {"BaudRate", Json(512000)},   {"DataBits", Json(8)},
                          {"Parity", Json("NONE")},     {"StopBits", Json(1)},
                          {"FlowControl", Json("NONE")}};
            break;
        case 3:  // TCP
        case 4:  // UDP
            connection = {{kTypeField, Json(typeText)},
                          {"Port", Json(device)},
                          {kAddressField, Json(address.empty() ? "127.0.0.1" : address)}};
            break;
        case 6:  // BLE
            connection = {{kTypeField, Json(typeText)}, {kUuidField, Json(address)}};
            break;
        case 7:  // AUTO
            connection = {{kTypeField, Json(typeText)}, {"PortName", Json(device)}};
            break;
        default:
            // Another type leaves neither record nor event.
            return;
    }
    Json::map info{{kDescriptionField, Json(description)}, {kNameField, Json(description)}};

    if (!serial.empty()) {
        // A device that already has a node, for instance one coming back from a restart, is not
        // announced as a new connection.
        if (!findDevice(serial)) {
            doConnectionEvent(serial, ConnectingDevices::AboutToConnect, address);
        }
        info.emplace(kSerialField, Json(serial));
        std::lock_guard<std::mutex> guard(mDevicesLock);
        // An existing record is kept, as emplace does not overwrite. The record is in place before
        // the node is told of the device, so a route reported after that finds it; ltConnected on
        // another thread waits for mDevicesLock until both are done.
        mBySerial.emplace(serial, Record{{kConnectionField, Json(std::move(connection))},
                                         {kInfoField, Json(std::move(info))}});
        // Reported anew: the record of an earlier route is not needed any more.
        mAwaitingRoute.erase(serial);
        if (const auto node = middleware()) node->deviceDiscovered(serial, type);
        return;
    }
    doConnectionEvent({}, ConnectingDevices::AboutToConnect, address);
    std::lock_guard<std::mutex> guard(mDevicesLock);
    // A repeated report keeps the first record here too, and with it a serial that runConnect has
    // written into it since.
    mByAddress.emplace(address, Record{{kConnectionField, Json(std::move(connection))},
                                       {kInfoField, Json(std::move(info))}});
}

void DeviceConnector::doLtDeviceLost(const std::string& serial, const std::string& address,
                                     bool forced) {
    lost(serial, address, forced, false);
}

// The route report carries no address; lost looks it up from the serial.
void DeviceConnector::ltRouteLost(const std::string& serial) { lost(serial, {}, false, true); }

// Common path of both kinds of loss. It completes the pair of serial and address as far as the
// records allow, lets a device that is restarting keep its node and records, and otherwise removes
// the records and reports the disconnect. With routeOnly the record moves to mAwaitingRoute
// instead of being dropped.
void DeviceConnector::lost(const std::string& serial, const std::string& address, bool forced,
                           bool routeOnly) {
    const Work work(*this);
    if (!work) return;
    CONNECTOR_LOG(LOG_LEVEL_DEBUG,
                  "DeviceConnector::doLtDeviceLost with serial \"%s\" and address \"%s\"",
                  serial.c_str(), address.c_str());
    // Held to the end, so that reports of the same loss from discovery and from the node are
    // handled one after the other. It is taken before mDevicesLock and mDisconnectLock; taking it
    // while holding either would reverse that order.
    std::lock_guard<std::mutex> lost(mLostLock);
    CONNECTOR_LOG(LOG_LEVEL_DEBUG,
                  "DeviceConnector::doLtDeviceLost handle serial \"%s\" and address \"%s\"",
                  serial.c_str(), address.c_str());
    std::string s = serial;
    std::string a = address;
    if (s.empty()) {
        if (a.empty()) {
            CONNECTOR_LOG(LOG_LEVEL_ERROR, "Empty serial AND address");
            return;
        }
        // The serial is in the address record only after runConnect has put it there. If a device
        // was found at address X and its route then named serial S, a loss that names only X is
        // resolved to S here; before that, s stays empty.
        std::lock_guard<std::mutex> guard(mDevicesLock);
        const auto found = mByAddress.find(a);
        if (found != mByAddress.end()) {
            const Json& matched = found->second[kInfoField][kSerialField];
            if (found->second[kInfoField].type() == Json::OBJECT &&
                matched.type() == Json::STRING) {
                s = matched.string_value();
                CONNECTOR_LOG(LOG_LEVEL_DEBUG, "Matched address %s to serial %s", a.c_str(),
                              s.c_str());
            }
        }
    }
    if (a.empty()) {
        // The map is keyed by address, so the way back from a serial is a search through its
        // entries. No match leaves the address empty, which is normal for a device that was
        // discovered with its serial.
        std::lock_guard<std::mutex> guard(mDevicesLock);
        for (const auto& entry : mByAddress) {
            const auto info = entry.second.find(kInfoField);
            if (info == entry.second.end() || info->second.type() != Json::OBJECT) continue;
            const Json& matched = info->second[kSerialField];
            if (matched.type() == Json::STRING && matched.string_value() == s) {
                a = entry.first;
                CONNECTOR_LOG(LOG_LEVEL_DEBUG, "Matched serial %s to address %s", s.c_str(),
                              a.c_str());
                break;
            }
        }
    }
    // A forced loss skips the state test, so it removes even a device that is expected to come
    // back from a restart.
    if (forced) {
        CONNECTOR_LOG(LOG_LEVEL_INFO, "DeviceConnector::doLtDeviceLost: Forced device delete");
    } else if (const auto device = findDevice(s)) {
        switch (device->getConnectionState()) {
            case DeviceWorker::kExpectStateChange:
                // It restarts into another mode and comes back: wait for it.
                device->setConnectionState(DeviceWorker::kWaiting);
                return;
            case DeviceWorker::kReady:
                break;
            // In another state, such as kWaiting after a first report of the same restart, the
            // loss changes nothing and the records stay for the reconnect.
            default:
                return;
        }
    }
    bool disconnect = false;
    {
        std::lock_guard<std::mutex> guard(mDevicesLock);
        const auto record = mBySerial.find(s);
        if (record != mBySerial.end()) {
            // Only the route went: the device is connected again when it comes back.
            if (routeOnly) mAwaitingRoute[s] = std::move(record->second);
            mBySerial.erase(record);
        }
        // A real loss also ends the wait for a route. Otherwise a later route would revive a
        // device that discovery no longer lists.
        if (!routeOnly) mAwaitingRoute.erase(s);
        // A known serial always goes on, since doDeviceDisconnected itself recognises a repeated
        // report. Without a serial, the address record decides: the first report erases it, and a
        // second one finds nothing and stops.
        if (!s.empty() || mByAddress.count(a) != 0) {
            mByAddress.erase(a);
            disconnect = true;
        }
    }
    // Called after mDevicesLock is released, because it runs the connection callbacks and queues
    // requests.
    if (disconnect) {
        doDeviceDisconnected(s, a);
    } else {
        CONNECTOR_LOG(LOG_LEVEL_DEBUG, "Already disconnected");
    }
}

// Forgets the stored record but leaves mDiscoveredSerials alone, so a route report does not
// connect the serial again until discovery has reported it anew.
void DeviceConnector::resetDeviceConnection(const std::string& serial) {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    mBySerial.erase(serial);
    mAwaitingRoute.erase(serial);
}

// Passes an empty variant and hardware version, which the longer form leaves out of the posted
// info.
void DeviceConnector::doDeviceConnected(const std::string& name, const std::string& serial,
                                        const std::string& swVersion,
                                        const std::string& visibleSerial) {
    doDeviceConnected(name, serial, {}, {}, swVersion, visibleSerial);
}

// Connects a device that comes with its own data and without a route: the info is built from the
// arguments and posted directly, on the caller's thread, which waits for the answer.
void DeviceConnector::doDeviceConnected(const std::string& name, const std::string& serial,
                                        const std::string& variant, const std::string& hwVersion,
                                        const std::string& swVersion,
                                        const std::string& visibleSerial) {
    const Work work(*this);
    if (!work) return;
    if (!acceptSerial(serial, "legacy connect report")) return;
    {
        std::lock_guard<std::mutex> guard(mDisconnectLock);
        // A mark left by an earlier disconnect would make connectDevice refuse the device.
        mDisconnectedWhileConnecting.erase(serial);
    }
    const Json connection(Json::object{{kTypeField, Json("Legacy")}});
    Json::object info{{kSerialField, Json(serial)},
                      {kSerialVisibleField, Json(visibleSerial)},
                      {kSwVersionField, Json(swVersion)},
                      {kSwField, Json(swVersion)}};
    if (!variant.empty()) info.emplace_back(kVariantField, Json(variant));
    if (!hwVersion.empty()) info.emplace_back(kHwField, Json(hwVersion));
    // State and name come from the device list; when it is gone, both members are missing from the
    // info.
    if (const auto devices = connectedDevices()) {
        const auto state = devices->getDeviceState(serial, name);
        info.emplace_back(kStateField, Json(toText(state.second)));
        info.emplace_back(kNameField, Json(state.first));
    }
    connectDevice(serial, connection, Json(std::move(info)));
}

// Takes the node down and marks the serial as disconnected. The mark makes a connectDevice under
// way give up, and it stays until ltConnected or doDeviceConnected clears it.
void DeviceConnector::doDeviceDisconnected(const std::string& serial, const std::string& address) {
    const Work work(*this);
    if (!work) return;
    // The node is deleted by the serial's name: only a serial that can name one is taken.
    if (!serial.empty() && !acceptSerial(serial, "disconnect report")) return;
    // Shared with the tests in connectDevice before and after its post. A disconnect during the
    // post is therefore seen: the mark set below is there when connectDevice looks again, and it
    // then removes the new node itself.
    std::lock_guard<std::mutex> guard(mDisconnectLock);
    if (const auto device = findDevice(serial)) {
        device->setConnected(false, nullptr);
        // The mark already being there means that this disconnect was handled before, so
        // callbacks, event and delete are not repeated.
        if (mDisconnectedWhileConnecting.count(serial) == 0) {
            callConnectionCallbacks(serial, ConnectionState::Disconnected);
            doConnectionEvent(serial, ConnectingDevices::Disconnected, address);
            deleteNode(serial);
        }
    } else {
        // No node exists, so there is nothing to delete and the callbacks are not called. The
        // event still closes an earlier "AboutToConnect" for the listeners.
        doConnectionEvent(serial, ConnectingDevices::Disconnected, address);
    }
    mDisconnectedWhileConnecting.insert(serial);
}

// Posts the device to the service and waits for the answer. It gives up silently when the device
// has gone, already has a node or is being posted by another thread. The caller has to clear an
// old disconnect mark first. CREATED leads to the Connected callbacks, unless the device went
// meanwhile; another status leads to a FailedToConnect event.
void DeviceConnector::connectDevice(const std::string& serial, const Json& connection,
                                    const Json& info) {
    const Work work(*this);
    if (!work) return;
    const std::string body = Json(Json::object{{kSerialField, Json(serial)},
                                               {kConnectionField, splitEndpoint(connection)},
                                               {kInfoField, info}})
                                 .dump();
    {
        std::lock_guard<std::mutex> guard(mDisconnectLock);
        if (mDisconnectedWhileConnecting.count(serial) != 0) {
            CONNECTOR_LOG(LOG_LEVEL_INFO,
                          "DeviceConnector::connectDevice: Device has disconnected while "
                          "connecting");
            return;
        }
        if (!mServer || findDevice(serial)) return;
        // One post per serial at a time: a second report waits for nothing and sends nothing.
        if (!mPosting.insert(serial).second) return;
    }
    // Only a BLE connection carries a UUID; for the other types the events name the device by its
    // serial alone.
    const Json& uuid = connection[kUuidField];
    const std::string address = uuid.type() == Json::STRING ? uuid.string_value() : std::string();
    // Queued before the post starts, so that listeners can show the last step while the post is
    // still waiting.
    doConnectionEvent(serial, ConnectingDevices::FinishConnect, address);

    // The post blocks for up to its time-out; the lock stays free meanwhile, so that lost
    // reports are not held up behind it.
    Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, mServer);
    const auto answer = sync.post(privateApiRoot() + "/ConnectedDevices", body, kPostTimeoutMs);

    bool goneMeanwhile = false;
    {
        std::lock_guard<std::mutex> guard(mDisconnectLock);
        // Taken out whatever the answer was, as a serial left in the set could not be posted
        // again.
        mPosting.erase(serial);
        goneMeanwhile = mDisconnectedWhileConnecting.count(serial) != 0;
        if (answer.status() == CREATED && goneMeanwhile) {
            // The device went while it was being posted: take it out again.
            CONNECTOR_LOG(LOG_LEVEL_INFO,
                          "DeviceConnector::connectDevice: Device has disconnected while "
                          "connecting");
            // Neither Connected nor FailedToConnect is reported in this case: doDeviceDisconnected
            // has already told the listeners that the device went.
            if (const auto device = findDevice(serial)) {
                device->setConnected(false, nullptr);
                deleteNode(serial);
            }
            return;
        }
    }
    if (answer.status() == CREATED) {
        // Runs without mDisconnectLock, so a callback that takes its time does not hold up
        // disconnect reports.
        callConnectionCallbacks(serial, ConnectionState::Connected);
        return;
    }
    CONNECTOR_LOG(LOG_LEVEL_ERROR,
                  "DeviceConnector::connectDevice: Failed to finalize device connection (%s)",
                  serial.c_str());
    doConnectionEvent(serial, ConnectingDevices::FailedToConnect, address);
}

// Queues a state change of a connecting device for the listeners. The same state twice in a row
// for one serial is sent once, while AboutToConnect, Disconnected, AboutToConnect gives three
// events. It may be called with mDevicesLock or mDisconnectLock held, so it must take neither.
void DeviceConnector::doConnectionEvent(const std::string& serial, ConnectingDevices::State state,
                                        const std::string& address) {
    const Work work(*this);
    if (!work) return;
    if (serial.empty() && address.empty()) {
        CONNECTOR_LOG(LOG_LEVEL_ERROR, "No serial nor address available for connection event");
        return;
    }
    if (state == ConnectingDevices::Unknown || !mServer) return;
    Json::map contract;
    getConnectingContract(serial, address, state, contract);
    bool start = false;
    {
        // Queued in the order the states were taken, under the same lock.
        std::lock_guard<std::mutex> guard(mConnectingStateLock);
        // Events with only an address are not compared with an earlier one, so each of them is
        // sent.
        if (!serial.empty()) {
            const auto last = mLastConnectingState.find(serial);
            if (last != mLastConnectingState.end() && last->second == state) return;
            mLastConnectingState[serial] = state;
        }
        start = mConnectingEvents->add(privateApiRoot() + "/ConnectingDevices",
                                       Json(std::move(contract)).dump());
    }
    // Sent after mConnectingStateLock is released; the order is already fixed by the queue.
    if (start) mConnectingEvents->sendNext();
}

// An empty serial or address is left out rather than sent as empty text. doConnectionEvent makes
// sure that at least one of them is there.
void DeviceConnector::getConnectingContract(const std::string& serial, const std::string& address,
                                            ConnectingDevices::State state, Json::map& contract) {
    contract.emplace(kStateField, Json(toText(state)));
    if (!serial.empty()) contract.emplace(kSerialField, Json(serial));
    if (!address.empty()) contract.emplace(kAddressField, Json(address));
}

// Finds the record that discovery stored for the address and tells the node which connection type
// the serial uses. It returns false, with record untouched, only when the address is unknown; a
// type that could not be updated is logged and the connect goes on.
bool DeviceConnector::mapAddressToSerial(const std::string& address, const std::string& serial,
                                         Record& record) {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    const auto found = mByAddress.find(address);
    if (found == mByAddress.end()) return false;
    // Work on a copy, since operator[] would add a missing key to the stored record. runConnect
    // writes the completed record back.
    Record copy = found->second;
    const Json& connection = copy[kConnectionField];
    if (connection.type() != Json::NUL && connection[kTypeField].type() == Json::STRING) {
        const auto type = LT::connectionTypeFromText(connection[kTypeField].string_value());
        const auto node = middleware();
        if (!node || !node->updateConnectionType(serial, type)) {
            CONNECTOR_LOG(LOG_LEVEL_ERROR, "Couldn't update connection type for %s",
                          serial.c_str());
        }
    } else {
        CONNECTOR_LOG(LOG_LEVEL_ERROR, "Couldn't update connection type - invalid device info: %s",
                      Json(copy).dump().c_str());
    }
    CONNECTOR_LOG(LOG_LEVEL_DEBUG, "Mapped serial %s to address %s", serial.c_str(),
                  address.c_str());
    record = std::move(copy);
    return true;
}

// The returned id is needed to remove the callback again. An empty callback is accepted and
// skipped when calling.
std::uint32_t DeviceConnector::addConnectionCallback(ConnectionCallback callback) {
    std::lock_guard<std::mutex> guard(mCallbackLock);
    const std::uint32_t id = mNextCallbackId++;
    mCallbacks.emplace(id, std::move(callback));
    return id;
}

// Waits for a round of callbacks on another thread, so the removed one is not running any more
// when this returns. An unknown id is ignored.
void DeviceConnector::removeConnectionCallback(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(mCallbackLock);
    mCallbacks.erase(id);
}

// The callbacks run with mCallbackLock held. They must not add or remove callbacks, because the
// mutex cannot be locked twice by the same thread.
void DeviceConnector::callConnectionCallbacks(const std::string& serial,
                                              ConnectionState state) const {
    std::lock_guard<std::mutex> guard(mCallbackLock);
    for (const auto& entry : mCallbacks) {
        if (entry.second) entry.second(serial, state);
    }
}

// Called by the node when a route comes up. It picks the record to connect with and leaves the
// requests to a thread of their own, so the node's call returns without waiting for the device.
void DeviceConnector::ltConnected(const std::string& serial, std::uint8_t ltId) {
    const Work work(*this);
    if (!work) return;
    CONNECTOR_LOG(LOG_LEVEL_DEBUG, "Device with serial %s and ltId %d connected", serial.c_str(),
                  ltId);
    // The serial comes from the device and names paths and nodes.
    if (!acceptSerial(serial, "route report")) return;
    {
        // A new route cancels an earlier disconnect.
        std::lock_guard<std::mutex> guard(mDisconnectLock);
        mDisconnectedWhileConnecting.erase(serial);
    }
    // Held to the end: the iterators into both maps are used until the record has been copied for
    // the thread.
    std::lock_guard<std::mutex> guard(mDevicesLock);
    auto found = mBySerial.find(serial);
    const auto waiting = mAwaitingRoute.find(serial);
    if (found == mBySerial.end() && waiting != mAwaitingRoute.end()) {
        // The route of a device that discovery still lists came back: it is connected again,
        // as when it was first discovered.
        found = mBySerial.emplace(serial, std::move(waiting->second)).first;
        // The record was moved to mBySerial just before, so the entry left here is empty and has
        // to go.
        mAwaitingRoute.erase(waiting);
        const auto connection = found->second.find(kConnectionField);
        // The Json() alternative makes the result a temporary, which the const reference keeps
        // alive. Only TCP and UDP records have an Address; for the others the event carries the
        // serial alone.
        const Json& address =
            connection != found->second.end() ? connection->second[kAddressField] : Json();
        doConnectionEvent(serial, ConnectingDevices::AboutToConnect,
                          address.type() == Json::STRING ? address.string_value() : "");
    }
    // With a record, connect from it. Without one, a serial that discovery never named may belong
    // to a record kept by address, which runConnect then looks for. A serial that discovery did
    // name but whose record is gone starts nothing, until it is reported again.
    if (found != mBySerial.end()) {
        connectToLtDevice(serial, ltId, found->second, true);
    } else if (mDiscoveredSerials.count(serial) == 0) {
        connectToLtDevice(serial, ltId, {}, false);
    }
}

// Starts runConnect on a new thread. The record is taken by value and moved into the thread, so
// later changes to the maps do not reach it. The thread uses this, which stays valid because
// shutdown joins it.
void DeviceConnector::connectToLtDevice(const std::string& serial, std::uint8_t ltId, Record record,
                                        bool known) {
    {
        std::lock_guard<std::mutex> guard(mStopLock);
        if (mStopping) return;
    }
    std::lock_guard<std::mutex> guard(mThreadsLock);
    pruneConnectThreads();
    // Shared by the thread and its entry in mConnectThreads, so that finished threads can be told
    // from running ones.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, serial, ltId, record = std::move(record), known, done]() mutable {
        // An escaping exception would end the whole service: this device's connect fails
        // instead.
        try {
            runConnect(serial, ltId, std::move(record), known);
        } catch (const std::exception& e) {
            CONNECTOR_LOG(LOG_LEVEL_ERROR, "DeviceConnector::connectToLtDevice: %s failed: %s",
                          serial.c_str(), e.what());
        } catch (...) {
            CONNECTOR_LOG(LOG_LEVEL_ERROR, "DeviceConnector::connectToLtDevice: %s failed",
                          serial.c_str());
        }
        // Set after the catch blocks, so a failed connect counts as finished as well.
        done->store(true);
    });
    mConnectThreads.push_back({std::move(thread), std::move(done)});
}

// The caller holds mThreadsLock.
void DeviceConnector::pruneConnectThreads() { joinFinishedThreads(mConnectThreads); }

// Includes threads that have finished but are still waiting to be joined, which happens when the
// next connect starts.
std::size_t DeviceConnector::connectThreads() const {
    std::lock_guard<std::mutex> guard(mThreadsLock);
    return mConnectThreads.size();
}

// Takes effect at the next mode switch; ltUpdateDevice has already copied the length of a pause
// that is running.
void DeviceConnector::setModeSwitchPauses(std::chrono::milliseconds application,
                                          std::chrono::milliseconds other) {
    std::lock_guard<std::mutex> guard(mStopLock);
    mAppModePause = application;
    mOtherModePause = other;
}

// Waits out the pause and returns true, or returns false as soon as shutdown begins. The test of
// mStopping is needed because ~Work notifies the same condition, which alone must not end the
// pause.
bool DeviceConnector::settle(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mStopLock);
    return !mStopCondition.wait_for(lock, pause, [this] { return mStopping; });
}

// The connect sequence of one device, on its own thread. An unknown serial is first matched to an
// address record through its ltId. Then a device whose node is not ready is updated and woken, as
// after a mode switch, while another one is queried and, if it has no node, posted.
void DeviceConnector::runConnect(const std::string& serial, std::uint8_t ltId, Record info,
                                 bool known) {
    std::string address;
    if (!known) {
        if (!findDeviceWithLtId(ltId, address)) {
            // The route works although no address is known for it, so the device is posted with
            // placeholder info of type AUTO and is not asked for its mode or info.
            if (!findDevice(serial)) {
                connectDevice(serial, Json(Json::object{{kTypeField, Json("AUTO")}}),
                              Json(Json::object{{kSerialField, Json(serial)},
                                                {kDescriptionField, Json("Unknown device")},
                                                {kNameField, Json("Unknown")}}));
            }
            return;
        }
        Record record;
        if (!mapAddressToSerial(address, serial, record)) {
            doConnectionEvent(serial, ConnectingDevices::FailedToConnect, address);
            CONNECTOR_LOG(LOG_LEVEL_ERROR,
                          "DeviceConnector::connectToLtDevice: Connection info missing for %s",
                          serial.c_str());
            return;
        }
        if (record[kInfoField].type() != Json::OBJECT) {
            doConnectionEvent(serial, ConnectingDevices::FailedToConnect, address);
            CONNECTOR_LOG(LOG_LEVEL_ERROR,
                          "DeviceConnector::connectToLtDevice: Connection info invalid for %s",
                          serial.c_str());
            return;
        }
        Json::map deviceInfo = record[kInfoField].map_items();
        // emplace leaves a serial that is already in the info as it is.
        deviceInfo.emplace(kSerialField, Json(serial));
        record[kInfoField] = Json(deviceInfo);
        {
            std::lock_guard<std::mutex> guard(mDevicesLock);
            // Stored back with the serial inside, which is what lets lost match address and serial
            // in both directions.
            mByAddress[address] = record;
        }
        // ltConnected passes an empty record for an unknown serial, so this takes over everything
        // that was found.
        info.insert(record.begin(), record.end());
    }

    Json::map deviceInfo = info[kInfoField].map_items();
    const auto device = findDevice(serial);
    if (device && device->getConnectionState() != DeviceWorker::kReady) {
        CONNECTOR_LOG(LOG_LEVEL_INFO,
                      "DeviceConnector::connectToLtDevice: Reconnecting device %s after mode "
                      "switch, state: %d",
                      serial.c_str(), static_cast<int>(device->getConnectionState()));
        // On failure deviceInfo may be partly filled, so the device gets it only on success.
        if (ltUpdateDevice(serial, deviceInfo, true)) {
            device->updateInfo(deviceInfo);
        } else {
            CONNECTOR_LOG(LOG_LEVEL_ERROR,
                          "DeviceConnector::connectToLtDevice: Device %s unresponsive after mode "
                          "switch",
                          serial.c_str());
        }
        CONNECTOR_LOG(LOG_LEVEL_INFO,
                      "DeviceConnector::connectToLtDevice: Waking up device worker for %s after "
                      "info updates",
                      serial.c_str());
        // Done after a failed update too, so that the worker is not left waiting for a device that
        // did not answer.
        device->tryWakeUp();
        return;
    }

    CONNECTOR_LOG(LOG_LEVEL_INFO, "DeviceConnector::connectToLtDevice: Lattice device %s detected",
                  serial.c_str());
    if (ltUpdateDevice(serial, deviceInfo, false)) {
        // A ready device that already has a node needs this for its new route as well; only the
        // post is skipped for it.
        if (const auto node = middleware()) node->subscribeBusyState(serial);
        if (!device) connectDevice(serial, info[kConnectionField], Json(std::move(deviceInfo)));
        return;
    }
    // A device known by serial has had no address looked up so far. The result is not tested: if
    // the lookup fails, the address stays empty and the event names the serial alone.
    if (address.empty()) findDeviceWithLtId(ltId, address);
    doConnectionEvent(serial, ConnectingDevices::FailedToConnect, address);
    CONNECTOR_LOG(LOG_LEVEL_ERROR,
                  "DeviceConnector::connectToLtDevice: Device %s unresponsive on connect",
                  serial.c_str());
}

// Asks the middleware, not the device, which address a route number stands for. On false, "N/A"
// included, address is left as it was.
bool DeviceConnector::findDeviceWithLtId(std::uint8_t ltId, std::string& address) {
    LT::Sync<JsonBody> sync(middleware(), {OK, CREATED, ACCEPTED, BAD_GATEWAY, GATEWAY_TIMEOUT},
                            kDeviceAttempts, 0);
    const auto answer =
        sync.get("/Net/Info/" + std::to_string(ltId) + "/Address", "", kDeviceTimeoutMs);
    if (answer.status() != OK) return false;
    const std::string resolved = answer.mBody["Content"].string_value();
    CONNECTOR_LOG(LOG_LEVEL_DEBUG, "Resolved LT address %s", resolved.c_str());
    if (resolved == "N/A") return false;
    address = resolved;
    return true;
}

// Reads mode and info from the device into info and, in application mode, sets its clock. False
// means that the device did not answer usefully or that the service stops; info may be partly
// filled by then and is not to be used.
bool DeviceConnector::ltUpdateDevice(const std::string& serial, Record& info,
                                     bool afterModeSwitch) {
    const std::uint8_t mode = ltGetMode(serial);
    if (mode == 0) return false;
    if (afterModeSwitch) {
        std::chrono::milliseconds pause;
        {
            std::lock_guard<std::mutex> guard(mStopLock);
            // Copied under the lock and waited for without it, as settle locks mStopLock itself.
            pause = mode == kApplicationMode ? mAppModePause : mOtherModePause;
        }
        if (!settle(pause)) return false;
    }
    CONNECTOR_LOG(LOG_LEVEL_INFO, "DeviceConnector::ltUpdateDevice: Getting Info from %s",
                  serial.c_str());
    LT::Sync<JsonBody> sync(middleware(), {OK, CREATED, ACCEPTED, BAD_GATEWAY, GATEWAY_TIMEOUT},
                            kDeviceAttempts, 0);
    const auto answer = sync.get("/net/" + serial + "/Info", "", kDeviceTimeoutMs);
    if (isUnreachable(answer.status())) return false;
    const Json& content = answer.mBody["Content"];
    // An answer without content counts as a failure, since the device would otherwise be posted
    // without its data.
    if (content.type() != Json::OBJECT || content.object_items().empty()) return false;
    CONNECTOR_LOG(LOG_LEVEL_INFO, "DeviceConnector::ltUpdateDevice: Info from %s: %s",
                  serial.c_str(), answer.mBody.dump().c_str());
    // insert keeps members that are already there, so a Description from discovery wins over one
    // from the device. SwVersion and Mode are then overwritten on purpose, and Name only if the
    // device gives a productName: a discovered Name "X" with productName "P" ends as "P".
    for (const auto& member : content.object_items()) info.insert(member);
    info[kSwVersionField] = Json(content[kSwField].string_value());
    const std::string& productName = content["productName"].string_value();
    if (!productName.empty()) info[kNameField] = Json(productName);
    info["Mode"] = Json(static_cast<int>(mode));
    if (mode == kApplicationMode) return ltAppReady(serial);
    CONNECTOR_LOG(LOG_LEVEL_INFO, "DeviceConnector::ltUpdateDevice: Completed device update for %s",
                  serial.c_str());
    return true;
}

// Tries two paths, as devices differ in where they offer the mode. A path that is not found, not
// implemented or unavailable leads to the next one; an unreachable device ends the search at once,
// without the wait for a second path. 0 stands for failure, so a device that reports mode 0 is
// treated like one that gave no answer.
std::uint8_t DeviceConnector::ltGetMode(const std::string& serial) {
    LT::Sync<JsonBody> sync(
        middleware(),
        {OK, NOT_FOUND, NOT_IMPLEMENTED, BAD_GATEWAY, SERVICE_UNAVAILABLE, GATEWAY_TIMEOUT},
        kDeviceAttempts, 0);
    for (const char* path : {"/System/Mode", "/Device/System/Mode"}) {
        CONNECTOR_LOG(LOG_LEVEL_INFO, "DeviceConnector::ltGetMode: Getting %s from %s", path,
                      serial.c_str());
        const auto answer = sync.get("/net/" + serial + path, "", kDeviceTimeoutMs);
        const Status status = answer.status();
        if (isUnreachable(status)) return 0;
        if (status == NOT_FOUND || status == NOT_IMPLEMENTED || status == SERVICE_UNAVAILABLE) {
            continue;
        }
        const Json& content = answer.mBody["Content"];
        CONNECTOR_LOG(LOG_LEVEL_INFO, "DeviceConnector::ltGetMode: %s: %s", path,
                      content.dump().c_str());
        const Json& current = content["current"];
        if (current.type() != Json::NUMBER) return 0;
        // Only the low eight bits are kept: 5 stays 5, and 261 would also give 5.
        return static_cast<std::uint8_t>(current.uint_value() & 0xff);
    }
    CONNECTOR_LOG(LOG_LEVEL_ERROR,
                  "DeviceConnector::ltGetMode: Couldn't find working path to get mode from %s",
                  serial.c_str());
    return 0;
}

// Last step for a device in application mode: passes it the time of this machine. Only an
// unreachable device makes it fail; one that answers with a refusal is still connected.
bool DeviceConnector::ltAppReady(const std::string& serial) {
    CONNECTOR_LOG(LOG_LEVEL_INFO,
                  "DeviceConnector::ltAppReady: Additional device %s set up in Application mode",
                  serial.c_str());
    const auto timeSet = Vellum::Settings::getSettings().get_optional<bool>("timeSetEnabled");
    // A missing setting counts as switched on; only an explicit false leaves the device's clock
    // alone.
    if (!timeSet || *timeSet) {
        CONNECTOR_LOG(LOG_LEVEL_INFO, "Setting Dev/Time");
        // Whole seconds since the epoch of system_clock, which is the Unix epoch; the fraction is
        // cut off.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        LT::Sync<JsonBody> sync(middleware(), {OK, CREATED, ACCEPTED, BAD_GATEWAY, GATEWAY_TIMEOUT},
                                kDeviceAttempts, 0);
        const auto answer =
            sync.put("/net/" + serial + "/Dev/Time",
                     Json(Json::object{{"value", Json(static_cast<long long>(seconds))}}).dump(),
                     kDeviceTimeoutMs);
        if (isUnreachable(answer.status())) return false;
    }
    CONNECTOR_LOG(LOG_LEVEL_INFO,
                  "DeviceConnector::ltAppReady: Completed device %s set up in Application mode",
                  serial.c_str());
    return true;
}

// Counts serials ever reported by discovery. Losses and resets do not lower it, so it can be
// higher than the number of stored records.
std::size_t DeviceConnector::discoveredSerials() const {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    return mDiscoveredSerials.size();
}

std::size_t DeviceConnector::discoveredLtDevicesWithSerial() const {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    return mBySerial.size();
}

// Includes records whose serial has since been found, because runConnect leaves them under their
// address.
std::size_t DeviceConnector::discoveredLtDevicesWithAddress() const {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    return mByAddress.size();
}

// Counts devices whose route went while discovery did not report them lost. An entry leaves when
// the route returns, when discovery reports the device again or lost, or through
// resetDeviceConnection.
std::size_t DeviceConnector::devicesAwaitingRoute() const {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    return mAwaitingRoute.size();
}

}  // namespace KDX
