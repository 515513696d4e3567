#pragma once

// TEMPORARY STAND-INS, to be replaced when the legacy device resources are built. They hold
// only what the server assembly and the resource server core ask of those parts: the names, the
// constructors and the few calls the core makes. Nothing else may grow to depend on them.

#include "core/kdx/Node.h"
#include "core/kdx/Server.h"
#include "resources/legacy/LegacyDeviceService.h"

#include <memory>
#include <string>

namespace KDX {

// The legacy device nodes not built yet, LegacyPOI: it answers every verb with 501 until it is
// built.
LegacyDeviceService::Children legacyDeviceChildStandIns();

// KDX/DiveLogs and KDX/Settings, until their nodes are built.
std::shared_ptr<Node> makeDiveLogsStandIn(const Server* server);
std::shared_ptr<Node> makeSettingsStandIn(const Server* server);

}  // namespace KDX
