/*
 * Keeps a list of simulator devices in step with what the scan of announcements finds. init()
 * makes the first pass on the caller's thread and then starts the poll thread, which repeats
 * updateDevices() until the destructor signals mStop. mDevicesMutex guards the list, and the
 * changed callback runs after it is released, so that the callback can call enumerateDevices().
 */
#include "lattice/middleware/discovery/SimulatorEnumerator.h"

#include <algorithm>
#include <utility>

#include "lattice/middleware/discovery/SimulatorDevice.h"
#include "lattice/middleware/discovery/SimulatorEnumeratorImpl.h"

namespace lattice::device_discovery {

SimulatorEnumerator::SimulatorEnumerator() : SimulatorEnumerator(Timing{}) {}

SimulatorEnumerator::SimulatorEnumerator(Timing timing)
    : mTiming(timing), mImpl(std::make_unique<SimulatorEnumeratorImpl>()) {}

SimulatorEnumerator::~SimulatorEnumerator() {
    mStop.notify();
    // Without init() there is no thread to join.
    if (mThread.joinable()) {
        mThread.join();
    }
}

void SimulatorEnumerator::init(std::function<void(IDeviceEnumerator&)> changed) {
    mChanged = std::move(changed);
    // A simulator found in this first pass holds init() up for additionWait.
    updateDevices(true);
    mThread = std::thread([this] { threadFunc(); });
}

void SimulatorEnumerator::enumerateDevices(std::function<void(IDevice*)> visit) {
    std::vector<IDevice*> devices;
    {
        std::lock_guard<std::mutex> lock(mDevicesMutex);
        devices = mDevices;
    }
    for (IDevice* device : devices) {
        visit(device);
    }
}

void SimulatorEnumerator::updateDevices(bool alwaysCallBack) {
    std::vector<DeviceInfo> announced;
    mImpl->enumDevices(announced);

    bool added = false;
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mDevicesMutex);
        // Devices are matched by serial alone, so a new description or address under a listed
        // serial counts as no change.
        const auto gone = std::remove_if(mDevices.begin(), mDevices.end(), [&](IDevice* device) {
            const std::string serial = IDevice::getSerialString(device);
            return std::none_of(announced.begin(), announced.end(),
                                [&](const DeviceInfo& info) { return info.serial == serial; });
        });
        removed = gone != mDevices.end();
        mDevices.erase(gone, mDevices.end());

        for (const DeviceInfo& info : announced) {
            // The list grows within this loop, so two announcements with one serial in the same
            // pass give one device.
            const bool known = std::any_of(mDevices.begin(), mDevices.end(), [&](IDevice* device) {
                return IDevice::getSerialString(device) == info.serial;
            });
            if (known) continue;
            // From here on the connection made for the device owns it.
            mDevices.push_back(std::make_unique<SimulatorDevice>(this, info.description,
                                                                 info.address,
                                                                 KelvorSerial(info.serial.c_str()))
                                   .release());
            added = true;
        }
    }

    // The wait takes the stop signal when it ends early; were it not given back, threadFunc()
    // would keep polling and the destructor's join() would not return.
    if (added && mStop.wait_for(mTiming.additionWait)) {
        mStop.notify();  // leave the stop request for the poll loop
    }
    if (added || removed || alwaysCallBack) {
        mChanged(*this);
    }
}

void SimulatorEnumerator::threadFunc() {
    while (!mStop.wait_for(mTiming.pollInterval)) {
        updateDevices(false);
    }
}

}  // namespace lattice::device_discovery
