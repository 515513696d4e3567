#pragma once

#include <cstdint>
#include <cstring>

#include "lattice/middleware/metadata/ValueType.h"

namespace lattice {

// Holds one scalar (up to 8 bytes inline) or a string pointer, for a value to point at.
class ValueStorage {
public:
    ValueStorage() { std::memset(mBytes, 0, sizeof(mBytes)); }

    template <typename T, typename = decltype(ValueTypeOf<T>::value)>
    explicit ValueStorage(T scalar) : mType(ValueTypeOf<T>::value) {
        static_assert(sizeof(T) <= sizeof(mBytes));
        std::memset(mBytes, 0, sizeof(mBytes));
        std::memcpy(mBytes, &scalar, sizeof(T));
    }

    explicit ValueStorage(const char* text) : mType(STRING), mpString(text) {}

    uint16_t getType() const { return mType; }
    // The string pointer for STRING, the inline bytes otherwise.
    const void* getData() const {
        return mType == STRING ? static_cast<const void*>(mpString) : mBytes;
    }

private:
    uint16_t mType = NONE;
    union {
        alignas(8) uint8_t mBytes[8];
        const char* mpString;
    };
};

}  // namespace lattice
