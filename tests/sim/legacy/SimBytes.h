#pragma once

// Little-endian fields of the simulated devices' messages. A read past the end gives 0, as the
// devices answer a short request with zeros rather than failing.

#include <algorithm>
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

// The piece of a KFL path answer that a path get asks for: from the offset in the request's
// first four bytes, at least one byte and at most `portion`, behind the offset where the piece
// ends and a flag set on the last piece.
inline Bytes pathAnswerPiece(const Bytes& request, const Bytes& answer, std::size_t portion) {
    const std::size_t at = std::min<std::size_t>(get32(request, 0), answer.size());
    const std::size_t n = std::min(std::max<std::size_t>(1, portion), answer.size() - at);
    Bytes data;
    put32(data, static_cast<std::uint32_t>(at + n));
    put16(data, at + n == answer.size() ? 1 : 0);
    data.insert(data.end(), answer.begin() + static_cast<std::ptrdiff_t>(at),
                answer.begin() + static_cast<std::ptrdiff_t>(at + n));
    return data;
}

}  // namespace legacysim
