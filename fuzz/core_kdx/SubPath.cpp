// Request URIs come from WebSocket clients; every data resource cuts them into segments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/kdx/PathParseUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    const std::string node = "KDX/Logbook";
    const std::string subPath = KDX::PathParseUtil::getSubPath(node, uri);
    const auto parts = KDX::PathParseUtil::getSubPathParts(node, uri);
    // The segments put back together give the sub-path, and there is always a first one.
    if (parts.empty()) __builtin_trap();
    std::string joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) joined += "/" + parts[i];
    if (joined != subPath) __builtin_trap();
    return 0;
}
