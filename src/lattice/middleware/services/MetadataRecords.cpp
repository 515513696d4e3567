/*
 * Turns metadata records into flat lists of numbers and texts, and back. toFields appends to a
 * RecordFields that the structure writer can read; fromFields reads a list filled from a decoded
 * structure, moving the cursor the list keeps. Both methods of a record have to agree on order and
 * presence marks, since the list carries no field names. A reader stops at the first mismatch and
 * may leave its record half filled, so the record is usable only after fromFields returned true.
 */
#include "lattice/middleware/services/MetadataRecords.h"

namespace lattice::LT_RES {

namespace {

// Reads a required property: an absent one fails just like a missing entry or a text. The cast
// does not check the range, so T has to be wide enough for the property's type; for a bool, any
// nonzero number becomes true.
template <typename T>
bool take(RecordFields& fields, T& out) {
    std::int64_t value = 0;
    if (!fields.nextProperty(value)) {
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

bool takeText(RecordFields& fields, const char*& out) {
    std::int64_t present = 0;
    // Presence is a number of its own, so the cursor reaches the text only after nextNumber. The
    // stored pointer is handed out; no characters are copied.
    return fields.nextNumber(present) && present != 0 && fields.nextText(out);
}

// An array property: presence, count, then the items; false when more than room.
template <typename T, typename Count>
bool takeIds(RecordFields& fields, T* out, Count& count, std::uint32_t room) {
    std::int64_t n = 0;
    // The count is checked against the array's room before anything is stored, so a count of 7 for
    // six operation ids fails with the array untouched.
    if (!fields.nextProperty(n) || n < 0 || static_cast<std::uint64_t>(n) > room) {
        return false;
    }
    count = static_cast<Count>(n);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t id = 0;
        // Items carry no presence mark, unlike properties, hence nextNumber: the ids 5 and 9 stand
        // in the list as 1, 2, 5, 9.
        if (!fields.nextNumber(id)) {
            return false;
        }
        out[i] = static_cast<T>(id);
    }
    return true;
}

// Writes the layout takeIds reads. An empty array is still a present property, stored as 1, 0. The
// count has to stay within the caller's array.
template <typename T>
void putIds(RecordFields& fields, const T* ids, std::uint32_t count) {
    fields.property(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        fields.number(ids[i]);
    }
}

// An optional property present only when the flag is set.
template <typename T>
bool takeOptional(RecordFields& fields, bool& has, T& out) {
    std::int64_t present = 0;
    if (!fields.nextNumber(present)) {
        return false;
    }
    has = present != 0;
    // Absence is a success and leaves out as it was, so a caller that relies on out must set it
    // first.
    if (!has) {
        return true;
    }
    std::int64_t value = 0;
    if (!fields.nextNumber(value)) {
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

// Present gives two entries, 1 and the value; absent gives the single entry 0, with no placeholder
// for the value.
void putOptional(RecordFields& fields, bool has, std::int64_t value) {
    if (has) {
        fields.property(value);
    } else {
        fields.present(false);
    }
}

}  // namespace

void ExecutionContextMetadata::toFields(RecordFields& fields) const {
    fields.property(id).property(name).property(numberOfDpcs).property(numberOfRequests);
    fields.property(numberOfResponses).property(stackSize).property(priority);
}

bool ExecutionContextMetadata::fromFields(RecordFields& fields) {
    return take(fields, id) && takeText(fields, name) && take(fields, numberOfDpcs) &&
           take(fields, numberOfRequests) && take(fields, numberOfResponses) &&
           take(fields, stackSize) && take(fields, priority);
}

void ResourceMetadata::toFields(RecordFields& fields) const {
    fields.property(id).property(name).property(executionContextId);
    putIds(fields, operationIds, operationCount);
    fields.property(pathParameterId).property(parentId).property(nextSiblingId);
    fields.property(firstChildId);
}

bool ResourceMetadata::fromFields(RecordFields& fields) {
    return take(fields, id) && takeText(fields, name) && take(fields, executionContextId) &&
           takeIds(fields, operationIds, operationCount, kMaxOperations) &&
           take(fields, pathParameterId) && take(fields, parentId) && take(fields, nextSiblingId) &&
           take(fields, firstChildId);
}

void OperationMetadata::toFields(RecordFields& fields) const {
    fields.property(id).property(type).property(securityMask);
    putIds(fields, parameterIds, parameterCount);
    putIds(fields, responseIds, responseCount);
}

bool OperationMetadata::fromFields(RecordFields& fields) {
    return take(fields, id) && take(fields, type) && take(fields, securityMask) &&
           takeIds(fields, parameterIds, parameterCount, kMaxParameters) &&
           takeIds(fields, responseIds, responseCount, kMaxResponses);
}

void ResponseMetadata::toFields(RecordFields& fields) const {
    fields.property(id).property(code).property(dataTypeId);
}

bool ResponseMetadata::fromFields(RecordFields& fields) {
    return take(fields, id) && take(fields, code) && take(fields, dataTypeId);
}

void ParameterMetadata::toFields(RecordFields& fields) const {
    fields.property(id).property(nameId).property(required ? 1 : 0).property(dataTypeId);
}

bool ParameterMetadata::fromFields(RecordFields& fields) {
    return take(fields, id) && take(fields, nameId) && take(fields, required) &&
           take(fields, dataTypeId);
}

void DataTypeMetadata::toFields(RecordFields& fields) const {
    fields.property(id).property(type);
    putOptional(fields, hasScalarType, scalarType);
    putOptional(fields, hasScalarUnit, scalarUnit);
    putOptional(fields, hasNameId, nameId);
    putOptional(fields, hasBaseTypeId, baseTypeId);
    if (hasProperties) {
        // A present but empty list is stored as 1, 0 and an absent one as 0, so hasProperties
        // survives the round trip.
        fields.property(propertyCount);
        for (std::uint8_t i = 0; i < propertyCount; ++i) {
            const StructurePropertyMetadata& p = properties[i];
            fields.property(p.nameId).property(p.dataTypeId);
            fields.property(p.required ? 1 : 0).property(p.inlineStorage ? 1 : 0);
        }
    } else {
        fields.present(false);
    }
    if (hasItems) {
        fields.property(itemCount);
        for (std::uint8_t i = 0; i < itemCount; ++i) {
            fields.property(items[i].nameId).property(items[i].value);
        }
    } else {
        fields.present(false);
    }
}

bool DataTypeMetadata::fromFields(RecordFields& fields) {
    if (!take(fields, id) || !take(fields, type) ||
        !takeOptional(fields, hasScalarType, scalarType) ||
        !takeOptional(fields, hasScalarUnit, scalarUnit) ||
        !takeOptional(fields, hasNameId, nameId) ||
        !takeOptional(fields, hasBaseTypeId, baseTypeId)) {
        return false;
    }
    std::int64_t count = 0;
    // The count is read as 64 bits and checked before it is narrowed; 256 would otherwise become 0
    // as a uint8 and pass.
    if (!takeOptional(fields, hasProperties, count) || count < 0 || count > kMaxEntries) {
        return false;
    }
    propertyCount = static_cast<std::uint8_t>(count);
    for (std::uint8_t i = 0; hasProperties && i < propertyCount; ++i) {
        StructurePropertyMetadata& p = properties[i];
        if (!take(fields, p.nameId) || !take(fields, p.dataTypeId) || !take(fields, p.required) ||
            !take(fields, p.inlineStorage)) {
            return false;
        }
    }
    // takeOptional leaves count alone when the items are absent, so without this reset a structure
    // with 3 properties and no items would get an itemCount of 3.
    count = 0;
    if (!takeOptional(fields, hasItems, count) || count < 0 || count > kMaxEntries) {
        return false;
    }
    itemCount = static_cast<std::uint8_t>(count);
    for (std::uint8_t i = 0; hasItems && i < itemCount; ++i) {
        // Numbers are held as signed 64-bit values, so a negative item value such as -1 comes back
        // unchanged.
        if (!take(fields, items[i].nameId) || !take(fields, items[i].value)) {
            return false;
        }
    }
    return true;
}

void SecurityTagMetadata::toFields(RecordFields& fields) const {
    fields.property(id).property(nameId);
}

bool SecurityTagMetadata::fromFields(RecordFields& fields) {
    return take(fields, id) && take(fields, nameId);
}

void StringMetadata::toFields(RecordFields& fields) const { fields.property(id).property(name); }

bool StringMetadata::fromFields(RecordFields& fields) {
    return take(fields, id) && takeText(fields, name);
}

}  // namespace lattice::LT_RES
