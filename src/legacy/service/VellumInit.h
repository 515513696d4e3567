#pragma once

namespace Vellum {

// Brings the legacy library up before the legacy device service starts its thread: the
// directories, the log library, the web-service adapters, the library's registrations and the
// device catalogue, in that order. Throws VellumException when a configuration file is
// missing; what a step throws passes through, and the steps before it keep their effects.
void init();

}  // namespace Vellum
