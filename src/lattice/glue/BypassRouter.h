#pragma once

#include <memory>
#include <string>

#include "core/kdx/ServerNode.h"

namespace KDX {

class TaskManager;

namespace LT {

class LatticeBase;

// The resource "BypassRouter": a POST makes a device forward one of its resources to a
// resource of the service's own middleware (one target node per device, one bypassed-resource
// node per path); a GET lists the bypasses with the texts the devices answered.
class BypassRouter : public ServerNode<JsonBody> {
public:
    static const char* const bypassPathKey;
    static const char* const remotePathKey;
    static const char* const serialKey;

    BypassRouter(const Server* server, std::weak_ptr<TaskManager> taskManager,
                 std::weak_ptr<LatticeBase> lattice);

    // 200 when the device reports more than 200 bytes free; 507 when it reports less or an
    // answer that cannot be read; the device's own answer when that is not 200.
    Response enoughFreeMemory(const std::string& serial);

protected:
    using ServerNode<JsonBody>::del;
    using ServerNode<JsonBody>::get;
    using ServerNode<JsonBody>::post;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response del() override;

private:
    const Server* mServer;
    std::weak_ptr<TaskManager> mTaskManager;
    std::weak_ptr<LatticeBase> mLattice;
};

}  // namespace LT
}  // namespace KDX
