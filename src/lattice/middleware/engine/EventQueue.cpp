/*
 * Passes events between threads through a fixed ring guarded by one mutex. A reader or writer that
 * finds the ring empty or full counts itself as waiting, drops the mutex, sleeps on a semaphore
 * and checks again after waking. The other side releases that semaphore only while someone is
 * counted as waiting. Only a queue built as blocking has the semaphore for writers.
 */
#include "lattice/middleware/engine/EventQueue.h"

#include <new>

#include "platform/ltport/LtPort.h"

namespace lattice {

EventQueue::EventQueue(std::uint16_t capacity, bool blocking)
    : mCapacity(capacity == 0 ? 1 : capacity),
      mSlots(static_cast<LtEvent*>(LtMemAlloc(sizeof(LtEvent) * mCapacity))),
      mNotEmpty(LtSemaphoreCreate(0, mCapacity)),
      mMutex(LtMutexCreate()) {
    if (mSlots == nullptr) {
        throw std::bad_alloc();
    }
    for (std::uint16_t i = 0; i < mCapacity; ++i) {
        new (mSlots + i) LtEvent();
    }
    if (blocking) {
        mNotFull = LtSemaphoreCreate(1, 1);
    }
}

EventQueue::~EventQueue() {
    LtMemFree(mSlots);
    LtSemaphoreDelete(mNotEmpty);
    if (mNotFull != nullptr) {
        LtSemaphoreDelete(mNotFull);
    }
    LtMutexDelete(mMutex);
}

void EventQueue::lock() { LtMutexLock(mMutex); }

void EventQueue::unlock() { LtMutexUnlock(mMutex); }

bool EventQueue::pushLocked(const LtEvent& event) {
    if (mCount == mCapacity) {
        return false;
    }
    // The oldest event sits at mHead, so with capacity 4, head 3 and count 2 the new one goes to
    // (3 + 2) % 4 = 1.
    mSlots[(mHead + mCount) % mCapacity] = event;
    ++mCount;
    if (mWaitingReaders > 0) {
        LtSemaphoreRelease(mNotEmpty);
    }
    return true;
}

bool EventQueue::push(const LtEvent& event, std::uint32_t timeoutMs) {
    LtMutexLock(mMutex);
    while (mCount == mCapacity) {
        if (mNotFull == nullptr) {
            LtMutexUnlock(mMutex);
            return false;
        }
        ++mWaitingWriters;
        LtMutexUnlock(mMutex);
        const bool woken = LtSemaphoreTryWait(mNotFull, timeoutMs);
        LtMutexLock(mMutex);
        --mWaitingWriters;
        if (!woken) {
            LtMutexUnlock(mMutex);
            return false;
        }
    }
    pushLocked(event);
    LtMutexUnlock(mMutex);
    return true;
}

bool EventQueue::pop(LtEvent& event, std::uint32_t timeoutMs) {
    LtMutexLock(mMutex);
    // A loop, because a wake-up is no promise of an event: another reader may have taken it, or a
    // release may be left over from a wait that had timed out.
    while (mCount == 0) {
        if (timeoutMs == 0) {
            LtMutexUnlock(mMutex);
            return false;
        }
        ++mWaitingReaders;
        LtMutexUnlock(mMutex);
        const bool woken = LtSemaphoreTryWait(mNotEmpty, timeoutMs);
        LtMutexLock(mMutex);
        --mWaitingReaders;
        if (!woken) {
            LtMutexUnlock(mMutex);
            return false;
        }
    }
    event = mSlots[mHead];
    mHead = static_cast<std::uint16_t>((mHead + 1) % mCapacity);
    --mCount;
    if (mNotFull != nullptr && mWaitingWriters > 0) {
        LtSemaphoreRelease(mNotFull);
    }
    LtMutexUnlock(mMutex);
    return true;
}

void EventQueue::removeInternal(std::uint16_t position) {
    if (position >= mCount) {
        return;
    }
    // Removing position 1 of A B C D copies C and D down and leaves A C D. The caller must hold
    // the lock throughout.
    for (std::uint16_t i = position; i + 1 < mCount; ++i) {
        at(i) = at(static_cast<std::uint16_t>(i + 1));
    }
    --mCount;
    if (mNotFull != nullptr && mWaitingWriters > 0) {
        LtSemaphoreRelease(mNotFull);
    }
}

}  // namespace lattice
