// A client's service metadata file, as the service manager reads it: whatever the bytes, the
// blob's checks refuse it or the conversion into the client-side container stays inside it.
// The header's size and checksum are set to fit, so that the structure checks are reached.
// Every string id reads the text the string area holds from its offset on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lattice/client/MetadataContainer.h"
#include "lattice/glue/LtService.h"
#include "lattice/middleware/metadata/MetadataMap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As long as the service manager takes a file.
    if (size < lattice::metadata::kHeaderSize || size > 1024 * 1024) return 0;
    std::vector<std::uint32_t> words((size + 3) / 4, 0);
    std::memcpy(words.data(), data, size);
    auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
    const std::uint32_t total = static_cast<std::uint32_t>(words.size() * 4);
    std::memcpy(bytes, "LTR1", 4);
    std::memcpy(bytes + 4, &total, 4);
    const std::uint32_t crc = lattice::crc32(bytes + 12, total - 12);
    std::memcpy(bytes + 8, &crc, 4);

    const lattice::MetadataMap map(words.data(), total);
    if (map.isValid() != lattice::kOk) return 0;
    KDX::LtService::ContextResources contexts;
    const auto container = KDX::LtService::metadataMapToContainer(nullptr, map, contexts);
    if (container == nullptr || !contexts.empty()) __builtin_trap();
    // Every offset of the string area reads the area from there: each name whole from its
    // start, and every other offset the same tail from its first byte on, in a check as linear
    // as the conversion.
    const std::uint16_t length = map.getHeader()->stringAreaLength;
    const char* area = length != 0 ? map.getString(0) : nullptr;
    for (std::uint16_t offset = 0; offset < length && offset != 0xFFFF; ++offset) {
        const char* text = container->getString(offset);
        if (text[0] != area[offset]) __builtin_trap();
        if ((offset == 0 || area[offset - 1] == '\0') && std::strcmp(text, area + offset) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
