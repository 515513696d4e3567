#pragma once

#include "core/kdx/Node.h"

#include <string>

namespace KDX {

class Server;

// A node of the resource tree that knows the server it registers with.
class ServerNodeBase : public Node {
public:
    ServerNodeBase(std::string name, const Server* server);

    // Sets the server here and in every server node below (plain nodes end the descent).
    virtual void setServer(const Server* server);
    const Server* getServer() const { return mServer; }

protected:
    const Server* mServer;
};

}  // namespace KDX
