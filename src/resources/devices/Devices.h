#pragma once

#include "core/kdx/ServerNode.h"

#include <memory>

namespace KDX {

class ConnectedDevices;
namespace LT {
class LatticeBase;
}

// "Devices": every known device, connected or not, read only; the device routes hang below.
class Devices : public ServerNode<JsonBody> {
public:
    Devices(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
            std::weak_ptr<LT::LatticeBase> lattice);

protected:
    using ServerNode<JsonBody>::get;
    Response get(const Header& header, const ltjson::Json& body) override;
    void registerFinished() override;

private:
    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::weak_ptr<LT::LatticeBase> mLattice;
};

}  // namespace KDX
