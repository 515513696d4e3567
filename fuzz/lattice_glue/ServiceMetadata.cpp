// A client's service metadata file, as the service manager reads it: whatever the bytes, the
// blob's checks refuse it or the conversion into the client-side container stays inside it.
// The header's size and checksum are set to fit, so that the structure checks are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lattice/client/MetadataContainer.h"
#include "lattice/glue/LtService.h"
#include "lattice/middleware/metadata/MetadataMap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < lattice::metadata::kHeaderSize || size > 64 * 1024) return 0;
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
    return 0;
}
