#pragma once

#include <string>

namespace Tether {

// The text with the value of every "appkey=" query parameter (any letter case) written as
// "***": the application key never reaches a log line.
std::string maskAppKey(std::string text);

}  // namespace Tether
