#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Packs bytes into the heatshrink stream that heatshrink_decoder reads (see
// HeatshrinkDecoderApi.h), for simulated devices, tests and benchmarks. Greedy, not tuned
// for ratio or speed. Window bits 4 to 15, lookahead bits 3 up to the window bits; other
// values throw std::invalid_argument.
class HeatshrinkEncoder {
public:
    static std::vector<std::uint8_t> encode(const std::uint8_t* data, std::size_t length,
                                            std::uint8_t windowBits, std::uint8_t lookaheadBits);
    static std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& data,
                                            std::uint8_t windowBits, std::uint8_t lookaheadBits) {
        return encode(data.data(), data.size(), windowBits, lookaheadBits);
    }
};

}  // namespace platform
