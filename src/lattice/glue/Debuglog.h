#pragma once

// Hands a middleware debug line to the service's debug log at DEBUG, behind "<LT> " and
// without its trailing whitespace. Installed as the middleware's debug output hook.
void KDXLtDebugOut(bool flag, const char* text);
