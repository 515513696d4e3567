/*
 * Checks that data read through an accessor has the shape described by type metadata. The public
 * methods start at depth 0 and hand over to private counterparts, which call each other
 * recursively as types nest. Each container is entered, its content checked and then exited, in
 * that order. The first failed step ends the walk with false and without the pending exit calls,
 * so the accessor is then left wherever it stopped.
 */
#include "lattice/middleware/value/AlienStructure.h"

#include "lattice/middleware/metadata/DataTypeMetadata.h"
#include "lattice/middleware/metadata/EnumerationItemNameToValueMapper.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/value/StructureDataAccessor.h"

namespace lattice {

namespace {

// The metadata may come from a device; a loop in it must not exhaust the stack.
constexpr int kMaxDepth = 256;

// Only the success of the read matters, so the value is dropped. T selects the type the accessor
// is asked for.
template <typename T>
bool readScalar(IStructureDataAccessor& accessor) {
    T value{};
    return accessor.getScalarValue(value);
}

}  // namespace

bool AlienStructure::validate() const {
    // An id without metadata fails before the accessor is touched. The root is not reached through
    // a named type, hence kNone.
    const metadata::DataType* type = mDataTypeMetadata.getDataType(mDataTypeId);
    return type != nullptr && validate(mDataTypeId, *type, metadata::kNone);
}

// This and the next two entry points start a new depth count, so the limit applies to each call
// separately.
bool AlienStructure::validate(uint16_t typeId, const metadata::DataType& dataType,
                              uint16_t nameId) const {
    return validateAt(typeId, dataType, nameId, 0);
}

bool AlienStructure::validateArray(uint16_t typeId, const metadata::DataType& dataType,
                                   uint16_t nameId) const {
    return validateArrayAt(typeId, dataType, nameId, 0);
}

bool AlienStructure::validateProperty(const metadata::Property& property, uint16_t typeId,
                                      const metadata::DataType& dataType) const {
    return validatePropertyAt(property, typeId, dataType, 0);
}

bool AlienStructure::validateAt(uint16_t typeId, const metadata::DataType& dataType,
                                uint16_t nameId, int depth) const {
    // The starting type has depth 0, so depth 256 is still accepted and 257 fails.
    if (depth > kMaxDepth) {
        return false;
    }
    switch (dataType.kind) {
        // A named type makes no accessor call of its own. It only replaces the type id and name
        // id, so in a chain of named types the last name is the one passed on. Raising the depth
        // ends a chain that points back to itself.
        case metadata::KIND_NAMED: {
            const metadata::DataType* target =
                mDataTypeMetadata.getDataType(dataType.getTargetId());
            return target != nullptr &&
                   validateAt(dataType.getTargetId(), *target, dataType.getNameId(), depth + 1);
        }
        case metadata::KIND_SCALAR:
            // Strings are read as a character pointer and bypass visitScalarType.
            if (dataType.getValueType() == STRING) {
                return readScalar<const char*>(mAccessor);
            }
            // The tag carries the matching C++ type, so one lambda serves the different scalar
            // types.
            return visitScalarType(
                dataType.getValueType(),
                [this](auto tag) { return readScalar<typename decltype(tag)::Type>(mAccessor); },
                [] { return false; });
        case metadata::KIND_ENUMERATION: {
            const metadata::DataType* base =
                mDataTypeMetadata.getDataType(dataType.getBaseTypeId());
            if (base == nullptr) {
                return false;
            }
            // The mapper uses the id of the enumeration itself, not that of its base type. It is a
            // local object that outlives the base value's validation and the exit call.
            const EnumerationItemNameToValueMapper mapper(mDataTypeMetadata, typeId);
            return mAccessor.enterEnumeration(nameId, mapper) &&
                   validateAt(dataType.getBaseTypeId(), *base, metadata::kNone, depth + 1) &&
                   mAccessor.exitEnumeration(nameId);
        }
        case metadata::KIND_STRUCTURE:
            return validateStructureAt(dataType, nameId, depth);
        case metadata::KIND_ARRAY:
            return validateArrayAt(typeId, dataType, nameId, depth);
        default:
            return false;
    }
}

bool AlienStructure::validateArrayAt(uint16_t /*typeId*/, const metadata::DataType& dataType,
                                     uint16_t nameId, int depth) const {
    const metadata::DataType* element = mDataTypeMetadata.getDataType(dataType.getElementTypeId());
    uint16_t count = 0;
    // The element type is tested first, so the array is not entered when its metadata is missing.
    // The accessor supplies count, and an array of zero items is valid.
    if (element == nullptr || !mAccessor.enterArray(nameId, count)) {
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        if (!mAccessor.enterArrayItem(i) ||
            !validateAt(dataType.getElementTypeId(), *element, metadata::kNone, depth + 1) ||
            !mAccessor.exitArrayItem()) {
            return false;
        }
    }
    return mAccessor.exitArray(nameId);
}

bool AlienStructure::validateStructureAt(const metadata::DataType& dataType, uint16_t nameId,
                                         int depth) const {
    if (!mAccessor.enterStructure(nameId)) {
        return false;
    }
    const uint16_t* list = mDataTypeMetadata.getPropertyList(dataType.getPropertyListId());
    // The list ends at kNone, and a null list is treated as a structure without properties.
    for (; list != nullptr && *list != metadata::kNone; ++list) {
        const metadata::Property* property = mDataTypeMetadata.getProperty(*list);
        const metadata::DataType* type =
            property != nullptr ? mDataTypeMetadata.getDataType(property->dataTypeId) : nullptr;
        // A property or type id that cannot be resolved fails the whole structure. The depth is
        // passed unchanged because validatePropertyAt adds the level.
        if (type == nullptr || !validatePropertyAt(*property, property->dataTypeId, *type, depth)) {
            return false;
        }
    }
    return mAccessor.exitStructure(nameId);
}

bool AlienStructure::validatePropertyAt(const metadata::Property& property, uint16_t typeId,
                                        const metadata::DataType& dataType, int depth) const {
    bool present = false;
    if (!mAccessor.enterProperty(property.nameId, property.isRequired(), present)) {
        return false;
    }
    // A present value must match its type, while an absent one is acceptable only if the property
    // is optional. In that case exitProperty is still called to balance enterProperty.
    if (present ? !validateAt(typeId, dataType, metadata::kNone, depth + 1)
                : property.isRequired()) {
        return false;
    }
    return mAccessor.exitProperty(property.nameId);
}

}  // namespace lattice
