#pragma once

#include "core/kdx/ConnectedDevicesBase.h"
#include "core/kdx/ServerNode.h"
#include "resources/devices/Device.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KDX {

class DeviceConnector;
class TaskManager;
namespace LT {
class LatticeBase;
}

// "ConnectedDevices": the device registry, one device per serial. A POST of a device JSON
// makes the device (or finds it again) and hangs its node below the tree's root; a GET lists
// the connected devices; a PUT updates one.
class ConnectedDevices : public ServerNode<JsonBody>, public ConnectedDevicesBase {
public:
    // The time-out of the blocking requests to the legacy device resources.
    static constexpr std::uint64_t kLegacyTimeoutMs = 5000;

    ConnectedDevices(const Server* server, std::weak_ptr<TaskManager> taskManager,
                     std::weak_ptr<LT::LatticeBase> lattice);

    // With connectedOnly set, only a device whose record says it is connected.
    virtual std::shared_ptr<Device> findDevice(const std::string& serial, bool connectedOnly);
    virtual std::shared_ptr<Device> findDevice(const std::string& serial, Response& answer,
                                               bool connectedOnly);
    std::shared_ptr<DeviceBase> findDeviceBase(const std::string& serial, Response& answer,
                                               bool connectedOnly) override;

    Response getByState(const ltjson::Json& body, bool connectedOnly);
    ltjson::Json getDevicesJson(bool connectedOnly);
    // The display name (cut before a boot-loader marker) and the state of a legacy device.
    std::pair<std::string, Device::State> getDeviceState(const std::string& serial,
                                                         const std::string& name);
    // Refreshes a connected device's record and publishes it again.
    void updateDevice(const std::string& serial);

    void setDeviceConnector(std::weak_ptr<DeviceConnector> connector);

    // At a stop: the jobs of every known device (updates, transfers), and those of a device
    // taken out of the registry that still run, are stopped together, then waited for, so that
    // they have ended, their last reports with them, before anything they report to goes. A job
    // started later still stops at once when it waits.
    void endDeviceJobs();

protected:
    using ServerNode<JsonBody>::get;
    using ServerNode<JsonBody>::post;
    using ServerNode<JsonBody>::put;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response put(const Header& header, const ltjson::Json& body) override;

private:
    std::shared_ptr<Device> makeDevice(const std::string& serial, const ltjson::Json& body);
    // Connects the registered device and hangs its node in the tree, for the request that
    // posted it.
    Response attach(const std::shared_ptr<Device>& device, const std::shared_ptr<Node>& root,
                    const Header& request);
    // Takes the device of that serial out of the registry; the caller holds mMutex. Its jobs
    // may still run (they hold it meanwhile): the stop ends them as well.
    void eraseLocked(const std::string& serial);
    void pruneErasedLocked();

    std::weak_ptr<TaskManager> mTaskManager;
    std::weak_ptr<LT::LatticeBase> mLattice;
    std::weak_ptr<DeviceConnector> mConnector;
    // Posts of one serial (in any letter case) run one after the other, so that two posts of
    // a new serial make one device; posts of other serials are not held up.
    std::mutex mPostLock;
    std::condition_variable mPostDone;
    std::set<std::string> mPosting;
    std::mutex mMutex;
    std::unordered_map<std::string, std::shared_ptr<Device>> mRegistry;
    // Devices taken out of the registry, for as long as anything (a job) holds them.
    std::vector<std::weak_ptr<Device>> mErased;
};

}  // namespace KDX
