// Device texts through the UTF-8 helpers: the sanitised text is a prefix of the input that
// sanitises to itself, and a truncated text is a prefix no longer than asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "legacy/model/base/Utf8Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string clean = Vellum::sanitizeUtf8(text);
    if (text.compare(0, clean.size(), clean) != 0 || Vellum::sanitizeUtf8(clean) != clean) std::abort();
    const size_t max = size == 0 ? 0 : data[0] % 16;
    const std::string cut = Vellum::truncateUtf8(clean, max);
    if (cut.size() > max || clean.compare(0, cut.size(), cut) != 0 || Vellum::sanitizeUtf8(cut) != cut)
        std::abort();
    return 0;
}
