#pragma once

#include "lattice/middleware/pool/Pool.h"

namespace lattice {

// An element is free while its first pointer-sized word is zero, so the caller must store a
// non-zero first word into what it allocates (pools of pointers always do). No lock of its own.
class NullPointerPoolAllocator final : public Pool::IAllocator {
public:
    std::uint16_t allocate(Pool& pool, std::uint32_t waitMs) override;
    void deallocate(Pool& pool, std::uint16_t index) override;
    bool isAllocated(const Pool& pool, std::uint16_t index) const override;
    bool grow(Pool& pool, std::uint16_t oldCapacity, std::uint16_t newCapacity) override;
};

}  // namespace lattice
