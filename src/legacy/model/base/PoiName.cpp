/*
 * Checks a name byte by byte against fixed sets, carrying just the previous byte as state. The
 * first byte outside them ends the check.
 */
#include "legacy/model/base/PoiName.h"

#include <cstring>

namespace Ravenmark {

namespace {

bool isAcceptedAscii(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    // strchr also finds the terminating NUL of the set, so without the test for 0 a NUL byte would
    // be accepted.
    return c != 0 && std::strchr(" !\"%'()+,-./:?", c) != nullptr;
}

// Latin-1 letters U+00C0 to U+00FF without Ð, ×, Þ, ð, ÷ and þ.
bool isAcceptedAfterC3(unsigned char c) {
    return (c >= 0x80 && c <= 0x8F) || (c >= 0x91 && c <= 0x96) || (c >= 0x98 && c <= 0x9D) ||
           (c >= 0x9F && c <= 0xAF) || (c >= 0xB1 && c <= 0xB6) || (c >= 0xB8 && c <= 0xBD) ||
           c == 0xBF;
}

bool isAcceptedAfterC2(unsigned char c) { return c == 0x8C || c == 0x9C || c == 0x9F || c == 0xB0; }

}  // namespace

bool isValidPOIName(const std::string& name) {
    // -1 equals no byte value, so a name cannot start with a continuation byte: C3 89 passes, 89
    // alone does not.
    int previous = -1;
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool accepted = isAcceptedAscii(c) || c == 0xC2 || c == 0xC3 ||
                              (previous == 0xC3 && isAcceptedAfterC3(c)) ||
                              (previous == 0xC2 && isAcceptedAfterC2(c));
        if (!accepted) return false;
        previous = c;
    }
    return true;
}

}  // namespace Ravenmark
