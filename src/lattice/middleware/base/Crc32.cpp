/*
 * Computes CRC-32 checksums through zlib, passing buffers longer than its length type allows in
 * several chunks that carry the running value along.
 */
#include "lattice/middleware/base/Crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace lattice {

std::uint32_t crc32IEEE(const void* data, std::size_t length) {
    // Zero is zlib's CRC of no data, so a one-shot checksum is a continuation from nothing.
    return crc32IEEEWithInitial(0, data, length);
}

std::uint32_t crc32IEEEWithInitial(std::uint32_t previous, const void* data, std::size_t length) {
    uLong crc = previous;
    const auto* bytes = static_cast<const Bytef*>(data);
    // zlib takes a 32-bit length.
    while (length > 0) {
        const auto chunk =
            static_cast<uInt>(std::min<std::size_t>(length, std::numeric_limits<uInt>::max()));
        crc = ::crc32(crc, bytes, chunk);
        bytes += chunk;
        length -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace lattice
