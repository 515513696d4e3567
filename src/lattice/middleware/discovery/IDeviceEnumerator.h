#pragma once

#include <functional>

namespace lattice::device_discovery {

class IDevice;

// A source of devices. It never deletes the devices it listed: a connection made for a device
// owns it from then on.
class IDeviceEnumerator {
public:
    virtual ~IDeviceEnumerator() = default;

    // Starts; changed is called with the enumerator whenever its device list changed (possibly
    // already inside init).
    virtual void init(std::function<void(IDeviceEnumerator&)> changed) = 0;
    // Calls visit once for each device now listed, in list order.
    virtual void enumerateDevices(std::function<void(IDevice*)> visit) = 0;
    virtual void tearDown() {}
};

}  // namespace lattice::device_discovery
