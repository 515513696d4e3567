#pragma once

// Little-endian fields of the simulated devices' messages. A read past the end gives 0, as the
// devices answer a short request with zeros rather than failing.

#include <cstddef>
#include <cstdint>

#include "SimFraming.h"

namespace legacysim {

inline std::uint16_t get16(const Bytes& data, std::size_t at) {
    if (data.size() < at + 2) return 0;
    return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

inline std::uint32_t get32(const Bytes& data, std::size_t at) {
    if (data.size() < at + 4) return 0;
    return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8) |
           (std::uint32_t{data[at + 2]} << 16) | (std::uint32_t{data[at + 3]} << 24);
}

inline void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace legacysim
