#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/model/base/StructMap.h"

namespace Parley {
namespace Wren {

// The Wren watch's user settings as the watch keeps them: 188 bytes, little-endian, read and
// written whole over message 11. The fields are the rows of `wrenSettings` and
// `wrenJsonSettings`, plus the declination, pairing and swimming-style blocks below.
struct SettingsSet {
    static constexpr std::size_t kSize = 188;

    static constexpr std::size_t kDeclinationDirection = 4;
    static constexpr std::size_t kDeclinationMagnitude = 5;  // half degrees
    static constexpr std::size_t kGpsNoSync = 24;
    static constexpr std::size_t kContrast = 46;
    static constexpr std::size_t kMaxHeartRate = 52;
    static constexpr std::size_t kRestHeartRate = 53;
    static constexpr std::size_t kAltitudeUnit = 10;
    static constexpr std::size_t kVerticalSpeedUnit = 14;
    static constexpr std::size_t kBlendedAltitudeDisabled = 62;
    // Pairing record k (from 0): the type at +0, the u32 id at +4.
    static constexpr std::size_t kPairing = 64;
    static constexpr std::size_t kPairingRecord = 8;
    static constexpr std::size_t kPairingRecords = 8;
    // The three bike sensor coefficients, u16 in 1/10000.
    static constexpr std::size_t kBikeCuffs = 128;
    static constexpr std::size_t kBikeCuffCount = 3;
    // Swimming style s: four u16 classification values.
    static constexpr std::size_t kSwimmingStyles = 138;
    static constexpr std::size_t kSwimmingStyle = 8;

    std::uint8_t bytes[kSize] = {};

    std::uint16_t get16(std::size_t at) const;
    std::uint32_t get32(std::size_t at) const;
    void put16(std::size_t at, std::uint16_t value);
    void put32(std::size_t at, std::uint32_t value);
};

static_assert(sizeof(SettingsSet) == SettingsSet::kSize, "the settings structure is 188 bytes");

// The settings tree's rows (85) and the JSON settings object's rows (31).
extern const Serialization::StructMap* const wrenSettings;
extern const Serialization::StructMap* const wrenJsonSettings;

}  // namespace Wren
}  // namespace Parley
