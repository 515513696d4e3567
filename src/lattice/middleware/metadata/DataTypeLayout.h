#pragma once

#include <cstdint>

#include "lattice/middleware/metadata/DataTypeMetadata.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"

namespace lattice {

// In-memory size and alignment of a type inside a structure (the devices' 32-bit layout),
// computed from the metadata. False when the type cannot be laid out (also for types nested
// deeper than metadata can sensibly describe, which only a loop in the metadata gives).
bool calculateDataTypeSizeAndAlignment(const IDataTypeMetadata& dataTypeMetadata,
                                       const metadata::DataType& dataType, std::uint32_t& size,
                                       std::uint8_t& alignment);
// Without lookups: a structure's stored layout, an array's 8/4, a scalar's from its type.
bool getDataTypeSizeAndAlignment(const metadata::DataType& dataType, std::uint32_t& size,
                                 std::uint8_t& alignment);
bool isFixedSize(const IDataTypeMetadata& dataTypeMetadata, const metadata::DataType& dataType);

}  // namespace lattice
