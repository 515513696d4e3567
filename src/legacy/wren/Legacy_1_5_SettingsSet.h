#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/model/base/StructMap.h"

namespace Parley {
namespace Wren {

#pragma pack(push, 1)

// The 69-byte settings structure of Wren firmware 1.0 to 1.5: the 1.8 structure without the
// display orientation. Read and written whole.
struct Legacy_1_5_SettingsSet {
    static constexpr std::size_t kSize = 69;

    static constexpr std::size_t kAltitudeUnit = 3;
    static constexpr std::size_t kVerticalSpeedUnit = 7;
    static constexpr std::size_t kContrast = 28;
    static constexpr std::size_t kMaxHeartRate = 34;
    static constexpr std::size_t kRestHeartRate = 35;
    static constexpr std::size_t kDeclinationDirection = 41;
    static constexpr std::size_t kDeclinationMagnitude = 42;  // half degrees

    std::uint8_t bytes[kSize] = {};
};

#pragma pack(pop)

static_assert(sizeof(Legacy_1_5_SettingsSet) == Legacy_1_5_SettingsSet::kSize,
              "the structure is 69 bytes");

// The settings tree's rows (55).
extern const Serialization::StructMap* const Legacy_1_5_wrenSettings;

}  // namespace Wren
}  // namespace Parley
