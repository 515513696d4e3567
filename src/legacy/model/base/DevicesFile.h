#pragma once

#include <string>

namespace Vellum {

// The device catalogue, "Devices.xml" in the configuration directory.
std::string getDevicesFile();

}  // namespace Vellum
