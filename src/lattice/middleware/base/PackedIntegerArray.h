#pragma once

#include <cstdint>
#include <memory>

namespace lattice {

// count entries of 1 to 64 bits each, packed from bit 0 of word 0 upward; an entry may
// straddle two words. The storage is not cleared at construction.
class PackedIntegerArray {
public:
    PackedIntegerArray(std::uint32_t count, std::uint8_t bitsPerEntry);

    // False when the storage could not be had or the entry width is outside 1 to 64.
    bool isValid() const { return mWords != nullptr; }
    std::uint32_t getCount() const { return mCount; }
    std::uint8_t getBitsPerEntry() const { return mBitsPerEntry; }

    std::uint64_t operator[](std::uint32_t index) const;
    // value must fit in the entry width; higher bits are dropped.
    void set(std::uint32_t index, std::uint64_t value);
    void setZeros();
    void setOnes();

private:
    struct Free {
        void operator()(std::uint64_t* words) const;
    };
    std::uint32_t getWordCount() const;
    std::uint64_t mask() const;

    std::uint32_t mCount;
    std::uint8_t mBitsPerEntry;
    std::unique_ptr<std::uint64_t[], Free> mWords;
};

}  // namespace lattice
