#include "resources/devices/DeviceConnector.h"

#include "core/common/DebugLog.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Sync.h"
#include "lattice/glue/Lattice.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"

namespace KDX {
namespace {

using ltjson::Json;

#define CONNECTOR_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

}  // namespace

const char* const DeviceConnector::kInfoField = "DeviceInfo";
const char* const DeviceConnector::kConnectionField = "Connection";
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

DeviceConnector::DeviceConnector(const Server* server,
                                 std::weak_ptr<ConnectedDevices> connectedDevices,
                                 std::weak_ptr<LT::LatticeBase> lattice)
    : mServer(server),
      mRequestCallback(
          [](std::uint32_t, CallType, const Header&, const void*) { return Response(); }),
      mConnectedDevices(std::move(connectedDevices)),
      mLattice(std::move(lattice)) {
    // A route that goes reports its device lost; routes that come up are taken by the
    // connect sequence.
    if (const auto node = middleware()) {
        node->setCallbacks({}, [this](const std::string& serial, std::uint8_t) {
            doLtDeviceLost(serial, {}, false);
        });
    }
}

DeviceConnector::~DeviceConnector() {
    // The node must not call into a connector that is gone, even one never shut down.
    shutdown();
}

void DeviceConnector::shutdown() {
    // The node replaces its callbacks under the lock it calls them with: once this returns,
    // none of ours runs.
    if (const auto node = middleware()) node->setCallbacks({}, {});
}

std::shared_ptr<LT::Lattice> DeviceConnector::middleware() const {
    return std::dynamic_pointer_cast<LT::Lattice>(mLattice.lock());
}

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

std::shared_ptr<Device> DeviceConnector::findDevice(const std::string& serial) const {
    const auto devices = connectedDevices();
    return devices ? devices->findDevice(serial, true) : nullptr;
}

void DeviceConnector::deleteNode(const std::string& serial) const {
    if (mServer) mServer->del(privateProtocolPrefix() + serial, "", mRequestCallback);
}

void DeviceConnector::doLtDeviceDiscovered(LT::ConnectionType type, const std::string& serial,
                                           const std::string& description,
                                           const std::string& device, const std::string& address) {
    if (!serial.empty()) {
        if (!acceptSerial(serial, "discovery report")) return;
        std::lock_guard<std::mutex> guard(mDevicesLock);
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
            return;
    }
    Json::map info{{kDescriptionField, Json(description)}, {kNameField, Json(description)}};

    if (!serial.empty()) {
        if (!findDevice(serial)) {
            doConnectionEvent(serial, ConnectingDevices::AboutToConnect, address);
        }
        info.emplace(kSerialField, Json(serial));
        std::lock_guard<std::mutex> guard(mDevicesLock);
        mBySerial.emplace(serial, Record{{kConnectionField, Json(std::move(connection))},
                                         {kInfoField, Json(std::move(info))}});
        if (const auto node = middleware()) node->deviceDiscovered(serial, type);
        return;
    }
    doConnectionEvent({}, ConnectingDevices::AboutToConnect, address);
    std::lock_guard<std::mutex> guard(mDevicesLock);
    mByAddress.emplace(address, Record{{kConnectionField, Json(std::move(connection))},
                                       {kInfoField, Json(std::move(info))}});
}

void DeviceConnector::doLtDeviceLost(const std::string& serial, const std::string& address,
                                     bool forced) {
    CONNECTOR_LOG(LOG_LEVEL_DEBUG,
                  "DeviceConnector::doLtDeviceLost with serial \"%s\" and address \"%s\"",
                  serial.c_str(), address.c_str());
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
            default:
                return;
        }
    }
    bool disconnect = false;
    {
        std::lock_guard<std::mutex> guard(mDevicesLock);
        mBySerial.erase(s);
        if (!s.empty() || mByAddress.count(a) != 0) {
            mByAddress.erase(a);
            disconnect = true;
        }
    }
    if (disconnect) {
        doDeviceDisconnected(s, a);
    } else {
        CONNECTOR_LOG(LOG_LEVEL_DEBUG, "Already disconnected");
    }
}

void DeviceConnector::resetDeviceConnection(const std::string& serial) {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    mBySerial.erase(serial);
}

void DeviceConnector::doDeviceConnected(const std::string& name, const std::string& serial,
                                        const std::string& swVersion,
                                        const std::string& visibleSerial) {
    doDeviceConnected(name, serial, {}, {}, swVersion, visibleSerial);
}

void DeviceConnector::doDeviceConnected(const std::string& name, const std::string& serial,
                                        const std::string& variant, const std::string& hwVersion,
                                        const std::string& swVersion,
                                        const std::string& visibleSerial) {
    if (!acceptSerial(serial, "legacy connect report")) return;
    {
        std::lock_guard<std::mutex> guard(mDisconnectLock);
        mDisconnectedWhileConnecting.erase(serial);
    }
    const Json connection(Json::object{{kTypeField, Json("Legacy")}});
    Json::object info{{kSerialField, Json(serial)},
                      {kSerialVisibleField, Json(visibleSerial)},
                      {kSwVersionField, Json(swVersion)},
                      {kSwField, Json(swVersion)}};
    if (!variant.empty()) info.emplace_back(kVariantField, Json(variant));
    if (!hwVersion.empty()) info.emplace_back(kHwField, Json(hwVersion));
    if (const auto devices = connectedDevices()) {
        const auto state = devices->getDeviceState(serial, name);
        info.emplace_back(kStateField, Json(toText(state.second)));
        info.emplace_back(kNameField, Json(state.first));
    }
    connectDevice(serial, connection, Json(std::move(info)));
}

void DeviceConnector::doDeviceDisconnected(const std::string& serial, const std::string& address) {
    // The node is deleted by the serial's name: only a serial that can name one is taken.
    if (!serial.empty() && !acceptSerial(serial, "disconnect report")) return;
    std::lock_guard<std::mutex> guard(mDisconnectLock);
    if (const auto device = findDevice(serial)) {
        device->setConnected(false, nullptr);
        if (mDisconnectedWhileConnecting.count(serial) == 0) {
            callConnectionCallbacks(serial, ConnectionState::Disconnected);
            doConnectionEvent(serial, ConnectingDevices::Disconnected, address);
            deleteNode(serial);
        }
    } else {
        doConnectionEvent(serial, ConnectingDevices::Disconnected, address);
    }
    mDisconnectedWhileConnecting.insert(serial);
}

void DeviceConnector::connectDevice(const std::string& serial, const Json& connection,
                                    const Json& info) {
    const std::string body =
        Json(Json::object{
                 {kSerialField, Json(serial)}, {kConnectionField, connection}, {kInfoField, info}})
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
    const Json& uuid = connection[kUuidField];
    const std::string address = uuid.type() == Json::STRING ? uuid.string_value() : std::string();
    doConnectionEvent(serial, ConnectingDevices::FinishConnect, address);

    // The post blocks for up to its time-out; the lock stays free meanwhile, so that lost
    // reports are not held up behind it.
    Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, mServer);
    const auto answer = sync.post(privateApiRoot() + "/ConnectedDevices", body, kPostTimeoutMs);

    bool goneMeanwhile = false;
    {
        std::lock_guard<std::mutex> guard(mDisconnectLock);
        mPosting.erase(serial);
        goneMeanwhile = mDisconnectedWhileConnecting.count(serial) != 0;
        if (answer.status() == CREATED && goneMeanwhile) {
            // The device went while it was being posted: take it out again.
            CONNECTOR_LOG(LOG_LEVEL_INFO,
                          "DeviceConnector::connectDevice: Device has disconnected while "
                          "connecting");
            if (const auto device = findDevice(serial)) {
                device->setConnected(false, nullptr);
                deleteNode(serial);
            }
            return;
        }
    }
    if (answer.status() == CREATED) {
        callConnectionCallbacks(serial, ConnectionState::Connected);
        return;
    }
    CONNECTOR_LOG(LOG_LEVEL_ERROR,
                  "DeviceConnector::connectDevice: Failed to finalize device connection (%s)",
                  serial.c_str());
    doConnectionEvent(serial, ConnectingDevices::FailedToConnect, address);
}

void DeviceConnector::doConnectionEvent(const std::string& serial, ConnectingDevices::State state,
                                        const std::string& address) {
    if (serial.empty() && address.empty()) {
        CONNECTOR_LOG(LOG_LEVEL_ERROR, "No serial nor address available for connection event");
        return;
    }
    if (state == ConnectingDevices::Unknown || !mServer) return;
    if (!serial.empty()) {
        std::lock_guard<std::mutex> guard(mConnectingStateLock);
        const auto last = mLastConnectingState.find(serial);
        if (last != mLastConnectingState.end() && last->second == state) return;
        mLastConnectingState[serial] = state;
    }
    Json::map contract;
    getConnectingContract(serial, address, state, contract);
    mServer->put(privateApiRoot() + "/ConnectingDevices", Json(std::move(contract)).dump(),
                 mRequestCallback);
}

void DeviceConnector::getConnectingContract(const std::string& serial, const std::string& address,
                                            ConnectingDevices::State state, Json::map& contract) {
    contract.emplace(kStateField, Json(toText(state)));
    if (!serial.empty()) contract.emplace(kSerialField, Json(serial));
    if (!address.empty()) contract.emplace(kAddressField, Json(address));
}

bool DeviceConnector::mapAddressToSerial(const std::string& address, const std::string& serial,
                                         Record& record) {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    const auto found = mByAddress.find(address);
    if (found == mByAddress.end()) return false;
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

std::uint32_t DeviceConnector::addConnectionCallback(ConnectionCallback callback) {
    std::lock_guard<std::mutex> guard(mCallbackLock);
    const std::uint32_t id = mNextCallbackId++;
    mCallbacks.emplace(id, std::move(callback));
    return id;
}

void DeviceConnector::removeConnectionCallback(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(mCallbackLock);
    mCallbacks.erase(id);
}

void DeviceConnector::callConnectionCallbacks(const std::string& serial,
                                              ConnectionState state) const {
    std::lock_guard<std::mutex> guard(mCallbackLock);
    for (const auto& entry : mCallbacks) {
        if (entry.second) entry.second(serial, state);
    }
}

std::size_t DeviceConnector::discoveredSerials() const {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    return mDiscoveredSerials.size();
}

std::size_t DeviceConnector::discoveredLtDevicesWithSerial() const {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    return mBySerial.size();
}

std::size_t DeviceConnector::discoveredLtDevicesWithAddress() const {
    std::lock_guard<std::mutex> guard(mDevicesLock);
    return mByAddress.size();
}

}  // namespace KDX
