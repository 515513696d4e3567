/*
 * Hands out indexes from a linked list held in mNext, with the semaphore counting how many are
 * free. Taking an element first wins a permit, then pops the head; returning one pushes it and
 * then releases the permit. That order means a thread holding a permit finds an element on the
 * list.
 */
#include "lattice/middleware/pool/BlockingFreeListPoolAllocator.h"

#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

// Differs from the end-of-list mark 0xFFFF, so the last free element does not look taken; grow
// refuses capacities that would make this a real index.
constexpr std::uint16_t kTaken = 0xFFFE;

// Raises the version with every change of head: 0x00010003 with index 7 gives 0x00020007. The
// version wraps after 65535.
std::uint32_t nextHead(std::uint32_t head, std::uint16_t index) {
    return ((head >> 16) + 1) << 16 | index;
}

}  // namespace

void BlockingFreeListPoolAllocator::Free::operator()(std::atomic<std::uint16_t>* next) const {
    LtMemFree(next);
}

BlockingFreeListPoolAllocator::~BlockingFreeListPoolAllocator() {
    if (mSemaphore != nullptr) {
        LtSemaphoreDelete(mSemaphore);
    }
}

bool BlockingFreeListPoolAllocator::grow(Pool&, std::uint16_t oldCapacity,
                                         std::uint16_t newCapacity) {
    // A second growth is refused, because other threads may already be using the array and the
    // semaphore.
    if (mNext != nullptr || newCapacity < oldCapacity || newCapacity >= kTaken) {
        return false;
    }
    std::unique_ptr<std::atomic<std::uint16_t>[], Free> next(
        static_cast<std::atomic<std::uint16_t>*>(
            LtMemAlloc(newCapacity * sizeof(std::atomic<std::uint16_t>))));
    if (next == nullptr && newCapacity != 0) {
        return false;
    }
    LtSemaphore* semaphore = LtSemaphoreCreate(newCapacity, newCapacity);
    if (semaphore == nullptr) {
        return false;
    }
    // Pushed in increasing order, so the highest index is handed out first.
    std::uint16_t head = Pool::kNoIndex;
    // With 0 old and 3 new elements, the links become 0xFFFF, 0, 1 and the head is 2.
    for (std::uint16_t i = 0; i < newCapacity; ++i) {
        new (&next[i]) std::atomic<std::uint16_t>(i < oldCapacity ? kTaken : head);
        if (i >= oldCapacity) {
            head = i;
        }
    }
    mNext = std::move(next);
    mSemaphore = semaphore;
    mCount = newCapacity;
    mHead.store(head);
    return true;
}

std::uint16_t BlockingFreeListPoolAllocator::allocate(Pool&, std::uint32_t waitMs) {
    if (mSemaphore == nullptr || !LtSemaphoreTryWait(mSemaphore, waitMs)) {
        return Pool::kNoIndex;
    }
    std::uint32_t head = mHead.load();
    std::uint16_t index;
    // The link read here may be stale if another thread pops the same index first, but the head's
    // version has then moved on and the exchange fails.
    do {
        index = static_cast<std::uint16_t>(head);
        if (index == Pool::kNoIndex) {
            // Cannot happen while permits and list agree; give the permit back.
            LtSemaphoreRelease(mSemaphore);
            return Pool::kNoIndex;
        }
    } while (!mHead.compare_exchange_weak(head, nextHead(head, mNext[index].load())));
    mNext[index].store(kTaken);
    return index;
}

void BlockingFreeListPoolAllocator::deallocate(Pool&, std::uint16_t index) {
    if (index >= mCount) {
        return;
    }
    std::uint32_t head = mHead.load();
    do {
        mNext[index].store(static_cast<std::uint16_t>(head));
    } while (!mHead.compare_exchange_weak(head, nextHead(head, index)));
    LtSemaphoreRelease(mSemaphore);
}

bool BlockingFreeListPoolAllocator::isAllocated(const Pool&, std::uint16_t index) const {
    return index < mCount && mNext[index].load() == kTaken;
}

}  // namespace lattice
