/*
 * Converts call types to and from their names for streams.
 */
#include "core/kdx/CallType.h"

#include <istream>
#include <locale>
#include <ostream>
#include <string>

namespace KDX {
namespace {
// Indexed by the enum's values, so the order must match CallType.
const char* const kNames[] = {"POST", "GET", "PUT", "DEL", "RESPONSE"};
}

std::ostream& operator<<(std::ostream& stream, const CallType& type) {
    const auto index = static_cast<std::uint32_t>(type);
    // UNKNOWN and values beyond the enum lie past the table and must not index it.
    return stream << (index <= RESPONSE ? kNames[index] : "UNKNOWN");
}

std::istream& operator>>(std::istream& stream, CallType& type) {
    std::string word;
    stream >> word;
    const auto& locale = stream.getloc();
    for (auto& c : word) c = std::toupper(c, locale);
    // Stays in place when no word could be read or none matches.
    type = UNKNOWN;
    for (std::uint32_t i = POST; i <= RESPONSE; ++i) {
        if (word == kNames[i]) type = static_cast<CallType>(i);
    }
    return stream;
}

}  // namespace KDX
