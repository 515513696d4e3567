#pragma once

#include <string>

#include "lattice/middleware/discovery/DeviceBase.h"
#include "lattice/middleware/discovery/TcpIpDevice.h"

namespace lattice::device_discovery {

// A device simulator on this computer, reached through its TCP server. It is a TCP/IP device
// to everyone who connects it.
class SimulatorDevice : public DeviceBase {
public:
    static constexpr const char* kType = TcpIpDevice::kType;

    SimulatorDevice(IDeviceEnumerator* enumerator, std::string description, std::string address,
                    const KelvorSerial& serial);

    CommAdapter* createInterface() override;
    void freeInterface(CommAdapter* adapter) override;
};

}  // namespace lattice::device_discovery
