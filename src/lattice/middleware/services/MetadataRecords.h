/*
 * Plain structs for exchanging metadata, each able to write itself into a RecordFields list and to
 * read itself back from one. Arrays have fixed room with a separate count, and texts are borrowed
 * pointers, so a record allocates nothing but must not be used after the text it points to is
 * gone. The type ids tell the stream parser which struct to fill.
 */
#pragma once

#include <cstdint>

#include "lattice/middleware/services/RecordFields.h"
#include "lattice/middleware/transport/RoutingTableEntryRecord.h"

namespace lattice::LT_RES {
using services::RecordFields;
}

namespace lattice::LT_RES {

// The records in which a node describes its metadata to peers, at the data type ids the
// built-in metadata gives them. Each record lists its fields in the order of its data type
// (toFields) and takes them back from a decoded value (fromFields, false on a mismatch).

enum MetadataRecordType : std::uint16_t {
    // The ids have gaps (36 and 40 to 42 are not listed), so a type cannot be computed from a
    // section's number; the stream parser keeps a table for that.
    EXECUTION_CONTEXT_METADATA = 34,
    RESOURCE_METADATA = 35,
    OPERATION_METADATA = 37,
    RESPONSE_METADATA = 38,
    PARAMETER_METADATA = 39,
    DATA_TYPE_METADATA = 43,
    SECURITY_TAG_METADATA = 44,
    STRING_METADATA = 45,
};

enum DataTypeType : std::uint8_t {
    DATA_TYPE_SCALAR = 0,
    DATA_TYPE_NAMED = 1,
    DATA_TYPE_ARRAY = 2,
    DATA_TYPE_STRUCTURE = 3,
    DATA_TYPE_ENUMERATION = 4,
};

struct ExecutionContextMetadata {
    std::uint8_t id = 0;
    const char* name = "";
    std::uint8_t numberOfDpcs = 0;
    std::uint8_t numberOfRequests = 0;
    std::uint8_t numberOfResponses = 0;
    std::uint16_t stackSize = 0;
    std::uint8_t priority = 0;

    void toFields(RecordFields& fields) const;
    bool fromFields(RecordFields& fields);
};

struct ResourceMetadata {
    // fromFields rejects a longer list rather than cutting it, so seven operations for one
    // resource fail the whole record.
    static constexpr std::uint8_t kMaxOperations = 6;
    std::uint16_t id = 0;
    const char* name = "";
    std::uint8_t executionContextId = 15;
    std::uint8_t operationCount = 0;
    std::uint16_t operationIds[kMaxOperations] = {};
    std::uint16_t pathParameterId = 0xFFFF;
    std::uint16_t parentId = 0xFFFF;
    std::uint16_t nextSiblingId = 0xFFFF;
    std::uint16_t firstChildId = 0xFFFF;

    void toFields(RecordFields& fields) const;
    bool fromFields(RecordFields& fields);
};

struct OperationMetadata {
    static constexpr std::uint8_t kMaxParameters = 8;
    static constexpr std::uint8_t kMaxResponses = 32;
    std::uint16_t id = 0;
    std::uint8_t type = 0;
    std::uint32_t securityMask = 0;
    // Only the first parameterCount entries of parameterIds are written or read back; the rest
    // keep their old values.
    std::uint8_t parameterCount = 0;
    std::uint16_t parameterIds[kMaxParameters] = {};
    std::uint8_t responseCount = 0;
    std::uint16_t responseIds[kMaxResponses] = {};

    void toFields(RecordFields& fields) const;
    bool fromFields(RecordFields& fields);
};

struct ResponseMetadata {
    std::uint16_t id = 0;
    std::uint16_t code = 0;
    std::uint16_t dataTypeId = 0;

    void toFields(RecordFields& fields) const;
    bool fromFields(RecordFields& fields);
};

struct ParameterMetadata {
    std::uint16_t id = 0;
    std::uint16_t nameId = 0;
    bool required = false;
    std::uint16_t dataTypeId = 0;

    void toFields(RecordFields& fields) const;
    bool fromFields(RecordFields& fields);
};

struct StructurePropertyMetadata {
    std::uint16_t nameId = 0;
    std::uint16_t dataTypeId = 0;
    bool required = false;
    bool inlineStorage = false;
};

struct EnumerationItemMetadata {
    std::uint16_t nameId = 0;
    std::int16_t value = 0;
};

// Each has flag decides whether the member after it counts: when it is false, toFields writes only
// the absence and ignores the member's value.
struct DataTypeMetadata {
    // Applies to properties and items separately. With both full and every optional set, a record
    // takes 4 + 8 + 514 + 258 = 784 entries, within the 1100 of RecordFields; raising the limit
    // means checking that sum again.
    static constexpr std::uint8_t kMaxEntries = 64;
    std::uint16_t id = 0;
    std::uint8_t type = 0;
    bool hasScalarType = false;
    std::uint8_t scalarType = 0;
    bool hasScalarUnit = false;
    std::uint16_t scalarUnit = 0;
    bool hasNameId = false;
    std::uint16_t nameId = 0;
    bool hasBaseTypeId = false;
    std::uint16_t baseTypeId = 0;
    bool hasProperties = false;
    std::uint8_t propertyCount = 0;
    StructurePropertyMetadata properties[kMaxEntries];
    bool hasItems = false;
    std::uint8_t itemCount = 0;
    EnumerationItemMetadata items[kMaxEntries];

    void toFields(RecordFields& fields) const;
    bool fromFields(RecordFields& fields);
};

struct SecurityTagMetadata {
    std::uint8_t id = 0;
    std::uint16_t nameId = 0;

    void toFields(RecordFields& fields) const;
    bool fromFields(RecordFields& fields);
};

struct StringMetadata {
    std::uint16_t id = 0;
    const char* name = "";

    void toFields(RecordFields& fields) const;
    bool fromFields(RecordFields& fields);
};

}  // namespace lattice::LT_RES
