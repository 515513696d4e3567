/*
 * Lends out pool elements by clearing their bit in mFree and setting it again on return. The wait
 * time is ignored, so an empty bitmap fails at once. mBitCount bounds the index checks and is
 * raised last in grow.
 */
#include "lattice/middleware/pool/BitmapPoolAllocator.h"

#include <cstring>

namespace lattice {

std::uint16_t BitmapPoolAllocator::allocate(Pool&, std::uint32_t) {
    const std::int32_t index = mFree.findFirstSetBit();
    if (index < 0) {
        return Pool::kNoIndex;
    }
    mFree.clear(static_cast<std::uint32_t>(index));
    return static_cast<std::uint16_t>(index);
}

void BitmapPoolAllocator::deallocate(Pool&, std::uint16_t index) {
    if (index < mBitCount) {
        mFree.set(index);
    }
}

bool BitmapPoolAllocator::isAllocated(const Pool&, std::uint16_t index) const {
    return index < mBitCount && !mFree.test(index);
}

bool BitmapPoolAllocator::grow(Pool&, std::uint16_t oldCapacity, std::uint16_t newCapacity) {
    if (newCapacity < oldCapacity) {
        return false;
    }
    // Compares whole words, so going from 16 to 24 elements keeps the one word, while 24 to 36
    // needs a second and copies the first across.
    if ((newCapacity + 31u) / 32 > mFree.getWordCount()) {
        BitArray bits(newCapacity);
        if (!bits.isValid()) {
            return false;
        }
        if (mFree.getWordCount() != 0) {
            std::memcpy(bits.getWords(), mFree.getWords(),
                        mFree.getWordCount() * sizeof(std::uint32_t));
        }
        mFree = std::move(bits);
    }
    for (std::uint32_t bit = oldCapacity; bit < newCapacity; ++bit) {
        mFree.set(bit);
    }
    mBitCount = newCapacity;
    return true;
}

}  // namespace lattice
