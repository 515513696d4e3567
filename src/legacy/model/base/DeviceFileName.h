#pragma once

#include <string>

namespace Vellum {

// A file-name part made of a device's own texts (a serial, a log time): "/", "\" and NUL
// become "_", so that the text names one file inside its folder whatever the device sent.
// Ordinary texts stay as they are.
std::string fileNameFromDeviceText(std::string text);

}  // namespace Vellum
