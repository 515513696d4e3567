#pragma once

#include "lattice/middleware/discovery/DeviceBase.h"

namespace lattice::device_discovery {

// A peer reached over TCP at an address "host:port". The adapter is a fresh TCP client; the
// address goes into the device's route.
class TcpIpDevice : public DeviceBase {
public:
    static constexpr const char* kType = "TCP/IP";

    explicit TcpIpDevice(const char* address);

    // Null while the IP stack is down.
    CommAdapter* createInterface() override;
    void freeInterface(CommAdapter* adapter) override;
};

}  // namespace lattice::device_discovery
