#pragma once

#include <cstdint>

#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/services/MetadataRecords.h"

namespace lattice::services::MetadataHelpers {

// Turn compiled metadata into the records peers read.
void fillResponseMetadata(std::uint16_t id, const metadata::Response& response,
                          LT_RES::ResponseMetadata& out);
void fillParameterMetadata(std::uint16_t id, const metadata::Parameter& parameter,
                           LT_RES::ParameterMetadata& out);
// False when a list is longer than the record holds.
bool fillOperationMetadata(const MetadataMap& map, std::uint16_t id,
                           const metadata::Operation& operation, LT_RES::OperationMetadata& out);
// Any kind; room caps properties and items (at most 64 either way).
bool fillDataTypeMetadata(const MetadataMap& map, std::uint16_t id, const metadata::DataType& type,
                          std::uint32_t propertyRoom, std::uint32_t itemRoom,
                          LT_RES::DataTypeMetadata& out);

}  // namespace lattice::services::MetadataHelpers
