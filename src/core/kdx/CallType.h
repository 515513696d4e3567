#pragma once

#include <cstdint>
#include <iosfwd>

namespace KDX {

// What a request asks of a resource; RESPONSE is the answer delivered to the requester.
enum CallType : std::uint32_t {
    POST = 0,
    GET = 1,
    PUT = 2,
    DEL = 3,
    RESPONSE = 4,
    UNKNOWN = 5,
};

std::ostream& operator<<(std::ostream& stream, const CallType& type);
// Reads one word, in any letter case; a word that names no call type gives UNKNOWN.
std::istream& operator>>(std::istream& stream, CallType& type);

}  // namespace KDX
