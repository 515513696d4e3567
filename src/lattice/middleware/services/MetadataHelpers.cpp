/*
 * Copies operations, responses, parameters and data types out of a metadata map into records with
 * bounded arrays, replacing lists and pointers with ids and counts. Data types enter through one
 * function that picks a filler by kind, and each of those fillers wipes the record before writing.
 * No state is kept between calls. Where a function returns bool, false can leave a half-filled
 * record, so the caller has to discard or reset it.
 */
#include "lattice/middleware/services/MetadataHelpers.h"

namespace lattice::services::MetadataHelpers {

namespace {

constexpr std::uint32_t kMaxEntries = LT_RES::DataTypeMetadata::kMaxEntries;

// Wiping the whole record first means that the has flags and counts a filler does not touch read
// as their defaults, whatever the record held before.
void clearOptional(std::uint16_t id, std::uint8_t kind, LT_RES::DataTypeMetadata& out) {
    out = LT_RES::DataTypeMetadata{};
    out.id = id;
    out.type = kind;
}

// Keeps the caller's room within the record's arrays: 58 stays 58, while 100 becomes 64.
std::uint32_t cap(std::uint32_t room) { return room < kMaxEntries ? room : kMaxEntries; }

void fillProperty(const metadata::Property& property, LT_RES::StructurePropertyMetadata& out) {
    out.nameId = property.nameId;
    out.dataTypeId = property.dataTypeId;
    out.required = property.isRequired();
    out.inlineStorage = property.isInlineStorage();
}

void fillEnumItem(std::uint16_t nameId, std::int32_t value, LT_RES::EnumerationItemMetadata& out) {
    out.nameId = nameId;
    out.value = static_cast<std::int16_t>(value);
}

void fillDataTypeMetadataScalar(std::uint16_t id, const metadata::DataType& type,
                                LT_RES::DataTypeMetadata& out) {
    clearOptional(id, LT_RES::DATA_TYPE_SCALAR, out);
    out.hasScalarType = true;
    out.scalarType = type.getValueType();
    // The two bytes of the unit swap places: 0x1234 goes out as 0x3412.
    out.hasScalarUnit = true;
    // The unit's first byte goes high.
    out.scalarUnit = static_cast<std::uint16_t>(((type.field2 & 0xFF) << 8) | (type.field2 >> 8));
}

void fillDataTypeMetadataNamed(std::uint16_t id, const metadata::DataType& type,
                               LT_RES::DataTypeMetadata& out) {
    clearOptional(id, LT_RES::DATA_TYPE_NAMED, out);
    out.hasNameId = true;
    out.nameId = type.getNameId();
    // baseTypeId serves three kinds: the target of a named type, the element type of an array and
    // the base type of an enumeration.
    out.hasBaseTypeId = true;
    out.baseTypeId = type.getTargetId();
}

void fillDataTypeMetadataArray(std::uint16_t id, const metadata::DataType& type,
                               LT_RES::DataTypeMetadata& out) {
    clearOptional(id, LT_RES::DATA_TYPE_ARRAY, out);
    out.hasBaseTypeId = true;
    out.baseTypeId = type.getElementTypeId();
}

bool fillDataTypeMetadataStructure(const MetadataMap& map, std::uint16_t id,
                                   const metadata::DataType& type, std::uint32_t room,
                                   LT_RES::DataTypeMetadata& out) {
    clearOptional(id, LT_RES::DATA_TYPE_STRUCTURE, out);
    // A missing list is a failure, but a list that starts with kNone is a valid structure with no
    // properties.
    const std::uint16_t* list = map.getPropertyList(type.getPropertyListId());
    if (list == nullptr) {
        return false;
    }
    out.hasProperties = true;
    const std::uint32_t limit = cap(room);
    // Properties beyond the limit are dropped and the call still succeeds: 70 properties with room
    // for 58 give the first 58.
    for (; *list != metadata::kNone && out.propertyCount < limit; ++list) {
        const metadata::Property* property = map.getProperty(*list);
        // An id that resolves to nothing fails the whole type, leaving the properties copied so
        // far in the record.
        if (property == nullptr) {
            return false;
        }
        fillProperty(*property, out.properties[out.propertyCount++]);
    }
    return true;
}

bool fillDataTypeMetadataEnum(const MetadataMap& map, std::uint16_t id,
                              const metadata::DataType& type, std::uint32_t room,
                              LT_RES::DataTypeMetadata& out) {
    clearOptional(id, LT_RES::DATA_TYPE_ENUMERATION, out);
    out.hasBaseTypeId = true;
    out.baseTypeId = type.getBaseTypeId();
    const metadata::EnumerationItemList items =
        map.getEnumerationItemList(type.getEnumerationListId());
    if (items.first == nullptr) {
        return false;
    }
    out.hasItems = true;
    const std::uint32_t limit = cap(room);
    for (std::uint32_t i = 0; i < items.getCount() && out.itemCount < limit; ++i) {
        // A compact list holds only names and the position is the value, so its third item gets 2.
        // A full list carries a value with each name.
        if (items.isCompact()) {
            fillEnumItem(items.compactItems()[i], static_cast<std::int32_t>(i),
                         out.items[out.itemCount++]);
        } else {
            fillEnumItem(items.items()[i].nameId, items.items()[i].value,
                         out.items[out.itemCount++]);
        }
    }
    return true;
}

}  // namespace

void fillResponseMetadata(std::uint16_t id, const metadata::Response& response,
                          LT_RES::ResponseMetadata& out) {
    out.id = id;
    // A notification is reported with code 0 in place of a result code.
    out.code = response.isNotification() ? 0 : response.getResultCode();
    out.dataTypeId = response.dataTypeId;
}

void fillParameterMetadata(std::uint16_t id, const metadata::Parameter& parameter,
                           LT_RES::ParameterMetadata& out) {
    out.id = id;
    out.nameId = parameter.nameId;
    out.required = parameter.required != 0;
    out.dataTypeId = parameter.dataTypeId;
}

bool fillOperationMetadata(const MetadataMap& map, std::uint16_t id,
                           const metadata::Operation& operation, LT_RES::OperationMetadata& out) {
    out = LT_RES::OperationMetadata{};
    out.id = id;
    out.type = operation.type;
    out.securityMask = operation.securityMask;
    // No list at all counts as an empty one here, unlike the missing property list of a structure.
    if (const std::uint16_t* list = map.getParameterListById(operation.parameterListId)) {
        for (; *list != metadata::kNone; ++list) {
            // Tested before each copy, so a list of exactly kMaxParameters entries passes and one
            // more fails. The response loop below works the same way.
            if (out.parameterCount == LT_RES::OperationMetadata::kMaxParameters) {
                return false;
            }
            out.parameterIds[out.parameterCount++] = *list;
        }
    }
    if (const std::uint16_t* list = map.getResponseListById(operation.responseListId)) {
        for (; *list != metadata::kNone; ++list) {
            if (out.responseCount == LT_RES::OperationMetadata::kMaxResponses) {
                return false;
            }
            out.responseIds[out.responseCount++] = *list;
        }
    }
    return true;
}

bool fillDataTypeMetadata(const MetadataMap& map, std::uint16_t id, const metadata::DataType& type,
                          std::uint32_t propertyRoom, std::uint32_t itemRoom,
                          LT_RES::DataTypeMetadata& out) {
    // propertyRoom matters only to structures and itemRoom only to enumerations. An unknown kind
    // returns false without touching the record.
    switch (type.kind) {
        case metadata::KIND_SCALAR:
            fillDataTypeMetadataScalar(id, type, out);
            return true;
        case metadata::KIND_NAMED:
            fillDataTypeMetadataNamed(id, type, out);
            return true;
        case metadata::KIND_ARRAY:
            fillDataTypeMetadataArray(id, type, out);
            return true;
        case metadata::KIND_STRUCTURE:
            return fillDataTypeMetadataStructure(map, id, type, propertyRoom, out);
        case metadata::KIND_ENUMERATION:
            return fillDataTypeMetadataEnum(map, id, type, itemRoom, out);
        default:
            return false;
    }
}

}  // namespace lattice::services::MetadataHelpers
