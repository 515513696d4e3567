/*
 * Maps dotted setting paths to byte positions in two older settings structures. A row gives the
 * path, byte offset, value type, size in bytes and unit; a row with a null path and type End
 * closes the table. The 1.8 table is written out by hand and the 1.5 one is derived from it during
 * compilation, so an edit to a 1.8 row reaches the 1.5 layout as well. The exported pointers carry
 * no length, so code that walks a table has to stop at the End row.
 */
#include <array>
#include <cstddef>

#include "legacy/wren/Legacy_1_5_SettingsSet.h"
#include "legacy/wren/Legacy_1_8_SettingsSet.h"

namespace Parley {
namespace Wren {

using namespace Serialization;

// The tables list the 2.0 table's paths (WrenSettingsSet.cpp) in the same order: 1.8 has no foot
// sensor, 1.5 also no display orientation; the 1.8 and 1.5 pairing ids are 16 bits wide.
namespace {

// Rows follow path order, not byte order: the weight comes first but sits at byte 31. A pairing
// record takes 3 bytes, the type and then a 16-bit id, so record 8 has its type at 44 + 3 * 7 = 65
// and its id at 66 and 67, just before the bike coefficient at 68. The size 57 counts the End row.
constexpr std::array<StructMap, 57> kLegacy18 = {{
    {"personal.weight", 31, UInt16, 2, Unit::Gram10th},
    {"personal.birthyear", 33, UInt16, 2, Unit::None},
    {"personal.gender", 38, UInt8, 1, Unit::None},
    {"personal.activitylevel", 37, UInt8, 1, Unit::FitnessLevel},
    {"personal.heartrate.max", 35, UInt8, 1, Unit::Bpm},
    {"personal.heartrate.rest", 36, UInt8, 1, Unit::Bpm},
    {"personal.height", 39, UInt8, 1, Unit::Centimeter},
    {"device.units.mode", 1, UInt8, 1, Unit::None},
    {"device.units.airpressure", 2, UInt8, 1, Unit::None},
    {"device.units.altitude", 3, UInt8, 1, Unit::None},
    {"device.units.distance", 4, UInt8, 1, Unit::None},
    {"device.units.height", 5, UInt8, 1, Unit::None},
    {"device.units.temperature", 6, UInt8, 1, Unit::None},
    {"device.units.verticalspeed", 7, UInt8, 1, Unit::None},
    {"device.units.weight", 8, UInt8, 1, Unit::None},
    {"device.formats.compass", 9, UInt8, 1, Unit::None},
    {"device.formats.heartrate", 10, UInt8, 1, Unit::None},
    {"device.formats.speed", 11, UInt8, 1, Unit::None},
    {"device.formats.positionformat", 12, UInt8, 1, Unit::None},
    {"device.formats.language", 13, UInt8, 1, Unit::None},
    {"device.formats.orientation", 14, UInt8, 1, Unit::None},
    {"device.time.alarm.hour", 17, UInt8, 1, Unit::None},
    {"device.time.alarm.minute", 18, UInt8, 1, Unit::None},
    {"device.time.alarm.active", 19, UInt8, 1, Unit::None},
    {"device.time.timezone", 23, Int8, 1, Unit::None},
    {"device.time.daylightsaving", 24, UInt8, 1, Unit::None},
    {"device.time.dualtime.hour", 20, UInt8, 1, Unit::None},
    {"device.time.dualtime.minute", 21, UInt8, 1, Unit::None},
    {"device.time.dualtime.negative", 22, UInt8, 1, Unit::None},
    {"device.time.nogpssync", 15, UInt8, 1, Unit::None},
    {"device.time.format", 16, UInt8, 1, Unit::None},
    {"device.date.format", 25, UInt8, 1, Unit::None},
    {"device.display.backlight.mode", 27, UInt8, 1, Unit::None},
    {"device.display.backlight.brightness", 28, UInt8, 1, Unit::None},
    {"device.display.contrast", 29, UInt8, 1, Unit::None},
    {"device.display.invert", 30, UInt8, 1, Unit::None},
    {"device.audio.tones.tonesmode", 26, UInt8, 1, Unit::None},
    {"device.altibaro.profile", 40, UInt8, 1, Unit::None},
    {"device.altibaro.stormalarm", 41, UInt8, 1, Unit::None},
    {"exercise.bikecuffcalibcoeff", 68, UInt16, 2, Unit::U16Coeff},
    {"pairing.device01.type", 44, UInt8, 1, Unit::None},
    {"pairing.device01.id", 45, UInt16, 2, Unit::None},
    {"pairing.device02.type", 47, UInt8, 1, Unit::None},
    {"pairing.device02.id", 48, UInt16, 2, Unit::None},
    {"pairing.device03.type", 50, UInt8, 1, Unit::None},
    {"pairing.device03.id", 51, UInt16, 2, Unit::None},
    {"pairing.device04.type", 53, UInt8, 1, Unit::None},
    {"pairing.device04.id", 54, UInt16, 2, Unit::None},
    {"pairing.device05.type", 56, UInt8, 1, Unit::None},
    {"pairing.device05.id", 57, UInt16, 2, Unit::None},
    {"pairing.device06.type", 59, UInt8, 1, Unit::None},
    {"pairing.device06.id", 60, UInt16, 2, Unit::None},
    {"pairing.device07.type", 62, UInt8, 1, Unit::None},
    {"pairing.device07.id", 63, UInt16, 2, Unit::None},
    {"pairing.device08.type", 65, UInt8, 1, Unit::None},
    {"pairing.device08.id", 66, UInt16, 2, Unit::None},
    {nullptr, 0, End, 0, Unit::None},
}};

// The 1.5 structure is the 1.8 one without the display orientation (byte 14): the fields after
// it sit one byte earlier.
constexpr std::array<StructMap, 56> withoutOrientation(const std::array<StructMap, 57>& table) {
    // The size 56 relies on exactly one row having offset 14. If none were dropped, the last write
    // would fall outside the array and compilation would fail.
    std::array<StructMap, 56> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        StructMap row = table[i];
        // The path test keeps the End row, whose offset is no position in the structure, out of
        // both adjustments.
        if (row.path != nullptr && row.offset == 14) continue;
        // The row is a copy, so the 1.8 table keeps its offsets. The alarm hour moves from 17 to
        // 16, while the language at 13 stays where it is.
        if (row.path != nullptr && row.offset > 14) --row.offset;
        out[at++] = row;
    }
    return out;
}

constexpr auto kLegacy15 = withoutOrientation(kLegacy18);

}  // namespace

// The arrays have static storage, so these pointers stay valid for the whole run.
const StructMap* const Legacy_1_8_wrenSettings = kLegacy18.data();
const StructMap* const Legacy_1_5_wrenSettings = kLegacy15.data();

}  // namespace Wren
}  // namespace Parley
