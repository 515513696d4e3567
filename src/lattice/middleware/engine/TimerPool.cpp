/*
 * Keeps one port timer for each pool slot, so a timer id is an index into both mPool and
 * mPortTimers. start fills an entry and arms its port timer; on expiry the port calls onTimer,
 * which hands the slot index to fired, and fired marks the entry in flight and queues a message
 * for the owner. setHandled then ends that cycle, clearing the mark of a continuous timer or
 * freeing a one-shot one. Entries are touched under one recursive mutex, which is let go while a
 * message is queued.
 */
#include "lattice/middleware/engine/TimerPool.h"

#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/engine/Lattice.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

class Held {
public:
    explicit Held(LtRecursiveMutex* mutex) : mMutex(mutex) { LtRecursiveMutexLock(mMutex); }
    ~Held() { LtRecursiveMutexUnlock(mMutex); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    LtRecursiveMutex* mMutex;
};

}  // namespace

TimerPool::TimerPool(Lattice& instance, LtRecursiveMutex* mutex, std::uint16_t timerPoolSize,
                     std::uint16_t /*timedDpcPoolSize*/)
    : mInstance(instance),
      mMutex(mutex),
      mPool("Timers", static_cast<Config::PoolSize>(timerPoolSize & Config::kPoolSizeLimitMask),
            mAllocator, mAdapter) {
    // The pool's capacity bounds this and later loops, because the requested size is masked before
    // it reaches the pool.
    mPortTimers.reserve(mPool.getCapacity());
    for (std::uint16_t i = 0; i < mPool.getCapacity(); ++i) {
        // The slot index itself travels in the user data pointer, not an address; onTimer casts it
        // back. The period that counts is set later by start or reschedule.
        mPortTimers.push_back(LtTimerCreate(
            1, true, &TimerPool::onTimer, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))));
    }
}

TimerPool::~TimerPool() {
    {
        Held held(mMutex);
        for (std::uint16_t i = 0; i < mPool.getCapacity(); ++i) {
            if (mPool.isAllocated(i)) {
                stopAndFree(i);
            }
        }
    }
    // Deleting waits for a callback that runs now; such a callback takes the lock, so it is
    // not held here.
    for (LtTimer* timer : mPortTimers) {
        LtTimerDelete(timer);
    }
}

std::uint16_t TimerPool::start(std::uint32_t periodMs, bool continuous, std::uint8_t contextId,
                               std::uint16_t ownerId) {
    Held held(mMutex);
    const std::uint16_t index = mPool.allocate(0);
    if (index == Pool::kNoIndex) {
        if (gSystemEventEnabled[MAIN][ERR]) {
            LtSystemEvent(MAIN, ERR, "TimerPool full");
        }
        return kNoTimer;
    }
    TimerMapEntry* e = entry(index);
    // Plain assignment, so the new timer begins without an in-flight mark, which would make fired
    // drop its expiries.
    e->mFlags = continuous ? TimerMapEntry::kContinuous : 0;
    e->mContextId = contextId;
    e->mOwnerId = ownerId;
    // Armed last and with the lock held: even an immediate expiry waits in fired until the entry
    // is complete.
    LtTimerReschedule(mPortTimers[index], periodMs);
    return index;
}

bool TimerPool::reschedule(std::uint16_t timerId, std::uint32_t periodMs, std::uint16_t ownerId) {
    // Also turns away kNoTimer, since a 16-bit capacity cannot exceed 0xFFFF.
    if (timerId >= mPool.getCapacity()) {
        return false;
    }
    Held held(mMutex);
    const TimerMapEntry* e = entry(timerId);
    // The owner must match, and a one-shot timer is refused: only continuous ones can get a new
    // period.
    if (!mPool.isAllocated(timerId) || !e->inUse() || e->mOwnerId != ownerId ||
        (e->mFlags & TimerMapEntry::kContinuous) == 0) {
        return false;
    }
    return LtTimerReschedule(mPortTimers[timerId], periodMs);
}

bool TimerPool::stop(std::uint16_t ownerId, std::uint16_t timerId) {
    if (timerId >= mPool.getCapacity()) {
        return false;
    }
    Held held(mMutex);
    const TimerMapEntry* e = entry(timerId);
    if (!mPool.isAllocated(timerId) || !e->inUse() || e->mOwnerId != ownerId) {
        return false;
    }
    stopAndFree(timerId);
    return true;
}

void TimerPool::stopChecked(std::uint16_t timerId) {
    if (timerId >= mPool.getCapacity()) {
        return;
    }
    Held held(mMutex);
    // Unlike stop, this compares no owner and no allocation state, so the caller must pass the id
    // of a live timer.
    stopAndFree(timerId);
}

bool TimerPool::setHandled(std::uint16_t ownerId, std::uint16_t timerId) {
    if (timerId >= mPool.getCapacity()) {
        return false;
    }
    Held held(mMutex);
    TimerMapEntry* e = entry(timerId);
    if (!mPool.isAllocated(timerId) || !e->inUse() || e->mOwnerId != ownerId) {
        return false;
    }
    // Dropping the mark lets the next expiry queue an event again. A one-shot entry is given back
    // instead, so its id is no longer valid once this returns true.
    if ((e->mFlags & TimerMapEntry::kContinuous) != 0) {
        e->mFlags = static_cast<std::uint8_t>(e->mFlags & ~TimerMapEntry::kInFlight);
    } else {
        stopAndFree(timerId);
    }
    return true;
}

void TimerPool::clearTimersAndTimedDpcs(std::uint16_t ownerId) {
    for (std::uint16_t i = 0; i < mPool.getCapacity(); ++i) {
        if (mPool.isAllocated(i) && entry(i)->mOwnerId == ownerId) {
            stopAndFree(i);
        }
    }
}

void TimerPool::stopAndFree(std::uint16_t index) {
    LtTimerStop(mPortTimers[index]);
    mPool.deallocate(index);
}

void TimerPool::onTimer(LtTimer* timer) {
    const auto index =
        static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(LtTimerGetUserData(timer)));
    Lattice& instance = Lattice::getInstance();
    instance.lock();
    TimerPool* pool = instance.getTimerPool();
    if (pool == nullptr) {
        instance.unlock();
        return;
    }
    instance.unlock();
    pool->fired(index);
}

void TimerPool::fired(std::uint16_t index) {
    std::uint8_t contextId = 0;
    std::uint16_t ownerId = 0;
    {
        // The entry is read under the lock, unlike the port timer thread of the original
        // platform: another thread may be starting or stopping it.
        Held held(mMutex);
        TimerMapEntry* e = entry(index);
        // One event per timer at a time: with a 10 ms period and an owner busy for 35 ms, the
        // expiry at 10 queues an event and those at 20 and 30 are dropped.
        if (e == nullptr || !mPool.isAllocated(index) || !e->inUse() ||
            (e->mFlags & TimerMapEntry::kInFlight) != 0) {
            return;
        }
        e->mFlags = static_cast<std::uint8_t>(e->mFlags | TimerMapEntry::kInFlight);
        // Copied out because the entry may be freed or reused once the lock is released.
        contextId = e->mContextId;
        ownerId = e->mOwnerId;
    }
    // Queuing may wait for room; never with the lock held.
    if (mInstance.onEntityOsTimerMessage(contextId, ownerId, index)) {
        return;
    }
    // No event is in flight after all: a later firing may try again.
    Held held(mMutex);
    TimerMapEntry* e = entry(index);
    // While the lock was free the slot may have been stopped and started for someone else, whose
    // mark must stay.
    if (mPool.isAllocated(index) && e->mContextId == contextId && e->mOwnerId == ownerId) {
        e->mFlags = static_cast<std::uint8_t>(e->mFlags & ~TimerMapEntry::kInFlight);
    }
}

}  // namespace lattice
