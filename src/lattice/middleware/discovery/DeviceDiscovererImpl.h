#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lattice/middleware/discovery/DeviceDiscoverer.h"

namespace lattice::device_discovery {

class IDevice;

// The connection list of a discoverer, kept in step with its enumerators' reports.
class DeviceDiscovererImpl {
public:
    // Starts every enumerator; each may report already inside its init. Then, unless
    // retryInterval is zero, the thread that tries resting routes again.
    DeviceDiscovererImpl(std::vector<IDeviceEnumerator*> enumerators,
                         DeviceDiscoverer::Callback callback,
                         std::chrono::milliseconds retryInterval);
    ~DeviceDiscovererImpl();
    DeviceDiscovererImpl(const DeviceDiscovererImpl&) = delete;
    DeviceDiscovererImpl& operator=(const DeviceDiscovererImpl&) = delete;

    // Drops the connections of devices the enumerator no longer lists, connects the ones it
    // newly lists, and reports the whole list.
    void deviceChanged(IDeviceEnumerator& enumerator);

private:
    // Asks the adapter of every connection to try its route again; only a route that rests
    // after a loss with no reconnection of its own, or an adapter left in error, is affected.
    void retryRoutes();
    void retryLoop();

    DeviceDiscoverer::Callback mCallback;
    std::vector<IDeviceEnumerator*> mEnumerators;
    std::mutex mMutex;
    std::vector<Connection> mConnections;
    // Listed devices that got no connection (no adapter, or the route was refused). Nobody else
    // frees them: an enumerator never deletes what it drops, and only a connection owns its
    // device. So they are deleted here once their enumerator drops them, or with the
    // discoverer.
    std::vector<IDevice*> mUnconnected;

    const std::chrono::milliseconds mRetryInterval;
    std::mutex mStopMutex;
    std::condition_variable mStopChanged;
    bool mStopping = false;
    std::thread mRetryThread;
};

}  // namespace lattice::device_discovery
