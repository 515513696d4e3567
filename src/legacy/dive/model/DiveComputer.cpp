#include "legacy/dive/model/DiveComputer.h"

#include <cstring>

namespace Kelvor {

DiveComputer::PersonalInfo::PersonalInfo(const char* source) : text{} {
    if (source) {
        for (unsigned i = 0; i + 1 < kSize && source[i] != '\0'; ++i) text[i] = source[i];
    }
    // An erased byte ends the text; what stood behind it is cleared with it.
    auto* erased = static_cast<char*>(std::memchr(text, 0xFF, kSize));
    if (erased) std::memset(erased, 0, static_cast<std::size_t>(text + kSize - erased));
}

}  // namespace Kelvor
