#include "legacy/dive/model/DiveComputer.h"

#include <cstring>

namespace Kelvor {

DiveComputer::PersonalInfo::PersonalInfo(const char* source) : text{} {
    if (source) {
        for (unsigned i = 0; i + 1 < kSize && source[i] != '\0'; ++i) text[i] = source[i];
    }
    void* erased = std::memchr(text, 0xFF, kSize);
    if (erased) *static_cast<char*>(erased) = '\0';
}

}  // namespace Kelvor
