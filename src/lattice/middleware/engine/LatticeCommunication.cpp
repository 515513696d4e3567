/*
 * Builds and tears down the communication context and puts adapter and route changes behind one
 * mutex. Work reaches the processor as LtEvents, and a successful route change posts a wake event
 * once its lock scope has closed. Queued events can own send requests, buffers and receive slots,
 * so teardown has to collect these from the queue. The order there matters: the processor stops
 * first, then adapters are detached and the receiver is synchronised, and after that memory,
 * semaphore and mutex are released.
 */
#include "lattice/middleware/engine/LatticeCommunication.h"

#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunicationInternals.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/IpReceiver.h"
#include "platform/ltport/LtPort.h"

// Start and end of the communication context, the adapter list and route administration.

namespace lattice {

using namespace communication_internal;

namespace {

// 2^31 - 1 milliseconds, about 24.8 days: in practice a post waits for room in the queue instead
// of giving up.
constexpr std::uint32_t kPostWaitMs = 2147483647u;
constexpr std::uint32_t kProbeSlotWaitMs = 25;

}  // namespace

// mTable is built on *mMutex, so the mutex must exist first; members are initialised in their
// declaration order, whatever this list says. The receive semaphore starts with its full count:
// with mMaxReceiveRequests at 8, eight slots can be taken before a ninth has to wait.
LatticeCommunication::LatticeCommunication(Lattice& instance, const Config& config)
    : mInstance(instance),
      mMutex(LtRecursiveMutexCreate()),
      mTable(*mMutex, config.mRoutingTableSize),
      mSendRequests("CommSndRq", config.mMaxSendRequests, mSendAllocator, mSendTypeAdapter),
      mReceiveSlots(LtSemaphoreCreate(config.mMaxReceiveRequests, config.mMaxReceiveRequests)),
      mDefaultTimeoutMs(config.mDefaultTimeoutMs),
      // No second queue: send completions share the one queue's credits.
      mMetadata{0xFFFF, 0, config.mMaxCommThreadEvents, 0, 0x02, config.mCommThreadStackDepth,
                0,      0},
      mProcessor(*this, mMetadata) {
    // Remembered so that terminate() detaches the instance only if attaching succeeded.
    mObserving = mTable.attach(instance);
    ICommAdapterContext::setDefault(this);
}

// Calls terminate() first, so the queue and the active list can be emptied here without the lock.
// If terminate() ran earlier, its detach, default and adapter steps find nothing left to do.
LatticeCommunication::~LatticeCommunication() {
    terminate();
    releaseQueuedEvents();
    while (mActive != nullptr) {
        SendRequest& request = *mActive;
        if (request.state == SendRequest::SENDING && request.adapter != nullptr) {
            // The adapter still holds the buffer; it is no longer ours to free.
            request.adapter->releaseReference();
            request.buffer = nullptr;
        }
        // The list moves on before freeRequest(), because the request must not be read afterwards.
        mActive = request.next;
        request.next = nullptr;
        freeRequest(request);
    }
    mTable.clear();
    LtSemaphoreDelete(mReceiveSlots);
    LtRecursiveMutexDelete(mMutex);
}

void LatticeCommunication::terminate() {
    mProcessor.terminate();
    if (mObserving) {
        mTable.detach(mInstance);
        mObserving = false;
    }
    // Cleared only while it still points here; another context may have become the default since.
    if (ICommAdapterContext::getDefault() == this) {
        ICommAdapterContext::setDefault(nullptr);
    }
    // Adapters may outlive the context (their creators free them later): none of them may
    // report to it once it is gone.
    {
        Lock lock(mMutex);
        // Takes the first adapter anew each time, since unregistering changes the list being
        // walked.
        while (CommAdapter* adapter = mAdapters.getFirst()) {
            mAdapters.unregisterAdapter(*adapter);
            adapter->detach();
        }
    }
    // A receive that found its adapter still attached may still be running on the receiver
    // thread; it must end before the context and its buffers go.
    if (IpReceiver* receiver = IpReceiver::getInstance()) {
        // Called after the lock scope has closed, so a receive that needs mMutex can still finish.
        receiver->sync();
    }
}

// Frees what undelivered events own, by type: a send event carries its SendRequest as an integer
// in mWord8, a completion carries a buffer, and received messages carry a buffer plus one receive
// slot.
void LatticeCommunication::releaseQueuedEvents() {
    mProcessor.forEachQueuedEvent([this](LtEvent& event) {
        switch (event.mType) {
            case EVENT_SEND: {
                auto* request =
                    reinterpret_cast<SendRequest*>(static_cast<std::uintptr_t>(event.mWord8));
                freeRequest(*request);
                break;
            }
            case EVENT_SEND_COMPLETED:
                freeBuffer(bufferOf(event));
                break;
            case EVENT_RESPONSE:
            case EVENT_RESOURCE_REQUEST:
                freeBuffer(bufferOf(event));
                LtSemaphoreRelease(mReceiveSlots);
                break;
            default:
                break;
        }
        // Blanks the event so that its pointer cannot be released a second time.
        event.mType = EVENT_NONE;
    });
}

// The null test keeps the answer false while the processor has no thread, whatever the current
// thread is.
bool LatticeCommunication::isCommThread() const {
    LtThread* thread = mProcessor.getThread();
    return thread != nullptr && thread == LtThreadGetCurrent();
}

// Drops the result; use postResult() where a failed dispatch matters.
void LatticeCommunication::post(const LtEvent& event) { postResult(event); }

Result LatticeCommunication::postResult(const LtEvent& event) {
    return mProcessor.dispatch(event, kPostWaitMs, true);
}

void LatticeCommunication::wakeStateMachine() {
    LtEvent event;
    event.mType = EVENT_WAKE;
    post(event);
}

void LatticeCommunication::setTimingForTest(std::uint32_t keepAliveMs, std::uint32_t livenessMs,
                                            std::uint32_t reconnectMs) {
    mKeepAliveMs = keepAliveMs;
    mLivenessMs = livenessMs;
    mReconnectMs = reconnectMs;
    wakeStateMachine();
}

// Zero selects the configured default, so it cannot be used to ask for no waiting at all.
std::uint32_t LatticeCommunication::timeoutOrDefault(std::uint64_t timeoutMs) const {
    return clampMs(timeoutMs != 0 ? timeoutMs : mDefaultTimeoutMs);
}

// Needs an instance that has a pool; freeBuffer() tests for one because it also runs during
// teardown.
IBufferPool& LatticeCommunication::getBufferPool() { return *mInstance.getBufferPool(); }

void LatticeCommunication::freeBuffer(Buffer* buffer) {
    IBufferPool* pool = mInstance.getBufferPool();
    if (buffer != nullptr && pool != nullptr) {
        pool->free(buffer);
    }
}

// Two separate loads, so the pair may not belong to the same instant.
void LatticeCommunication::getStats(std::uint32_t& sent, std::uint32_t& received) const {
    sent = mSentBytes.load();
    received = mReceivedBytes.load();
}

// The bits differ in sense: 0x100, 0x200 and 0x800 report a busy mutex, a full table and no free
// receive slot, while 0x400 reports room for send requests. An idle context gives 0x400. With
// 0x100 set the table was not examined, so a missing 0x200 says nothing. May block for
// kProbeSlotWaitMs.
std::uint32_t LatticeCommunication::probeStatus() {
    std::uint32_t status = 0;
    if (!LtRecursiveMutexTryLock(mMutex)) {
        status |= 0x100;
    } else {
        if (mTable.isFull()) {
            status |= 0x200;
        }
        LtRecursiveMutexUnlock(mMutex);
    }
    if (mSendRequests.getUsed() < mSendRequests.getCapacity()) {
        status |= 0x400;
    }
    if (!LtSemaphoreTryWait(mReceiveSlots, kProbeSlotWaitMs)) {
        status |= 0x800;
    } else {
        // The successful wait took a slot; without giving it back, each probe would shrink receive
        // capacity by one.
        LtSemaphoreRelease(mReceiveSlots);
    }
    return status;
}

// ---- Adapter list and route administration ----

void LatticeCommunication::registerAdapter(CommAdapter& adapter) {
    Lock lock(mMutex);
    mAdapters.registerAdapter(adapter);
}

void LatticeCommunication::unregisterAdapter(CommAdapter& adapter) {
    Lock lock(mMutex);
    mAdapters.unregisterAdapter(adapter);
}

Result LatticeCommunication::getAdapterName(std::uint32_t index, std::size_t size, char* buffer) {
    Lock lock(mMutex);
    return mAdapters.getAdapterName(index, size, buffer);
}

Result LatticeCommunication::probeAdapterState(std::uint32_t index,
                                               CommAdapter::AdapterState& state) {
    Lock lock(mMutex);
    return mAdapters.probeAdapterState(index, state);
}

// The handle is copied under the lock because the entry belongs to the table and may change once
// the lock is released.
RoutingTableEntryHandle LatticeCommunication::addRoute(const KelvorSerial& serial,
                                                       CommAdapter* adapter,
                                                       const CommAddress& address,
                                                       std::uint32_t lifetime, bool buddy) {
    RoutingTableEntryHandle handle;
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.addRoute(serial, adapter, address, lifetime, buddy);
        if (entry != nullptr) {
            handle = entry->getHandle();
        }
    }
    if (handle.isValid()) {
        wakeStateMachine();
    }
    return handle;
}

RoutingTableEntryHandle LatticeCommunication::addRoute(
    const KelvorSerial& serial, CommAdapter* adapter, const CommAddress& address,
    RoutingTableEntryHandle handle, std::uint8_t hops, std::uint8_t sequenceNumber,
    std::uint32_t lifetime) {
    RoutingTableEntryHandle added;
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry =
            mTable.addRoute(serial, adapter, address, handle, hops, sequenceNumber, lifetime);
        if (entry != nullptr) {
            added = entry->getHandle();
        }
    }
    if (added.isValid()) {
        wakeStateMachine();
    }
    return added;
}

// Runs lookup and change under one lock, then wakes the state machine only on kOk. The wake stays
// outside the lock because posting can wait for queue room, and the thread that empties the queue
// may need the mutex. The mutex is recursive, so a caller already holding it would still hold it
// during that wait.
template <typename Change>
Result LatticeCommunication::changeRoutes(Change change) {
    Result result;
    {
        Lock lock(mMutex);
        result = change();
    }
    if (result == kOk) {
        wakeStateMachine();
    }
    return result;
}

Result LatticeCommunication::removeRoute(RoutingTableEntryHandle handle, CommAdapter* adapter) {
    // getEntry() belongs inside the callable: looked up before the lock, the entry could be gone
    // by the time it is removed.
    return changeRoutes([&] { return mTable.removeRoute(mTable.getEntry(handle), adapter); });
}

Result LatticeCommunication::removeRoute(const CommAddress& address, CommAdapter* adapter) {
    return changeRoutes(
        [&] { return mTable.removeRoute(mTable.getEntry(adapter, address), adapter); });
}

Result LatticeCommunication::removeRoutes(CommAdapter* adapter) {
    return changeRoutes([&] { return mTable.removeRoutes(adapter); });
}

Result LatticeCommunication::enableRoutes(CommAdapter* adapter) {
    return changeRoutes([&] { return mTable.enableRoutes(adapter); });
}

Result LatticeCommunication::disableRoutes(CommAdapter* adapter, bool graceful) {
    return changeRoutes([&] { return mTable.disableRoutes(adapter, graceful); });
}

Result LatticeCommunication::retryRoute(RoutingTableEntryHandle handle, CommAdapter* adapter) {
    return changeRoutes([&] { return mTable.retryRoute(mTable.getEntry(handle), adapter); });
}

}  // namespace lattice
