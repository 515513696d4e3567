#pragma once

#include <cstddef>
#include <cstdint>

namespace Parley {
namespace Wren {

#pragma pack(push, 1)

// The 70-byte settings structure of Wren firmware 1.6 to 1.8, which the SkyCuff accessory
// shares. Read and written whole; the accessory uses only its tones mode.
struct Legacy_1_8_SettingsSet {
    static constexpr std::size_t kTonesMode = 26;
    std::uint8_t bytes[70] = {};
};

#pragma pack(pop)

static_assert(sizeof(Legacy_1_8_SettingsSet) == 70, "the structure is 70 bytes");

}  // namespace Wren
}  // namespace Parley
