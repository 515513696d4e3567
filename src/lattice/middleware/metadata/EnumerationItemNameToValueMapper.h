#pragma once

#include <cstdint>

#include "lattice/middleware/metadata/DataTypeMetadata.h"

namespace lattice {

// Translates the item names of one enumeration type into their values, so that an accessor can
// take an enumeration given by name.
class EnumerationItemNameToValueMapper {
public:
    EnumerationItemNameToValueMapper(const IDataTypeMetadata& dataTypeMetadata,
                                     std::uint16_t enumerationTypeId)
        : mDataTypeMetadata(dataTypeMetadata), mEnumerationTypeId(enumerationTypeId) {}

    std::uint16_t getEnumerationTypeId() const { return mEnumerationTypeId; }
    // ASCII case ignored; false when the enumeration has no such item.
    bool getValue(const char* itemName, std::int32_t& value) const {
        return mDataTypeMetadata.findEnumerationItemValueByName(mEnumerationTypeId, itemName,
                                                                value);
    }

private:
    const IDataTypeMetadata& mDataTypeMetadata;
    std::uint16_t mEnumerationTypeId;
};

}  // namespace lattice
