#pragma once

#include "core/kdx/ServerNode.h"

namespace KDX {

// The API root node: lists the full names of every node of the tree.
class Root : public ServerNode<JsonBody> {
public:
    Root(const Server* server, std::string apiRoot);

protected:
    using ServerNode<JsonBody>::get;
    Response get() override;
};

}  // namespace KDX
