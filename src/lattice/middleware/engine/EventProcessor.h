#pragma once

#include <atomic>
#include <cstdint>

#include "lattice/middleware/base/Functor.h"
#include "lattice/middleware/base/LtEvent.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/engine/EventQueue.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"

struct LtThread;
struct LtSemaphore;
class LtEventGroup;

namespace lattice {

class EventProcessor;
class IExecutionContext;
class Lattice;

// A deferred procedure call slot of one context: a functor that other threads ask the
// context's thread to run.
class Dpc {
public:
    static Dpc* allocate(std::uint8_t contextId, IFunctor0<void>* functor, bool deferred = false);
    static Dpc* allocate(Lattice& instance, std::uint8_t contextId, IFunctor0<void>* functor,
                         bool deferred = false);

    // The deferred argument is not used: a DPC is deferred when allocated so.
    void queue(bool deferred = false);
    void deallocate();
    bool isThisThread(const LtThread* thread) const;
    bool isDeferred() const { return mDeferred; }

private:
    friend class EventProcessor;

    std::atomic<EventProcessor*> mOwner{nullptr};
    std::atomic<IFunctor0<void>*> mFunctor{nullptr};
    std::atomic<bool> mLetGo{false};
    std::uint8_t mIndex = 0;
    std::atomic<bool> mDeferred{false};
};

// The loop of one execution context: its thread waits for notification bits, runs DPCs and
// hands queued events to the owner one at a time. Events are admitted by credits.
class EventProcessor {
public:
    static constexpr std::uint8_t kMaxDpcs = 30;
    static constexpr std::uint32_t kWaitForeverMs = 0x7FFFFFFE;

    enum RunState : std::uint8_t {
        RUN_STARTING = 0,
        RUN_RUNNING = 1,
        RUN_STOP_REQUESTED = 2,
        RUN_STOP_FROM_OWN_THREAD = 3,
        RUN_STOPPED = 4,
    };

    enum Statistic : std::uint8_t {
        STAT_DPCS_RUN = 0,
        STAT_HANDLED = 1,
        STAT_QUEUED = 3,
        STAT_HIGHEST = 5,
        STAT_SLOW = 7,
        STAT_VERY_SLOW = 9,
        STAT_REFUSED = 11,
        STAT_COUNT = 13,
    };

    enum TraceState : std::uint8_t {
        TRACE_NONE = 0,
        TRACE_WAIT = 1,
        TRACE_DPC = 2,
        TRACE_DEFERRED_DPC = 3,
        TRACE_EVENT = 4,
        TRACE_PROC = 5,
    };

    struct Trace {
        std::uint8_t mState = TRACE_NONE;
        std::uint8_t mDetail = 0;
        std::uint16_t mStamp = 0;
        std::uint32_t mDetailWord = 0;
    };

    EventProcessor(IExecutionContext& owner, const metadata::ExecutionContext& metadata);
    ~EventProcessor();
    EventProcessor(const EventProcessor&) = delete;
    EventProcessor& operator=(const EventProcessor&) = delete;

    bool init();
    bool runInExternalThread(IFunctor0<void>* init);
    void terminate();
    // Wakes the thread as an event would.
    void signal() { setEventBit(); }
    void syncWait(IFunctor0<bool>& stop);
    // 202 queued, 429 refused.
    Result dispatch(const LtEvent& event, std::uint32_t timeoutMs, bool critical);
    // 0 nothing removed, 1 something removed (a critical event is then queued), 2 another
    // clean-up ran since generation was read.
    int emergencyCleanup(std::uint32_t generation, const LtEvent& event, bool critical);
    // Runs the clean-up from outside a dispatch: for deliveries that failed for want of
    // message buffers.
    int emergencyCleanup() { return emergencyCleanup(mCleanupGeneration.load(), LtEvent(), false); }

    Dpc* allocateDpc(IFunctor0<void>* functor, bool deferred);
    void queueDpc(Dpc& dpc, bool deferred);
    void deallocateDpc(Dpc& dpc);

    static DispatchType getDispatchTypeOfEventType(std::uint8_t eventType);
    bool isTerminationRequested() const;
    bool isExternalThread() const { return mMetadata.runsInOwnerThread(); }

    LtThread* getThread() const { return mThread.load(); }
    bool isRunning() const { return mRunState.load() == RUN_RUNNING; }
    std::uint32_t getStatistic(std::uint8_t index) const { return mStatistics[index].load(); }
    const metadata::ExecutionContext& getMetadata() const { return mMetadata; }
    Trace getTrace() const;
    void setTraceDetail(std::uint8_t detail, std::uint32_t word);
    std::uint16_t getQueueCount() const { return mQueue.getCount(); }
    // Calls visit(event) for each queued event, oldest first, under the queue's lock; visit
    // must not call into the middleware.
    template <typename Visit>
    void forEachQueuedEvent(Visit visit) {
        mQueue.lock();
        for (std::uint16_t i = 0; i < mQueue.getCount(); ++i) {
            visit(mQueue.at(i));
        }
        mQueue.unlock();
    }

    // Prints the trace of every local context (MAIN, ERR).
    static void emitStatesAsSystemEvents();
    static std::uint16_t getTraceTimestamp();

private:
    static void threadEntry(void* argument);
    void runLoop();
    void processDpcs(bool all);
    void releaseAllocations();
    void setEventBit();
    void trace(std::uint8_t state, std::uint8_t detail);
    LtSemaphore* credit(DispatchType type) const;
    void countQueued(DispatchType type);

    IExecutionContext& mOwner;
    const metadata::ExecutionContext& mMetadata;
    std::atomic<LtThread*> mThread{nullptr};
    std::atomic<LtEventGroup*> mNotification{nullptr};
    EventQueue mQueue;
    Dpc* mDpcs = nullptr;
    std::uint8_t mDpcCount;
    std::uint32_t mPendingBits = 0;
    std::atomic<std::uint8_t> mRunState{RUN_STOPPED};
    LtSemaphore* mCriticalCredits;
    LtSemaphore* mNonCriticalCredits;
    std::atomic<std::uint32_t> mCleanupGeneration{0};
    std::atomic<std::uint32_t> mStatistics[STAT_COUNT] = {};
    std::atomic<std::uint64_t> mTrace{0};
};

}  // namespace lattice
