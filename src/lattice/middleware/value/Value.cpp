/*
 * Gives typed access to data that lives elsewhere and converts it between arithmetic types.
 * Numeric reads go through one intermediate Scalar, from which castTo and castToBool derive their
 * results. The storage bits in the flags decide who releases a structure decoded in place:
 * deserialize() sets them, a move passes them on, a copy drops them, and the destructor acts on
 * them.
 */
#include "lattice/middleware/value/Value.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/value/StructureCodec.h"
#include "lattice/middleware/value/ValueStorage.h"

namespace lattice {

const Value Value::Empty;

namespace {

// A scalar read from a value: integers as their sign- or zero-extended 64-bit pattern.
struct Scalar {
    enum Kind { NO_NUMBER, BOOLEAN, SIGNED, UNSIGNED, REAL } kind = NO_NUMBER;
    uint64_t bits = 0;
    double real = 0.0;
};

// Copying the bytes avoids any demand on the alignment or declared type of the source.
template <typename T>
T load(const void* data) {
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// Widening through the 64-bit type of the same signedness keeps the value: int8_t -1 becomes 64
// one bits, while uint8_t 255 stays 255.
template <typename T>
Scalar integer(const void* data) {
    Scalar s;
    const T value = load<T>(data);
    s.kind = std::is_signed<T>::value ? Scalar::SIGNED : Scalar::UNSIGNED;
    s.bits = static_cast<uint64_t>(
        static_cast<std::conditional_t<std::is_signed<T>::value, int64_t, uint64_t>>(value));
    return s;
}

// Null data and types without a number both give NO_NUMBER, which the casts turn into 0 or false.
Scalar readScalar(const Value& value) {
    const void* data = value.getData();
    if (data == nullptr) {
        return Scalar();
    }
    return visitScalarType(
        value.getType(),
        [data](auto tag) {
            using T = typename decltype(tag)::Type;
            Scalar s;
            // Read as a byte because a bool object holding a pattern other than 0 or 1 would be
            // undefined; the kind is then corrected from UNSIGNED.
            if constexpr (std::is_same<T, bool>::value) {
                s = integer<uint8_t>(data);
                s.kind = Scalar::BOOLEAN;
            } else if constexpr (std::is_floating_point<T>::value) {
                s.kind = Scalar::REAL;
                s.real = load<T>(data);
            } else {
                s = integer<T>(data);
            }
            return s;
        },
        [] { return Scalar(); });
}

// Truncation toward zero; what the processor yields for NaN and values out of range (the
// lowest integer) instead of undefined behaviour.
int32_t truncateTo32(double real) {
    // The bounds are exclusive and one beyond the integer range, because -2147483648.9 still
    // truncates to a valid value. The negated form also catches NaN, for which both comparisons
    // are false.
    if (!(real > -2147483649.0 && real < 2147483648.0)) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(real);
}

int64_t truncateTo64(double real) {
    // Here the lower bound is inclusive: doubles of this size have no fractions, and -2^63 itself
    // fits.
    if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(real);
}

// Values above -1 truncate to 0 or more, so -0.5 gives 0. Others go through the signed conversion:
// -1.0 gives 64 one bits, and 2^64 gives 0x8000000000000000.
uint64_t truncateToUnsigned64(double real) {
    if (real > -1.0 && real < 18446744073709551616.0) {
        return static_cast<uint64_t>(real);
    }
    return static_cast<uint64_t>(truncateTo64(real));
}

// Types narrower than 32 bits keep the low bits of the 32-bit result, so 300.7 as uint8_t is 44. A
// uint32_t goes through 64 bits, since its upper half does not fit an int32_t.
template <typename T>
T fromReal(double real) {
    if constexpr (std::is_floating_point<T>::value) {
        return static_cast<T>(real);
    } else if constexpr (std::is_same<T, uint64_t>::value) {
        return truncateToUnsigned64(real);
    } else if constexpr (sizeof(T) < 4 || std::is_same<T, int32_t>::value) {
        return static_cast<T>(truncateTo32(real));
    } else {
        return static_cast<T>(truncateTo64(real));
    }
}

}  // namespace

// The value points into the storage, which must outlive it. The local flags mean native storage,
// so nothing is released at the end.
Value::Value(const ValueStorage& storage)
    : mType(storage.getType()),
      mFlags(kLocalFlags),
      mProtocolVersion(0),
      mpData(const_cast<void*>(storage.getData())) {}

Value::Value(const AlienStructure& structure)
    : mType(structure.getDataTypeId()),
      mFlags(kAlienFlags),
      mProtocolVersion(0),
      mpData(const_cast<AlienStructure*>(&structure)) {}

Value::Value(const UnknownStructure& structure)
    : mType(structure.getDataTypeId()),
      mFlags(kUnknownFlags),
      mProtocolVersion(structure.getProtocolVersion()),
      mpData(structure.getData()) {
    // The header is read from the data itself, so there must be data before the codec is asked.
    if (mType == 0 || mpData == nullptr) {
        return;
    }
    const IStructureCodec* codec = getStructureCodec(mProtocolVersion);
    if (codec != nullptr) {
        bool first = false;
        bool second = false;
        codec->deserializeHeader(mpData, first, second);
        // The first header bit maps to the binding flag and the second to the valid flag; with
        // both set, 0x14 becomes 0x17.
        mFlags |=
            static_cast<uint8_t>((first ? kFlagTypeBinding : 0) | (second ? kFlagTypeValid : 0));
    }
}

// Turns decoded storage into native, so that a copy does not release what its source still holds:
// 0x4B loses 0x40, then its storage bits, and ends as 0x03.
uint8_t Value::copiedFlags(uint8_t flags) {
    flags &= static_cast<uint8_t>(~kFlagClearedOnCopy);
    if (((flags & kStorageMask) >> 2) == STORAGE_DESERIALIZED) {
        flags = static_cast<uint8_t>((flags & ~kStorageMask) | (STORAGE_NATIVE << 2));
    }
    return flags;
}

Value::Value(const Value& other)
    : mType(other.mType),
      mFlags(copiedFlags(other.mFlags)),
      mProtocolVersion(other.mProtocolVersion),
      mpData(other.mpData) {}

Value::Value(Value&& other)
    : mType(other.mType),
      mFlags(static_cast<uint8_t>(other.mFlags & ~kFlagClearedOnCopy)),
      mProtocolVersion(other.mProtocolVersion),
      mpData(other.mpData) {
    // The new value now has the duty to release. The source keeps its pointer as a plain view;
    // left as decoded, it would release the same structure again.
    if (other.getStorage() == STORAGE_DESERIALIZED) {
        other.setStorage(STORAGE_NATIVE);
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Must come before the fields change, because the clean-up needs the old type, version and
        // pointer.
        cleanDeserializedStructure();
        mType = other.mType;
        mFlags = copiedFlags(other.mFlags);
        mProtocolVersion = other.mProtocolVersion;
        mpData = other.mpData;
    }
    return *this;
}

Value& Value::operator=(Value&& other) {
    if (this != &other) {
        cleanDeserializedStructure();
        mType = other.mType;
        mFlags = static_cast<uint8_t>(other.mFlags & ~kFlagClearedOnCopy);
        mProtocolVersion = other.mProtocolVersion;
        mpData = other.mpData;
        if (other.getStorage() == STORAGE_DESERIALIZED) {
            other.setStorage(STORAGE_NATIVE);
        }
    }
    return *this;
}

Value::~Value() { cleanDeserializedStructure(); }

// Integer targets narrow by dropping high bits: 300 read as uint8_t is 44.
template <typename T>
T Value::castTo() const {
    const Scalar s = readScalar(*this);
    switch (s.kind) {
        case Scalar::BOOLEAN:
            if constexpr (std::is_floating_point<T>::value) {
                return s.bits != 0 ? T(1) : T(0);
            } else {
                return static_cast<T>(s.bits);
            }
        case Scalar::SIGNED:
            // Going back through int64_t restores the sign; otherwise -1 read as double would come
            // out near 1.8e19.
            return static_cast<T>(static_cast<int64_t>(s.bits));
        case Scalar::UNSIGNED:
            return static_cast<T>(s.bits);
        case Scalar::REAL:
            return fromReal<T>(s.real);
        case Scalar::NO_NUMBER:
        default:
            return T(0);
    }
}

// The template body is visible in this source alone, so a further target type needs its own line
// here to link.
template int8_t Value::castTo<int8_t>() const;
template uint8_t Value::castTo<uint8_t>() const;
template int16_t Value::castTo<int16_t>() const;
template uint16_t Value::castTo<uint16_t>() const;
template int32_t Value::castTo<int32_t>() const;
template uint32_t Value::castTo<uint32_t>() const;
template int64_t Value::castTo<int64_t>() const;
template uint64_t Value::castTo<uint64_t>() const;
template float Value::castTo<float>() const;
template double Value::castTo<double>() const;

// Tests the number itself, not its truncation: 0.5 is true here although castTo<int32_t>() gives
// 0.
bool Value::castToBool() const {
    const Scalar s = readScalar(*this);
    switch (s.kind) {
        case Scalar::BOOLEAN:
        case Scalar::SIGNED:
        case Scalar::UNSIGNED:
            return s.bits != 0;
        case Scalar::REAL:
            return s.real != 0.0;
        case Scalar::NO_NUMBER:
        default:
            return false;
    }
}

// Repeated calls are harmless, as anything not serialized is returned untouched. A value with
// flags 0x17 ends with 0x0B: decoded, valid, and no longer marked unknown.
void* Value::deserialize() {
    if (getStorage() != STORAGE_SERIALIZED) {
        return mpData;
    }
    const IStructureCodec* codec = getStructureCodec(mProtocolVersion);
    if (codec != nullptr && mpData != nullptr) {
        // On null the pointer stays on the original bytes.
        if (void* image = codec->deserialize(mType, mpData)) {
            mpData = image;
        }
    }
    // Also for an unknown type: its clean-up then finds no type and frees nothing.
    mFlags = static_cast<uint8_t>((mFlags & ~(kStorageMask | kFlagUnknownStructure)) |
                                  (STORAGE_DESERIALIZED << 2) | kFlagTypeValid);
    return mpData;
}

void Value::cleanDeserializedStructure() {
    if (getStorage() != STORAGE_DESERIALIZED) {
        return;
    }
    if (const IStructureCodec* codec = getStructureCodec(mProtocolVersion)) {
        codec->clean(mpData, mType);
    }
    // Done even without a codec; later calls, including the destructor's, then return at once.
    setStorage(STORAGE_NATIVE);
}

}  // namespace lattice
