#pragma once

// TEMPORARY STAND-INS, to be replaced when the device and connection resources, the
// middleware glue, the device data resources, the legacy device service and the server
// assembly are built. They hold only what the resource server core asks of those parts: the
// names, the constructors and the few calls the core makes. Nothing else may grow to depend
// on them.

#include "core/kdx/ServerImpl.h"
#include "core/kdx/ServerNode.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ltjson {
class Json;
}

namespace Vellum {
namespace MobileService {

// The legacy device service: made with the three directories; starts no device work.
class KelvorDeviceServiceImplementation {
public:
    KelvorDeviceServiceImplementation(std::string dataDirectory, std::string configDirectory,
                                      std::string tmpDirectory);

    const std::string& getDataDirectory() const { return mDataDirectory; }
    const std::string& getConfigDirectory() const { return mConfigDirectory; }
    const std::string& getTmpDirectory() const { return mTmpDirectory; }

private:
    std::string mDataDirectory;
    std::string mConfigDirectory;
    std::string mTmpDirectory;
};

}  // namespace MobileService
}  // namespace Vellum

namespace KDX {

class TaskManager;
class DeviceConnector;

// The service manager resource: the registry asks it, before it releases an owner, whether
// the middleware service registered under that location may be dropped.
class ServiceManager : public ServerNode<JsonBody> {
public:
    ServiceManager(const Server* server, std::weak_ptr<TaskManager> taskManager,
                   std::shared_ptr<LT::Lattice> lattice);
    // True when no service is registered under the location, or it was shut down.
    virtual bool delService(const std::string& location, const std::string& body);

protected:
    void registerFinished() override;

private:
    std::weak_ptr<TaskManager> mTaskManager;
    std::shared_ptr<LT::Lattice> mLattice;
};

// A connected device as the core sees it.
class Device {
public:
    // A legacy device; a device that is not valid.
    static const int kLegacy = 1;
    static const int kInvalid = 8;

    virtual ~Device() = default;
    virtual int getType() const = 0;
    virtual Response post(const Header& header, const std::string& body) = 0;
};

// Base of the device connectors; the server only ever shuts one down.
class DeviceConnector {
public:
    virtual ~DeviceConnector() = default;
    virtual void shutdown() {}
};

class ConnectedDevices : public ServerNode<JsonBody> {
public:
    ConnectedDevices(const Server* server, std::weak_ptr<TaskManager> taskManager,
                     std::weak_ptr<LT::Lattice> lattice);
    void setDeviceConnector(std::weak_ptr<DeviceConnector> connector);
    std::weak_ptr<DeviceConnector> getDeviceConnector() const;
    // The connected device of that serial, or none.
    virtual std::shared_ptr<Device> findDevice(const std::string& serial, Response& response,
                                               bool wait);

private:
    std::weak_ptr<TaskManager> mTaskManager;
    std::weak_ptr<LT::Lattice> mLattice;
    mutable std::mutex mConnectorLock;
    std::weak_ptr<DeviceConnector> mConnector;
};

class Devices : public ServerNode<JsonBody> {
public:
    Devices(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
            std::weak_ptr<LT::Lattice> lattice);
};

class ConnectingDevices : public ServerNode<JsonBody> {
public:
    explicit ConnectingDevices(const Server* server);
};

namespace LT {

// A middleware resource provider; ownership passes to the middleware node.
class ResourceProvider {
public:
    virtual ~ResourceProvider() = default;
};

class TvxVersionProvider : public ResourceProvider {
public:
    void ltRegister() {}
    void ltUnregister() {}
};

// The middleware node: without the middleware glue every request answers 500.
class Lattice : public ServerNode<JsonStringBody> {
public:
    // Client operation codes.
    enum Operation { kGet = 1, kPut = 2, kSubscribe = 3, kUnsubscribe = 4, kPost = 5, kDelete = 6 };

    Lattice(const Server* server, std::weak_ptr<TaskManager> taskManager);
    ~Lattice() override;

    // Keeps the provider with its stop function and runs the start function at once.
    virtual bool addProvider(std::unique_ptr<ResourceProvider> provider,
                             std::function<void()> start, std::function<void()> stop);
    // One blocking request of the middleware client.
    virtual Response sync(int operation, const std::string& device, const std::string& uri,
                          const std::string& body, std::uint64_t timeoutMs, bool critical);
    // Hands the notification's "Uri" and its compact text to the task manager's sendEvents.
    void notify(const ltjson::Json& notification);

private:
    std::weak_ptr<TaskManager> mTaskManager;
    std::mutex mProvidersLock;
    std::vector<std::pair<std::unique_ptr<ResourceProvider>, std::function<void()>>> mProviders;
};

class DeviceDiscovery : public DeviceConnector {
public:
    DeviceDiscovery(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                    std::weak_ptr<Lattice> lattice);
};

class BypassRouter : public ServerNode<JsonBody> {
public:
    BypassRouter(const Server* server, std::weak_ptr<TaskManager> taskManager,
                 std::weak_ptr<Lattice> lattice);
};

// Accessor of device file systems; no state.
class Filesystem {};

}  // namespace LT

// The device data resources: named nodes that answer the defaults until they are built.
class DataResource : public ServerNode<JsonBody> {
public:
    DataResource(std::string name, const Server* server) : ServerNode(std::move(name), server) {}
};

class Logbook : public DataResource {
public:
    Logbook(const Server* server, std::weak_ptr<ConnectedDevices>, std::weak_ptr<LT::Lattice>,
            std::weak_ptr<DeviceConnector>, std::shared_ptr<LT::Filesystem>)
        : DataResource("Logbook", server) {}
};

// A resource made with the server, the connected devices and the middleware node, and for
// some a file-system accessor.
template <const char* kName>
class DeviceDataResource : public DataResource {
public:
    DeviceDataResource(const Server* server, std::weak_ptr<ConnectedDevices>,
                       std::weak_ptr<LT::Lattice>)
        : DataResource(kName, server) {}
    DeviceDataResource(const Server* server, std::weak_ptr<ConnectedDevices>,
                       std::weak_ptr<LT::Lattice>, std::shared_ptr<LT::Filesystem>)
        : DataResource(kName, server) {}
};

extern const char kPOIName[];
extern const char kGNSSName[];
extern const char kSportModeName[];
extern const char kPlannedName[];
extern const char kRoutesName[];
extern const char kAnalyticsName[];
extern const char kSleepName[];
extern const char kPluginName[];

using POI = DeviceDataResource<kPOIName>;
using GNSS = DeviceDataResource<kGNSSName>;
using SportMode = DeviceDataResource<kSportModeName>;
using Planned = DeviceDataResource<kPlannedName>;
using Routes = DeviceDataResource<kRoutesName>;
using Analytics = DeviceDataResource<kAnalyticsName>;
using Sleep = DeviceDataResource<kSleepName>;
using Plugin = DeviceDataResource<kPluginName>;

class Activity : public DataResource {
public:
    Activity(const Server* server, std::weak_ptr<LT::Lattice>) : DataResource("Activity", server) {}
};

class TimeZone : public DataResource {
public:
    TimeZone(const Server* server, std::weak_ptr<LT::Lattice>, int cachePeriodSeconds)
        : DataResource("TimeZone", server) {
        (void)cachePeriodSeconds;
    }
};

// What the server assembly hands in; nothing yet.
class DeviceServiceClient {};

// The server with the legacy parts added. init assembles the tree by the feature mask; the
// stand-in adds no legacy part and only runs the server's own init, once.
class ServerLoaded : public ServerImpl {
public:
    using ServerImpl::ServerImpl;

    void init(
        const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service,
        int featureMask, const std::shared_ptr<DeviceServiceClient>& client);

private:
    bool mInitialised = false;
};

}  // namespace KDX
