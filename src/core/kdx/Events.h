#pragma once

#include "core/kdx/EventHandler.h"
#include "core/kdx/ServerNode.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace KDX {

class TaskManager;
class ConnectedDevicesBase;
class DeviceBase;
namespace LT {
class LatticeBase;
}

// "EventListener": records subscriber tasks under the URIs they listen to and delivers events
// to them. Paths on middleware devices are also subscribed in the middleware, and those on
// legacy devices at the device's resource.
class Events : public ServerNode<JsonBody>, public EventHandler {
public:
    Events(const Server* server, std::weak_ptr<TaskManager> taskManager,
           std::weak_ptr<LT::LatticeBase> lattice);
    ~Events() override;

    void setConnectedDevices(std::weak_ptr<ConnectedDevicesBase> connectedDevices);

    bool hasListener(const std::string& uri) override;
    void send(const std::string& uri, const std::string& event, bool force) override;
    // The URI read once for the look-up and the delivery.
    void sendToListeners(const std::string& uri, const std::function<std::string()>& make,
                         bool force) override;
    Response delTask(std::uint32_t taskId, const std::string& body) override;

    // The device and the path on it that the URI names, when it names one.
    bool parsePath(const std::string& uri, std::string& device, std::string& path);
    // How many times a URI was parsed here: once for each look-up, delivery or subscription,
    // however many subscriptions there are.
    std::size_t uriParses() const;
    bool isLegacy(const std::string& device);
    bool isValidKDXResource(const std::string& uri);
    // Ends every subscription whose URI names the device, each subscriber told by an empty DEL
    // event; the second form only those that requests of the given client made.
    void unsubscribeDevice(const std::string& serial);
    void unsubscribeDevice(const std::string& serial, const std::weak_ptr<const void>& requester);

    // The time-out of the middleware subscription requests.
    static constexpr std::uint64_t kMiddlewareTimeoutMs = 3000;

protected:
    void registerFinished() override;

    using ServerNode<JsonBody>::del;
    using ServerNode<JsonBody>::get;
    using ServerNode<JsonBody>::post;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response del(const Header& header, const ltjson::Json& body) override;
    Response get() override;

private:
    class UriForms;

    bool parsePath(const UriForms& forms, std::string& device, std::string& path);
    bool hasListener(const UriForms& forms);
    void send(const UriForms& forms, const std::string& event, bool force);
    void checkEvent(const UriForms& forms, const std::string& event, CallType type);
    // The caller holds the subscription lock.
    void sendEvents(const std::vector<std::uint32_t>& taskIds, const std::string& event,
                    CallType type);
    Response sendSubscriptionRequestToLegacy(const std::string& device, const std::string& uri,
                                             const ltjson::Json& body);
    void unsubscribe(const std::string& serial, const std::weak_ptr<const void>* requester);
    void add(const std::string& uri, std::uint32_t taskId);
    bool remove(std::uint32_t taskId);
    std::shared_ptr<DeviceBase> findDevice(const std::string& serial);
    std::string middlewareDevice(const std::string& device) const;

    std::weak_ptr<TaskManager> mTaskManager;
    std::weak_ptr<LT::LatticeBase> mLattice;
    std::mutex mConnectedDevicesLock;
    std::weak_ptr<ConnectedDevicesBase> mConnectedDevices;
    std::mutex mSubscriptionLock;
    std::unordered_map<std::string, std::vector<std::uint32_t>> mSubscriptions;
    // At most one middleware unsubscription runs at a time; its thread is joined before the
    // next starts and when the node goes.
    std::mutex mUnsubscribeThreadLock;
    std::thread mUnsubscribeThread;
    std::atomic<bool> mUnsubscribing{false};
    std::atomic<std::size_t> mUriParses{0};
};

}  // namespace KDX
