#pragma once

#include <cstdint>
#include <memory>

namespace lattice {

// Position of the highest set bit (0-31); 32 for 0.
unsigned msb32(std::uint32_t x);

namespace internal {
// Number of bits needed to write x: 0 for 0, 1 for 1, 2 for 2 and 3, ...
unsigned log2(std::uint32_t x);
}  // namespace internal

// A fixed array of bits in 32-bit words, storage from the platform allocator.
class BitArray {
public:
    BitArray() = default;
    // All bits clear; isValid() is false when the storage could not be had.
    explicit BitArray(std::uint32_t bitCount);

    bool isValid() const { return mWords != nullptr || mWordCount == 0; }
    std::uint32_t getWordCount() const { return mWordCount; }
    std::uint32_t* getWords() { return mWords.get(); }
    const std::uint32_t* getWords() const { return mWords.get(); }

    bool test(std::uint32_t bit) const { return (mWords[bit / 32] >> (bit % 32)) & 1u; }
    void set(std::uint32_t bit) { mWords[bit / 32] |= 1u << (bit % 32); }
    void clear(std::uint32_t bit) { mWords[bit / 32] &= ~(1u << (bit % 32)); }

    // Index (word x 32 + bit) of the highest set bit of the first non-zero word; -1 when none.
    static std::int32_t findFirstSetBit(const std::uint32_t* words, std::uint32_t wordCount);
    std::int32_t findFirstSetBit() const { return findFirstSetBit(mWords.get(), mWordCount); }

private:
    struct Free {
        void operator()(std::uint32_t* words) const;
    };
    std::unique_ptr<std::uint32_t[], Free> mWords;
    std::uint32_t mWordCount = 0;
};

}  // namespace lattice
