#pragma once

namespace KDX {

// JSON Schema (draft 4) of every message on the WebSocket, in both directions.
extern const char* const MessageSchema;

}  // namespace KDX
