#pragma once

#include "core/kdx/ServerNode.h"

namespace KDX {

// "Version": the program's and the middleware's versions.
class Version : public ServerNode<NullBody> {
public:
    explicit Version(const Server* server);

protected:
    using ServerNode<NullBody>::get;
    Response get() override;
};

}  // namespace KDX
