/*
 * Shortens text without leaving broken UTF-8 at its end. truncateUtf8 cuts by byte count and has
 * Util trim the tail, while sanitizeUtf8 checks sequence by sequence from the start.
 */
#include "legacy/model/base/Utf8Text.h"

#include <cstdint>

#include "core/common/StringConversions.h"

namespace Vellum {

std::string truncateUtf8(const std::string& text, size_t maxBytes) {
    std::string out = text.substr(0, maxBytes);
    Util::trimIncompleteUTF8(out);
    return out;
}

namespace {

// Length of the well-formed sequence at `at`, or 0 when it is ill-formed or cut off.
size_t sequenceLength(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t codePoint;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
    } else {
        return 0;
    }
    // Must precede the loop, which reads length - 1 bytes beyond the lead.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = byte(at + i);
        if ((next & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // Indexed by length; E0 80 80 decodes to 0, below 0x800, and is refused.
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length]) return 0;               // overlong
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;  // surrogate
    if (codePoint > 0x10FFFF) return 0;
    return length;
}

}  // namespace

std::string sanitizeUtf8(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = sequenceLength(text, at);
        // Stopping is essential, since a length of 0 would never advance.
        if (length == 0) break;
        at += length;
    }
    return text.substr(0, at);
}

}  // namespace Vellum
