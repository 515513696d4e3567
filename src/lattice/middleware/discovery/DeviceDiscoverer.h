#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "lattice/middleware/discovery/Connection.h"
#include "platform/ltport/LtPort.h"

namespace lattice::device_discovery {

class DeviceDiscovererImpl;
class IDeviceEnumerator;

// Keeps one connection for every device its enumerators list, and hands the whole list to its
// owner after every change. Construction starts the enumerators; reports then arrive on their
// threads. The enumerators are not owned: the owner deletes them before the discoverer, so
// that no report reaches a discoverer on its way out.
class DeviceDiscoverer {
public:
    using Callback = std::function<void(const std::vector<Connection>&)>;

    // The callback runs with the discoverer's lock held, in creation order of the connections;
    // it must not destroy the discoverer. While a device is listed, a route of its connection
    // that rests after a loss without reconnecting by itself is tried again every
    // retryInterval (none when zero); the default is the middleware's reconnection interval.
    DeviceDiscoverer(std::vector<IDeviceEnumerator*> enumerators, Callback callback);
    DeviceDiscoverer(std::vector<IDeviceEnumerator*> enumerators, Callback callback,
                     std::chrono::milliseconds retryInterval);
    // Stops the retries, ends every connection (routes removed, adapters released, devices
    // deleted) and deletes the devices still held without one.
    ~DeviceDiscoverer();
    DeviceDiscoverer(const DeviceDiscoverer&) = delete;
    DeviceDiscoverer& operator=(const DeviceDiscoverer&) = delete;

    // Direct connections belong to the caller (IDevice::destroyConnection ends them) and are
    // never reported. Each answers the empty connection on failure.
    Connection connectToSerialDevice(const char* descriptor);
    Connection connectToSerialDevice(const char* port, unsigned int baudRate,
                                     LtSerialDataBits dataBits, LtSerialParity parity,
                                     LtSerialStopBits stopBits, LtSerialFlowControl flowControl);
    Connection connectToTcpIpDevice(const char* address);
    // There is no BLE on this platform: always the empty connection.
    Connection connectToBleDevice(const char* address);

private:
    std::unique_ptr<DeviceDiscovererImpl> mImpl;
};

}  // namespace lattice::device_discovery
