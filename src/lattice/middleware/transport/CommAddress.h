#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lattice {

// A link address: 16 bytes whose meaning belongs to the adapter. Routes are found by comparing
// addresses bytewise, so adapters keep unused bytes zero.
struct CommAddress {
    static constexpr std::size_t kSize = 16;
    std::uint8_t mData[kSize] = {};

    bool operator==(const CommAddress& other) const {
        return std::memcmp(mData, other.mData, kSize) == 0;
    }
    bool operator!=(const CommAddress& other) const { return !(*this == other); }
};
static_assert(sizeof(CommAddress) == CommAddress::kSize);

inline constexpr CommAddress NULL_ADDRESS{};

}  // namespace lattice
