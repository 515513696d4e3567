/*
 * Answers a read of the node with what the connected-devices collection reports for the request
 * body, and creates the routes child once the node is registered. The collection is held weakly,
 * so a request after its end gets an internal server error.
 */
#include "resources/devices/Devices.h"

#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/DevicesRoutes.h"

namespace KDX {

Devices::Devices(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                 std::weak_ptr<LT::LatticeBase> lattice)
    : ServerNode("Devices", server),
      mConnectedDevices(std::move(connectedDevices)),
      mLattice(std::move(lattice)) {}

Response Devices::get(const Header&, const ltjson::Json& body) {
    const auto connectedDevices = mConnectedDevices.lock();
    if (!connectedDevices) return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
    return connectedDevices->getByState(body, false);
}

void Devices::registerFinished() {
    createChild(std::make_shared<DevicesRoutes>(getServer(), mConnectedDevices, mLattice));
}

}  // namespace KDX
