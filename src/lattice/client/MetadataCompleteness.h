#pragma once

#include <cstdint>

#include "lattice/middleware/services/MetadataRecords.h"

namespace ltclient {

class MetadataContainer;

// Whether a data type and every type and name it refers to are in the container, so that
// values of it can be converted. A type that refers back to itself (a tree of nodes) counts as
// complete once the rest is; cyclic metadata from a device ends the check too.
bool isDataTypeComplete(const MetadataContainer& container, std::uint16_t id);
bool isDataTypeComplete(const MetadataContainer& container,
                        const lattice::LT_RES::DataTypeMetadata& type);

}  // namespace ltclient
