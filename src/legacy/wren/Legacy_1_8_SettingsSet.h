#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/model/base/StructMap.h"

namespace Parley {
namespace Wren {

#pragma pack(push, 1)

// The 70-byte settings structure of Wren firmware 1.6 to 1.8, which the SkyCuff accessory
// shares (the accessory uses only its tones mode). Read and written whole.
struct Legacy_1_8_SettingsSet {
    static constexpr std::size_t kSize = 70;

    static constexpr std::size_t kAltitudeUnit = 3;
    static constexpr std::size_t kVerticalSpeedUnit = 7;
    static constexpr std::size_t kTonesMode = 26;
    static constexpr std::size_t kContrast = 29;
    static constexpr std::size_t kMaxHeartRate = 35;
    static constexpr std::size_t kRestHeartRate = 36;
    static constexpr std::size_t kDeclinationDirection = 42;
    static constexpr std::size_t kDeclinationMagnitude = 43;  // half degrees

    std::uint8_t bytes[kSize] = {};
};

#pragma pack(pop)

static_assert(sizeof(Legacy_1_8_SettingsSet) == Legacy_1_8_SettingsSet::kSize,
              "the structure is 70 bytes");

// The settings tree's rows (56).
extern const Serialization::StructMap* const Legacy_1_8_wrenSettings;

}  // namespace Wren
}  // namespace Parley
