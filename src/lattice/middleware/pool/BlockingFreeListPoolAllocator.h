#pragma once

#include <atomic>
#include <memory>

#include "lattice/middleware/pool/Pool.h"

struct LtSemaphore;

namespace lattice {

// A lock-free free list bounded by a counting semaphore, so elements can be taken (waiting up
// to a time) and returned from any thread. Grows once, when its pool is made.
class BlockingFreeListPoolAllocator final : public Pool::IAllocator {
public:
    BlockingFreeListPoolAllocator() = default;
    ~BlockingFreeListPoolAllocator();
    BlockingFreeListPoolAllocator(const BlockingFreeListPoolAllocator&) = delete;
    BlockingFreeListPoolAllocator& operator=(const BlockingFreeListPoolAllocator&) = delete;

    std::uint16_t allocate(Pool& pool, std::uint32_t waitMs) override;
    void deallocate(Pool& pool, std::uint16_t index) override;
    bool isAllocated(const Pool& pool, std::uint16_t index) const override;
    bool grow(Pool& pool, std::uint16_t oldCapacity, std::uint16_t newCapacity) override;

private:
    struct Free {
        void operator()(std::atomic<std::uint16_t>* next) const;
    };

    LtSemaphore* mSemaphore = nullptr;
    // Next free index per element; kTaken while the element is handed out.
    std::unique_ptr<std::atomic<std::uint16_t>[], Free> mNext;
    // Version counter in the high 16 bits against reuse of the same head, first free index in
    // the low 16 bits (0xFFFF: empty).
    std::atomic<std::uint32_t> mHead{Pool::kNoIndex};
    std::uint16_t mCount = 0;
};

}  // namespace lattice
