#pragma once

#include "core/common/Singleton.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

class EndDevice;

namespace Parley {
class IPort;
class ProtocolHost;
}  // namespace Parley

// Keeps the legacy devices found on the ports. Its worker thread lets the port manager find new
// and vanished ports once per cycle, asks the matcher for the device behind each new port and
// reports devices found and lost through the two callbacks, which run on the worker.
class DeviceManager : public Util::Singleton<DeviceManager> {
public:
    using DeviceCallback = void (*)(void* user, std::shared_ptr<EndDevice> device);

    static constexpr std::chrono::milliseconds kDefaultCycleInterval{1000};

    static DeviceManager* appInstance() { return instance(); }

    // A new host of the named kind ("NspHost", "CspHost", "AcwHost" or the plain
    // "ProtocolHost"; the names are case-sensitive); none for any other name.
    static std::shared_ptr<Parley::ProtocolHost> createProtocolHost(const std::string& type);

    // Parses the catalogue (XML) and hands it to the matcher; parse errors reach the caller.
    void init(std::istream& stream);
    // The same from a file; any failure becomes a FatalError.
    void init(const std::string& path);

    void start();
    // Prompt: a cycle in progress completes, the pause between cycles is cut short.
    void stop();
    // Parks the worker at the start of its next cycle until halt(false) or stop.
    void halt(bool halted);
    void reset();

    void closeDevice(const std::shared_ptr<EndDevice>& device);
    void addActiveDevice(const std::shared_ptr<EndDevice>& device);
    bool hasActiveDevice(const std::shared_ptr<EndDevice>& device);
    void removeActiveDevice(const std::shared_ptr<EndDevice>& device);
    std::vector<std::shared_ptr<EndDevice>> getActiveDevices();

    static void portLostCB(const std::shared_ptr<Parley::IPort>& port, void* user);
    void portLost(const std::shared_ptr<Parley::IPort>& port);
    void deviceEvent();

    // The pause after each cycle; one second unless tests shorten it.
    void setCycleInterval(std::chrono::milliseconds interval);
    bool isRunning() const { return mRunning; }

    // Written by the legacy device service after start-up.
    DeviceCallback mFoundCallback = nullptr;
    void* mpFoundUserData = nullptr;
    DeviceCallback mLostCallback = nullptr;
    void* mpLostUserData = nullptr;

private:
    friend class Util::Singleton<DeviceManager>;
    DeviceManager() = default;
    ~DeviceManager();

    void workerThread();
    void runCycle();
    void scanSerialDevices();

    std::thread mWorker;
    std::mutex mStartStopMutex;  // start, stop and reset from several threads
    std::mutex mDeviceListMutex;
    std::vector<std::shared_ptr<EndDevice>> mActiveDevices;
    std::vector<std::shared_ptr<EndDevice>> mNewDevices;
    // The port whose device is being matched (outside the list's lock), and whether it was
    // lost meanwhile; both under mDeviceListMutex.
    std::shared_ptr<Parley::IPort> mMatchingPort;
    bool mMatchingPortLost = false;
    std::atomic<bool> mRunning{false};
    bool mEvent = false;
    std::mutex mEventMutex;
    std::condition_variable mEventCondition;
    bool mHalted = false;
    std::mutex mHaltMutex;
    std::condition_variable mHaltCondition;
    std::chrono::milliseconds mCycleInterval = kDefaultCycleInterval;
};
