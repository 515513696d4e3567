#pragma once

#include "lattice/client/ConnectionType.h"

#include <iosfwd>
#include <string>

namespace KDX {
namespace LT {

// The kinds that only the device resources name.
constexpr ConnectionType kLocalConnection = static_cast<ConnectionType>(0);
constexpr ConnectionType kLegacyConnection = static_cast<ConnectionType>(1);
constexpr ConnectionType kUsbConnection = static_cast<ConnectionType>(5);

// "Local", "Legacy", "UART", "TCP", "UDP", "USB", "BLE", "AUTO"; anything else "UNKNOWN".
std::string toText(ConnectionType type);
// The exact text of one of the eight kinds, else Unknown.
ConnectionType connectionTypeFromText(const std::string& text);

std::ostream& operator<<(std::ostream& out, ConnectionType type);
// Reads one word.
std::istream& operator>>(std::istream& in, ConnectionType& type);

}  // namespace LT
}  // namespace KDX
