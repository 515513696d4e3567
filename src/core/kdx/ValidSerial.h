#pragma once

#include <string>

namespace KDX {

// The serial without a leading "#", as some engines write it.
std::string validSerial(const std::string& serial);

}  // namespace KDX
