/*
 * Passes the work on listed devices to the DeviceDiscovererImpl it owns, while direct connections
 * bypass that object. Each serial or TCP/IP connect call builds a device and gives it to one
 * helper, which opens it and settles who owns it. Nothing is recorded here about a direct
 * connection, so destroying the discoverer does not end it.
 */
#include "lattice/middleware/discovery/DeviceDiscoverer.h"

#include <utility>

#include "lattice/middleware/discovery/DeviceDiscovererImpl.h"
#include "lattice/middleware/discovery/SerialDevice.h"
#include "lattice/middleware/discovery/TcpIpDevice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"

namespace lattice::device_discovery {

namespace {

Connection connect(std::unique_ptr<IDevice> device) {
    Connection connection;
    // On failure the connection is still empty and the unique_ptr deletes the device on return. On
    // success the release is needed, or the returned connection would point to a deleted device.
    if (device->createConnection(connection)) {
        device.release();  // the connection owns it now
    }
    return connection;
}

}  // namespace

DeviceDiscoverer::DeviceDiscoverer(std::vector<IDeviceEnumerator*> enumerators, Callback callback)
    : DeviceDiscoverer(std::move(enumerators), std::move(callback),
                       std::chrono::milliseconds(LatticeCommunication::kReconnectMs)) {}

DeviceDiscoverer::DeviceDiscoverer(std::vector<IDeviceEnumerator*> enumerators, Callback callback,
                                   std::chrono::milliseconds retryInterval)
    : mImpl(std::make_unique<DeviceDiscovererImpl>(std::move(enumerators), std::move(callback),
                                                   retryInterval)) {}

// Defaulted here because unique_ptr needs the complete DeviceDiscovererImpl to delete it, and the
// header only declares that type.
DeviceDiscoverer::~DeviceDiscoverer() = default;

Connection DeviceDiscoverer::connectToSerialDevice(const char* descriptor) {
    return connect(std::make_unique<SerialDevice>(descriptor));
}

Connection DeviceDiscoverer::connectToSerialDevice(const char* port, unsigned int baudRate,
                                                   LtSerialDataBits dataBits, LtSerialParity parity,
                                                   LtSerialStopBits stopBits,
                                                   LtSerialFlowControl flowControl) {
    return connect(
        std::make_unique<SerialDevice>(port, baudRate, dataBits, parity, stopBits, flowControl));
}

Connection DeviceDiscoverer::connectToTcpIpDevice(const char* address) {
    return connect(std::make_unique<TcpIpDevice>(address));
}

Connection DeviceDiscoverer::connectToBleDevice(const char*) { return Connection{}; }

}  // namespace lattice::device_discovery
