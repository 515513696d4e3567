#pragma once

#include <cstdint>

#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/value/UnknownStructure.h"

namespace lattice {

class AlienStructure;
class ByteStream;
class ValueStorage;

// A 16-byte, non-owning view of typed data: a parameter, result or notification value. Only a
// structure decoded in place (storage 2) is released with the value.
class Value {
public:
    enum : uint8_t {
        kFlagTypeValid = 0x01,
        kFlagTypeBinding = 0x02,
        kStorageMask = 0x0C,
        kFlagUnknownStructure = 0x10,
        kFlagAlienStructure = 0x20,
        kFlagClearedOnCopy = 0x40,
    };
    enum Storage : uint8_t {
        STORAGE_NATIVE = 0,
        STORAGE_SERIALIZED = 1,
        STORAGE_DESERIALIZED = 2,
        STORAGE_ALIEN = 3,
    };
    static constexpr uint8_t kLocalFlags = kFlagTypeValid | kFlagTypeBinding;
    static constexpr uint8_t kAlienFlags =
        kFlagTypeValid | (STORAGE_ALIEN << 2) | kFlagAlienStructure;
    static constexpr uint8_t kUnknownFlags = (STORAGE_SERIALIZED << 2) | kFlagUnknownStructure;

    static const Value Empty;

    Value() = default;
    Value(uint16_t type, uint8_t flags, uint8_t protocolVersion, void* data)
        : mType(type), mFlags(flags), mProtocolVersion(protocolVersion), mpData(data) {}
    explicit Value(const ValueStorage& storage);
    explicit Value(const AlienStructure& structure);
    explicit Value(const UnknownStructure& structure);

    // A copy is a view: it never takes over the release of a decoded structure. A move does.
    Value(const Value& other);
    Value(Value&& other);
    Value& operator=(const Value& other);
    Value& operator=(Value&& other);
    ~Value();

    uint16_t getType() const { return mType; }
    uint8_t getFlags() const { return mFlags; }
    uint8_t getProtocolVersion() const { return mProtocolVersion; }
    void* getData() const { return mpData; }
    Storage getStorage() const { return static_cast<Storage>((mFlags & kStorageMask) >> 2); }
    bool isStructure() const { return mType >= kFirstStructureTypeId; }

    // Reads the value as another arithmetic type with the ordinary conversion rules; values
    // without a number (strings, byte streams, structures, no value) read as 0.
    template <typename T>
    T castTo() const;
    bool castToBool() const;

    template <typename T>
    struct ConvertResult {
        using type = T;
    };
    // Direct access for callers that know the tag; no conversion.
    template <typename T, bool = false>
    struct ConversionHelper;

    void dataTypeCheck(uint16_t /*expectedType*/) const {}

    // Turns a serialized structure into a native one in place and answers the data.
    void* deserialize();
    // Releases a decoded structure through its protocol's cleaner; afterwards the value no
    // longer counts as holding one, so the release happens once.
    void cleanDeserializedStructure();

private:
    void setStorage(Storage storage) {
        mFlags = static_cast<uint8_t>((mFlags & ~kStorageMask) | (storage << 2));
    }
    static uint8_t copiedFlags(uint8_t flags);

    uint16_t mType = NONE;
    uint8_t mFlags = kLocalFlags;
    uint8_t mProtocolVersion = 0;
    void* mpData = nullptr;
};

static_assert(sizeof(Value) == 16, "a value is 16 bytes");

template <>
struct Value::ConversionHelper<bool, false> {
    static bool convertTo(const Value& value) {
        return value.getData() != nullptr && *static_cast<const uint8_t*>(value.getData()) != 0;
    }
};

template <>
struct Value::ConversionHelper<int8_t, false> {
    static int8_t convertTo(const Value& value) {
        return value.getData() != nullptr ? *static_cast<const int8_t*>(value.getData()) : 0;
    }
};

template <>
struct Value::ConversionHelper<uint8_t, false> {
    static uint8_t convertTo(const Value& value) {
        return value.getData() != nullptr ? *static_cast<const uint8_t*>(value.getData()) : 0;
    }
};

template <>
struct Value::ConversionHelper<char*, false> {
    static char* convertTo(const Value& value) { return static_cast<char*>(value.getData()); }
};

template <>
struct Value::ConversionHelper<ByteStream*, false> {
    static ByteStream* convertTo(const Value& value) {
        return static_cast<ByteStream*>(value.getData());
    }
};

template <>
struct Value::ConversionHelper<NoType, false> {
    static NoType convertTo(const Value&) { return NoType(); }
};

// A view that never owns the data: serialized when the value is, native otherwise.
template <>
struct Value::ConversionHelper<UnknownStructure, false> {
    static UnknownStructure convertTo(const Value& value) {
        const bool serialized = value.getStorage() == STORAGE_SERIALIZED;
        return UnknownStructure(value.getType(), serialized ? value.getProtocolVersion() : 9,
                                !serialized, false, value.getData());
    }
};

}  // namespace lattice
