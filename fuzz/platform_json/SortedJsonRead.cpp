// Log documents, descriptors and web answers reach this reader as text from outside.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json/JsonText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sjson::Value value;
    if (sjson::read(text, value)) {
        // Whatever reads writes as text that reads back, and the written form is stable after
        // one round (-0.0 writes as -0, which reads as an integer; so not always the same value).
        sjson::Value again;
        if (!sjson::read(sjson::write(value), again)) __builtin_trap();
        const std::string written = sjson::write(again);
        sjson::Value third;
        if (!sjson::read(written, third) || sjson::write(third) != written) __builtin_trap();
    } else if (value != sjson::Value()) {
        __builtin_trap();  // a failed read leaves the output alone
    }
    return 0;
}
