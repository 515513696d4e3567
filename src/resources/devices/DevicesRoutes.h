#pragma once

#include "core/kdx/ServerNode.h"
#include "lattice/client/ConnectionType.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace KDX {

class ConnectedDevices;
namespace LT {
class LatticeBase;
}

// "Routes" below "Devices": middleware routes a client adds to devices the middleware cannot
// find by itself (a serial line, a TCP or UDP address). Each route is addressable as
// <node>/<handle>; handles count up from 1 and are never reused while the node lives.
class DevicesRoutes : public ServerNode<JsonBody> {
public:
    struct RouteInfo {
        std::string name;
        std::string uri;
        std::string portName;
        std::string serial;
        LT::ConnectionType type = LT::ConnectionType::Unknown;
        std::string address;
    };

    DevicesRoutes(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                  std::weak_ptr<LT::LatticeBase> lattice);

    // The handle in the path after this node's own path, whatever the scheme; 0 (the
    // collection) when there is none.
    std::uint32_t handleFromUri(const std::string& uri) const;
    static ltjson::Json getRouteJson(const RouteInfo& route);
    // Unless the setting routesAllowAnyAddress lifts it, a route may reach only a loopback
    // address or a serial device node.
    static bool routeAllowed(LT::ConnectionType type, const std::string& portName,
                             const std::string& address);

protected:
    using ServerNode<JsonBody>::del;
    using ServerNode<JsonBody>::get;
    using ServerNode<JsonBody>::post;
    Response post(const ltjson::Json& body) override;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response del(const Header& header, const ltjson::Json& body) override;

private:
    std::weak_ptr<LT::LatticeBase> mLattice;
    std::mutex mRoutesMutex;
    std::map<std::uint32_t, RouteInfo> mRoutes;
    std::uint32_t mCounter = 0;
};

}  // namespace KDX
