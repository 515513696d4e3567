#pragma once

#include <cstdint>

namespace lattice {

class IDataTypeMetadata;
class IStructureDataAccessor;

namespace metadata {
struct DataType;
struct Property;
}  // namespace metadata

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
    bool validate() const;
    // One type: nameId is the name of the named type through which it was reached (0xFFFF for
    // none), the id by which the accessor knows enumerations, structures and arrays.
    bool validate(uint16_t typeId, const metadata::DataType& dataType, uint16_t nameId) const;
    bool validateArray(uint16_t typeId, const metadata::DataType& dataType, uint16_t nameId) const;
    // One property of a structure; typeId and dataType are the property's type.
    bool validateProperty(const metadata::Property& property, uint16_t typeId,
                          const metadata::DataType& dataType) const;

private:
    bool validateAt(uint16_t typeId, const metadata::DataType& dataType, uint16_t nameId,
                    int depth) const;
    bool validateArrayAt(uint16_t typeId, const metadata::DataType& dataType, uint16_t nameId,
                         int depth) const;
    bool validateStructureAt(const metadata::DataType& dataType, uint16_t nameId, int depth) const;
    bool validatePropertyAt(const metadata::Property& property, uint16_t typeId,
                            const metadata::DataType& dataType, int depth) const;

    const IDataTypeMetadata& mDataTypeMetadata;
    IStructureDataAccessor& mAccessor;
    uint16_t mDataTypeId;
};

}  // namespace lattice
