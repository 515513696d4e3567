#pragma once

#include <cstdint>

#include "lattice/middleware/metadata/MetadataMapRecords.h"

namespace lattice {

// Data-type lookups shared by every view of metadata (a compiled blob, an operation of one, the
// client's container). A missing item is a null result.
class IDataTypeMetadata {
public:
    virtual ~IDataTypeMetadata() = default;

    virtual const char* getString(std::uint16_t id) const = 0;
    virtual const metadata::DataType* getDataType(std::uint16_t id) const = 0;
    virtual const metadata::Property* getProperty(std::uint16_t id) const = 0;
    virtual const std::uint16_t* getPropertyList(std::uint16_t id) const = 0;
    virtual metadata::EnumerationItemList getEnumerationItemList(std::uint16_t id) const = 0;

    // Follows named types (not past id 13), then one step from an enumeration to its base;
    // id receives the id of the entry returned.
    const metadata::DataType* getBaseDataType(std::uint16_t& id) const;
    // The same walk over named types, stopping at an enumeration.
    const metadata::DataType* getEnumOrBaseDataType(std::uint16_t& id) const;
    bool findEnumerationItemValueByName(std::uint16_t enumerationTypeId, const char* name,
                                        std::int32_t& value) const;
    const char* findEnumerationItemNameByValue(std::uint16_t enumerationTypeId,
                                               std::int32_t value) const;

protected:
    IDataTypeMetadata() = default;
    IDataTypeMetadata(const IDataTypeMetadata&) = default;
    IDataTypeMetadata& operator=(const IDataTypeMetadata&) = default;
};

// Equal texts ignoring ASCII case (and of equal length).
bool equalsNoCase(const char* left, const char* right);

}  // namespace lattice
