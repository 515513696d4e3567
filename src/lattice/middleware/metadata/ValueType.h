#pragma once

#include <cstdint>

namespace lattice {

// Value types of scalar data types. As the tag of a value, 0..14 are scalars and 15 and above
// are structure data type ids.
enum ValueType : uint16_t {
    NONE = 0,
    BOOL = 1,
    INT8 = 2,
    UINT8 = 3,
    INT16 = 4,
    UINT16 = 5,
    INT32 = 6,
    UINT32 = 7,
    INT64 = 8,
    UINT64 = 9,
    FLOAT = 10,
    DOUBLE = 11,
    STRING = 12,
    LIST_OF_BYTES = 13,
    BYTE_STREAM = 14,
    HASH_STRING = 15,
    STRUCTURE = 16,
};

constexpr uint16_t kFirstStructureTypeId = 15;

// The target of a conversion that reads nothing.
struct NoType {};

// The tag of a C++ scalar type.
template <typename T>
struct ValueTypeOf;
template <>
struct ValueTypeOf<bool> {
    static constexpr ValueType value = BOOL;
};
template <>
struct ValueTypeOf<int8_t> {
    static constexpr ValueType value = INT8;
};
template <>
struct ValueTypeOf<uint8_t> {
    static constexpr ValueType value = UINT8;
};
template <>
struct ValueTypeOf<int16_t> {
    static constexpr ValueType value = INT16;
};
template <>
struct ValueTypeOf<uint16_t> {
    static constexpr ValueType value = UINT16;
};
template <>
struct ValueTypeOf<int32_t> {
    static constexpr ValueType value = INT32;
};
template <>
struct ValueTypeOf<uint32_t> {
    static constexpr ValueType value = UINT32;
};
template <>
struct ValueTypeOf<int64_t> {
    static constexpr ValueType value = INT64;
};
template <>
struct ValueTypeOf<uint64_t> {
    static constexpr ValueType value = UINT64;
};
template <>
struct ValueTypeOf<float> {
    static constexpr ValueType value = FLOAT;
};
template <>
struct ValueTypeOf<double> {
    static constexpr ValueType value = DOUBLE;
};

}  // namespace lattice
