#include "server/StandIns.h"

#include "core/kdx/ServerNode.h"

namespace KDX {

namespace {

// Answers every verb with the base node's 501.
class StandInNode : public ServerNode<JsonBody> {
public:
    StandInNode(std::string name, const Server* server)
        : ServerNode<JsonBody>(std::move(name), server) {}
};

LegacyDeviceService::ChildMaker standIn(const char* name) {
    return [name](const Server* server, const std::shared_ptr<LegacyDeviceService::Service>&) {
        return std::make_shared<StandInNode>(name, server);
    };
}

}  // namespace

LegacyDeviceService::Children legacyDeviceChildStandIns() {
    LegacyDeviceService::Children children;
    children.poi = standIn("LegacyPOI");
    return children;
}

std::shared_ptr<Node> makeDiveLogsStandIn(const Server* server) {
    return std::make_shared<StandInNode>("DiveLogs", server);
}

std::shared_ptr<Node> makeSettingsStandIn(const Server* server) {
    return std::make_shared<StandInNode>("Settings", server);
}

}  // namespace KDX
