/*
 * Computes the checksums the frame layers use, with one table lookup per byte for the two CRCs.
 * Each table is built once, on first use. The running value goes in and comes out, so data may be
 * fed in pieces with the same result as in one run.
 */
#include "legacy/parley/frames/Checksum.h"

#include <array>

namespace Parley {

namespace {

// Entry i is the remainder of byte i, worked highest bit first: for 1, seven shifts take 0x0100 to
// 0x8000, and the eighth gives 0x1021.
std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t value = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x8000) ? static_cast<uint16_t>((value << 1) ^ 0x1021)
                                     : static_cast<uint16_t>(value << 1);
        }
        table[i] = value;
    }
    return table;
}

// Works lowest bit first, so the polynomial is bit-reversed and values shift right; entry 128 is
// 0xEDB88320.
std::array<uint32_t, 256> makeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

const std::array<uint16_t, 256>& crc16Table() {
    static const std::array<uint16_t, 256> table = makeCrc16Table();
    return table;
}

const std::array<uint32_t, 256>& crc32Table() {
    static const std::array<uint32_t, 256> table = makeCrc32Table();
    return table;
}

}  // namespace

uint8_t xorChecksum(uint8_t seed, const uint8_t* data, unsigned length) {
    for (unsigned i = 0; i < length; ++i) seed ^= data[i];
    return seed;
}

uint8_t xorChecksum(const uint8_t* data, unsigned length) { return xorChecksum(0, data, length); }

uint16_t crc16(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc << 8) ^ crc16Table()[((crc >> 8) ^ byte) & 0xFF]);
}

uint16_t crc16(uint16_t crc, const uint8_t* data, unsigned length) {
    const auto& table = crc16Table();
    for (unsigned i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

uint32_t crc32(uint32_t crc, const uint8_t* data, unsigned length) {
    const auto& table = crc32Table();
    // Undoes the complement at the end of an earlier call, which lets a result be passed back in
    // as the next seed; an empty range returns the seed.
    crc = ~crc;
    for (unsigned i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFF];
    return ~crc;
}

}  // namespace Parley
