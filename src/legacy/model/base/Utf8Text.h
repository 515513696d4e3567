#pragma once

#include <cstddef>
#include <string>

namespace Vellum {

// At most `maxBytes` bytes of `text`, never ending inside a code point.
std::string truncateUtf8(const std::string& text, size_t maxBytes);

// The longest well-formed UTF-8 prefix of `text`: everything from the first ill-formed or
// cut-off sequence on is dropped.
std::string sanitizeUtf8(const std::string& text);

}  // namespace Vellum
