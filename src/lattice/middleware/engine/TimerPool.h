#pragma once

#include <cstdint>
#include <vector>

#include "lattice/middleware/pool/BitmapPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"

struct LtRecursiveMutex;
struct LtTimer;

namespace lattice {

class Lattice;

// The timers of clients and providers. Each entry has a port timer; a firing becomes a timer
// event on the owner's context, and the owner is called when that event is handled.
class TimerPool {
public:
    static constexpr std::uint16_t kNoTimer = 0xFFFF;

    struct TimerMapEntry {
        static constexpr std::uint8_t kContinuous = 0x01;
        static constexpr std::uint8_t kInFlight = 0x02;
        static constexpr std::uint8_t kUnused = 15;

        std::uint8_t mFlags = 0;
        std::uint8_t mContextId = kUnused;
        std::uint16_t mOwnerId = 0;

        bool inUse() const { return mContextId != kUnused; }
    };
    static_assert(sizeof(TimerMapEntry) == 4);

    // The timed DPC pool size is accepted for the configuration's sake and not used.
    TimerPool(Lattice& instance, LtRecursiveMutex* mutex, std::uint16_t timerPoolSize,
              std::uint16_t timedDpcPoolSize);
    ~TimerPool();
    TimerPool(const TimerPool&) = delete;
    TimerPool& operator=(const TimerPool&) = delete;

    // The timer id, or kNoTimer when the pool is full.
    std::uint16_t start(std::uint32_t periodMs, bool continuous, std::uint8_t contextId,
                        std::uint16_t ownerId);
    bool reschedule(std::uint16_t timerId, std::uint32_t periodMs, std::uint16_t ownerId);
    bool stop(std::uint16_t ownerId, std::uint16_t timerId);
    void stopChecked(std::uint16_t timerId);
    // In the owner's thread, for a timer event: whether the owner is to be called.
    bool setHandled(std::uint16_t ownerId, std::uint16_t timerId);
    // The caller holds the instance's lock.
    void clearTimersAndTimedDpcs(std::uint16_t ownerId);

    std::uint16_t getCapacity() const { return mPool.getCapacity(); }
    // The port's callback; its user data is the entry's index.
    static void onTimer(LtTimer* timer);

private:
    TimerMapEntry* entry(std::uint16_t index) { return mPool.get<TimerMapEntry>(index); }
    void stopAndFree(std::uint16_t index);
    void fired(std::uint16_t index);

    Lattice& mInstance;
    LtRecursiveMutex* mMutex;
    BitmapPoolAllocator mAllocator;
    Pool::TypeAdapter<TimerMapEntry> mAdapter;
    Pool mPool;
    std::vector<LtTimer*> mPortTimers;
};

}  // namespace lattice
