/*
 * Runs the worker thread that turns ports into devices. Each cycle takes the new ports from the
 * port manager, has the matcher find a device for each, starts it and moves it from the new list
 * to the active one, then drops at most one silent serial device. Lost ports arrive through
 * portLost, even while a port is being matched or its device started, so both sides meet in the
 * two lists and the matching-port mark under mDeviceListMutex. Matching, starting and closing
 * ports happen outside that mutex.
 */
#include "legacy/device/manager/DeviceManager.h"

#include "core/common/DebugLog.h"
#include "core/common/FatalError.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/NspHost.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <exception>
#include <fstream>

using Parley::PortManager;

std::shared_ptr<Parley::ProtocolHost> DeviceManager::createProtocolHost(const std::string& type) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: createProtocolHost(): %s",
                 type.c_str());
    if (type == "NspHost") return std::make_shared<Parley::NspHost>();
    if (type == "CspHost") return std::make_shared<Parley::CspHost>();
    if (type == "AcwHost") return std::make_shared<Parley::AcwHost>();
    if (type == "ProtocolHost") return std::make_shared<Parley::ProtocolHost>();
    return nullptr;
}

// Joins the worker through stop, because destroying a std::thread that is still joinable
// terminates the program.
DeviceManager::~DeviceManager() { reset(); }

void DeviceManager::init(std::istream& stream) {
    boost::property_tree::ptree document;
    // Throws on malformed XML before the matcher is touched, so a failed parse leaves the matcher
    // as it was.
    boost::property_tree::read_xml(stream, document);
    DeviceMatcher::appInstance()->init(document);
}

void DeviceManager::init(const std::string& path) {
    try {
        // No catalogue is built into the program: the configuration directory holds it.
        if (path.empty()) throw std::runtime_error("no device catalogue given");
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "DeviceManager: using mapping file '%s'",
                     path.c_str());
        std::ifstream stream(path);
        if (!stream) throw std::runtime_error("cannot open " + path);
        init(stream);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DeviceManager: Exception catched when reading device mapping: %s", e.what());
        // Only the message survives; callers cannot tell a missing file from a parse error by
        // type.
        throw FatalError(e.what());
    }
}

void DeviceManager::start() {
    // Serializes start and stop, so two callers cannot both assign mWorker; assigning over a
    // joinable thread would terminate the program.
    std::lock_guard<std::mutex> guard(mStartStopMutex);
    if (mRunning) return;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: starting worker thread");
    // Set before the worker exists, so a loss noticed in its very first cycle already reaches
    // portLost.
    PortManager::appInstance()->setLostPortCallback(&DeviceManager::portLostCB, this);
    // Has to be true before the thread runs, because the worker's loop tests it first and would
    // otherwise end at once.
    mRunning = true;
    try {
        mWorker = std::thread(&DeviceManager::workerThread, this);
    } catch (...) {
        // Creating the thread can fail. With the flag taken back, isRunning stays truthful and
        // start can be tried again.
        mRunning = false;
        throw;
    }
}

void DeviceManager::stop() {
    std::lock_guard<std::mutex> guard(mStartStopMutex);
    if (!mRunning) return;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: stopping worker thread");
    {
        // Changed under the mutex of the worker's waits. Otherwise the change could fall between
        // the worker's check and its sleep, and the notification would be lost.
        std::lock_guard<std::mutex> halt(mHaltMutex);
        mRunning = false;
        // Stopping also cancels a halt, so a later start does not come up parked.
        mHalted = false;
    }
    mHaltCondition.notify_all();
    if (PortManager::appInstance()->isEventingSupported()) {
        // mRunning is already false here. Taking the mutex before notifying means the worker
        // either has yet to check the flag or is already asleep and gets woken.
        std::lock_guard<std::mutex> event(mEventMutex);
        mEventCondition.notify_all();
    }
    if (mWorker.joinable()) {
        try {
            // Blocks until the cycle in progress is over. That cycle takes mDeviceListMutex, so
            // stop must not be called with that mutex held.
            mWorker.join();
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DeviceManager::stop: Thread::join() threw exception %s", e.what());
        }
    }
}

void DeviceManager::halt(bool halted) {
    {
        // The worker looks at the flag only at the top of its loop, so the return of halt(true)
        // does not mean that the worker is parked yet.
        std::lock_guard<std::mutex> guard(mHaltMutex);
        mHalted = halted;
    }
    if (halted)
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "DeviceManager: halted device connection thread");
    else
        mHaltCondition.notify_all();
}

void DeviceManager::reset() {
    // The worker goes first, since it uses the matcher, the port manager and the callbacks that
    // are cleared below.
    stop();
    DeviceMatcher::appInstance()->reset();
    PortManager::appInstance()->reset();
    // Let go after the list's lock: a device's end may take the port manager's lock.
    std::vector<std::shared_ptr<EndDevice>> active;
    std::vector<std::shared_ptr<EndDevice>> fresh;
    // Locals are destroyed in reverse order: declared after the two vectors, the guard unlocks
    // before they release their devices.
    std::lock_guard<std::mutex> guard(mDeviceListMutex);
    mRunning = false;
    {
        std::lock_guard<std::mutex> event(mEventMutex);
        // An event left over from before would let the first cycle after a restart skip its wait.
        mEvent = false;
    }
    // The callbacks are forgotten too, so they have to be set again before the manager is reused.
    mFoundCallback = nullptr;
    mpFoundUserData = nullptr;
    mLostCallback = nullptr;
    mpLostUserData = nullptr;
    active.swap(mActiveDevices);
    fresh.swap(mNewDevices);
}

void DeviceManager::setCycleInterval(std::chrono::milliseconds interval) {
    // The worker reads the interval under this mutex. A pause already under way keeps its old
    // length.
    std::lock_guard<std::mutex> guard(mHaltMutex);
    mCycleInterval = interval;
}

// Only drops the manager's reference: the lost callback is not called and the port is not closed
// here. The device lives on while others hold it.
void DeviceManager::closeDevice(const std::shared_ptr<EndDevice>& device) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: closing device %s",
                 device ? device->getName().c_str() : "");
    removeActiveDevice(device);
}

void DeviceManager::addActiveDevice(const std::shared_ptr<EndDevice>& device) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: addActiveDevice()");
    std::lock_guard<std::mutex> guard(mDeviceListMutex);
    // Duplicates are not filtered, and removeActiveDevice takes out just one entry per call.
    mActiveDevices.push_back(device);
}

bool DeviceManager::hasActiveDevice(const std::shared_ptr<EndDevice>& device) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: hasActiveDevice()");
    std::lock_guard<std::mutex> guard(mDeviceListMutex);
    return std::find(mActiveDevices.begin(), mActiveDevices.end(), device) != mActiveDevices.end();
}

void DeviceManager::removeActiveDevice(const std::shared_ptr<EndDevice>& device) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: removeActiveDevice()");
    // Let go after the list's lock: a device's end may take the port manager's lock.
    std::shared_ptr<EndDevice> gone;
    std::lock_guard<std::mutex> guard(mDeviceListMutex);
    const auto found = std::find(mActiveDevices.begin(), mActiveDevices.end(), device);
    if (found == mActiveDevices.end()) return;
    // Moved out first, so the erase destroys an empty pointer and not the device itself.
    gone = std::move(*found);
    mActiveDevices.erase(found);
}

std::vector<std::shared_ptr<EndDevice>> DeviceManager::getActiveDevices() {
    std::lock_guard<std::mutex> guard(mDeviceListMutex);
    // Returns a copy whose pointers keep the devices alive, so a caller can walk it without the
    // mutex while devices come and go.
    return mActiveDevices;
}

void DeviceManager::portLostCB(const std::shared_ptr<Parley::IPort>& port, void* user) {
    static_cast<DeviceManager*>(user)->portLost(port);
}

void DeviceManager::portLost(const std::shared_ptr<Parley::IPort>& port) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: portLost()");
    // A fresh device's host is let go after the list's lock: its poll thread is joined.
    std::shared_ptr<Parley::ProtocolHost> freshHost;
    std::unique_lock<std::mutex> guard(mDeviceListMutex);
    // Covers the time in which the device is in neither list because the matcher is still working
    // on it; runCycle reads the mark when the match returns.
    if (mMatchingPort == port) mMatchingPortLost = true;
    auto onPort = [&port](const std::shared_ptr<EndDevice>& device) {
        const auto host = device->getProtocolHost();
        return host && host->getPort() == port;
    };
    const auto fresh = std::find_if(mNewDevices.begin(), mNewDevices.end(), onPort);
    if (fresh != mNewDevices.end()) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "DeviceManager: lost newly discovered port, deleting");
        // Fetched before the erase, which may drop the last reference to the device.
        freshHost = (*fresh)->getProtocolHost();
        mNewDevices.erase(fresh);
    }
    const auto active = std::find_if(mActiveDevices.begin(), mActiveDevices.end(), onPort);
    if (active != mActiveDevices.end()) {
        const std::shared_ptr<EndDevice> device = *active;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "DeviceManager: connection lost for device %s, closing",
                     device->getName().c_str());
        // Runs with mDeviceListMutex held, which is not recursive, so the callback must not call
        // closeDevice, getActiveDevices or another method that takes it.
        if (device->isRealDevice() && mLostCallback) mLostCallback(mpLostUserData, device);
        mActiveDevices.erase(std::find(mActiveDevices.begin(), mActiveDevices.end(), device));
    }
    guard.unlock();
    if (freshHost) freshHost->releasePort();
    // Done for a lost port whether or not a device was found on it.
    if (port) port->deleteProtocols();
}

void DeviceManager::deviceEvent() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: deviceEvent()");
    std::lock_guard<std::mutex> guard(mEventMutex);
    // The flag keeps an event that arrives while a cycle is running. Several events before the
    // next wait count as one.
    mEvent = true;
    mEventCondition.notify_all();
}

void DeviceManager::workerThread() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: worker thread started");
    while (mRunning) {
        {
            std::unique_lock<std::mutex> lock(mHaltMutex);
            // Also wakes for a stop, so a halted worker can still be joined.
            mHaltCondition.wait(lock, [this] { return !mHalted || !mRunning; });
            // Without this check, a stop during a halt would run one more cycle before the loop
            // ended.
            if (!mRunning) break;
        }
        runCycle();
        if (PortManager::appInstance()->isEventingSupported()) {
            std::unique_lock<std::mutex> lock(mEventMutex);
            // With eventing, a further cycle needs a deviceEvent. One that came during the cycle
            // just finished satisfies the wait at once, so a port that cycle missed is looked for
            // again.
            mEventCondition.wait(lock, [this] { return mEvent || !mRunning; });
            mEvent = false;
        }
        std::unique_lock<std::mutex> lock(mHaltMutex);
        // Waits on the halt condition so that stop can cut the pause short; halt(false) notifies
        // it too, but the predicate lets the pause go on. With eventing the pause follows the
        // event: at the default interval, the next cycle begins about 1000 ms after it.
        mHaltCondition.wait_for(lock, mCycleInterval, [this] { return !mRunning; });
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: worker thread stopped");
}

void DeviceManager::runCycle() {
    PortManager* ports = PortManager::appInstance();
    PortManager::PortList opened;
    // Ports are closed outside the device-list mutex: the port manager's lock comes first
    // wherever both are held (its lost-port callback takes the device list).
    PortManager::PortList unmatched;
    std::size_t handled = 0;
    // Kept outside the try block, so the cleanup at the end can reach a device whose start threw.
    std::shared_ptr<EndDevice> current;
    // Whether `current` went into the new devices: a port lost after that takes it out and lets
    // its host go, which is then not done here a second time.
    bool listed = false;
    try {
        opened = ports->getNewPortsAndCleanup();
        for (; handled < opened.size(); ++handled) {
            const std::shared_ptr<Parley::IPort>& port = opened[handled];
            {
                std::lock_guard<std::mutex> guard(mDeviceListMutex);
                mMatchingPort = port;
                // Cleared for each port, so a loss noted for the previous one does not count
                // against this one.
                mMatchingPortLost = false;
            }
            // Matched outside the device list: a match talks to the device and waits for its
            // answers, and a candidate that fails is let go (its poll thread joined). A port
            // lost meanwhile is marked, and its device dropped here; the device joins the new
            // ones in the section that finds the port still here, so a later loss finds it.
            current = DeviceMatcher::appInstance()->getDevice(port);
            bool lost = false;
            {
                std::lock_guard<std::mutex> guard(mDeviceListMutex);
                mMatchingPort.reset();
                lost = mMatchingPortLost;
                if (!lost && current) {
                    mNewDevices.push_back(current);
                    listed = true;
                }
            }
            if (lost) {
                // The port manager has let the port go already.
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "DeviceManager: port lost while its device was matched");
                if (current) {
                    // portLost could not find this device in either list, so its host is released
                    // here.
                    if (const auto host = current->getProtocolHost()) host->releasePort();
                    current.reset();
                }
                port->deleteProtocols();
                continue;
            }
            if (!current) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "DeviceManager: Could not create device for port 0x%p",
                             static_cast<void*>(port.get()));
                unmatched.push_back(port);
                continue;
            }
            // Started outside the device list, for the same reason: a start may take the port
            // manager's lock (the factory programmer adds its port host). The device is active
            // once started; a port lost meanwhile takes it out of the new ones.
            current->start();
            {
                std::lock_guard<std::mutex> guard(mDeviceListMutex);
                const auto fresh = std::find(mNewDevices.begin(), mNewDevices.end(), current);
                // When the device is gone from the new list, portLost has taken it out and
                // released its host, and nothing is left to undo here.
                if (fresh != mNewDevices.end()) {
                    mNewDevices.erase(fresh);
                    mActiveDevices.push_back(current);
                    const bool real = current->isRealDevice();
                    // The device is already in the active list when it is reported. The mutex is
                    // still held, so the same limits apply as for the lost callback. Internal
                    // devices become active without a report.
                    if (real && mFoundCallback) mFoundCallback(mpFoundUserData, current);
                    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                 "DeviceManager: New device found! type=%s",
                                 real ? "real" : "internal ");
                } else {
                    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                 "DeviceManager: port lost while its device started");
                }
            }
            // Forgotten once settled, so a failure on a later port does not release the host of
            // this device.
            current.reset();
            listed = false;
        }
        for (const auto& port : unmatched) ports->closePort(port);
        unmatched.clear();
        scanSerialDevices();
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DeviceManager: worker cycle failed: %s",
                     e.what());
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DeviceManager: worker cycle failed");
    }
    // Holds after a normal pass, and also when listing the ports or the serial scan threw, since
    // no port is left over then.
    if (handled >= opened.size() && unmatched.empty()) return;
    // The pass's ports that got no device would never be offered again: close them, so the
    // next pass finds them anew. A device that failed while starting goes with its port.
    std::shared_ptr<Parley::ProtocolHost> failedHost;
    {
        std::lock_guard<std::mutex> guard(mDeviceListMutex);
        // Still set if the matcher threw, so it is cleared here.
        mMatchingPort.reset();
        if (current) {
            const auto fresh = std::find(mNewDevices.begin(), mNewDevices.end(), current);
            const auto found = std::find(mActiveDevices.begin(), mActiveDevices.end(), current);
            // A listed device found in neither list was taken by portLost, which released its
            // host. One in the active list can come from a found callback that threw; it is taken
            // out again and its host released.
            const bool held = !listed || fresh != mNewDevices.end() || found != mActiveDevices.end();
            if (found != mActiveDevices.end()) mActiveDevices.erase(found);
            if (held) failedHost = current->getProtocolHost();
        }
        // At most `current` can be in this list, and that pointer still holds it, so no device is
        // destroyed under the mutex.
        mNewDevices.clear();
    }
    if (failedHost) failedHost->releasePort();
    current.reset();
    // `handled` still points at the port that failed. If the second of three ports threw, it is 1,
    // and the ports at index 1 and 2 join those that found no device.
    for (; handled < opened.size(); ++handled) unmatched.push_back(opened[handled]);
    for (const auto& port : unmatched) {
        port->deleteProtocols();
        // Caught per port, so one failed close does not keep the rest from being closed.
        try {
            ports->closePort(port);
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DeviceManager: closing a port failed: %s", e.what());
        }
    }
}

// Drops the first serial device that has timed out and is not alive, then returns: two silent
// devices take two cycles. Devices without a host or port are passed over.
void DeviceManager::scanSerialDevices() {
    for (const std::shared_ptr<EndDevice>& device : getActiveDevices()) {
        const auto host = device->getProtocolHost();
        const auto port = host ? host->getPort() : nullptr;
        if (!port || port->getPortType() != Parley::PORT_TYPE_SERIAL) continue;
        // isAlive is asked only after a timeout, and a true answer keeps the device.
        if (!device->isTimeouted() || device->isAlive()) continue;
        // Unlike in portLost, the callback runs here without mDeviceListMutex.
        if (device->isRealDevice() && mLostCallback) mLostCallback(mpLostUserData, device);
        port->deleteProtocols();
        PortManager::appInstance()->closePort(port.get());
        // The local `port` pointer keeps the port object alive past this release.
        host->releasePort();
        // Does nothing if the device has left the active list in the meantime.
        removeActiveDevice(device);
        return;
    }
}
