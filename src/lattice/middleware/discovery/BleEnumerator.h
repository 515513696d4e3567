#pragma once

#include <cstddef>
#include <functional>

#include "lattice/middleware/discovery/IDeviceEnumerator.h"

namespace lattice::device_discovery {

// The BLE services our devices offer, one 16-bit and one 128-bit identifier.
extern const char* const KNOWN_BLE_SERVICES[2];

// BLE devices offering one of the given services. This platform has no BLE discovery, so it
// never lists a device and never reports.
class BleEnumerator : public IDeviceEnumerator {
public:
    BleEnumerator(std::size_t count, const char* const* services);

    void init(std::function<void(IDeviceEnumerator&)> changed) override;
    void enumerateDevices(std::function<void(IDevice*)> visit) override;
};

}  // namespace lattice::device_discovery
