#pragma once

#include <cstddef>
#include <cstdint>

namespace lattice {

// The standard CRC-32 (reflected polynomial 0xEDB88320, inverted at start and end), as zlib
// computes it. Not the metadata blob's CRC, which is another one.
std::uint32_t crc32IEEE(const void* data, std::size_t length);
// Continues a CRC-32 over further data; an empty buffer answers the previous result.
std::uint32_t crc32IEEEWithInitial(std::uint32_t previous, const void* data, std::size_t length);

}  // namespace lattice
