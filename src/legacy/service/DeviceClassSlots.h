#pragma once

namespace Vellum {

// Puts the drivers of the libraries above the device library into their places of its
// registration table. Explicit, as a linker drops self-registering statics; it has effect
// only before the registrations run.
void fillDeviceClassSlots();

}  // namespace Vellum
