#pragma once

#include <cstddef>

namespace lattice {

// Case handling of 7-bit ASCII texts; only A-Z and a-z are folded.
class Ascii7String {
public:
    // Compares at most length characters ignoring case; stops at the first zero of either text
    // or at the first difference and answers the difference of the last pair compared.
    static int noCaseCmp(const char* left, const char* right, std::size_t length);
    // Lower-cases in place, stopping at a zero or after length bytes.
    static void caseLowConvert(char* text, std::size_t length);
    // Upper-cases exactly length bytes in place (zeros do not stop it).
    static void caseUpConvert(char* text, std::size_t length);
};

}  // namespace lattice
