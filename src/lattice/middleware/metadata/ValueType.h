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

// Names the C++ type of a scalar value type for a generic lambda: decltype(tag)::Type.
template <typename T>
struct ScalarTypeTag {
    using Type = T;
};

// The one switch from a numeric scalar value type to the C++ type that holds it: calls
// visit(ScalarTypeTag<T>{}) for BOOL (bool) through DOUBLE (double), with the types the
// structure accessors and visitors take, and answers what visit answers; answers otherwise()
// for STRING, NONE and any other tag. Both must answer the same type.
template <typename Visit, typename Otherwise>
auto visitScalarType(uint16_t valueType, Visit&& visit, Otherwise&& otherwise) {
    switch (valueType) {
        case BOOL:
            return visit(ScalarTypeTag<bool>{});
        case INT8:
            return visit(ScalarTypeTag<signed char>{});
        case UINT8:
            return visit(ScalarTypeTag<unsigned char>{});
        case INT16:
            return visit(ScalarTypeTag<short>{});
        case UINT16:
            return visit(ScalarTypeTag<unsigned short>{});
        case INT32:
            return visit(ScalarTypeTag<int>{});
        case UINT32:
            return visit(ScalarTypeTag<unsigned int>{});
        case INT64:
            return visit(ScalarTypeTag<long long>{});
        case UINT64:
            return visit(ScalarTypeTag<unsigned long long>{});
        case FLOAT:
            return visit(ScalarTypeTag<float>{});
        case DOUBLE:
            return visit(ScalarTypeTag<double>{});
        default:
            return otherwise();
    }
}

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
