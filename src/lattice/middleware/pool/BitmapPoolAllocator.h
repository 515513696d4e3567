#pragma once

#include "lattice/middleware/base/BitArray.h"
#include "lattice/middleware/pool/Pool.h"

namespace lattice {

// One bit per element, 1 = free. Within each group of 32, elements are handed out from the top
// down. Does not wait and has no lock of its own.
class BitmapPoolAllocator final : public Pool::IAllocator {
public:
    std::uint16_t allocate(Pool& pool, std::uint32_t waitMs) override;
    void deallocate(Pool& pool, std::uint16_t index) override;
    bool isAllocated(const Pool& pool, std::uint16_t index) const override;
    bool grow(Pool& pool, std::uint16_t oldCapacity, std::uint16_t newCapacity) override;

private:
    BitArray mFree;
    std::uint32_t mBitCount = 0;
};

}  // namespace lattice
