/*
 * Stores the server pointer of a resource node and hands a new one down the tree.
 */
#include "core/kdx/ServerNodeBase.h"

namespace KDX {

ServerNodeBase::ServerNodeBase(std::string name, const Server* server)
    : Node(std::move(name)), mServer(server) {}

void ServerNodeBase::setServer(const Server* server) {
    mServer = server;
    for (const auto& entry : getChildren()) {
        // The call is virtual, so derived nodes update their own copies too.
        if (auto* child = dynamic_cast<ServerNodeBase*>(entry.second.get())) {
            child->setServer(server);
        }
    }
}

}  // namespace KDX
