/*
 * Describes three packed record parts as rows of key, byte offset, type, size and unit, so a
 * multi-byte field may start at an odd offset.
 */
#include "legacy/logs/PMemEpisodicLayouts.h"

namespace Logging {

using namespace Parley::Serialization;

const StructMap LoggedGpsSatelliteDataMap[] = {
    {"SV", 0, UInt8, 1, Unit::None},
    {"State", 1, UInt16, 2, Unit::None},
    {"SNR", 3, UInt8, 1, Unit::None},
    {nullptr, 0, End, 0, Unit::None},
};

const StructMap LoggedGpsTestDataMap[] = {
    {"GPSSpeedOverGround", 0, UInt16, 2, Unit::CentimeterPerSecond},
    {"NumberOfSatellites", 2, UInt8, 1, Unit::None},
    {"GpsHDOP", 3, UInt8, 1, Unit::None},
    {"GpsVDOP", 4, UInt8, 1, Unit::None},
    {"EHPE", 5, UInt32, 4, Unit::Centimeter},
    {"EVPE", 9, UInt32, 4, Unit::Centimeter},
    {nullptr, 0, End, 0, Unit::None},
};

// Bytes 1 to 7 have no row; the last row ends at 12 + 4 = 16.
const StructMap LoggedLapInformationMap[] = {
    {"Type", 0, UInt8, 1, Unit::None},
    {"Duration", 8, UInt32, 4, Unit::Tenths},
    {"Distance", 12, UInt32, 4, Unit::None},
    {nullptr, 0, End, 0, Unit::None},
};

}  // namespace Logging
