#pragma once

#include "core/kdx/ServerNode.h"

#include <memory>

namespace KDX {

class ConnectedDevices;
namespace LT {
class LatticeBase;
}

// The node "Planned" below the API root. It only carries its child "Moves" (PlannedMoves),
// which it makes once it is itself in the tree.
class Planned : public ServerNode<JsonBody> {
public:
    Planned(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
            std::weak_ptr<LT::LatticeBase> lattice);

protected:
    void registerFinished() override;

private:
    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::weak_ptr<LT::LatticeBase> mLattice;
};

}  // namespace KDX
