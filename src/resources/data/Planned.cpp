/*
 * Builds a tree node that answers no requests itself and, in registerFinished(), hangs a
 * PlannedMoves child below it, passing on its server and both weak references.
 */
#include "resources/data/Planned.h"

#include "resources/data/PlannedMoves.h"

#include <utility>

namespace KDX {

Planned::Planned(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                 std::weak_ptr<LT::LatticeBase> lattice)
    : ServerNode("Planned", server, false),
      mConnectedDevices(std::move(connectedDevices)),
      mLattice(std::move(lattice)) {}

void Planned::registerFinished() {
    createChild(std::make_shared<PlannedMoves>(getServer(), mConnectedDevices, mLattice));
}

}  // namespace KDX
