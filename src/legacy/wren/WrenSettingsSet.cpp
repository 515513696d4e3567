/*
 * Reads and writes little-endian numbers in the settings bytes and holds the tables that tie
 * setting names to positions in them. Two tables are written out by hand, one with the settings
 * tree's paths and one with the JSON object's names, and both point into the same structure. The
 * two tables for the 2.0 firmware are filtered from these during compilation: a predicate picks
 * the rows, countIf sizes the new array and keepIf copies the rows into it. A new row in a
 * hand-written table therefore also lands in the 2.0 one unless its predicate excludes it.
 */
#include "legacy/wren/WrenSettingsSet.h"

#include <array>
#include <string_view>

#include "legacy/wren/Legacy_2_0_SettingsSet.h"

namespace Parley {
namespace Wren {

using namespace Serialization;

// The low byte comes first: bytes 0x34, 0x12 read as 0x1234. The caller must keep at + 1 inside
// the structure, as there is no bounds test here.
std::uint16_t SettingsSet::get16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The bytes are widened before the shifts because a byte of 0x80 or more, shifted by 24 as a plain
// int, would run into the sign bit. The bytes 01 02 00 00 read as 0x0201, which is 513.
std::uint32_t SettingsSet::get32(std::size_t at) const {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The inverse of get16, so a value written here reads back unchanged whatever the byte order of
// the host. Both bytes from at onwards are overwritten.
void SettingsSet::put16(std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Byte i takes bits 8 * i to 8 * i + 7, the order get32 expects. Four bytes are replaced, so at +
// 3 must still lie inside the structure.
void SettingsSet::put32(std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

namespace {

// In table order: the settings tree's children appear in this order.
constexpr std::array<StructMap, 86> kSettings = {{
    {"personal.weight", 48, UInt16, 2, Unit::Gram10th},
    {"personal.birthyear", 50, UInt16, 2, Unit::None},
    {"personal.gender", 55, UInt8, 1, Unit::None},
    {"personal.activitylevel", 54, UInt8, 1, Unit::FitnessLevel},
    {"personal.heartrate.max", 52, UInt8, 1, Unit::Bpm},
    {"personal.heartrate.rest", 53, UInt8, 1, Unit::Bpm},
    {"personal.height", 56, UInt8, 1, Unit::Centimeter},
    {"device.buttonlock.sportmode", 1, UInt8, 1, Unit::None},
    {"device.buttonlock.timemode", 2, UInt8, 1, Unit::None},
    {"device.units.mode", 8, UInt8, 1, Unit::None},
    {"device.units.airpressure", 9, UInt8, 1, Unit::None},
    {"device.units.altitude", 10, UInt8, 1, Unit::None},
    {"device.units.distance", 11, UInt8, 1, Unit::None},
    {"device.units.height", 12, UInt8, 1, Unit::None},
    {"device.units.temperature", 13, UInt8, 1, Unit::None},
    {"device.units.verticalspeed", 14, UInt8, 1, Unit::None},
    {"device.units.weight", 15, UInt8, 1, Unit::None},
    {"device.formats.compass", 16, UInt8, 1, Unit::None},
    {"device.formats.heartrate", 17, UInt8, 1, Unit::None},
    {"device.formats.speed", 18, UInt8, 1, Unit::None},
    {"device.formats.positionformat", 19, UInt8, 1, Unit::None},
    {"device.formats.language", 20, UInt8, 1, Unit::None},
    {"device.formats.orientation", 21, UInt8, 1, Unit::None},
    {"device.time.alarm.hour", 26, UInt8, 1, Unit::None},
    {"device.time.alarm.minute", 27, UInt8, 1, Unit::None},
    {"device.time.alarm.active", 28, UInt8, 1, Unit::None},
    {"device.time.timezone", 33, Int8, 1, Unit::None},
    {"device.time.daylightsaving", 34, UInt8, 1, Unit::None},
    {"device.time.dualtime.hour", 30, UInt8, 1, Unit::None},
    {"device.time.dualtime.minute", 31, UInt8, 1, Unit::None},
    {"device.time.dualtime.negative", 32, UInt8, 1, Unit::None},
    {"device.time.nogpssync", 24, UInt8, 1, Unit::None},
    {"device.time.format", 25, UInt8, 1, Unit::None},
    {"device.date.format", 36, UInt8, 1, Unit::None},
    {"device.display.backlight.mode", 44, UInt8, 1, Unit::None},
    {"device.display.backlight.brightness", 45, UInt8, 1, Unit::None},
    {"device.display.contrast", 46, UInt8, 1, Unit::None},
    {"device.display.invert", 47, UInt8, 1, Unit::None},
    {"device.audio.tones.tonesmode", 40, UInt8, 1, Unit::None},
    {"device.altibaro.profile", 60, UInt8, 1, Unit::None},
    {"device.altibaro.blendedaltidisabled", 62, UInt8, 1, Unit::None},
    {"device.altibaro.stormalarm", 61, UInt8, 1, Unit::None},
    {"exercise.bikecuffcalibcoeff", 128, UInt16, 2, Unit::U16Coeff},
    {"exercise.bikecuffcalibcoeff2", 130, UInt16, 2, Unit::U16Coeff},
    {"exercise.bikecuffcalibcoeff3", 132, UInt16, 2, Unit::U16Coeff},
    {"exercise.footcuffcalibcoeff", 134, UInt16, 2, Unit::U16Coeff},
    {"exercise.powercuffautocalib", 136, UInt8, 1, Unit::None},
    {"exercise.footcuffautocalib", 137, UInt8, 1, Unit::None},
    {"exercise.swimmingstyle.other.classification1", 138, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.other.classification2", 140, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.other.classification3", 142, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.other.classification4", 144, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.butterfly.classification1", 146, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.butterfly.classification2", 148, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.butterfly.classification3", 150, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.butterfly.classification4", 152, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.back.classification1", 154, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.back.classification2", 156, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.back.classification3", 158, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.back.classification4", 160, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.breast.classification1", 162, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.breast.classification2", 164, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.breast.classification3", 166, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.breast.classification4", 168, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.free.classification1", 170, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.free.classification2", 172, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.free.classification3", 174, UInt16, 2, Unit::None},
    {"exercise.swimmingstyle.free.classification4", 176, UInt16, 2, Unit::None},
    {"sports.plans.source", 186, UInt8, 1, Unit::None},
    {"pairing.device01.type", 64, UInt8, 1, Unit::None},
    {"pairing.device01.id", 68, UInt32, 4, Unit::None},
    {"pairing.device02.type", 72, UInt8, 1, Unit::None},
    {"pairing.device02.id", 76, UInt32, 4, Unit::None},
    {"pairing.device03.type", 80, UInt8, 1, Unit::None},
    {"pairing.device03.id", 84, UInt32, 4, Unit::None},
    {"pairing.device04.type", 88, UInt8, 1, Unit::None},
    {"pairing.device04.id", 92, UInt32, 4, Unit::None},
    {"pairing.device05.type", 96, UInt8, 1, Unit::None},
    {"pairing.device05.id", 100, UInt32, 4, Unit::None},
    {"pairing.device06.type", 104, UInt8, 1, Unit::None},
    {"pairing.device06.id", 108, UInt32, 4, Unit::None},
    {"pairing.device07.type", 112, UInt8, 1, Unit::None},
    {"pairing.device07.id", 116, UInt32, 4, Unit::None},
    {"pairing.device08.type", 120, UInt8, 1, Unit::None},
    {"pairing.device08.id", 124, UInt32, 4, Unit::None},
    {nullptr, 0, End, 0, Unit::None},
}};

// The offsets repeat those of kSettings under other names: "Units.Language" and
// "device.formats.language" are both byte 20. A field that moves has to be changed in both tables,
// or the two views would use different bytes. Three one-byte fields are Bool here but UInt8 there:
// the display inversion at 47, the storm alarm at 61 and the power sensor calibration at 136.
// Settings such as the time zone, the alarm, the pairings and the sensor coefficients have no row
// here. The size 32 counts the End row.
constexpr std::array<StructMap, 32> kJsonSettings = {{
    {"Personal.Weight", 48, UInt16, 2, Unit::Gram10th},
    {"Personal.BirthYear", 50, UInt16, 2, Unit::None},
    {"Personal.Gender", 55, UInt8, 1, Unit::None},
    {"Personal.ActivityLevel", 54, UInt8, 1, Unit::FitnessLevel},
    {"Personal.MaxHR", 52, UInt8, 1, Unit::Bpm},
    {"Personal.RestHR", 53, UInt8, 1, Unit::Bpm},
    {"Personal.Height", 56, UInt8, 1, Unit::Centimeter},
    {"ButtonLock.SportMode", 1, UInt8, 1, Unit::None},
    {"ButtonLock.TimeMode", 2, UInt8, 1, Unit::None},
    {"Units.Mode", 8, UInt8, 1, Unit::None},
    {"Units.AirPressure", 9, UInt8, 1, Unit::None},
    {"Units.Altitude", 10, UInt8, 1, Unit::None},
    {"Units.Distance", 11, UInt8, 1, Unit::None},
    {"Units.Height", 12, UInt8, 1, Unit::None},
    {"Units.Temperature", 13, UInt8, 1, Unit::None},
    {"Units.VerticalSpeed", 14, UInt8, 1, Unit::None},
    {"Units.Weight", 15, UInt8, 1, Unit::None},
    {"Units.Compass", 16, UInt8, 1, Unit::None},
    {"Units.Heartrate", 17, UInt8, 1, Unit::None},
    {"Units.Language", 20, UInt8, 1, Unit::None},
    {"Units.Orientation", 21, UInt8, 1, Unit::None},
    {"GpsPositionFormat", 19, UInt8, 1, Unit::None},
    {"Time.Format", 25, UInt8, 1, Unit::None},
    {"Date.Format", 36, UInt8, 1, Unit::None},
    {"Display.Backlight.Mode", 44, UInt8, 1, Unit::None},
    {"Display.Backlight.Brightness", 45, UInt8, 1, Unit::None},
    {"Display.Invert", 47, Bool, 1, Unit::None},
    {"Audio.Mode", 40, UInt8, 1, Unit::None},
    {"AltiBaro.Profile", 60, UInt8, 1, Unit::None},
    {"AltiBaro.StormAlarm", 61, Bool, 1, Unit::None},
    {"PowerCuff.AutoCalibration", 136, Bool, 1, Unit::None},
    {nullptr, 0, End, 0, Unit::None},
}};

// Compares the text, since == on the two pointers would compare addresses. Neither argument may be
// null, because a string_view cannot be built from a null pointer; the callers test the path
// first.
constexpr bool same(const char* a, const char* b) {
    return std::string_view(a) == std::string_view(b);
}

// substr stops at the end of a shorter text, so a text shorter than the prefix simply compares
// unequal. The prefixes passed in end with a dot, which keeps a match to whole path parts:
// "sports." does not match a path starting with "sportsmode".
constexpr bool startsWith(const char* text, const char* prefix) {
    return std::string_view(text).substr(0, std::string_view(prefix).size()) ==
           std::string_view(prefix);
}

// The 2.0 firmware's settings are the current ones without the button locks, the blended
// altitude switch, the second and third bike sensor, the sensors' automatic calibration, the
// swimming styles and the plans' source; its one foot sensor coefficient follows the bike
// sensor's at once.
constexpr bool inLegacy20(const StructMap& row) {
    // The null path is accepted first for two reasons: the End row has to survive the filter, and
    // the comparisons after it need a real string. The second and third bike coefficients are
    // matched as whole paths because the first one's path is a prefix of theirs and that row must
    // stay.
    return row.path == nullptr ||
           !(startsWith(row.path, "device.buttonlock.") ||
             same(row.path, "device.altibaro.blendedaltidisabled") ||
             same(row.path, "exercise.bikecuffcalibcoeff2") ||
             same(row.path, "exercise.bikecuffcalibcoeff3") ||
             same(row.path, "exercise.powercuffautocalib") ||
             same(row.path, "exercise.footcuffautocalib") ||
             startsWith(row.path, "exercise.swimmingstyle.") || startsWith(row.path, "sports."));
}

// Its JSON object has no button locks, storm alarm nor power sensor calibration.
constexpr bool inLegacy20Json(const StructMap& row) {
    // The storm alarm is matched by its full name so that "AltiBaro.Profile" stays in the table.
    // As in inLegacy20, the End row passes through the null test.
    return row.path == nullptr ||
           !(startsWith(row.path, "ButtonLock.") || same(row.path, "AltiBaro.StormAlarm") ||
             startsWith(row.path, "PowerCuff."));
}

// Runs during compilation to supply the array size keepIf needs, because a std::array's length
// must be a constant. The count includes the End row, which both predicates keep.
template <std::size_t N>
constexpr std::size_t countIf(const std::array<StructMap, N>& table, bool (*keep)(const StructMap&)) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < N; ++i) count += keep(table[i]) ? 1 : 0;
    return count;
}

// M has to be the count for the same table and predicate. If it were too small, the copy would
// index past the array and the constant could not be compiled; if too large, zeroed rows would
// follow the End row.
template <std::size_t M, std::size_t N>
constexpr std::array<StructMap, M> keepIf(const std::array<StructMap, N>& table,
                                          bool (*keep)(const StructMap&)) {
    std::array<StructMap, M> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        // A dropped row leaves no gap because at moves on for kept rows alone. The kept rows stay
        // in table order, so the End row remains last.
        if (!keep(table[i])) continue;
        out[at] = table[i];
        // The foot sensor coefficient is the one row whose position differs in the 2.0 structure;
        // other kept rows retain their offsets. The change is made on the copy, so kSettings still
        // says 134. The null test protects the comparison from the End row. No JSON row has this
        // path, so the JSON table passes through unshifted.
        if (out[at].path != nullptr && same(out[at].path, "exercise.footcuffcalibcoeff"))
            out[at].offset = Legacy_2_0_SettingsSet::kFootCuff;
        ++at;
    }
    return out;
}

// The predicate appears twice, once for the size and once for the copy, and both must name the
// same one. Of the 86 rows 28 are dropped: 2 button locks, the blended altitude switch, 2 bike
// coefficients, 2 calibration switches, 20 swimming values and the plans' source. That leaves 58
// with the End row.
constexpr auto kLegacy20Settings =
    keepIf<countIf(kSettings, inLegacy20)>(kSettings, inLegacy20);
// Four of the 32 rows go, the two button locks, the storm alarm and the power sensor calibration,
// which leaves 28 with the End row.
constexpr auto kLegacy20JsonSettings =
    keepIf<countIf(kJsonSettings, inLegacy20Json)>(kJsonSettings, inLegacy20Json);

}  // namespace

// The arrays are local to this source file and are reached from elsewhere through these pointers.
// The array length is lost on the way, so the null path of the End row is what ends a walk.
const StructMap* const wrenSettings = kSettings.data();
const StructMap* const wrenJsonSettings = kJsonSettings.data();
// The 2.0 pointers have the same type as the current ones, so nothing but the choice of pointer
// tells a reader which layout it has. It must match the structure the bytes came from: the foot
// coefficient, for one, would otherwise be read from the wrong place.
const StructMap* const Legacy_2_0_wrenSettings = kLegacy20Settings.data();
const StructMap* const Legacy_2_0_wrenJsonSettings = kLegacy20JsonSettings.data();

}  // namespace Wren
}  // namespace Parley
