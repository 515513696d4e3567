#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/value/Value.h"

namespace lattice {

// A counted array of values. The room for the values comes from the derived instance; the
// count is set by whoever fills them and never exceeds that room.
class ParameterList {
public:
    static const ParameterList Empty;

    ParameterList() = default;
    ParameterList(const ParameterList&) = delete;
    ParameterList& operator=(const ParameterList&) = delete;
    virtual ~ParameterList();

    uint64_t getCount() const { return mCount; }
    // False, with the count unchanged, when the list has no room for that many values.
    bool setCount(uint64_t count);
    size_t getCapacity() const { return mCapacity; }

    // Null beyond the room of the list.
    Value* getValue(size_t index) { return index < mCapacity ? &mpValues[index] : nullptr; }
    const Value* getValue(size_t index) const {
        return index < mCapacity ? &mpValues[index] : nullptr;
    }

protected:
    ParameterList(Value* values, size_t capacity) : mpValues(values), mCapacity(capacity) {}

private:
    uint64_t mCount = 0;
    Value* mpValues = nullptr;
    size_t mCapacity = 0;
};

// A parameter list with inline room for N values. Its values release any decoded structure
// they hold when the list is destroyed.
template <size_t N>
class ParameterListInstance : public ParameterList {
public:
    ParameterListInstance() : ParameterList(mValues, N) {}

    Value& operator[](size_t index) { return mValues[index]; }
    const Value& operator[](size_t index) const { return mValues[index]; }

private:
    Value mValues[N];
};

}  // namespace lattice
