#pragma once

#include <string>

namespace Util {

// Normalises a version text to "major.minor.patch"; whatever follows the numbers (from the
// first character that is neither a digit nor ".") goes to `revision`.
std::string rescueVellumVersionString(std::string version, std::string& revision);

}  // namespace Util
