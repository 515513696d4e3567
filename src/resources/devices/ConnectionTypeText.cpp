/*
 * Turns connection kinds into text and back through one table, which both directions and the
 * stream operators share.
 */
#include "resources/devices/ConnectionTypeText.h"

#include <istream>
#include <ostream>

namespace KDX {
namespace LT {
namespace {

// Positions are the numeric values of ConnectionType: "TCP" sits at 3 and reads back as 3, so a
// changed order would rename kinds.
const char* const kTexts[] = {"Local", "Legacy", "UART", "TCP", "UDP", "USB", "BLE", "AUTO"};
const unsigned kKinds = sizeof(kTexts) / sizeof(kTexts[0]);

}  // namespace

std::string toText(ConnectionType type) {
    const auto value = static_cast<unsigned>(type);
    return value < kKinds ? kTexts[value] : "UNKNOWN";
}

ConnectionType connectionTypeFromText(const std::string& text) {
    for (unsigned value = 0; value < kKinds; ++value) {
        if (text == kTexts[value]) return static_cast<ConnectionType>(value);
    }
    return ConnectionType::Unknown;
}

std::ostream& operator<<(std::ostream& out, ConnectionType type) { return out << toText(type); }

std::istream& operator>>(std::istream& in, ConnectionType& type) {
    std::string word;
    in >> word;
    type = connectionTypeFromText(word);
    return in;
}

}  // namespace LT
}  // namespace KDX
