/*
 * Holds the tables that give each exercise header field its key, byte offset, type, size and unit,
 * one table per generation of the block. Two are written out by hand; the newest is computed at
 * compile time from the 2.0 table, so a change to a 2.0 row also reaches the newest layout.
 * Readers get plain pointers to the first row and find the end by the row with a null key, since
 * no length is exported.
 */
#include "legacy/logs/PMemHeaderLayouts.h"

#include <array>
#include <cstddef>

namespace Logging {

using namespace Parley::Serialization;

namespace {

// The 2.0 header.
constexpr std::array<StructMap, 44> kLegacy20 = {{
    {"time.start.year", 0, UInt16, 2, Unit::None},
    {"time.start.month", 2, UInt8, 1, Unit::None},
    {"time.start.day", 3, UInt8, 1, Unit::None},
    {"time.start.hour", 4, UInt8, 1, Unit::None},
    {"time.start.minute", 5, UInt8, 1, Unit::None},
    {"time.start.second", 6, UInt8, 1, Unit::None},
    {"Duration", 12, UInt32, 4, Unit::Tenths},
    {"Ascent", 16, UInt16, 2, Unit::None},
    {"Descent", 18, UInt16, 2, Unit::None},
    {"AscentTime", 20, UInt32, 4, Unit::None},
    {"DescentTime", 24, UInt32, 4, Unit::None},
    {"RecoveryTime", 28, UInt16, 2, Unit::Minute},
    {"Speed.Avg", 30, UInt16, 2, Unit::CentiKilometerPerHour},
    {"Speed.Max", 32, UInt16, 2, Unit::CentiKilometerPerHour},
    {"Cadence.Avg", 75, UInt8, 1, Unit::Rpm},
    {"Cadence.Max", 74, UInt8, 1, Unit::Rpm},
    {"Altitude.Max", 34, Int16, 2, Unit::None},
    {"Altitude.Min", 36, Int16, 2, Unit::None},
    {"HR.Avg", 38, UInt8, 1, Unit::Bpm},
    {"HR.Max", 39, UInt8, 1, Unit::Bpm},
    {"HR.Min", 58, UInt8, 1, Unit::Bpm},
    {"PeakTrainingEffect", 40, UInt8, 1, Unit::Tenths},
    {"ActivityType", 41, UInt8, 1, Unit::None},
    {"Activity", 42, String, 16, Unit::None},
    {"Temperature.Max", 60, Int16, 2, Unit::DeciCelsius},
    {"Temperature.Min", 62, Int16, 2, Unit::DeciCelsius},
    {"Distance", 64, UInt32, 4, Unit::None},
    {"LogItemCount", 68, UInt32, 4, Unit::None},
    {"Energy", 72, UInt16, 2, Unit::KiloCalorie},
    {"TimeToFirstFix", 116, UInt16, 2, Unit::None},
    {"BatteryChargeAtStart", 118, UInt8, 1, Unit::Percent},
    {"BatteryCharge", 119, UInt8, 1, Unit::Percent},
    {"DistanceBeforeCalibrationChange", 124, UInt32, 4, Unit::None},
    {"Speed.MaxTime", 80, UInt32, 4, Unit::Millisecond},
    {"Altitude.MaxTime", 84, UInt32, 4, Unit::Millisecond},
    {"Altitude.MinTime", 88, UInt32, 4, Unit::Millisecond},
    {"HR.MaxTime", 92, UInt32, 4, Unit::Millisecond},
    {"HR.MinTime", 96, UInt32, 4, Unit::Millisecond},
    {"Temperature.MaxTime", 100, UInt32, 4, Unit::Millisecond},
    {"Temperature.MinTime", 104, UInt32, 4, Unit::Millisecond},
    {"Cadence.MaxTime", 108, UInt32, 4, Unit::Millisecond},
    {"PoolLengthValue", 112, UInt16, 2, Unit::None},
    {"PoolLengthUnit", 114, UInt8, 1, Unit::None},
    {nullptr, 0, End, 0, Unit::None},
}};

// The header after 2.0 is the 2.0 header with room for a longer activity name (64 bytes in
// place of 16): the fields behind the name sit 48 bytes later, and those from byte 116 of the
// 2.0 header on 4 bytes later again.
constexpr std::array<StructMap, 44> withLongActivityName(std::array<StructMap, 44> table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        StructMap& row = table[i];
        // Rows are judged by their own offset and not by their place in the table, which is not in
        // offset order: Cadence.Avg at 75 stands before Altitude.Max at 34. The end row has a null
        // path and must pass through unchanged.
        if (row.path == nullptr || row.offset < 42) continue;
        // The name keeps its start at 42 and now ends at 42 + 64 = 106, which is where HR.Min
        // lands (58 + 48). PoolLengthUnit goes from 114 to 162, TimeToFirstFix from 116 to 168.
        if (row.offset == 42)
            row.size = 64;
        else
            row.offset += row.offset < 116 ? 48 : 52;
    }
    return table;
}

// Being constexpr, the table has static storage and is complete before any code runs.
constexpr std::array<StructMap, 44> kCurrent = withLongActivityName(kLegacy20);

}  // namespace

// A const at namespace scope would be local to its source file; the extern declarations in the
// included header give these pointers and the table below external linkage.
const StructMap* const logHeaderMap = kCurrent.data();
const StructMap* const Legacy_2_0_logHeaderMap = kLegacy20.data();

// Fields are packed without alignment, such as the four-byte Duration at 9. From Duration to
// HR.Min the offsets are 3 lower than in 2.0, and from Distance on 6 lower, because temperatures
// take one byte in whole degrees here: 21 degrees is stored as 21, in 2.0 as 210.
const StructMap Legacy_1_8_logHeaderMap[] = {
    {"time.start.year", 0, UInt16, 2, Unit::None},
    {"time.start.month", 2, UInt8, 1, Unit::None},
    {"time.start.day", 3, UInt8, 1, Unit::None},
    {"time.start.hour", 4, UInt8, 1, Unit::None},
    {"time.start.minute", 5, UInt8, 1, Unit::None},
    {"time.start.second", 6, UInt8, 1, Unit::None},
    {"PeriodicInterval", 7, UInt16, 2, Unit::None},
    {"Duration", 9, UInt32, 4, Unit::Tenths},
    {"Ascent", 13, UInt16, 2, Unit::None},
    {"Descent", 15, UInt16, 2, Unit::None},
    {"AscentTime", 17, UInt32, 4, Unit::None},
    {"DescentTime", 21, UInt32, 4, Unit::None},
    {"RecoveryTime", 25, UInt16, 2, Unit::Minute},
    {"Speed.Avg", 27, UInt16, 2, Unit::CentiKilometerPerHour},
    {"Speed.Max", 29, UInt16, 2, Unit::CentiKilometerPerHour},
    {"Cadence.Avg", 69, UInt8, 1, Unit::Rpm},
    {"Cadence.Max", 68, UInt8, 1, Unit::Rpm},
    {"Altitude.Max", 31, Int16, 2, Unit::None},
    {"Altitude.Min", 33, Int16, 2, Unit::None},
    {"HR.Avg", 35, UInt8, 1, Unit::Bpm},
    {"HR.Max", 36, UInt8, 1, Unit::Bpm},
    {"HR.Min", 55, UInt8, 1, Unit::Bpm},
    {"PeakTrainingEffect", 37, UInt8, 1, Unit::Tenths},
    {"ActivityType", 38, UInt8, 1, Unit::None},
    {"Activity", 39, String, 16, Unit::None},
    {"Temperature.Max", 56, Int8, 1, Unit::Celsius},
    {"Temperature.Min", 57, Int8, 1, Unit::Celsius},
    {"Distance", 58, UInt32, 4, Unit::None},
    {"LogItemCount", 62, UInt32, 4, Unit::None},
    {"Energy", 66, UInt16, 2, Unit::KiloCalorie},
    {nullptr, 0, End, 0, Unit::None},
};

}  // namespace Logging
