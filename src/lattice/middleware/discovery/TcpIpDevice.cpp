/*
 * Describes a peer known just by its address, with no enumerator and a default serial; the address
 * also forms the description, and a null one becomes empty text, since std::string cannot be built
 * from null.
 */
#include "lattice/middleware/discovery/TcpIpDevice.h"

#include <string>

#include "lattice/middleware/transport/Communication.h"

namespace lattice::device_discovery {

namespace {

std::string textOf(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

TcpIpDevice::TcpIpDevice(const char* address)
    : DeviceBase(nullptr, kType, KelvorSerial(), "Lattice at " + textOf(address), "",
                 textOf(address), "") {}

CommAdapter* TcpIpDevice::createInterface() { return Communication::createTcpIpClientInterface(); }

void TcpIpDevice::freeInterface(CommAdapter* adapter) {
    Communication::freeTcpIpClientInterface(adapter);
}

}  // namespace lattice::device_discovery
