#pragma once

#include <memory>
#include <string>

#include "core/kdx/ServerNode.h"

namespace KDX {

class TaskManager;

namespace LT {

class LatticeBase;

// The bypasses of one device, named by its serial. Deleting it drops them all and restarts
// the device's bypass module.
class BypassTarget : public ServerNode<JsonBody> {
public:
    BypassTarget(const std::string& serial, const Server* server,
                 std::weak_ptr<TaskManager> taskManager, std::weak_ptr<LatticeBase> lattice);
    ~BypassTarget() override;

protected:
    using ServerNode<JsonBody>::del;
    using ServerNode<JsonBody>::get;
    using ServerNode<JsonBody>::post;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response get() override;
    Response del() override;

private:
    void launcherCommand(LatticeBase& lattice, int command);

    std::weak_ptr<TaskManager> mTaskManager;
    std::weak_ptr<LatticeBase> mLattice;
};

}  // namespace LT
}  // namespace KDX
