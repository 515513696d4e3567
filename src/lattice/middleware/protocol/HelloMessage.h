#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/base/Result.h"

namespace lattice {

// The middleware version record: major, minor, patch, 0, then four build-id bytes.
constexpr std::size_t kLatticeVersionSize = 8;
const std::uint8_t* GetLatticeVersion();

// The 32-byte body of hello and hello-acknowledgement messages.
struct HelloMessage {
    static constexpr std::size_t kSize = 32;
    static constexpr std::uint8_t kHighestVersion = 9;

    std::uint8_t version = kHighestVersion;
    std::uint8_t highestVersion = kHighestVersion;
    std::uint8_t routeByte = 0;
    KelvorSerial serial;
    std::uint8_t latticeVersion[kLatticeVersionSize] = {};
    std::uint8_t linkFlags = 0;

    // Bit 0 = adapter flag 0, bit 1 = adapter flag 2, bit 2 = adapter flag 3 inverted.
    static std::uint8_t linkFlagsOf(std::uint8_t adapterFlags);

    void write(std::uint8_t* out) const;
    // False when fewer than kSize bytes are given.
    static bool read(const std::uint8_t* in, std::size_t length, HelloMessage& out);
    // 200 with the route's version; 505 when the peer speaks a newer protocol ("Local Lattice
    // needs to be upgraded"), 426 when it only speaks an older one ("Remote Lattice needs to
    // be upgraded").
    Result check(std::uint8_t& negotiatedVersion) const;
};

}  // namespace lattice
