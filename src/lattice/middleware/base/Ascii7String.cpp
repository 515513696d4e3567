/*
 * Folds ASCII letters by plain arithmetic, independent of the locale, for comparing and converting
 * texts.
 */
#include "lattice/middleware/base/Ascii7String.h"

namespace lattice {

namespace {

int foldLower(char c) {
    // Through unsigned char, bytes from 0x80 up count as 128 to 255 and sort after ASCII even
    // where char is signed.
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

}  // namespace

int Ascii7String::noCaseCmp(const char* left, const char* right, std::size_t length) {
    int difference = 0;
    for (std::size_t i = 0; i < length; ++i) {
        difference = foldLower(left[i]) - foldLower(right[i]);
        // Comparing "abc" with "AB" over 3 characters gives 0, 0 and then 'c' - 0 = 99.
        if (difference != 0 || left[i] == '\0' || right[i] == '\0') {
            break;
        }
    }
    return difference;
}

void Ascii7String::caseLowConvert(char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && text[i] != '\0'; ++i) {
        text[i] = static_cast<char>(foldLower(text[i]));
    }
}

void Ascii7String::caseUpConvert(char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') {
            text[i] = static_cast<char>(text[i] - ('a' - 'A'));
        }
    }
}

}  // namespace lattice
