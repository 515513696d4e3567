#pragma once

#include "legacy/model/base/StructMap.h"

namespace Logging {

// Fixed-layout parts of episodic exercise records. Each table ends with a row without a key.
extern const Parley::Serialization::StructMap LoggedGpsSatelliteDataMap[];  // 4 bytes
extern const Parley::Serialization::StructMap LoggedGpsTestDataMap[];       // 13 bytes
extern const Parley::Serialization::StructMap LoggedLapInformationMap[];    // 16 bytes read

}  // namespace Logging
