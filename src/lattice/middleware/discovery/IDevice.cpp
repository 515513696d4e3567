/*
 * Turns a device into a reachable connection and takes that connection apart again, using the
 * adapter calls that derived devices supply. Opening goes from adapter to route; closing goes back
 * from route to adapter and then to the device.
 */
#include "lattice/middleware/discovery/IDevice.h"

#include "lattice/middleware/discovery/Connection.h"
#include "lattice/middleware/transport/CommAdapter.h"

namespace lattice::device_discovery {

bool IDevice::createConnection(Connection& out) {
    CommAdapter* adapter = createInterface();
    if (adapter == nullptr) return false;

    const std::string serial = getSerialString(this);
    const char* address = getAddress();
    RoutingTableEntryHandle route = RoutingTableEntryHandle::Invalid;
    const Result result =
        adapter->addRoute(address != nullptr && address[0] != '\0' ? address : nullptr,
                          serial.c_str(), 0, false, route);
    // An accepted route counts as well, although its final answer is still to come.
    if (result == kOk || result == kAccepted) {
        out = Connection{this, adapter, route};
        return true;
    }
    freeInterface(adapter);
    return false;
}

void IDevice::destroyConnection(Connection& connection) {
    if (connection.adapter == nullptr || connection.device == nullptr) return;
    // The device goes last because freeInterface is called on it. The reset below makes a second
    // call on the same connection return at once, but copies of it keep the old pointers.
    connection.adapter->removeRoute(connection.route);
    connection.device->freeInterface(connection.adapter);
    delete connection.device;
    connection = Connection{};
}

std::string IDevice::getSerialString(const IDevice* device) {
    char text[KelvorSerial::kTextSize] = {};
    device->getSerial().getSerial(text);
    return text;
}

std::string IDevice::getDeviceAddressString(const IDevice* device) {
    const std::string name = device->getDevice();
    const std::string address = device->getAddress();
    if (name.empty()) return address;
    if (address.empty()) return name;
    return name + " " + address;
}

}  // namespace lattice::device_discovery
