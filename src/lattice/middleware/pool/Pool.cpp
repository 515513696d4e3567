/*
 * Manages a block of equally sized elements, leaving the choice of index to an allocator strategy
 * and the handling of contents to a type adapter. Fixed pools get their storage in the
 * constructor, growing ones on the first allocation. Growth moves the elements, so an index stays
 * valid but an element's address does not. All elements of the storage are kept constructed, free
 * or not. The counters are atomic, but growth takes no lock, so users of a growing pool must
 * serialise their calls.
 */
#include "lattice/middleware/pool/Pool.h"

#include <mutex>
#include <utility>

#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

// Every live pool, newest first, for statistics and crash dumps.
std::mutex sPoolListMutex;
Pool* sFirstPool = nullptr;

constexpr std::uint16_t kFirstGrowth = 16;

// A failed exchange reloads current, so the loop ends as soon as another thread has stored an
// equal or higher value.
void raiseTo(std::atomic<std::uint32_t>& maximum, std::uint32_t value) {
    std::uint32_t current = maximum.load(std::memory_order_relaxed);
    while (value > current &&
           !maximum.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

Pool::Pool(const char* name, Config::PoolSize poolSize, IAllocator& allocator,
           ITypeAdapter& typeAdapter)
    : mName(name), mAllocator(&allocator), mTypeAdapter(&typeAdapter), mPoolSize(poolSize) {
    // If this growth fails, the pool still exists with capacity 0, and callers see it as failing
    // allocations.
    if (!isGrowing() && getLimit() != 0) {
        grow(getLimit());
    }
    std::lock_guard<std::mutex> lock(sPoolListMutex);
    mNextPool = sFirstPool;
    sFirstPool = this;
}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(sPoolListMutex);
        // Walks the links rather than the pools, so removing the first pool needs no special case.
        // Unlinking comes before the storage is released, which keeps statistics and crash dumps
        // away from a dying pool.
        for (Pool** link = &sFirstPool; *link != nullptr; link = &(*link)->mNextPool) {
            if (*link == this) {
                *link = mNextPool;
                break;
            }
        }
    }
    if (mStorage != nullptr) {
        mTypeAdapter->destroyArray(mStorage, mCapacity);
        LtMemFreeAlignedAlways(mStorage);
    }
}

std::uint16_t Pool::allocate(std::uint32_t waitMs) {
    if (mUsed.load() >= mCapacity) {
        if (isGrowing()) {
            // Capacities run 16, 24, 36, 54 and so on, up to the limit. At the limit the new value
            // is no larger than the old, and the allocation fails without waiting.
            std::uint32_t newCapacity = mCapacity == 0 ? kFirstGrowth : mCapacity + mCapacity / 2u;
            if (newCapacity > getLimit()) {
                newCapacity = getLimit();
            }
            if (newCapacity <= mCapacity || !grow(static_cast<std::uint16_t>(newCapacity))) {
                return kNoIndex;
            }
        } else if (waitMs == 0) {
            return kNoIndex;
        }
    }

    // Timing starts after any growth, so the wait figures cover the strategy alone.
    const std::uint32_t start = LtTimestampGet();
    const std::uint16_t index = mAllocator->allocate(*this, waitMs);
    if (index == kNoIndex) {
        return kNoIndex;
    }
    const std::int32_t elapsed = LtTimestampDifferenceMs(start, LtTimestampGet());
    // A negative difference counts as 0, as the cast would turn it into a huge wait.
    const std::uint32_t waited = elapsed > 0 ? static_cast<std::uint32_t>(elapsed) : 0;

    const std::uint32_t used = mUsed.fetch_add(1) + 1;
    mAllocations.fetch_add(1);
    mTotalWaitMs.fetch_add(waited);
    raiseTo(mLongestWaitMs, waited);
    raiseTo(mHighWaterMark, used);
    // Counts each time the last free element is taken, not the requests refused while full.
    if (used == mCapacity) {
        mTimesFull.fetch_add(1);
    }
    return index;
}

std::uint16_t Pool::add(const void* value, std::uint32_t waitMs) {
    const std::uint16_t index = allocate(waitMs);
    if (index != kNoIndex) {
        mTypeAdapter->assign(value, getElement(index));
    }
    return index;
}

void Pool::deallocate(std::uint16_t index) {
    // A stray or repeated free would corrupt the strategy's bookkeeping.
    if (!isAllocated(index)) {
        return;
    }
    // Lowered before the strategy gets the index back: a waiting thread could otherwise count
    // itself first and push the high-water mark past the capacity.
    mUsed.fetch_sub(1);
    void* element = getElement(index);
    // The element is reset to a newly constructed state while still marked as taken, since another
    // thread may own it as soon as the strategy has it back.
    mTypeAdapter->destroyArray(element, 1);
    mTypeAdapter->placementNewArray(element, 1);
    mAllocator->deallocate(*this, index);
}

void Pool::clear() {
    if (mStorage != nullptr) {
        mTypeAdapter->destroyArray(mStorage, mCapacity);
        mTypeAdapter->placementNewArray(mStorage, mCapacity);
    }
}

bool Pool::grow(std::uint16_t newCapacity) {
    if (newCapacity <= mCapacity || newCapacity > Config::kPoolSizeLimitMask) {
        return false;
    }
    const std::size_t elementSize = mTypeAdapter->getElementSize();
    void* storage = LtMemAllocAlignedAlways(static_cast<std::size_t>(newCapacity) * elementSize,
                                            mTypeAdapter->getElementAlignment());
    if (storage == nullptr) {
        return false;
    }
    // The strategy grows after the storage is secured, because the storage can simply be freed
    // again if the strategy refuses, while its own growth has no way back.
    if (!mAllocator->grow(*this, mCapacity, newCapacity)) {
        LtMemFreeAlignedAlways(storage);
        return false;
    }
    mTypeAdapter->placementNewArray(storage, newCapacity);
    if (mStorage != nullptr) {
        // Copies every old element, free ones included, onto objects already constructed in the
        // new block. getElement still reads the old block here, so mStorage and mCapacity change
        // only afterwards.
        for (std::uint16_t i = 0; i < mCapacity; ++i) {
            mTypeAdapter->assign(getElement(i), static_cast<char*>(storage) + i * elementSize);
        }
        mTypeAdapter->destroyArray(mStorage, mCapacity);
        LtMemFreeAlignedAlways(mStorage);
    }
    mStorage = storage;
    mCapacity = newCapacity;
    return true;
}

bool Pool::isAllocated(std::uint16_t index) const {
    return index < mCapacity && mAllocator->isAllocated(*this, index);
}

std::uint16_t Pool::getKey(const void* element) const {
    const char* first = static_cast<const char*>(mStorage);
    const char* address = static_cast<const char*>(element);
    const std::size_t elementSize = mTypeAdapter->getElementSize();
    if (first == nullptr || elementSize == 0 || address < first) {
        return kNoIndex;
    }
    const std::size_t offset = static_cast<std::size_t>(address - first);
    // Only the exact start of an element has a key: with 112-byte elements, offset 224 gives 2 and
    // offset 230 gives none.
    if (offset % elementSize != 0 || offset / elementSize >= mCapacity) {
        return kNoIndex;
    }
    return static_cast<std::uint16_t>(offset / elementSize);
}

void* Pool::getElement(std::uint16_t index) {
    return const_cast<void*>(static_cast<const Pool*>(this)->getElement(index));
}

const void* Pool::getElement(std::uint16_t index) const {
    if (index >= mCapacity) {
        return nullptr;
    }
    return static_cast<const char*>(mStorage) +
           static_cast<std::size_t>(index) * mTypeAdapter->getElementSize();
}

std::uint32_t Pool::getStatistics(PoolStats* records, std::uint32_t maxRecords,
                                  std::uint32_t startIndex, std::uint32_t& total,
                                  NameToHandle nameToHandle) {
    // The lock is held while nameToHandle runs, so that function must not create or destroy a
    // pool.
    std::lock_guard<std::mutex> lock(sPoolListMutex);
    std::uint32_t filled = 0;
    std::uint32_t position = 0;
    for (const Pool* pool = sFirstPool; pool != nullptr; pool = pool->mNextPool, ++position) {
        if (position < startIndex || filled >= maxRecords) {
            // Goes on walking so that total covers the whole list. With 10 pools, a start of 8 and
            // room for 4, it fills 2 records and reports 10.
            continue;
        }
        PoolStats& record = records[filled++];
        record = PoolStats{};
        record.mNameHandle = nameToHandle != nullptr ? nameToHandle(pool->mName) : 0;
        record.mLimit = pool->getLimit();
        record.mCapacity = pool->mCapacity;
        record.mHighWaterMark = static_cast<std::uint16_t>(pool->mHighWaterMark.load());
        const std::pair<PoolStats::OptionalValue*, std::uint32_t> values[] = {
            {&record.mAllocations, pool->mAllocations.load()},
            {&record.mTimesFull, pool->mTimesFull.load()},
            {&record.mTotalWaitMs, pool->mTotalWaitMs.load()},
            {&record.mLongestWaitMs, pool->mLongestWaitMs.load()},
        };
        for (const auto& [field, value] : values) {
            field->mPresent = 1;
            field->mValue = value;
        }
    }
    total = position;
    return filled;
}

void Pool::crashDump() {
    if (!gSystemEventEnabled[MAIN][ERR]) {
        return;
    }
    LtSystemEvent(MAIN, ERR, "      - Pools(cnt/hwm/siz/alc  bt/mbt)");
    std::lock_guard<std::mutex> lock(sPoolListMutex);
    for (const Pool* pool = sFirstPool; pool != nullptr; pool = pool->mNextPool) {
        // In the order of the heading, cnt is the capacity, siz the limit, alc the allocations
        // made, bt the total wait and mbt the longest one.
        LtSystemEvent(MAIN, ERR, "    %9s=%.3u/%.3u/%.3u/%.3u %ums/%ums",
                      pool->mName != nullptr ? pool->mName : "", unsigned{pool->mCapacity},
                      pool->mHighWaterMark.load(), unsigned{pool->getLimit()},
                      pool->mAllocations.load(), pool->mTotalWaitMs.load(),
                      pool->mLongestWaitMs.load());
    }
}

}  // namespace lattice
