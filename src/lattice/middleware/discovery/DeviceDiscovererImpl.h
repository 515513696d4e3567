#pragma once

#include <mutex>
#include <vector>

#include "lattice/middleware/discovery/DeviceDiscoverer.h"

namespace lattice::device_discovery {

class IDevice;

// The connection list of a discoverer, kept in step with its enumerators' reports.
class DeviceDiscovererImpl {
public:
    // Starts every enumerator; each may report already inside its init.
    DeviceDiscovererImpl(std::vector<IDeviceEnumerator*> enumerators,
                         DeviceDiscoverer::Callback callback);
    ~DeviceDiscovererImpl();
    DeviceDiscovererImpl(const DeviceDiscovererImpl&) = delete;
    DeviceDiscovererImpl& operator=(const DeviceDiscovererImpl&) = delete;

    // Drops the connections of devices the enumerator no longer lists, connects the ones it
    // newly lists, and reports the whole list.
    void deviceChanged(IDeviceEnumerator& enumerator);

private:
    DeviceDiscoverer::Callback mCallback;
    std::vector<IDeviceEnumerator*> mEnumerators;
    std::mutex mMutex;
    std::vector<Connection> mConnections;
    // Listed devices that got no connection (no adapter, or the route was refused). Nobody else
    // frees them: an enumerator never deletes what it drops, and only a connection owns its
    // device. So they are deleted here once their enumerator drops them, or with the
    // discoverer.
    std::vector<IDevice*> mUnconnected;
};

}  // namespace lattice::device_discovery
