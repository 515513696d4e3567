/*
 * Turns each device list the discoverer passes to callback into reports of new and lost devices
 * for the base connector, by comparing it with mKnownDevices. Two mutexes split the state:
 * mDiscovererMutex guards building and tearing down the enumerators and the discoverer,
 * mCallbackMutex guards mKnownDevices. Where both are needed, the discoverer's is taken first. The
 * callback mutex must not be held while enumerators are destroyed, since that joins threads that
 * may be waiting for it in callback.
 */
#include "resources/devices/DeviceDiscovery.h"

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "lattice/glue/Lattice.h"
#include "lattice/middleware/discovery/BleEnumerator.h"
#include "lattice/middleware/discovery/Connection.h"
#include "lattice/middleware/discovery/DeviceDiscoverer.h"
#include "lattice/middleware/discovery/IDevice.h"
#include "lattice/middleware/discovery/SimulatorEnumerator.h"
#include "lattice/middleware/discovery/UsbCdcEnumerator.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "resources/devices/Device.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace KDX {
namespace LT {
namespace {

namespace dd = lattice::device_discovery;

#define DISCOVERY_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

// A key that is missing, or whose value does not read as a bool, counts as enabled; it takes an
// explicit false to switch off.
bool settingEnabled(const char* key) {
    const auto value = Vellum::Settings::getSettings().get_optional<bool>(key);
    return !value || *value;
}

// The vendor id our devices carry on USB, from the setting "usbVendorId" when it reads.
std::uint16_t usbVendorId() {
    std::uint16_t id = dd::UsbCdcEnumerator::kDefaultVendorId;
    const auto text = Vellum::Settings::getSettings().get_optional<std::string>("usbVendorId");
    if (text && !dd::UsbCdcEnumerator::parseVendorId(*text, id)) {
        // Set again because a failed parse may have written to id, which the log and the return
        // use.
        id = dd::UsbCdcEnumerator::kDefaultVendorId;
        DISCOVERY_LOG(LOG_LEVEL_ERROR, "DeviceDiscovery: invalid usbVendorId '%s', using 0x%04x",
                      text->c_str(), id);
    }
    return id;
}

DeviceDiscovery::DeviceInfo infoOf(const dd::IDevice& device) {
    return {dd::IDevice::getSerialString(&device), device.getAddress()};
}

}  // namespace

// Both fields must match, so a device that keeps its serial but moves to another address is a new
// entry: given an adapter, callback reports the new address as discovered before the old one as
// lost.
bool DeviceDiscovery::DeviceInfo::operator==(const dd::IDevice& device) const {
    return serial == dd::IDevice::getSerialString(&device) && address == device.getAddress();
}

DeviceDiscovery::DeviceDiscovery(const Server* server,
                                 std::weak_ptr<ConnectedDevices> connectedDevices,
                                 std::weak_ptr<LatticeBase> lattice)
    : DeviceConnector(server, std::move(connectedDevices), lattice) {
    // The pointer is copied, not moved, into the base so that it can still be locked here; an
    // expired one or another node type gives null and leaves discovery off.
    const auto node = std::dynamic_pointer_cast<Lattice>(lattice.lock());
    // Routes need a middleware that came up: on any other, nothing is discovered.
    mActive = node && node->isInitialized();
    if (mActive && discoveryEnabled()) resetDeviceDiscoverer();
}

DeviceDiscovery::~DeviceDiscovery() {
    std::lock_guard<std::mutex> guard(mDiscovererMutex);
    stopLocked();
}

void DeviceDiscovery::shutdown() {
    {
        std::lock_guard<std::mutex> guard(mDiscovererMutex);
        stopLocked();
    }
    // Called with the discoverer mutex released, as the base waits here for calls and connect
    // threads still under way.
    DeviceConnector::shutdown();
}

void DeviceDiscovery::stopLocked() {
    // From here on resetDeviceDiscoverer returns early, so a late reset cannot start discovery
    // again.
    mActive = false;
    clearEnumeratorsLocked();
    mDiscoverer.reset();
    std::lock_guard<std::mutex> guard(mCallbackMutex);
    mKnownDevices.clear();
}

bool DeviceDiscovery::discoveryEnabled() {
    return settingEnabled("latticeEnabled") && settingEnabled("deviceDiscoveryEnabled");
}

// The match is exact; any other text, an empty one included, is treated as USB serial.
ConnectionType DeviceDiscovery::connectionType(const std::string& typeText) {
    if (typeText == "Ble") return ConnectionType::Ble;
    if (typeText == "TCP/IP") return ConnectionType::Tcp;
    return ConnectionType::UsbCdcSerial;
}

// Leaves the settings check to its callers and keeps mKnownDevices, so devices listed again after
// a restart get their adapter enabled but are not reported as discovered twice.
void DeviceDiscovery::resetDeviceDiscoverer() {
    std::lock_guard<std::mutex> guard(mDiscovererMutex);
    if (!mActive) return;
    clearEnumeratorsLocked();
    mDiscoverer.reset();

    try {
        mEnumerators.push_back(std::make_unique<dd::UsbCdcEnumerator>(
            dd::UsbDeviceId{usbVendorId(), dd::UsbCdcEnumerator::kProductId}));
    } catch (const std::runtime_error& e) {
        DISCOVERY_LOG(LOG_LEVEL_ERROR, "DeviceDiscovery: no USB device discovery: %s", e.what());
    }
    mEnumerators.push_back(std::make_unique<dd::BleEnumerator>(2, dd::KNOWN_BLE_SERVICES));
    mEnumerators.push_back(std::make_unique<dd::SimulatorEnumerator>());

    // The discoverer gets bare pointers; mEnumerators stays the owner.
    std::vector<dd::IDeviceEnumerator*> enumerators;
    for (const auto& enumerator : mEnumerators) enumerators.push_back(enumerator.get());
    // Listed devices whose route rests after a loss are tried again as often as the middleware
    // reconnects its own routes.
    const auto* communication = lattice::Lattice::getInstance().getCommunication();
    const std::chrono::milliseconds retryInterval(
        communication != nullptr ? communication->getReconnectMs()
                                 : lattice::LatticeCommunication::kReconnectMs);
    mDiscoverer = std::make_unique<dd::DeviceDiscoverer>(
        std::move(enumerators),
        [this](const std::vector<dd::Connection>& connections) { callback(connections); },
        retryInterval);
}

void DeviceDiscovery::clearEnumerators() {
    std::lock_guard<std::mutex> guard(mDiscovererMutex);
    clearEnumeratorsLocked();
}

void DeviceDiscovery::clearEnumeratorsLocked() {
    // Each stops and joins its own thread here, before the discoverer it reports to goes.
    mEnumerators.clear();
}

// The list must be complete, as a known device missing from it counts as lost.
void DeviceDiscovery::callback(const std::vector<dd::Connection>& connections) {
    std::lock_guard<std::mutex> guard(mCallbackMutex);
    tryConnects(connections);
    tryDisconnects(connections);
}

void DeviceDiscovery::tryConnects(const std::vector<dd::Connection>& connections) {
    for (const auto& connection : connections) {
        if (!connection.device) continue;
        const DeviceInfo info = infoOf(*connection.device);
        // A serial names the device's node: one that cannot gets no route.
        const bool safe = info.serial.empty() || Device::isSafeSerial(info.serial);
        if (std::find(mKnownDevices.begin(), mKnownDevices.end(), info) != mKnownDevices.end()) {
            // A known device may come with a new connection (a reset of discovery, a new device
            // object for it): without its adapter enabled its route would never come up.
            if (connection.adapter && safe) connection.adapter->enable();
            continue;
        }
        // Not remembered yet, so that a later list that brings the adapter still reports the
        // device as new.
        if (!connection.adapter) continue;
        // Remembered even when refused below, so that the error is not logged again for every
        // list.
        mKnownDevices.push_back(info);
        if (!safe) {
            DISCOVERY_LOG(LOG_LEVEL_ERROR,
                          "DeviceDiscovery: device at %s refused: its serial is not 1 to 64 "
                          "letters, digits, '_' or '-'",
                          info.address.c_str());
            continue;
        }
        const ConnectionType type = connectionType(connection.device->getType());
        std::string device = connection.device->getDevice();
        // A TCP/IP device names its endpoint ("host:port") only as its address; the device
        // record takes the endpoint as the port text.
        if (type == ConnectionType::Tcp && device.empty()) device = info.address;
        doLtDeviceDiscovered(type, info.serial, connection.device->getDescription(), device,
                             info.address);
        // Comes after the discovery report, because ltConnected matches a route that comes up to
        // the record made there.
        connection.adapter->enable();
    }
}

// Gone devices are collected first, since erasing inside the loop would invalidate its iterators.
// With A and B known and only B listed, gone holds A, which is erased and reported lost, while B
// stays; an empty list empties mKnownDevices.
void DeviceDiscovery::tryDisconnects(const std::vector<dd::Connection>& connections) {
    std::vector<DeviceInfo> gone;
    for (const auto& known : mKnownDevices) {
        const bool listed = std::any_of(connections.begin(), connections.end(),
                                        [&known](const dd::Connection& connection) {
                                            return connection.device && known == *connection.device;
                                        });
        if (!listed) gone.push_back(known);
    }
    for (const auto& info : gone) {
        mKnownDevices.erase(std::remove(mKnownDevices.begin(), mKnownDevices.end(), info),
                            mKnownDevices.end());
        // Its discovery was refused, so there is no loss to report; a device without a serial is
        // still reported, by its address.
        if (!info.serial.empty() && !Device::isSafeSerial(info.serial)) continue;
        doLtDeviceLost(info.serial, info.address, false);
    }
}

void DeviceDiscovery::resetDeviceConnection(const std::string& serial) {
    DISCOVERY_LOG(LOG_LEVEL_INFO, "DeviceDiscovery::resetDeviceConnection");
    if (!discoveryEnabled()) return;
    DeviceConnector::resetDeviceConnection(serial);
    {
        std::lock_guard<std::mutex> guard(mCallbackMutex);
        const auto found =
            std::find_if(mKnownDevices.begin(), mKnownDevices.end(),
                         [&serial](const DeviceInfo& info) { return info.serial == serial; });
        if (found != mKnownDevices.end()) {
            // A copy, because std::remove shifts the elements and a reference into the vector
            // would change while it is being compared.
            const DeviceInfo entry = *found;
            mKnownDevices.erase(std::remove(mKnownDevices.begin(), mKnownDevices.end(), entry),
                                mKnownDevices.end());
        }
    }
    // Runs with mCallbackMutex released; the device is no longer known, so the next list that has
    // it with an adapter reports it as new.
    resetDeviceDiscoverer();
}

// Returns a copy taken under the lock; refused devices are in it too.
std::vector<DeviceDiscovery::DeviceInfo> DeviceDiscovery::knownDevices() const {
    std::lock_guard<std::mutex> guard(mCallbackMutex);
    return mKnownDevices;
}

}  // namespace LT
}  // namespace KDX
