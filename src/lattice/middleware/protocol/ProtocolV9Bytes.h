#pragma once

#include <cstddef>
#include <cstdint>

// Little-endian field access and alignment arithmetic of the version-9 wire format.

namespace lattice::protocol_v9 {

inline std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t readU24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16;
}

inline std::uint32_t readU32(const std::uint8_t* p) {
    return readU24(p) | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void writeU16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void writeU24(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
}

inline void writeU32(std::uint8_t* p, std::uint32_t value) {
    writeU24(p, value);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

// Bytes that bring position up to a multiple of alignment (a power of two; 0 counts as 1).
inline std::uint32_t paddingFor(std::uintptr_t position, std::uint32_t alignment) {
    if (alignment <= 1) {
        return 0;
    }
    return static_cast<std::uint32_t>((alignment - (position & (alignment - 1))) & (alignment - 1));
}

inline std::uintptr_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace lattice::protocol_v9
