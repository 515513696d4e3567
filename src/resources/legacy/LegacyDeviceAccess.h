#pragma once

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNode.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Vellum {

class DeviceServiceBase;
class LegacyRouteSource;

// The node "Access" below "LegacyDevice": answers a legacy device's paths as a middleware
// device answers its own, for kelvor://LegacyDevice/Access/<serial>/<device path>. It serves
// the route paths, the clock and the time zone itself and hands every other GET and PUT to
// getPath and putPath.
class LegacyDeviceAccess : public KDX::ServerNode<KDX::JsonBody> {
public:
    LegacyDeviceAccess(const KDX::Server* server, std::weak_ptr<DeviceServiceBase> service);
    ~LegacyDeviceAccess() override;

protected:
    using KDX::ServerNode<KDX::JsonBody>::get;
    using KDX::ServerNode<KDX::JsonBody>::put;
    using KDX::ServerNode<KDX::JsonBody>::del;
    KDX::Response get(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response put(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response del(const KDX::Header& header, const ltjson::Json& body) override;

    virtual KDX::Response getPath(const std::string& serial, const std::string& path,
                                  const ltjson::Json& body) = 0;
    virtual KDX::Response putPath(const std::string& serial, const std::string& path,
                                  const ltjson::Json& body) = 0;

private:
    // Serial and device path of the request; both empty when the URI lies outside the node.
    void parsePath(const KDX::Header& header, std::string& serial, std::string& path) const;

    KDX::Response getRouteList(const std::string& serial);
    KDX::Response getRouteListCount(const std::string& serial);
    KDX::Response getRouteParam(const std::string& serial, std::uint32_t id,
                                const std::string& parameter);
    KDX::Response getRouteListParam(const std::string& serial, std::uint32_t index,
                                    const std::string& parameter);
    KDX::Response delPath(const std::string& serial, const std::string& path);
    KDX::Response delRoute(const std::string& serial, std::uint32_t id);
    KDX::Response setTime(const std::string& serial, const ltjson::Json& body);
    KDX::Response putDateAndTime(const std::string& serial, const ltjson::Json& body);

    // The routes node, looked up again while none is found.
    std::shared_ptr<LegacyRouteSource> getRoutesResource();

    const std::weak_ptr<DeviceServiceBase> mDeviceService;
    // Task threads refresh the cached reference concurrently.
    std::mutex mRoutesMutex;
    std::weak_ptr<LegacyRouteSource> mRoutes;
};

}  // namespace Vellum
