// Text from WebSocket clients, caches and devices' JSON reaches this parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const ltjson::Json value = ltjson::Json::parse(text, error);
    if (error.empty()) {
        // Whatever parses prints as text that parses back, and the printed form is stable
        // after one round. (Not always the same value: a number beyond the double range reads
        // as infinity and prints as null, and -0.0 prints as -0, which reads as the integer 0.)
        std::string again;
        const std::string printed = ltjson::Json::parse(value.dump(), again).dump();
        if (!again.empty()) __builtin_trap();
        const std::string reprinted = ltjson::Json::parse(printed, again).dump();
        if (!again.empty() || reprinted != printed) __builtin_trap();
    }
    std::string multiError;
    ltjson::Json::parse_multi(text, multiError);
    return 0;
}
