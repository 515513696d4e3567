/*
 * Stores fixed-width integers back to back in 64-bit words, using shifts and masks to reach an
 * entry. Reads and writes locate the entry's first bit in the same way and touch a second word
 * only when the entry crosses a boundary. Indexes are not checked, and contents are indeterminate
 * until written or filled.
 */
#include "lattice/middleware/base/PackedIntegerArray.h"

#include <cstring>

#include "platform/ltport/LtPort.h"

namespace lattice {

void PackedIntegerArray::Free::operator()(std::uint64_t* words) const { LtMemFree(words); }

PackedIntegerArray::PackedIntegerArray(std::uint32_t count, std::uint8_t bitsPerEntry)
    : mCount(count), mBitsPerEntry(bitsPerEntry) {
    // A bad width leaves the storage null, which isValid() reports.
    if (bitsPerEntry == 0 || bitsPerEntry > 64) {
        mCount = 0;
        return;
    }
    // At least one word, so that an empty array is still a valid one.
    const std::uint32_t words = getWordCount() == 0 ? 1 : getWordCount();
    mWords.reset(static_cast<std::uint64_t*>(LtMemAlloc(words * sizeof(std::uint64_t))));
}

std::uint32_t PackedIntegerArray::getWordCount() const {
    // The 64-bit product cannot overflow, and adding 63 rounds up: 10 entries of 7 bits need 70
    // bits, so 133 / 64 = 2 words.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(mCount) * mBitsPerEntry + 63) /
                                      64);
}

std::uint64_t PackedIntegerArray::mask() const {
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    return mBitsPerEntry == 64 ? ~0ull : (1ull << mBitsPerEntry) - 1;
}

std::uint64_t PackedIntegerArray::operator[](std::uint32_t index) const {
    const std::uint64_t first = static_cast<std::uint64_t>(index) * mBitsPerEntry;
    const std::uint32_t word = static_cast<std::uint32_t>(first / 64);
    const unsigned shift = first % 64;
    std::uint64_t value = mWords[word] >> shift;
    // With 7-bit entries, index 9 starts at bit 63: one bit comes from word 0 and six from word 1,
    // moved up by 1. Crossing implies a shift of at least 1, so 64 - shift stays below 64.
    if (shift + mBitsPerEntry > 64) {
        value |= mWords[word + 1] << (64 - shift);
    }
    return value & mask();
}

void PackedIntegerArray::set(std::uint32_t index, std::uint64_t value) {
    const std::uint64_t first = static_cast<std::uint64_t>(index) * mBitsPerEntry;
    const std::uint32_t word = static_cast<std::uint32_t>(first / 64);
    const unsigned shift = first % 64;
    value &= mask();
    mWords[word] = (mWords[word] & ~(mask() << shift)) | value << shift;
    if (shift + mBitsPerEntry > 64) {
        const unsigned low = 64 - shift;  // bits that went into the first word
        // For that same entry low is 1 and this mask is 0x3F, so the other entries in the second
        // word are kept.
        const std::uint64_t highMask = mask() >> low;
        mWords[word + 1] = (mWords[word + 1] & ~highMask) | value >> low;
    }
}

void PackedIntegerArray::setZeros() {
    if (mWords) std::memset(mWords.get(), 0x00, getWordCount() * sizeof(std::uint64_t));
}

void PackedIntegerArray::setOnes() {
    if (mWords) std::memset(mWords.get(), 0xFF, getWordCount() * sizeof(std::uint64_t));
}

}  // namespace lattice
