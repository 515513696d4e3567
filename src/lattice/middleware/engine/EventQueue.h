#pragma once

#include <atomic>
#include <cstdint>

#include "lattice/middleware/base/LtEvent.h"

struct LtMutex;
struct LtSemaphore;

namespace lattice {

// A bounded ring of events. A non-blocking queue never waits to push: its users hold a credit
// for every event they push, so it is never full when they do.
class EventQueue {
public:
    EventQueue(std::uint16_t capacity, bool blocking);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    bool push(const LtEvent& event, std::uint32_t timeoutMs);
    bool pop(LtEvent& event, std::uint32_t timeoutMs);

    std::uint16_t getCount() const { return mCount; }
    std::uint16_t getCapacity() const { return mCapacity; }

    // For walks over the queued events: with the lock held, the events are
    // at(0) .. at(getCount() - 1), oldest first.
    void lock();
    void unlock();
    LtEvent& at(std::uint16_t position) { return mSlots[(mHead + position) % mCapacity]; }
    // Removes the event at position, moving the later ones one place towards the head.
    void removeInternal(std::uint16_t position);
    // Appends with the lock held; false when full.
    bool pushLocked(const LtEvent& event);

private:
    std::uint16_t mHead = 0;
    // Written under the lock; atomic so getCount() may be read without it.
    std::atomic<std::uint16_t> mCount{0};
    std::uint16_t mCapacity;
    LtEvent* mSlots;
    LtSemaphore* mNotEmpty;
    LtSemaphore* mNotFull = nullptr;
    LtMutex* mMutex;
    std::uint8_t mWaitingReaders = 0;
    std::uint8_t mWaitingWriters = 0;
};

}  // namespace lattice
