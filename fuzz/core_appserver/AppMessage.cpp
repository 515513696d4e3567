// Every text frame a WebSocket client sends is checked here before anything else reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/appserver/AsUtils.h"
#include "core/appserver/MessageSchema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (as_utils::ValidateJsonString(text)) {
        as_utils::ValidateAgainstSchema(text, KDX::MessageSchema);
        as_utils::PrettyStringifyJson(text);
    }
    return 0;
}
