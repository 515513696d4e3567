#pragma once

#include "legacy/device/manager/DeviceFactory.h"

#include <string>

// Registers every device class, protocol layer and USB driver of the library under its
// catalogue name, once per process; later calls return at once.
extern "C" void parleyInitialize();

// The device classes of the libraries above this one take their places in the registration
// order through these slots, filled by explicit calls before parleyInitialize (a linker drops
// self-registering statics). False for a name that has no slot, or once the registrations ran;
// a slot left empty registers nothing.
bool parleySetDeviceClassSlot(const std::string& className, DeviceFactory::Creator creator);

bool parleyIsInitialized();
