#pragma once

#include <cstdint>

namespace Parley {

// The seed combined by exclusive or with every byte; the seed for an empty range.
uint8_t xorChecksum(uint8_t seed, const uint8_t* data, unsigned length);
uint8_t xorChecksum(const uint8_t* data, unsigned length);

// CRC-16 with polynomial 0x1021, not reflected, no final xor; continues from `crc`
// (start with 0xFFFF).
uint16_t crc16(uint16_t crc, const uint8_t* data, unsigned length);
uint16_t crc16(uint16_t crc, uint8_t byte);

// The CRC-32 of Ethernet and zlib; continues from `crc` (start with 0).
uint32_t crc32(uint32_t crc, const uint8_t* data, unsigned length);

}  // namespace Parley
