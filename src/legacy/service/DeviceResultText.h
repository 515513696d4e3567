#pragma once

#include <iosfwd>

#include "legacy/device/base/DeviceResult.h"

// The result's name ("DEVICE_RESULT_OK" ...); nothing for a value outside the enumeration.
std::ostream& operator<<(std::ostream& out, DeviceResult result);
