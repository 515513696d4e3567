#pragma once

#include "legacy/model/base/StructMap.h"

namespace Logging {

// The exercise header block as three firmware generations write it; the log definition's
// version picks one. Each table ends with a row without a key.
extern const Parley::Serialization::StructMap* const logHeaderMap;             // above "2.0"
extern const Parley::Serialization::StructMap* const Legacy_2_0_logHeaderMap;  // "1.0" to "2.0"
extern const Parley::Serialization::StructMap Legacy_1_8_logHeaderMap[];  // "1.0" and below

}  // namespace Logging
