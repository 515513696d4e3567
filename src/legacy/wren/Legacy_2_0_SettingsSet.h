#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/model/base/StructMap.h"

namespace Parley {
namespace Wren {

// The 132-byte settings structure of Wren firmware 2.0 to 2.5: the current structure's offsets
// for every field it shares, without button locks, blended altitude, the second and third bike
// sensors, calibration flags, swimming styles and plans source. Read and written whole.
struct Legacy_2_0_SettingsSet {
    static constexpr std::size_t kSize = 132;

    static constexpr std::size_t kDeclinationDirection = 4;
    static constexpr std::size_t kDeclinationMagnitude = 5;  // half degrees
    static constexpr std::size_t kAltitudeUnit = 10;
    static constexpr std::size_t kVerticalSpeedUnit = 14;
    static constexpr std::size_t kGpsNoSync = 24;
    static constexpr std::size_t kContrast = 46;
    static constexpr std::size_t kMaxHeartRate = 52;
    static constexpr std::size_t kRestHeartRate = 53;
    // Pairing record k (from 0): the type at +0, the u32 id at +4.
    static constexpr std::size_t kPairing = 64;
    static constexpr std::size_t kPairingRecord = 8;
    // The one bike sensor and the one foot sensor coefficient, u16 in 1/10000.
    static constexpr std::size_t kBikeCuff = 128;
    static constexpr std::size_t kFootCuff = 130;

    std::uint8_t bytes[kSize] = {};
};

static_assert(sizeof(Legacy_2_0_SettingsSet) == Legacy_2_0_SettingsSet::kSize,
              "the structure is 132 bytes");

// The settings tree's rows (57) and the JSON settings object's rows (27).
extern const Serialization::StructMap* const Legacy_2_0_wrenSettings;
extern const Serialization::StructMap* const Legacy_2_0_wrenJsonSettings;

}  // namespace Wren
}  // namespace Parley
