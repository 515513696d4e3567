#pragma once

#include "resources/devices/DeviceConnector.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lattice::device_discovery {
class DeviceDiscoverer;
class IDevice;
class IDeviceEnumerator;
struct Connection;
}  // namespace lattice::device_discovery

namespace KDX {
namespace LT {

// The device connector fed by the middleware's device discovery: runs a discoverer over the
// USB, BLE and simulator enumerators and reports each device that newly has a connection as
// discovered (enabling its adapter) and each known device whose connection went as lost.
class DeviceDiscovery : public DeviceConnector {
public:
    struct DeviceInfo {
        std::string serial;
        std::string address;

        bool operator==(const DeviceInfo& other) const {
            return serial == other.serial && address == other.address;
        }
        bool operator==(const lattice::device_discovery::IDevice& device) const;
    };

    // Starts discovery unless the settings switch it off or the middleware did not come up.
    DeviceDiscovery(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                    std::weak_ptr<LatticeBase> lattice);
    // Deletes the enumerators before the discoverer, so no report reaches a discoverer on its
    // way out.
    ~DeviceDiscovery() override;

    // Stops discovery before the connector stops, so that no enumerator reports afterwards.
    void shutdown() override;

    // (Re)starts discovery over fresh enumerators.
    void resetDeviceDiscoverer();
    void clearEnumerators();
    void callback(const std::vector<lattice::device_discovery::Connection>& connections);
    void tryConnects(const std::vector<lattice::device_discovery::Connection>& connections);
    void tryDisconnects(const std::vector<lattice::device_discovery::Connection>& connections);
    // The device is reported again by the next discovery.
    void resetDeviceConnection(const std::string& serial) override;

    // Whether the settings let the middleware discover devices.
    static bool discoveryEnabled();
    // The type a discovered device is connected with, from its type text.
    static ConnectionType connectionType(const std::string& typeText);

    std::vector<DeviceInfo> knownDevices() const;

private:
    // Both run with the discoverer mutex held.
    void stopLocked();
    void clearEnumeratorsLocked();

    mutable std::mutex mCallbackMutex;
    std::mutex mDiscovererMutex;
    std::vector<DeviceInfo> mKnownDevices;
    std::unique_ptr<lattice::device_discovery::DeviceDiscoverer> mDiscoverer;
    std::vector<std::unique_ptr<lattice::device_discovery::IDeviceEnumerator>> mEnumerators;
    // False on a middleware that did not come up, and once stopped: nothing starts then.
    bool mActive = false;
};

}  // namespace LT
}  // namespace KDX
