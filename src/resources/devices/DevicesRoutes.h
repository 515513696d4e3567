#pragma once

#include "core/kdx/ServerNode.h"

#include <memory>

namespace KDX {

class ConnectedDevices;
namespace LT {
class LatticeBase;
}

// TEMPORARY STAND-IN for the device routes resource "Routes" below "Devices": it holds the
// name and the constructor the device list uses, and answers the node defaults.
class DevicesRoutes : public ServerNode<JsonBody> {
public:
    DevicesRoutes(const Server* server, std::weak_ptr<ConnectedDevices>,
                  std::weak_ptr<LT::LatticeBase>)
        : ServerNode("Routes", server) {}
};

}  // namespace KDX
