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
void fillDataTypeMetadataScalar(std::uint16_t id, const metadata::DataType& type,
                                LT_RES::DataTypeMetadata& out);
void fillDataTypeMetadataNamed(std::uint16_t id, const metadata::DataType& type,
                               LT_RES::DataTypeMetadata& out);
void fillDataTypeMetadataArray(std::uint16_t id, const metadata::DataType& type,
                               LT_RES::DataTypeMetadata& out);
// False when the structure has no property list.
bool fillDataTypeMetadataStructure(const MetadataMap& map, std::uint16_t id,
                                   const metadata::DataType& type, std::uint32_t room,
                                   LT_RES::DataTypeMetadata& out);
// False when the enumeration has no item list.
bool fillDataTypeMetadataEnum(const MetadataMap& map, std::uint16_t id,
                              const metadata::DataType& type, std::uint32_t room,
                              LT_RES::DataTypeMetadata& out);
// Any kind; room caps properties and items (at most 64 either way).
bool fillDataTypeMetadata(const MetadataMap& map, std::uint16_t id, const metadata::DataType& type,
                          std::uint32_t propertyRoom, std::uint32_t itemRoom,
                          LT_RES::DataTypeMetadata& out);
void fillProperty(const metadata::Property& property, LT_RES::StructurePropertyMetadata& out);
void fillEnumItem(std::uint16_t nameId, std::int32_t value, LT_RES::EnumerationItemMetadata& out);

// The name id of the item with that value, 0xFFFF when none. Items ascend by value, so the
// search stops at the first item not below it.
std::uint16_t getEnumerationValue(std::int32_t value, const LT_RES::DataTypeMetadata& type);
std::uint16_t getEnumerationValue(std::int32_t value, const metadata::EnumerationItemList& items);

}  // namespace lattice::services::MetadataHelpers
