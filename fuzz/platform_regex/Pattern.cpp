// Compiles the bytes before the first newline as a pattern and matches it against the rest,
// as watch patterns are matched against names.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/regex/Pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string expression = input.substr(0, split);
    const std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);
    try {
        const platform::Pattern pattern(expression);
        pattern.matchWhole(text);
    } catch (const std::invalid_argument&) {
        // A pattern that does not compile is refused: the expected answer.
    }
    return 0;
}
