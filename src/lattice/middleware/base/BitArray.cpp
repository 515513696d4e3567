/*
 * Provides a zeroed array of 32-bit words for bits, with the bit searches that go with it.
 */
#include "lattice/middleware/base/BitArray.h"

#include <cstring>

#include "platform/ltport/LtPort.h"

namespace lattice {

// Zero is handled apart because __builtin_clz(0) is undefined; 8 gives 31 - 28 = 3.
unsigned msb32(std::uint32_t x) { return x == 0 ? 32 : 31 - __builtin_clz(x); }

namespace internal {
unsigned log2(std::uint32_t x) { return x == 0 ? 0 : msb32(x) + 1; }
}  // namespace internal

void BitArray::Free::operator()(std::uint32_t* words) const { LtMemFree(words); }

// Rounds up to whole words: 33 bits take (33 + 31) / 32 = 2.
BitArray::BitArray(std::uint32_t bitCount) : mWordCount((bitCount + 31) / 32) {
    if (mWordCount == 0) {
        return;
    }
    mWords.reset(static_cast<std::uint32_t*>(LtMemAlloc(mWordCount * sizeof(std::uint32_t))));
    if (mWords) {
        std::memset(mWords.get(), 0, mWordCount * sizeof(std::uint32_t));
    }
}

std::int32_t BitArray::findFirstSetBit(const std::uint32_t* words, std::uint32_t wordCount) {
    for (std::uint32_t i = 0; i < wordCount; ++i) {
        if (words[i] != 0) {
            // Takes the highest set bit of the first non-zero word: {0, 5} gives 32 + 2 = 34.
            return static_cast<std::int32_t>(i * 32 + msb32(words[i]));
        }
    }
    return -1;
}

}  // namespace lattice
