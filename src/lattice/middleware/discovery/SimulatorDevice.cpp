/*
 * Hands a simulator the same kind of TCP client adapter that a TCP/IP device gets, and returns it
 * the same way; the adapter is created without a target, so the address is kept in DeviceBase.
 */
#include "lattice/middleware/discovery/SimulatorDevice.h"

#include <utility>

#include "lattice/middleware/transport/Communication.h"

namespace lattice::device_discovery {

SimulatorDevice::SimulatorDevice(IDeviceEnumerator* enumerator, std::string description,
                                 std::string address, const KelvorSerial& serial)
    : DeviceBase(enumerator, kType, serial, std::move(description), "", std::move(address), "") {}

CommAdapter* SimulatorDevice::createInterface() {
    return Communication::createTcpIpClientInterface();
}

void SimulatorDevice::freeInterface(CommAdapter* adapter) {
    Communication::freeTcpIpClientInterface(adapter);
}

}  // namespace lattice::device_discovery
