#include "lattice/middleware/discovery/DeviceDiscovererImpl.h"

#include <algorithm>
#include <utility>

#include "lattice/middleware/discovery/IDevice.h"
#include "lattice/middleware/discovery/IDeviceEnumerator.h"
#include "lattice/middleware/transport/CommAdapter.h"

namespace lattice::device_discovery {

namespace {

bool contains(const std::vector<IDevice*>& devices, const IDevice* device) {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

}  // namespace

DeviceDiscovererImpl::DeviceDiscovererImpl(std::vector<IDeviceEnumerator*> enumerators,
                                           DeviceDiscoverer::Callback callback,
                                           std::chrono::milliseconds retryInterval)
    : mCallback(std::move(callback)),
      mEnumerators(std::move(enumerators)),
      mRetryInterval(retryInterval) {
    for (IDeviceEnumerator* enumerator : mEnumerators) {
        enumerator->init([this](IDeviceEnumerator& reporting) { deviceChanged(reporting); });
    }
    if (mRetryInterval.count() > 0) {
        mRetryThread = std::thread([this] { retryLoop(); });
    }
}

DeviceDiscovererImpl::~DeviceDiscovererImpl() {
    {
        std::lock_guard<std::mutex> stop(mStopMutex);
        mStopping = true;
    }
    mStopChanged.notify_all();
    if (mRetryThread.joinable()) {
        mRetryThread.join();
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (Connection& connection : mConnections) {
        IDevice::destroyConnection(connection);
    }
    mConnections.clear();
    for (IDevice* device : mUnconnected) {
        delete device;
    }
    mUnconnected.clear();
}

void DeviceDiscovererImpl::retryLoop() {
    // A device that is still listed but stopped answering (a peer that asked not to be
    // reconnected, such as a serial line) would otherwise stay lost until it is listed anew.
    // One attempt per interval, and only for routes of devices still listed.
    std::unique_lock<std::mutex> stop(mStopMutex);
    while (!mStopChanged.wait_for(stop, mRetryInterval, [this] { return mStopping; })) {
        stop.unlock();
        retryRoutes();
        stop.lock();
    }
}

void DeviceDiscovererImpl::retryRoutes() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Connection& connection : mConnections) {
        CommAdapter* adapter = connection.adapter;
        if (adapter == nullptr) {
            continue;
        }
        // A link that failed leaves its adapter in error and its routes disabled, with nothing
        // to bring them back: enabling it again is the adapter's own way back.
        if (adapter->getState() == CommAdapter::ADAPTER_ERROR) {
            adapter->enable();
        } else {
            adapter->retryRoute(connection.route);
        }
    }
}

void DeviceDiscovererImpl::deviceChanged(IDeviceEnumerator& enumerator) {
    std::lock_guard<std::mutex> lock(mMutex);

    std::vector<IDevice*> listed;
    enumerator.enumerateDevices([&listed](IDevice* device) { listed.push_back(device); });

    const auto dropped = [&](const IDevice* device) {
        return device->getEnumerator() == &enumerator && !contains(listed, device);
    };
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        if (dropped(it->device)) {
            IDevice::destroyConnection(*it);
            it = mConnections.erase(it);
        } else {
            ++it;
        }
    }
    const auto gone = std::stable_partition(mUnconnected.begin(), mUnconnected.end(),
                                            [&](IDevice* device) { return !dropped(device); });
    for (auto it = gone; it != mUnconnected.end(); ++it) {
        delete *it;
    }
    mUnconnected.erase(gone, mUnconnected.end());

    for (IDevice* device : listed) {
        const bool connected = std::any_of(
            mConnections.begin(), mConnections.end(),
            [device](const Connection& connection) { return connection.device == device; });
        if (connected) continue;
        Connection connection;
        if (device->createConnection(connection)) {
            mConnections.push_back(connection);
            mUnconnected.erase(std::remove(mUnconnected.begin(), mUnconnected.end(), device),
                               mUnconnected.end());
        } else if (!contains(mUnconnected, device)) {
            // Tried again at the enumerator's next change.
            mUnconnected.push_back(device);
        }
    }

    if (mCallback) {
        mCallback(mConnections);
    }
}

}  // namespace lattice::device_discovery
