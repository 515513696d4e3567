/*
 * Runs the loop of an execution context, in which one thread sleeps on notification flags and
 * serves DPCs and queued events. Other threads reach it in two ways: dispatch() takes a credit,
 * pushes the event and sets the event bit, and queueDpc() sets the bit of one DPC slot. syncWait()
 * gathers these bits in mPendingBits, runs non-deferred DPCs first, then at most one event, and
 * deferred DPCs only in a pass that handled no event. When non-critical credits run out,
 * emergencyCleanup() removes queued notifications. init() must come before the loop, because it
 * makes the DPC slots.
 */
#include "lattice/middleware/engine/EventProcessor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/MessageHandler.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

// Limits for handling one event: 20 ms is neither, 21 to 500 ms counts as slow, and 501 ms or more
// counts as very slow only and also prints the traces.
constexpr std::uint32_t kSlowMs = 21;
constexpr std::uint32_t kVerySlowMs = 501;
constexpr std::uint32_t kRetryLimitMs = 100;

// Indexed by TraceState, so the order must follow that enum.
const char* const kTraceNames[] = {"N/A", "Wait", "DPC", "DPCd", "Event", "Proc"};

// Puts a whole trace in one word, so that a reader on another thread never sees the state of one
// step with the stamp of another. State 4, detail 2, stamp 0x10 and detail word 0 give 0x00100204.
std::uint64_t packTrace(const EventProcessor::Trace& t) {
    return static_cast<std::uint64_t>(t.mState) | static_cast<std::uint64_t>(t.mDetail) << 8 |
           static_cast<std::uint64_t>(t.mStamp) << 16 |
           static_cast<std::uint64_t>(t.mDetailWord) << 32;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dpc

Dpc* Dpc::allocate(std::uint8_t contextId, IFunctor0<void>* functor, bool deferred) {
    return allocate(Lattice::getInstance(), contextId, functor, deferred);
}

// Gives null when there is no such context, and also when its slots are all taken or not yet made.
Dpc* Dpc::allocate(Lattice& instance, std::uint8_t contextId, IFunctor0<void>* functor,
                   bool deferred) {
    IExecutionContext* context = instance.getExecutionContext(contextId);
    return context != nullptr ? context->getEventProcessor().allocateDpc(functor, deferred)
                              : nullptr;
}

void Dpc::queue(bool deferred) {
    // mOwner is null while a slot is free, so queueing a freed DPC does nothing.
    EventProcessor* owner = mOwner.load();
    if (owner != nullptr) {
        owner->queueDpc(*this, deferred);
    }
}

void Dpc::deallocate() {
    EventProcessor* owner = mOwner.load();
    if (owner != nullptr) {
        owner->deallocateDpc(*this);
    }
}

bool Dpc::isThisThread(const LtThread* thread) const {
    EventProcessor* owner = mOwner.load();
    return owner != nullptr && thread != nullptr && owner->getThread() == thread;
}

// ---------------------------------------------------------------------------------------------
// EventProcessor

EventProcessor::EventProcessor(IExecutionContext& owner, const metadata::ExecutionContext& metadata)
    : mOwner(owner),
      mMetadata(metadata),
      mQueue(static_cast<std::uint16_t>(metadata.numberOfRequests + metadata.numberOfResponses),
             false),
      mDpcCount(std::min<std::uint8_t>(metadata.numberOfDpcs, kMaxDpcs)),
      mCriticalCredits(LtSemaphoreCreate(metadata.numberOfRequests, metadata.numberOfRequests)),
      mNonCriticalCredits(
          metadata.numberOfResponses == 0
              ? mCriticalCredits
              : LtSemaphoreCreate(metadata.numberOfResponses, metadata.numberOfResponses)) {}

EventProcessor::~EventProcessor() {
    if (mThread.load() != nullptr && mRunState.load() == RUN_STOPPED && !isExternalThread()) {
        // Stopped from its own thread: it has ended and only needs joining.
        LtThreadDelete(mThread.exchange(nullptr));
    }
    if (mThread.load() != nullptr) {
        if (gSystemEventEnabled[MAIN][WRN]) {
            LtSystemEvent(MAIN, WRN, "%s late termination.", mOwner.getName());
        }
        terminate();
    }
    releaseAllocations();
    // Without response credits both members point to the same semaphore, which must be deleted
    // once only.
    if (mNonCriticalCredits != mCriticalCredits) {
        LtSemaphoreDelete(mNonCriticalCredits);
    }
    LtSemaphoreDelete(mCriticalCredits);
}

// dispatch() takes a credit by this answer and syncWait() gives it back by the same answer, so a
// change here must keep the result fixed for a given type.
DispatchType EventProcessor::getDispatchTypeOfEventType(std::uint8_t eventType) {
    return eventType <= EVENT_CRITICAL_MESSAGE ||
                   (eventType >= EVENT_LOCAL_REQUEST_FIRST && eventType <= 10)
               ? DISPATCH_CRITICAL
               : DISPATCH_NON_CRITICAL;
}

bool EventProcessor::isTerminationRequested() const {
    const std::uint8_t state = mRunState.load();
    return state == RUN_STOP_REQUESTED || state == RUN_STOP_FROM_OWN_THREAD;
}

LtSemaphore* EventProcessor::credit(DispatchType type) const {
    return type == DISPATCH_CRITICAL ? mCriticalCredits : mNonCriticalCredits;
}

bool EventProcessor::init() {
    if (mDpcs == nullptr) {
        // Asks for at least one slot, so that a count of 0 does not request an empty block, for
        // which null would read as out of memory.
        void* block = LtMemAlloc(sizeof(Dpc) * std::max<std::uint8_t>(mDpcCount, 1));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        mDpcs = static_cast<Dpc*>(block);
        for (std::uint8_t i = 0; i < mDpcCount; ++i) {
            new (mDpcs + i) Dpc();
            mDpcs[i].mIndex = i;
        }
    }
    if (isExternalThread()) {
        return true;
    }
    // Set before the thread exists: the thread itself moves the state on to RUN_RUNNING, and a
    // later store here could undo that.
    mRunState = RUN_STARTING;
    LtThread* thread = LtThreadCreate(mOwner.getName(), mMetadata.stackSize,
                                      mMetadata.getPriority(), &EventProcessor::threadEntry, this);
    if (thread == nullptr) {
        mRunState = RUN_STOPPED;
        return false;
    }
    mThread = thread;
    // runLoop() sets mNotification before it leaves RUN_STARTING. Until then setEventBit() and
    // queueDpc() have nothing to signal.
    while (mRunState.load() == RUN_STARTING) {
        LtThreadSleepMs(1);
    }
    return true;
}

void EventProcessor::threadEntry(void* argument) {
    static_cast<EventProcessor*>(argument)->runLoop();
}

void EventProcessor::runLoop() {
    mNotification = LtThreadNotificationInitialize(LtThreadGetCurrent());
    mRunState = RUN_RUNNING;
    ConstMemberFunctor0<EventProcessor, bool> stop(*this, &EventProcessor::isTerminationRequested);
    syncWait(stop);
    mRunState = RUN_STOPPED;
}

bool EventProcessor::runInExternalThread(IFunctor0<void>* init) {
    LtThread* thread = LtThreadAttachExternal();
    if (!isExternalThread() || thread == nullptr) {
        return false;
    }
    LtEventGroup* notification = LtThreadNotificationInitialize(thread);
    if (notification == nullptr) {
        return false;
    }
    // Both are in place before init runs, so getThread() already names this thread and flags can
    // be set, while isRunning() stays false until init returns.
    mNotification = notification;
    mThread = thread;
    if (init != nullptr) {
        (*init)();
    }
    mRunState = RUN_RUNNING;
    ConstMemberFunctor0<EventProcessor, bool> stop(*this, &EventProcessor::isTerminationRequested);
    syncWait(stop);
    // Cleared before the state changes, because terminate() on another thread returns once the
    // state leaves RUN_STOP_REQUESTED, and the object may then be destroyed.
    mThread = nullptr;
    mRunState = RUN_STOPPED;
    return true;
}

void EventProcessor::terminate() {
    LtThread* thread = mThread.load();
    if (thread == nullptr) {
        return;
    }
    if (LtThreadGetCurrent() == thread) {
        // The loop ends at its next check; whoever destroys the context joins the thread.
        mRunState = RUN_STOP_FROM_OWN_THREAD;
        setEventBit();
        return;
    }
    // The event bit ends a wait that may last up to kWaitForeverMs. syncWait() looks for the
    // request before it pops an event, so events still in the queue are left unhandled.
    mRunState = RUN_STOP_REQUESTED;
    setEventBit();
    if (isExternalThread()) {
        while (mRunState.load() == RUN_STOP_REQUESTED) {
            LtThreadSleepMs(1);
        }
    } else {
        LtThreadDelete(thread);  // joins
    }
    mThread = nullptr;
    if (mRunState.load() != RUN_STOPPED) {
        mRunState = RUN_STOPPED;
    }
}

void EventProcessor::releaseAllocations() {
    if (mDpcs != nullptr) {
        for (std::uint8_t i = 0; i < mDpcCount; ++i) {
            mDpcs[i].~Dpc();
        }
        LtMemFree(mDpcs);
        mDpcs = nullptr;
    }
    LtEventGroup* notification = mNotification.exchange(nullptr);
    if (notification != nullptr) {
        LtThreadNotificationDeinitialize(notification);
    }
}

// The event bit stands just above the DPC bits: with 4 DPCs those are 0x01 to 0x08 and this is
// 0x10. kMaxDpcs of 30 keeps it within 32 bits.
void EventProcessor::setEventBit() {
    LtEventGroup* notification = mNotification.load();
    if (notification != nullptr) {
        LtThreadNotificationSetFlags(notification, 1u << mDpcCount);
    }
}

// Cut to 16 bits, the value starts again at 0 after 65535, so only differences between two stamps
// are of use.
std::uint16_t EventProcessor::getTraceTimestamp() {
    static const std::uint32_t sStart = LtTimestampGet();
    return static_cast<std::uint16_t>(LtTimestampGet() - sStart);
}

void EventProcessor::trace(std::uint8_t state, std::uint8_t detail) {
    mTrace.store(packTrace({state, detail, getTraceTimestamp(), 0}), std::memory_order_relaxed);
}

// Keeps the state and stamp of the current step. The next trace() sets the detail word back to 0,
// so a detail lasts for one step of the loop.
void EventProcessor::setTraceDetail(std::uint8_t detail, std::uint32_t word) {
    Trace t = getTrace();
    t.mDetail = detail;
    t.mDetailWord = word;
    mTrace.store(packTrace(t), std::memory_order_relaxed);
}

EventProcessor::Trace EventProcessor::getTrace() const {
    const std::uint64_t v = mTrace.load(std::memory_order_relaxed);
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint16_t>(v >> 16), static_cast<std::uint32_t>(v >> 32)};
}

// Also returns when termination is requested, with stop() still false. mPendingBits is a member,
// so bits fetched but not yet served carry over to a later or nested call.
void EventProcessor::syncWait(IFunctor0<bool>& stop) {
    const std::uint32_t eventBit = 1u << mDpcCount;
    const std::uint32_t dpcBits = eventBit - 1;
    if (stop()) {
        return;
    }
    do {
        trace(TRACE_PROC, 0);
        // A negative r means that the owner takes an event now, and the low 31 bits are the
        // longest wait. So 50 waits up to 50 ms and leaves events queued, while -1 gives
        // 0x7FFFFFFF, which is cut to kWaitForeverMs.
        const std::int32_t r = mOwner.eventStateProcess((mPendingBits & eventBit) != 0);
        trace(TRACE_WAIT, 0);
        std::uint32_t waitMs = static_cast<std::uint32_t>(r) & 0x7FFFFFFFu;
        // Work already known must not wait for a new flag, so the wait is 0 ms and only fetches
        // what has arrived. A pending event counts only if the owner takes events; otherwise the
        // loop would spin without handling it.
        if ((r < 0 && (mPendingBits & eventBit) != 0) || (mPendingBits & dpcBits) != 0) {
            waitMs = 0;
        } else if (waitMs > kWaitForeverMs) {
            waitMs = kWaitForeverMs;
        }
        LtEventGroup* notification = mNotification.load();
        if (notification != nullptr) {
            mPendingBits |= LtThreadNotificationWait(notification, waitMs);
        }
        if ((mPendingBits & dpcBits) != 0) {
            processDpcs(false);
        }
        bool handled = false;
        if ((mPendingBits & eventBit) != 0) {
            if (isTerminationRequested()) {
                return;
            }
            if (r < 0) {
                LtEvent event;
                if (mQueue.pop(event, 0)) {
                    const DispatchType type = getDispatchTypeOfEventType(event.mType);
                    // The credit goes back as soon as the event has left the queue, so a waiting
                    // dispatch() can use the place during the handling. STAT_QUEUED drops only
                    // afterwards and still counts the event in hand.
                    LtSemaphoreRelease(credit(type));
                    trace(TRACE_EVENT, event.mType);
                    const std::uint32_t start = LtTimestampGet();
                    mOwner.handle(event);
                    const std::uint32_t took = LtTimestampGet() - start;
                    ++mStatistics[STAT_HANDLED + type];
                    --mStatistics[STAT_QUEUED + type];
                    if (took >= kVerySlowMs) {
                        ++mStatistics[STAT_VERY_SLOW + type];
                        emitStatesAsSystemEvents();
                    } else if (took >= kSlowMs) {
                        ++mStatistics[STAT_SLOW + type];
                    }
                    handled = true;
                } else {
                    // The bit stays pending until the queue is found empty, since one flag may
                    // stand for many events. An event pushed after the failed pop sets the flag
                    // again, and the next wait fetches it.
                    mPendingBits &= ~eventBit;
                }
            }
        }
        if (!handled && (mPendingBits & dpcBits) != 0) {
            processDpcs(true);
        }
    } while (!stop());
}

// With all false, deferred DPCs are skipped and their bits stay pending. With all true, it stops
// after one deferred DPC: if 0 and 2 are both deferred and pending, 0 runs now and 2 in a later
// pass, so events get a turn between them.
void EventProcessor::processDpcs(bool all) {
    for (std::uint8_t i = 0; i < mDpcCount; ++i) {
        const std::uint32_t bit = 1u << i;
        // Ends the scan when no bit from i upwards is set: with only DPC 1 pending, i = 2 gives
        // 0x02 & ~0x03 = 0.
        if ((mPendingBits & ~(bit - 1)) == 0) {
            break;
        }
        if ((mPendingBits & bit) == 0) {
            continue;
        }
        Dpc& dpc = mDpcs[i];
        IFunctor0<void>* functor = dpc.mFunctor.load();
        // A null functor means that the slot was given up. mLetGo tells a deallocateDpc() waiting
        // on another thread that the loop is done with the functor.
        if (functor == nullptr) {
            mPendingBits &= ~bit;
            dpc.mLetGo = true;
            continue;
        }
        // Read before the call: the functor may free the DPC for others to take.
        const bool deferred = dpc.mDeferred;
        if (!all && deferred) {
            continue;
        }
        // Cleared before the call, so that a functor which itself enters syncWait() does not find
        // its own bit still pending and run again.
        mPendingBits &= ~bit;
        trace(deferred ? TRACE_DEFERRED_DPC : TRACE_DPC, i);
        const std::uint32_t start = LtTimestampGet();
        (*functor)();
        ++mStatistics[STAT_DPCS_RUN];
        if (LtTimestampGet() - start >= kVerySlowMs) {
            emitStatesAsSystemEvents();
        }
        if (all && deferred) {
            break;
        }
    }
}

// A set mOwner marks a slot as taken, and the critical section keeps two threads from claiming the
// same free one. Gives null before init() and when every slot is in use.
Dpc* EventProcessor::allocateDpc(IFunctor0<void>* functor, bool deferred) {
    Dpc* found = nullptr;
    LtCriticalSectionEnter();
    for (std::uint8_t i = 0; mDpcs != nullptr && i < mDpcCount; ++i) {
        if (mDpcs[i].mOwner.load() == nullptr) {
            found = &mDpcs[i];
            found->mOwner = this;
            found->mFunctor = functor;
            found->mDeferred = deferred;
            found->mLetGo = false;
            break;
        }
    }
    LtCriticalSectionExit();
    return found;
}

// Flags do not count: a DPC queued twice before the loop fetches its bit runs once.
void EventProcessor::queueDpc(Dpc& dpc, bool /*deferred*/) {
    LtEventGroup* notification = mNotification.load();
    if (notification != nullptr) {
        LtThreadNotificationSetFlags(notification, 1u << dpc.mIndex);
    }
}

// On another thread this waits until the loop has seen the null functor or no longer runs, so a
// call in progress ends first. On the loop's own thread, as when a functor frees its own DPC, such
// a wait would never end.
void EventProcessor::deallocateDpc(Dpc& dpc) {
    LtThread* thread = mThread.load();
    if (thread != nullptr && LtThreadGetCurrent() != thread) {
        // Reset before the functor is cleared, or it could wipe out the loop's answer.
        dpc.mLetGo = false;
        dpc.mFunctor = nullptr;
        queueDpc(dpc, false);
        while (!dpc.mLetGo.load() && mThread.load() != nullptr && isRunning()) {
            LtThreadSleepMs(1);
        }
    } else {
        dpc.mFunctor = nullptr;
    }
    // Comes last, since a null owner lets allocateDpc() hand out the slot again.
    dpc.mOwner = nullptr;
}

void EventProcessor::countQueued(DispatchType type) {
    const std::uint32_t now = ++mStatistics[STAT_QUEUED + type];
    std::uint32_t highest = mStatistics[STAT_HIGHEST + type].load();
    // A failed exchange reloads highest, so the loop ends when this value is stored or another
    // thread has stored one at least as high.
    while (now > highest && !mStatistics[STAT_HIGHEST + type].compare_exchange_weak(highest, now)) {
    }
}

Result EventProcessor::dispatch(const LtEvent& event, std::uint32_t timeoutMs, bool critical) {
    const DispatchType type = getDispatchTypeOfEventType(event.mType);
    LtSemaphore* c = credit(type);
    if (type == DISPATCH_CRITICAL) {
        if (!LtSemaphoreTryWait(c, timeoutMs)) {
            ++mStatistics[STAT_REFUSED + type];
            return kTooManyRequests;
        }
    } else {
        // Read before the wait, so that a clean-up by another thread in the meantime shows as a
        // changed generation.
        std::uint32_t generation = mCleanupGeneration.load();
        if (!LtSemaphoreTryWait(c, timeoutMs)) {
            ++mStatistics[STAT_REFUSED + type];
            int answer = emergencyCleanup(generation, event, critical);
            if (answer == 2) {
                generation = mCleanupGeneration.load();
                // Another thread has just cleaned up, so credits may be free. This one retry waits
                // at most 100 ms, even if timeoutMs is 1000.
                if (!LtSemaphoreTryWait(c, std::min(timeoutMs, kRetryLimitMs))) {
                    ++mStatistics[STAT_REFUSED + type];
                    answer = emergencyCleanup(generation, event, critical);
                } else {
                    answer = 3;  // credit taken
                }
            }
            if (answer == 1) {
                return kAccepted;
            }
            if (answer != 3) {
                if (critical) {
                    Lattice::getInstance().crashDump();
                }
                return kTooManyRequests;
            }
        }
    }
    // Counted before the wake-up: the context may handle the event at once.
    countQueued(type);
    // The queue has room here: each queued event stands for a credit, and its capacity is the sum
    // of both credit counts, such as 8 + 16 = 24.
    mQueue.lock();
    mQueue.pushLocked(event);
    mQueue.unlock();
    setEventBit();
    return kAccepted;
}

int EventProcessor::emergencyCleanup(std::uint32_t generation, const LtEvent& event,
                                     bool critical) {
    if (!LtIsLoggingAllowed()) {
        return 0;
    }
    IBufferPool* pool = Lattice::getInstance().getBufferPool();
    const IMessageHandler& handler = IProtocol::getInstanceForInternalUse().getMessageHandler();
    mQueue.lock();
    // If two threads read generation 5 and both time out, the first to get the lock makes it 6.
    // The second then gets 2 and tries for the freed credits instead of scanning again.
    if (mCleanupGeneration.load() != generation) {
        mQueue.unlock();
        return 2;
    }
    ++mCleanupGeneration;
    std::uint32_t removed = 0;
    // i stays put after a removal, as the loop expects the next event to have moved to that index.
    for (std::uint16_t i = 0; i < mQueue.getCount();) {
        LtEvent& queued = mQueue.at(i);
        Buffer* buffer = reinterpret_cast<Buffer*>(static_cast<std::uintptr_t>(queued.mWord8));
        // The type is tested first, because mWord8 may be followed as a buffer pointer only for a
        // message event.
        if (queued.mType == EVENT_NON_CRITICAL_MESSAGE && buffer != nullptr &&
            DataMessageHeader::getMessageType(buffer->getPayload()) == MESSAGE_NOTIFICATION &&
            handler.isNonCriticalResultMessage(buffer->getPayload(), buffer->mLength)) {
            mQueue.removeInternal(i);
            if (pool != nullptr) {
                pool->free(buffer);
            }
            ++removed;
        } else {
            ++i;
        }
    }
    if (gSystemEventEnabled[MAIN][ERR]) {
        LtSystemEvent(MAIN, ERR, "(%u) Removed %u non critical - size now=%u",
                      static_cast<unsigned>(mOwner.getId()), removed,
                      static_cast<unsigned>(mQueue.getCount()));
    }
    const std::uint32_t total = removed;
    std::uint32_t freed = removed;
    // The new event takes over the credit of one removed event. With 3 removed, one credit stays
    // in use and 2 are released below, while STAT_QUEUED goes up by 1 and down by 3.
    if (removed > 0 && critical && event.mType != EVENT_NONE) {
        mQueue.pushLocked(event);
        setEventBit();
        const DispatchType type = getDispatchTypeOfEventType(event.mType);
        countQueued(type);
        --freed;
    }
    for (std::uint32_t i = 0; i < total; ++i) {
        --mStatistics[STAT_QUEUED + DISPATCH_NON_CRITICAL];
    }
    mQueue.unlock();
    for (std::uint32_t i = 0; i < freed; ++i) {
        LtSemaphoreRelease(mNonCriticalCredits);
    }
    // Uses total, not freed: with one event removed and a critical one put in its place, freed is
    // 0 but the answer must still be 1.
    return total > 0 ? 1 : 0;
}

void EventProcessor::emitStatesAsSystemEvents() {
    if (!gSystemEventEnabled[MAIN][ERR]) {
        return;
    }
    struct Snapshot {
        const char* name;
        Trace trace;
        bool current;
        bool present;
    } snapshots[IExecutionContext::kNoContext] = {};
    Lattice& instance = Lattice::getInstance();
    LtThread* self = LtThreadGetCurrent();
    // Only copies are taken inside the critical section; the printing waits until it has been
    // left.
    LtCriticalSectionEnter();
    for (std::uint8_t id = 0; id < IExecutionContext::kNoContext; ++id) {
        IExecutionContext* context = instance.getExecutionContext(id);
        if (context != nullptr) {
            EventProcessor& processor = context->getEventProcessor();
            snapshots[id] = {context->getName(), processor.getTrace(),
                             self != nullptr && processor.getThread() == self, true};
        }
    }
    LtCriticalSectionExit();
    const std::uint16_t now = getTraceTimestamp();
    for (std::uint8_t id = 0; id < IExecutionContext::kNoContext; ++id) {
        const Snapshot& s = snapshots[id];
        if (!s.present || s.trace.mState == TRACE_NONE) {
            continue;
        }
        // A star marks the calling thread's own context. The cast back to 16 bits keeps the age
        // right when the stamp has wrapped: stamp 65530 and now 4 give 10.
        LtSystemEvent(MAIN, ERR, "%s%x: %.3s %u %s %u %08x", s.current ? "*" : "",
                      static_cast<unsigned>(id), s.name,
                      static_cast<unsigned>(static_cast<std::uint16_t>(now - s.trace.mStamp)),
                      kTraceNames[s.trace.mState < 6 ? s.trace.mState : 0],
                      static_cast<unsigned>(s.trace.mDetail), s.trace.mDetailWord);
    }
}

}  // namespace lattice
