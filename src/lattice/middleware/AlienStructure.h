#pragma once

#include <cstdint>

namespace lattice {

class IDataTypeMetadata;
class IStructureDataAccessor;

// A structure whose content is read through an accessor (for example over a JSON document)
// and whose type is described by the given metadata.
class AlienStructure {
public:
    AlienStructure(const IDataTypeMetadata& dataTypeMetadata, IStructureDataAccessor& accessor,
                   uint16_t dataTypeId)
        : mDataTypeMetadata(dataTypeMetadata), mAccessor(accessor), mDataTypeId(dataTypeId) {}

    const IDataTypeMetadata& getDataTypeMetadata() const { return mDataTypeMetadata; }
    IStructureDataAccessor& getAccessor() const { return mAccessor; }
    uint16_t getDataTypeId() const { return mDataTypeId; }

    // Walks the data type and the accessor together; true only when every step succeeds.
    // Defined with the data-type metadata it walks.
    bool validate() const;

private:
    const IDataTypeMetadata& mDataTypeMetadata;
    IStructureDataAccessor& mAccessor;
    uint16_t mDataTypeId;
};

}  // namespace lattice
