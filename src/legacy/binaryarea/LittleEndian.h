#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Little-endian fields of the binary areas. Callers check that the field lies in the bytes.
namespace Vellum {

inline uint16_t readU16(const std::vector<unsigned char>& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline uint32_t readU32(const std::vector<unsigned char>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

inline uint64_t readU64(const std::vector<unsigned char>& bytes, size_t at) {
    return static_cast<uint64_t>(readU32(bytes, at)) | static_cast<uint64_t>(readU32(bytes, at + 4))
                                                           << 32;
}

inline int16_t readI16(const std::vector<unsigned char>& bytes, size_t at) {
    return static_cast<int16_t>(readU16(bytes, at));
}

inline int32_t readI32(const std::vector<unsigned char>& bytes, size_t at) {
    return static_cast<int32_t>(readU32(bytes, at));
}

// The low `width` bytes of `value` at `at`.
template <class Bytes>
void writeLE(Bytes& bytes, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Erased flash: four bytes of 0xFF.
inline bool erasedWord(const std::vector<unsigned char>& bytes, size_t at) {
    return readU32(bytes, at) == 0xFFFFFFFFu;
}

}  // namespace Vellum
