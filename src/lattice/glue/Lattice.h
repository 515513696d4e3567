#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Json.h"
#include "core/kdx/LatticeBase.h"
#include "lattice/client/ConnectionType.h"
#include "lattice/client/OpData.h"
#include "lattice/client/StreamCallback.h"
#include "lattice/middleware/transport/RoutingTableEntry.h"

namespace lattice {
class CommAdapter;
namespace services {
class LatticeServicesInstance;
}
}  // namespace lattice

namespace ltclient {
class ResourceClient;
}

namespace KDX {

class TaskManager;

namespace LT {

// The service's side of the middleware: the resource node "Lattice" below the API root. It
// brings the middleware up once per process from the settings, owns the JSON client every
// device request goes through, forwards requests on its own subtree to middleware paths,
// keeps the service's providers and the device routes, and turns the client's notifications
// into events and its routing-table changes into the device connector's callbacks.
class Lattice : public LatticeBase {
public:
    // Device serial and its lattice id in this process.
    using DeviceCallback = std::function<void(const std::string&, std::uint8_t)>;
    // Given the offset reached, answers the JSON parameters of a stream's next request.
    using StreamFunction = ltclient::StreamCallback::Function;

    // One route added with addRoute.
    struct RouteInfo {
        std::string serial;
        ConnectionType type = ConnectionType::Unknown;
        // Handed to the adapter for TCP and UDP; for a serial line only part of the route's
        // identity.
        std::string address;
        lattice::CommAdapter* adapter = nullptr;
        lattice::RoutingTableEntryHandle handle = lattice::RoutingTableEntryHandle::Invalid;
    };

    // Brings the middleware and the client up; the node exists also when that failed (see
    // isInitialized).
    Lattice(const Server* server, std::weak_ptr<TaskManager> taskManager);
    ~Lattice() override;

    Lattice(const Lattice&) = delete;
    Lattice& operator=(const Lattice&) = delete;

    // False when the middleware could not be brought up: the node then answers every request
    // 503, runs no provider and makes no route, and discovery must start nothing on it.
    bool isInitialized() const { return mInitialized; }

    // Unregisters and frees the providers, frees the client and the built-in services. Each
    // goes on its own execution context's thread.
    void shutdown();
    // Disables and frees the adapters of all routes.
    void clearInterfaces();
    // Frees the client on the calling thread; later requests answer 500.
    void deleteResourceClient();

    // Keeps the provider with its unregister callback and runs the register callback; on a
    // node that did not come up the provider is only kept.
    bool addProvider(OwnedProvider provider, std::function<void()> registerCallback,
                     std::function<void()> unregisterCallback) override;
    // Replaced together under one lock; a callback must not call this.
    void setCallbacks(DeviceCallback connected, DeviceCallback disconnected);

    // The operation on /net/<serial> followed by the path of uri; a URI of this node's own
    // subtree loses its "/Lattice" prefix. 500 without a client, 503 on a node that did not
    // come up.
    virtual Response sync(ltclient::Operation op, const std::string& serial, const std::string& uri,
                          const std::string& body, unsigned long timeoutMs, bool critical);
    Response sync(int operation, const std::string& serial, const std::string& uri,
                  const std::string& body, std::uint64_t timeoutMs, bool critical) override;
    // The operation on the middleware path as given.
    virtual Response doSync(ltclient::Operation op, const std::string& path,
                            const std::string& body, unsigned long timeoutMs);
    // A request whose answer comes in parts, gathered into data (a GET) or taken from it (a
    // PUT); the callback chooses the parameters of each next part.
    virtual Status streamResourceRequest(ltclient::Operation op, const std::string& path,
                                         const std::string& body, std::vector<std::uint8_t>& data,
                                         unsigned long timeoutMs, StreamFunction callback,
                                         bool keepPartial);
    virtual void deviceDiscovered(const std::string& serial, ConnectionType type);
    // False when the client does not know the serial.
    virtual bool updateConnectionType(const std::string& serial, ConnectionType type);
    Response subscribeBusyState(const std::string& serial);

    // A client notification becomes a forced event to its "Uri".
    void notify(const ltjson::Json& notification) override;
    // 0 new route: the connected callback; 1 lost and 2 error: the disconnected callback.
    void routingTableNotify(const std::string& serial, std::uint8_t latticeId,
                            std::uint8_t notificationType);

    // A route to the device over a serial line (options: PortName, BaudRate, DataBits,
    // StopBits, Parity, FlowControl; the defaults are written into the map), TCP or UDP (one
    // shared adapter each). False when nothing was recorded.
    bool addRoute(const std::string& serial, ConnectionType type, const std::string& address,
                  std::map<std::string, ltjson::Json>& options);
    // False when no route has this serial, type and address.
    bool removeRoute(const std::string& serial, ConnectionType type, const std::string& address);

protected:
    using LatticeBase::del;
    using LatticeBase::get;
    using LatticeBase::post;
    using LatticeBase::put;
    // Requests at or below kelvor://<root>/Lattice go to the middleware path below it.
    Response post(const Header& header, const std::string& body) override;
    Response get(const Header& header, const std::string& body) override;
    Response put(const Header& header, const std::string& body) override;
    Response del(const Header& header, const std::string& body) override;

private:
    void init();
    Response forward(ltclient::Operation op, const Header& header, const std::string& body);
    bool addIpRoute(const std::string& serial, ConnectionType type, const std::string& address);
    bool addSerialRoute(const std::string& serial, const std::string& address,
                        std::map<std::string, ltjson::Json>& options);

    std::mutex mCallbacksMutex;
    DeviceCallback mConnected;
    DeviceCallback mDisconnected;
    std::unique_ptr<lattice::services::LatticeServicesInstance> mServices;
    std::weak_ptr<TaskManager> mTaskManager;
    // Held shared for the whole of each request, so the client goes only once none uses it.
    mutable std::shared_mutex mClientMutex;
    std::unique_ptr<ltclient::ResourceClient> mClient;
    std::vector<std::pair<OwnedProvider, std::function<void()>>> mProviders;
    std::mutex mRoutesMutex;
    std::vector<RouteInfo> mRoutes;
    bool mInitialized = false;

    // The middleware has been brought up in this process.
    static std::atomic<bool> sLtInitialized;
};

}  // namespace LT
}  // namespace KDX
