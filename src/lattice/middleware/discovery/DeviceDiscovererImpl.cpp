#include "lattice/middleware/discovery/DeviceDiscovererImpl.h"

#include <algorithm>
#include <utility>

#include "lattice/middleware/discovery/IDevice.h"
#include "lattice/middleware/discovery/IDeviceEnumerator.h"

namespace lattice::device_discovery {

namespace {

bool contains(const std::vector<IDevice*>& devices, const IDevice* device) {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

}  // namespace

DeviceDiscovererImpl::DeviceDiscovererImpl(std::vector<IDeviceEnumerator*> enumerators,
                                           DeviceDiscoverer::Callback callback)
    : mCallback(std::move(callback)), mEnumerators(std::move(enumerators)) {
    for (IDeviceEnumerator* enumerator : mEnumerators) {
        enumerator->init([this](IDeviceEnumerator& reporting) { deviceChanged(reporting); });
    }
}

DeviceDiscovererImpl::~DeviceDiscovererImpl() {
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
