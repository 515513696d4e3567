/*
 * Stores and reads back the flat list behind a record. One cursor, mRead, serves both direct
 * reading and the accessor, so the two must not be interleaved.
 */
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::services {

RecordFields& RecordFields::number(std::int64_t value) {
    // A full list drops the entry and sets a flag, so chained calls go on; overflowed() has to be
    // tested afterwards.
    if (mCount == kCapacity) {
        mOverflow = true;
        return *this;
    }
    mFields[mCount++] = Field{false, value, nullptr};
    return *this;
}

RecordFields& RecordFields::text(const char* value) {
    if (mCount == kCapacity) {
        mOverflow = true;
        return *this;
    }
    mFields[mCount++] = Field{true, 0, value != nullptr ? value : ""};
    return *this;
}

bool RecordFields::nextNumber(std::int64_t& value) {
    // A failed read leaves the cursor in place.
    if (mRead >= mCount || mFields[mRead].isText) {
        return false;
    }
    value = mFields[mRead++].number;
    return true;
}

bool RecordFields::nextText(const char*& value) {
    if (mRead >= mCount || !mFields[mRead].isText) {
        return false;
    }
    value = mFields[mRead++].text;
    return true;
}

bool RecordFields::nextProperty(std::int64_t& value) {
    std::int64_t isPresent = 0;
    // The presence mark is used up even when the result is false.
    if (!nextNumber(isPresent) || isPresent == 0) {
        return false;
    }
    return nextNumber(value);
}

bool RecordFields::Accessor::enterProperty(std::uint16_t, bool, bool& isPresent) {
    std::int64_t flag = 0;
    if (!mFields.nextNumber(flag)) {
        return false;
    }
    isPresent = flag != 0;
    return true;
}

bool RecordFields::Accessor::enterArray(std::uint16_t, std::uint16_t& count) {
    std::int64_t n = 0;
    // Without the upper limit, 70000 would be cut to 4464.
    if (!mFields.nextNumber(n) || n < 0 || n > 0xFFFF) {
        return false;
    }
    count = static_cast<std::uint16_t>(n);
    return true;
}

}  // namespace lattice::services
