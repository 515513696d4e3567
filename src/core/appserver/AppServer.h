#pragma once

#include "core/appserver/WebsocketServer.h"

namespace KDX {

// The process: refuses a second instance, reads port and affinity, routes SIGINT and
// SIGTERM to the WebSocket server's stop and runs it. Returns the exit status.
int runAppServer(int argc, char** argv, const WebsocketServer::Factory& factory);

}  // namespace KDX
