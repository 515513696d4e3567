#pragma once

#include <cstdint>

#include "lattice/middleware/units/Unit.h"

// Records of the compiled "LTR1" metadata blob: one little-endian, read-only block. Records with
// 32-bit fields are declared 2-aligned because the format aligns every area to 2 bytes only.

namespace lattice {

constexpr std::uint32_t crc32Add(std::uint32_t crc, std::uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        const bool out = (crc & 0x80000000u) != 0;
        crc = (crc << 1) | ((byte >> bit) & 1u);
        if (out) {
            crc ^= 0x04C11DB7u;
        }
    }
    return crc;
}

// Shift register from 0, bytes fed most significant bit first, no final XOR.
std::uint32_t crc32(const void* data, std::uint32_t length, std::uint32_t crc = 0);

namespace metadata {

constexpr std::uint16_t kNone = 0xFFFF;
constexpr std::uint8_t kNoSecurityTag = 255;
constexpr std::uint8_t kNoExecutionContext = 15;
// The data type id at which named-type resolution stops (the byte stream type).
constexpr std::uint16_t kByteStreamDataTypeId = 13;
constexpr std::uint16_t kBuiltinDataTypeCount = 13;
constexpr std::uint32_t kHeaderSize = 120;

enum DataTypeKind : std::uint8_t {
    KIND_SCALAR = 0,
    KIND_NAMED = 1,
    KIND_ARRAY = 2,
    KIND_STRUCTURE = 3,
    KIND_ENUMERATION = 4,
};

// Operation types, also the positions in an operation list.
enum OperationType : std::uint8_t {
    OPERATION_GET = 0,
    OPERATION_PUT = 1,
    OPERATION_POST = 2,
    OPERATION_DELETE = 3,
    OPERATION_SUBSCRIBE = 4,
    OPERATION_UNSUBSCRIBE = 5,
    OPERATION_COUNT = 6,
};

struct Header {
    char magic[4];
    std::uint32_t size;
    std::uint32_t crc;
    std::uint32_t stringAreaOffset;
    std::uint32_t executionContextOffset;
    std::uint32_t propertyOffset;
    std::uint32_t propertyListOffset;
    std::uint32_t compactEnumerationListOffset;
    std::uint32_t enumerationItemOffset;
    std::uint32_t dataTypeOffset;
    std::uint32_t dataTypeGroupOffset;
    std::uint32_t parameterOffset;
    std::uint32_t parameterListOffset;
    std::uint32_t responseOffset;
    std::uint32_t responseListOffset;
    std::uint32_t operationOffset;
    std::uint32_t operationListOffset;
    std::uint32_t securityTagOffset;
    std::uint32_t resourceOffset;
    std::uint32_t reservedOffset;
    std::uint32_t resourceGroupOffset;
    std::uint16_t stringAreaLength;
    std::uint16_t executionContextCount;
    std::uint16_t propertyCount;
    std::uint16_t propertyListEntryCount;
    std::uint16_t compactEnumerationEntryCount;
    std::uint16_t enumerationItemCount;
    std::uint16_t dataTypeCount;
    std::uint16_t dataTypeGroupCount;
    std::uint16_t parameterCount;
    std::uint16_t parameterListEntryCount;
    std::uint16_t responseCount;
    std::uint16_t responseListEntryCount;
    std::uint16_t operationCount;
    std::uint16_t operationListCount;
    std::uint16_t securityTagCount;
    std::uint16_t resourceCount;
    std::uint16_t resourceGroupCount;
    // Builder blobs hold 0; the resource tree reads it as the number of mount points.
    std::uint16_t mountPointCount;
};
static_assert(sizeof(Header) == kHeaderSize);

enum ThreadPriority : std::uint8_t { NOT_AVAILABLE = 0, LOW = 1, NORMAL = 2, HIGH = 3 };

struct ExecutionContext {
    std::uint16_t name;
    std::uint8_t numberOfDpcs;
    std::uint8_t numberOfRequests;
    std::uint8_t numberOfResponses;
    std::uint8_t flags;
    std::uint16_t stackSize;
    std::uint16_t reserved1;
    std::uint16_t reserved2;

    bool runsInOwnerThread() const { return (flags & 0x01) != 0; }
    ThreadPriority getPriority() const { return static_cast<ThreadPriority>((flags >> 2) & 0x07); }
    // The two words after the stack size hold the context's security mask (low half first).
    std::uint32_t getSecurityMask() const {
        return reserved1 | (static_cast<std::uint32_t>(reserved2) << 16);
    }
    // An entry without its own or an external thread refers to a context defined elsewhere.
    bool definesThread() const { return runsInOwnerThread() || stackSize != 0; }
};
static_assert(sizeof(ExecutionContext) == 12);

struct SecurityTag {
    std::uint16_t nameId;
};

struct Property {
    static constexpr std::uint16_t kRequired = 0x0001;
    static constexpr std::uint16_t kInlineStorage = 0x0002;

    std::uint16_t nameId;
    std::uint16_t dataTypeId;
    std::uint16_t flags;

    bool isRequired() const { return (flags & kRequired) != 0; }
    bool isInlineStorage() const { return (flags & kInlineStorage) != 0; }
};
static_assert(sizeof(Property) == 6);

struct __attribute__((packed, aligned(2))) EnumerationItem {
    std::uint16_t nameId;
    std::uint16_t reserved;
    std::int32_t value;
};
static_assert(sizeof(EnumerationItem) == 8 && alignof(EnumerationItem) == 2);

// Layout word of arrays and structures: bit 2 fixed size, bits 3-5 alignment - 1, bits 6-15
// size in bytes.
struct DataType {
    std::uint8_t kind;
    std::uint8_t reserved;
    std::uint16_t field1;
    std::uint16_t field2;

    std::uint8_t getValueType() const { return static_cast<std::uint8_t>(field1 & 0xFF); }
    unit::Info getUnit() const {
        return unit::Info{static_cast<std::uint8_t>(field2 & 0xFF),
                          static_cast<std::uint8_t>(field2 >> 8)};
    }
    std::uint16_t getNameId() const { return field1; }
    std::uint16_t getTargetId() const { return field2; }
    std::uint16_t getElementTypeId() const { return field1; }
    std::uint16_t getPropertyListId() const { return field1; }
    std::uint16_t getLayout() const { return field2; }
    std::uint16_t getBaseTypeId() const { return field1; }
    std::uint16_t getEnumerationListId() const { return field2; }
};
static_assert(sizeof(DataType) == 6);

struct Parameter {
    std::uint16_t nameId;
    std::uint8_t required;
    std::uint8_t reserved;
    std::uint16_t dataTypeId;
};
static_assert(sizeof(Parameter) == 6);

// One u32 on file: the code word in the low half, the content's data type in the high half.
struct Response {
    std::uint16_t codeWord;
    std::uint16_t dataTypeId;

    bool isNotification() const { return (codeWord & 1) != 0; }
    std::uint16_t getResultCode() const { return codeWord >> 1; }
    std::uint16_t getNotificationParameterListId() const {
        return codeWord >= 0xFFFE ? kNone : static_cast<std::uint16_t>(codeWord >> 1);
    }
};
static_assert(sizeof(Response) == 4);

struct __attribute__((packed, aligned(2))) Operation {
    std::uint8_t type;
    std::uint8_t reserved;
    std::uint16_t parameterListId;
    std::uint16_t responseListId;
    std::uint16_t reserved2;
    std::uint32_t securityMask;
};
static_assert(sizeof(Operation) == 12 && alignof(Operation) == 2);

struct OperationList {
    std::uint16_t operations[OPERATION_COUNT];
};
static_assert(sizeof(OperationList) == 12);

// A resource node. Flags: bit 0 special node (bit 1 clear: mount point, set: link); bits 1-4 the
// execution context of an ordinary node; bits 5-7 path parameters from the root down to here.
struct Path {
    std::uint16_t name;
    std::uint8_t flags;
    std::uint8_t reserved;
    std::uint16_t parentId;
    std::uint16_t nextSiblingId;
    std::uint16_t firstChildId;
    std::uint16_t operationListId;
    std::uint16_t pathParameterId;

    bool isSpecial() const { return (flags & 0x01) != 0; }
    bool isMountPoint() const { return (flags & 0x03) == 0x01; }
    bool isLink() const { return (flags & 0x03) == 0x03; }
    std::uint8_t getExecutionContextId() const { return (flags >> 1) & 0x0F; }
    std::uint8_t getPathParameterCount() const { return flags >> 5; }
    std::uint8_t getMountIndex() const { return static_cast<std::uint8_t>(firstChildId & 0xFF); }
};
static_assert(sizeof(Path) == 14);

// Bit 0 of the word: compact list (u16 name ids, values are positions); bits 1-31: item count.
struct EnumerationItemList {
    std::uint32_t word = 0;
    const void* first = nullptr;

    bool isCompact() const { return (word & 1) != 0; }
    std::uint32_t getCount() const { return word >> 1; }
    const std::uint16_t* compactItems() const { return static_cast<const std::uint16_t*>(first); }
    const EnumerationItem* items() const { return static_cast<const EnumerationItem*>(first); }
};

}  // namespace metadata
}  // namespace lattice
