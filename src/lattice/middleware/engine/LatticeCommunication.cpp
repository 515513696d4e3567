#include "lattice/middleware/engine/LatticeCommunication.h"

#include <algorithm>
#include <cstring>

#include "lattice/middleware/base/Ascii7String.h"
#include "lattice/middleware/base/DebugCheck.h"
#include "lattice/middleware/base/RecursiveMutexLock.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/HelloMessage.h"
#include "lattice/middleware/protocol/MessageType.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/IpReceiver.h"
#include "lattice/middleware/value/Value.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

constexpr std::uint32_t kPostWaitMs = 2147483647u;
constexpr std::int32_t kNoWait = 2147483646;
constexpr std::uint32_t kMinimumWaitMs = 100;
constexpr std::uint32_t kWaitSlackMs = 10;
constexpr std::uint32_t kContextWaitMs = 500;
constexpr std::uint32_t kSlotPollMs = 100;
constexpr std::uint32_t kProbeSlotWaitMs = 25;
constexpr std::uint32_t kBleRejectLogPeriodMs = 60000;
constexpr std::size_t kMaxSerialLength = KelvorSerial::kMaxLength;
constexpr std::uint8_t kDontUnderstandLength = 6;

constexpr std::uint8_t kAllowReconnect =
    RoutingTableEntry::kFlagInitiator | RoutingTableEntry::kFlagPeerReconnects;

bool isRecoverable(Result result) {
    return result == kUnavailable || result == kGatewayTimeout || result == kNoRoom;
}

// Later minus earlier on the wrapping millisecond clock; due when below 1.
std::int32_t remaining(std::uint32_t deadline, std::uint32_t now) {
    return LtTimestampDifferenceMs(now, deadline);
}

std::uint32_t clampMs(std::uint64_t ms) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kNoWait));
}

Buffer* bufferOf(const LtEvent& event) {
    return reinterpret_cast<Buffer*>(static_cast<std::uintptr_t>(event.mWord8));
}

void debugCheck(Result result, unsigned line) {
    LtDebugCheckFail(result, __FILE__, line, 0, nullptr);
}

bool isQuietResult(Result result) {
    return result == kContinue || result == kOk || result == kAccepted || result == kNoContent;
}

std::uint32_t sBleRejectTime = 0;
bool sBleRejected = false;

using Lock = RecursiveMutexLock;

}  // namespace

// Lets go of the lock (held exactly once by the caller) around a call into an adapter.
class LatticeCommunication::Unlock {
public:
    explicit Unlock(LtRecursiveMutex* mutex) : mMutex(mutex) { LtRecursiveMutexUnlock(mMutex); }
    ~Unlock() { LtRecursiveMutexLock(mMutex); }
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;

private:
    LtRecursiveMutex* mMutex;
};

// What the protocol writes one outgoing message through.
class LatticeCommunication::DispatchHelper final : public IMessageDispatcher::IDispatcher {
public:
    DispatchHelper(LatticeCommunication& communication, const RouteSnapshot& route,
                   std::uint64_t timeoutMs, ResourceId resourceId, ClientId clientId)
        : mCommunication(communication),
          mRoute(route),
          mTimeoutMs(timeoutMs),
          mResourceId(resourceId),
          mClientId(clientId) {}

    IBufferPool& getBufferPool() override { return *mRoute.pool; }
    std::uint32_t getPayloadOffset() override { return mRoute.payloadOffset; }
    Result dispatch(std::uint8_t messageType, Buffer* buffer, std::uint8_t,
                    IMessageDispatcher::SendOptions) override {
        Result result =
            mCommunication.dispatch(mRoute.handle, buffer, mTimeoutMs, mResourceId, mClientId);
        if (!isSuccess(result) && gSystemEventEnabled[COMM][WRN]) {
            LtSystemEvent(COMM, WRN, "Dispatch failed %u %u %u", static_cast<unsigned>(messageType),
                          static_cast<unsigned>(result),
                          static_cast<unsigned>(mResourceId.getLocalResourceId()));
        }
        return result;
    }

private:
    LatticeCommunication& mCommunication;
    const RouteSnapshot& mRoute;
    std::uint64_t mTimeoutMs;
    ResourceId mResourceId;
    ClientId mClientId;
};

LatticeCommunication::LatticeCommunication(Lattice& instance, const Config& config)
    : mInstance(instance),
      mMutex(LtRecursiveMutexCreate()),
      mTable(*mMutex, config.mRoutingTableSize),
      mSendRequests("CommSndRq", config.mMaxSendRequests, mSendAllocator, mSendTypeAdapter),
      mReceiveSlots(LtSemaphoreCreate(config.mMaxReceiveRequests, config.mMaxReceiveRequests)),
      mReceiveSlotCount(config.mMaxReceiveRequests),
      mDefaultTimeoutMs(config.mDefaultTimeoutMs),
      // No second queue: send completions share the one queue's credits.
      mMetadata{0xFFFF, 0, config.mMaxCommThreadEvents, 0, 0x02, config.mCommThreadStackDepth,
                0,      0},
      mProcessor(*this, mMetadata) {
    mObserving = mTable.attach(instance);
    ICommAdapterContext::setDefault(this);
}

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
    if (ICommAdapterContext::getDefault() == this) {
        ICommAdapterContext::setDefault(nullptr);
    }
    // Adapters may outlive the context (their creators free them later): none of them may
    // report to it once it is gone.
    {
        Lock lock(mMutex);
        while (CommAdapter* adapter = mAdapters.getFirst()) {
            mAdapters.unregisterAdapter(*adapter);
            adapter->detach();
        }
    }
    // A receive that found its adapter still attached may still be running on the receiver
    // thread; it must end before the context and its buffers go.
    if (IpReceiver* receiver = IpReceiver::getInstance()) {
        receiver->sync();
    }
}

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
        event.mType = EVENT_NONE;
    });
}

bool LatticeCommunication::isCommThread() const {
    LtThread* thread = mProcessor.getThread();
    return thread != nullptr && thread == LtThreadGetCurrent();
}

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

std::uint32_t LatticeCommunication::timeoutOrDefault(std::uint64_t timeoutMs) const {
    return clampMs(timeoutMs != 0 ? timeoutMs : mDefaultTimeoutMs);
}

IBufferPool& LatticeCommunication::getBufferPool() { return *mInstance.getBufferPool(); }

void LatticeCommunication::freeBuffer(Buffer* buffer) {
    IBufferPool* pool = mInstance.getBufferPool();
    if (buffer != nullptr && pool != nullptr) {
        pool->free(buffer);
    }
}

void LatticeCommunication::getStats(std::uint32_t& sent, std::uint32_t& received) const {
    sent = mSentBytes.load();
    received = mReceivedBytes.load();
}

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

// ---- Route state machine ----

std::int32_t LatticeCommunication::eventStateProcess(bool) {
    const std::uint32_t now = LtTimestampGet();
    std::int32_t wait;
    {
        Lock lock(mMutex);
        processRoutes(now);
        wait = routeWait(LtTimestampGet());
    }
    wait = std::min(wait, processSendRequests(LtTimestampGet()));
    std::int64_t ms = static_cast<std::int64_t>(wait) + kWaitSlackMs;
    ms = std::max<std::int64_t>(ms, kMinimumWaitMs);
    ms = std::min<std::int64_t>(ms, kNoWait);
    // Negative: queued events are handled at once, otherwise sleep at most that long.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms) | 0x80000000u);
}

void LatticeCommunication::processRoutes(std::uint32_t now) {
    for (std::uint16_t id = 1; id <= mTable.getSize(); ++id) {
        RoutingTableEntry* entry = mTable.getEntry(static_cast<std::uint8_t>(id));
        if (entry == nullptr) {
            continue;
        }
        if (entry->lifetime != 0 && remaining(entry->lifetime, now) < 1) {
            mTable.removeRoute(*entry);
            continue;
        }
        const RouteState state = entry->routeState;
        if (entry->disablePending != 0) {
            if (state != ROUTE_STATE_DISCONNECTING) {
                handleRouteError(*entry, kGatewayTimeout, "Adapter is being disabled");
            }
            continue;
        }
        if (state >= ROUTE_STATE_NOT_CONNECTED && state <= ROUTE_STATE_DISCONNECTING &&
            entry->isTimerArmed() && remaining(entry->routeStateTimeout, now) < 1) {
            switch (state) {
                case ROUTE_STATE_NOT_CONNECTED:
                    if ((entry->flags & RoutingTableEntry::kFlagInitiator) != 0) {
                        connectRoute(*entry);
                    } else {
                        handleRouteError(*entry, kGatewayTimeout,
                                         "Connection timeout elapsed while waiting hello");
                    }
                    break;
                case ROUTE_STATE_CONNECTING:
                    handleRouteError(*entry, kGatewayTimeout, "Connection timeouted");
                    break;
                case ROUTE_STATE_HANDSHAKING:
                    handleRouteError(*entry, kGatewayTimeout, "Handshake timeouted");
                    break;
                case ROUTE_STATE_ESTABLISHED:
                    handleRouteError(*entry, kGatewayTimeout,
                                     "Connection broken - no messages received");
                    break;
                default:
                    handleRouteError(*entry, kBadGateway, "Disconnection timeouted");
                    break;
            }
            continue;
        }
        if (state == ROUTE_STATE_ESTABLISHED && entry->isDirect() &&
            (entry->flags & RoutingTableEntry::kFlagKeepAlive) != 0 &&
            LtTimestampDifferenceMs(entry->lastMessageSent, now) >=
                static_cast<std::int32_t>(mKeepAliveMs.load())) {
            bool changed = false;
            Result result = sendControlFrame(*entry, MESSAGE_KEEP_ALIVE, 0, nullptr, 0, changed);
            if (!isSuccess(result) && !changed) {
                handleRouteError(*entry, result, "Keep-alive sending failed");
            }
        }
    }
}

std::int32_t LatticeCommunication::routeWait(std::uint32_t now) {
    std::int32_t wait = kNoWait;
    for (std::uint16_t id = 1; id <= mTable.getSize(); ++id) {
        const RoutingTableEntry* entry = mTable.getEntry(static_cast<std::uint8_t>(id));
        if (entry == nullptr) {
            continue;
        }
        if (entry->routeState == ROUTE_STATE_ESTABLISHED && entry->isDirect() &&
            (entry->flags & RoutingTableEntry::kFlagKeepAlive) != 0) {
            wait = std::min(wait, static_cast<std::int32_t>(mKeepAliveMs.load()) -
                                      LtTimestampDifferenceMs(entry->lastMessageSent, now));
        }
        if (entry->routeState != ROUTE_STATE_ADAPTER_DISABLED &&
            entry->routeState != ROUTE_STATE_ERROR && entry->isTimerArmed()) {
            wait = std::min(wait, remaining(entry->routeStateTimeout, now));
        }
    }
    return wait;
}

void LatticeCommunication::connectRoute(RoutingTableEntry& entry) {
    if (entry.isDirect() && entry.adapter == nullptr) {
        handleRouteError(entry, kBadGateway, "Failed to connect");
        return;
    }
    if (entry.isDirect()) {
        const std::uint32_t now = LtTimestampGet();
        entry.armTimer(
            LtTimestampIncrementMs(now, clampMs(entry.adapter->getTraits().connectTimeoutMs)));
        mTable.changeState(entry, ROUTE_STATE_CONNECTING);
        const std::uint8_t version = entry.entryVersion;
        const CommAddress address = entry.address;
        CommAdapter* adapter = entry.adapter;
        adapter->addReference();
        Result result;
        {
            Unlock unlock(mMutex);
            result = adapter->connect(address);
            adapter->releaseReference();
        }
        if (entry.entryVersion != version || entry.routeState != ROUTE_STATE_CONNECTING) {
            return;
        }
        if (result == kAccepted) {
            return;
        }
        if (result != kOk) {
            mTable.changeState(entry, ROUTE_STATE_NOT_CONNECTED);
            handleRouteError(entry, result, "Failed to connect");
            return;
        }
    }
    startHandshake(entry, "Handshake sending failed");
}

void LatticeCommunication::startHandshake(RoutingTableEntry& entry, const char* failureText) {
    const std::uint32_t now = LtTimestampGet();
    const std::uint64_t handshakeMs =
        entry.adapter != nullptr ? entry.adapter->getTraits().handshakeTimeoutMs : 0;
    entry.armTimer(LtTimestampIncrementMs(now, clampMs(handshakeMs)));
    mTable.changeState(entry, ROUTE_STATE_HANDSHAKING);
    bool changed = false;
    Result result = sendHello(entry, false, changed);
    if (!isSuccess(result) && !changed) {
        handleRouteError(entry, result, failureText);
    }
}

void LatticeCommunication::onConnectCompleted(CommAdapter& adapter, const CommAddress& address,
                                              Result result) {
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.getEntry(&adapter, address);
        if (entry == nullptr || entry->routeState != ROUTE_STATE_CONNECTING) {
            return;
        }
        if (result == kOk) {
            startHandshake(*entry, "Sending of handshake failed");
        } else {
            handleRouteError(*entry, result, "Failed to connect");
        }
    }
    wakeStateMachine();
}

void LatticeCommunication::onDisconnectCompleted(CommAdapter& adapter, const CommAddress& address,
                                                 Result result) {
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.getEntry(&adapter, address);
        if (entry == nullptr || entry->routeState != ROUTE_STATE_DISCONNECTING) {
            return;
        }
        if (result != kOk) {
            handleRouteError(*entry, result, "Failed to disconnect");
        } else if (entry->disablePending != 0) {
            entry->disablePending = 0;
            entry->disarmTimer();
            mTable.changeState(*entry, ROUTE_STATE_ADAPTER_DISABLED);
        } else {
            if ((entry->flags & kAllowReconnect) == kAllowReconnect) {
                entry->armTimer(LtTimestampIncrementMs(LtTimestampGet(), mReconnectMs.load()));
            } else {
                entry->disarmTimer();
            }
            mTable.changeState(*entry, ROUTE_STATE_NOT_CONNECTED);
        }
    }
    wakeStateMachine();
}

bool LatticeCommunication::handleRouteError(RoutingTableEntry& entry, Result result,
                                            const char* text) {
    const bool recoverable = isRecoverable(result);
    if (gSystemEventEnabled[COMM][WRN]) {
        char serial[KelvorSerial::kTextSize] = {};
        entry.serial.getSerial(serial);
        LtSystemEvent(COMM, WRN, "Route %s %serror %s: %s", serial, recoverable ? "" : "FATAL ",
                      getResultString(result), text);
    }
    const RouteState state = entry.routeState;
    switch (state) {
        case ROUTE_STATE_CONNECTING:
        case ROUTE_STATE_HANDSHAKING:
        case ROUTE_STATE_ESTABLISHED:
            if (entry.isDirect() && entry.adapter != nullptr) {
                entry.armTimer(LtTimestampIncrementMs(
                    LtTimestampGet(), clampMs(entry.adapter->getTraits().connectTimeoutMs)));
                mTable.changeState(entry, ROUTE_STATE_DISCONNECTING);
                const std::uint8_t version = entry.entryVersion;
                const CommAddress address = entry.address;
                CommAdapter* adapter = entry.adapter;
                adapter->addReference();
                Result answer;
                {
                    Unlock unlock(mMutex);
                    answer = state == ROUTE_STATE_CONNECTING
                                 ? adapter->cancelConnect(address, result)
                                 : adapter->disconnect(address);
                    adapter->releaseReference();
                }
                if (answer == kAccepted || entry.entryVersion != version ||
                    entry.routeState != ROUTE_STATE_DISCONNECTING) {
                    return false;
                }
                // A link the peer closed already is as good as disconnected: the route must
                // stay able to reconnect when the peer returns.
                if (answer != kOk && answer != kGone) {
                    mTable.changeState(entry, ROUTE_STATE_ERROR);
                    entry.disablePending = 0;
                    return true;
                }
            }
            break;
        case ROUTE_STATE_NOT_CONNECTED:
            break;
        case ROUTE_STATE_DISCONNECTING:
            mTable.changeState(entry, ROUTE_STATE_ERROR);
            entry.disablePending = 0;
            return true;
        default:
            entry.disablePending = 0;
            return false;
    }
    restRoute(entry, result);
    return true;
}

void LatticeCommunication::restRoute(RoutingTableEntry& entry, Result result) {
    if (entry.disablePending != 0) {
        // Taken down because its adapter is being disabled: it waits for the adapter, as
        // when the disconnection completes later.
        entry.disablePending = 0;
        entry.disarmTimer();
        mTable.changeState(entry, ROUTE_STATE_ADAPTER_DISABLED);
        return;
    }
    if (!isRecoverable(result)) {
        mTable.changeState(entry, ROUTE_STATE_ERROR);
    } else {
        if ((entry.flags & kAllowReconnect) == kAllowReconnect) {
            entry.armTimer(LtTimestampIncrementMs(LtTimestampGet(), mReconnectMs.load()));
        } else {
            entry.disarmTimer();
        }
        mTable.changeState(entry, ROUTE_STATE_NOT_CONNECTED);
    }
    entry.disablePending = 0;
}

Result LatticeCommunication::sendControlFrame(RoutingTableEntry& entry, std::uint8_t type,
                                              std::uint16_t requestId, const std::uint8_t* payload,
                                              std::uint32_t payloadLength, bool& changed) {
    changed = false;
    CommAdapter* adapter = entry.adapter;
    if (adapter == nullptr) {
        return kBadGateway;
    }
    IMessageDispatcher::RoutingInfo routing;
    routing.routed = !entry.isDirect();
    routing.destination = entry.serial;
    std::uint32_t headerLength = 0;
    const std::uint32_t frameLength =
        static_cast<std::uint32_t>(routing.routed ? DataMessageHeader::kRoutedSize
                                                  : DataMessageHeader::kSize) +
        payloadLength;
    Buffer* buffer = IMessageDispatcher::allocateBufferAndWriteHeader(
        adapter->getBufferPool(), IBufferPool::CommInternal, adapter->getTraits().linkHeaderSize,
        frameLength, type, requestId, &routing, headerLength);
    if (buffer == nullptr) {
        return kNoRoom;
    }
    if (payloadLength != 0) {
        std::memcpy(buffer->getPayload() + headerLength, payload, payloadLength);
    }
    entry.lastMessageSent = LtTimestampGet();
    const std::uint8_t version = entry.entryVersion;
    const RouteState state = entry.routeState;
    const CommAddress address = entry.address;
    adapter->addReference();
    Result result;
    {
        Unlock unlock(mMutex);
        result = adapter->send(address, buffer);
        adapter->releaseReference();
    }
    changed = entry.entryVersion != version || entry.routeState != state;
    if (result != kAccepted) {
        freeBuffer(buffer);
    }
    return result;
}

Result LatticeCommunication::sendHello(RoutingTableEntry& entry, bool acknowledgement,
                                       bool& changed) {
    HelloMessage hello;
    hello.version = acknowledgement ? entry.protocolVersion : HelloMessage::kHighestVersion;
    hello.highestVersion = HelloMessage::kHighestVersion;
    hello.routeByte = entry.remoteLatticeIdInLocalScope;
    hello.serial = KelvorSerial::ownSerial();
    std::memcpy(hello.latticeVersion, GetLatticeVersion(), kLatticeVersionSize);
    hello.linkFlags =
        HelloMessage::linkFlagsOf(entry.adapter != nullptr ? entry.adapter->getTraits().flags : 0);
    std::uint8_t body[HelloMessage::kSize];
    hello.write(body);
    return sendControlFrame(entry, acknowledgement ? MESSAGE_HELLO_ACKNOWLEDGEMENT : MESSAGE_HELLO,
                            0, body, HelloMessage::kSize, changed);
}

Result LatticeCommunication::handleHello(RoutingTableEntry* entry, CommAdapter& adapter,
                                         const CommAddress& address, const std::uint8_t* frame,
                                         std::uint32_t length) {
    const bool acknowledgement =
        DataMessageHeader::getMessageType(frame) == MESSAGE_HELLO_ACKNOWLEDGEMENT;
    const std::size_t bodyOffset = DataMessageHeader::getBodyOffset(frame);
    HelloMessage hello;
    // Outside input: a body too short for a hello is refused before it touches the route.
    if (length < bodyOffset ||
        !HelloMessage::read(frame + bodyOffset, length - bodyOffset, hello)) {
        return kBadRequest;
    }
    if (entry == nullptr) {
        if (acknowledgement) {
            return kBadGateway;
        }
        entry = mTable.addRoute(KelvorSerial(), &adapter, address, 0, false);
        if (entry == nullptr) {
            return kNoRoom;
        }
    }
    switch (entry->routeState) {
        case ROUTE_STATE_CONNECTING:
        case ROUTE_STATE_ESTABLISHED:
            if (std::strcmp(adapter.getName(), "Ble") == 0 && entry->serial != hello.serial) {
                const std::uint32_t now = LtTimestampGet();
                if (gSystemEventEnabled[COMM][WRN] &&
                    (!sBleRejected || LtTimestampDifferenceMs(sBleRejectTime, now) >
                                          static_cast<std::int32_t>(kBleRejectLogPeriodMs))) {
                    char present[KelvorSerial::kTextSize] = {};
                    char rejected[KelvorSerial::kTextSize] = {};
                    entry->serial.getSerial(present);
                    hello.serial.getSerial(rejected);
                    LtSystemEvent(COMM, WRN, "RVKAPP HACK: %s present, rejected %s", present,
                                  rejected);
                }
                sBleRejectTime = now;
                sBleRejected = true;
                return kOk;
            }
            if (!handleRouteError(*entry, kGatewayTimeout,
                                  "Dropping existing connection before reconnect")) {
                return kUnavailable;
            }
            ++entry->entryVersion;
            break;
        case ROUTE_STATE_DISCONNECTING:
            return kUnavailable;
        default:
            break;
    }
    std::uint8_t protocolVersion = 0;
    const Result check = hello.check(protocolVersion);
    if (check == kVersionNotSupported) {
        handleRouteError(*entry, kVersionNotSupported, "Local Lattice needs to be upgraded");
        return kVersionNotSupported;
    }
    if (check == kUpgradeRequired) {
        handleRouteError(*entry, kVersionNotSupported, "Remote Lattice needs to be upgraded");
        return kUpgradeRequired;
    }
    if (!hello.serial.isValid() || hello.serial == KelvorSerial::ownSerial()) {
        handleRouteError(*entry, kBadRequest, "Invalid serial number");
        return kBadRequest;
    }
    entry->protocolVersion = protocolVersion;
    entry->localLatticeIdInRemoteScope = hello.routeByte;
    entry->serial = hello.serial;
    std::memcpy(entry->remoteVersion, hello.latticeVersion, kLatticeVersionSize);
    entry->remoteVersion[3] = 0;
    std::uint8_t flags =
        static_cast<std::uint8_t>(entry->flags & ~(RoutingTableEntry::kFlagKeepAlive |
                                                   RoutingTableEntry::kFlagPeerReconnects |
                                                   RoutingTableEntry::kFlagPeerHelloBit2));
    if ((hello.linkFlags & 0x01) == 0) {
        flags |= RoutingTableEntry::kFlagKeepAlive;
    }
    if ((hello.linkFlags & 0x02) == 0) {
        flags |= RoutingTableEntry::kFlagPeerReconnects;
    }
    if ((hello.linkFlags & 0x04) != 0) {
        flags |= RoutingTableEntry::kFlagPeerHelloBit2;
    }
    entry->flags = flags;
    if (gSystemEventEnabled[COMM][EVT]) {
        char serial[KelvorSerial::kTextSize] = {};
        hello.serial.getSerial(serial);
        LtSystemEvent(COMM, EVT, "P-%u connection made to %s",
                      static_cast<unsigned>(protocolVersion), serial);
    }
    if ((entry->flags & RoutingTableEntry::kFlagKeepAlive) != 0) {
        entry->armTimer(LtTimestampIncrementMs(LtTimestampGet(), mLivenessMs.load()));
    } else {
        entry->disarmTimer();
    }
    mTable.changeState(*entry, ROUTE_STATE_ESTABLISHED);
    if (!acknowledgement) {
        bool changed = false;
        const Result result = sendHello(*entry, true, changed);
        if (changed) {
            return result;
        }
        if (!isSuccess(result)) {
            handleRouteError(*entry, result, "Sending of handshake ack failed");
            return result;
        }
    }
    return kOk;
}

bool LatticeCommunication::checkOriginAndHandleHello(RoutingTableEntry* entry, CommAdapter& adapter,
                                                     const CommAddress& address, Buffer* buffer,
                                                     Result& result) {
    const std::uint8_t* frame = buffer->getPayload();
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    if (type == MESSAGE_HELLO || type == MESSAGE_HELLO_ACKNOWLEDGEMENT) {
        {
            Lock lock(mMutex);
            result = handleHello(entry, adapter, address, frame, buffer->mLength);
        }
        wakeStateMachine();
        return true;
    }
    if (entry == nullptr || entry->routeState != ROUTE_STATE_ESTABLISHED) {
        result = kBadGateway;
        return true;
    }
    return false;
}

// ---- Receiving ----

Result LatticeCommunication::onDataReceived(CommAdapter& adapter, const CommAddress& address,
                                            Buffer* buffer) {
    if (buffer == nullptr) {
        return kBadRequest;
    }
    Result result = DataMessageHeader::check(buffer->getPayload(), buffer->mLength);
    if (result == kOk) {
        result = receiveFrame(adapter, address, buffer);
    }
    if (!isQuietResult(result)) {
        debugCheck(result, __LINE__);
    }
    if (result != kAccepted) {
        freeBuffer(buffer);
    }
    return result;
}

Result LatticeCommunication::receiveFrame(CommAdapter& adapter, const CommAddress& address,
                                          Buffer* buffer) {
    const std::uint8_t* frame = buffer->getPayload();
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    std::uint8_t routeId = 0;
    std::uint8_t protocolVersion = 0;
    bool isHello = false;
    Result helloResult = kOk;
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.getEntry(&adapter, address);
        if (type == MESSAGE_HELLO || type == MESSAGE_HELLO_ACKNOWLEDGEMENT) {
            isHello = true;
            helloResult = handleHello(entry, adapter, address, frame, buffer->mLength);
        } else if (entry == nullptr || entry->routeState != ROUTE_STATE_ESTABLISHED) {
            return kBadGateway;
        } else {
            if ((entry->flags & RoutingTableEntry::kFlagKeepAlive) != 0) {
                entry->armTimer(LtTimestampIncrementMs(LtTimestampGet(), mLivenessMs.load()));
            }
            routeId = entry->remoteLatticeIdInLocalScope;
            protocolVersion = entry->protocolVersion;
        }
    }
    if (isHello) {
        // Posted without the lock: LT_COMM may be waiting for it.
        wakeStateMachine();
        return helloResult;
    }
    return receiveData(routeId, protocolVersion, buffer);
}

Result LatticeCommunication::receiveData(std::uint8_t routeId, std::uint8_t protocolVersion,
                                         Buffer* buffer) {
    std::uint8_t* frame = buffer->getPayload();
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    if (type == MESSAGE_KEEP_ALIVE) {
        return kOk;
    }
    mReceivedBytes += DataMessageHeader::getPayloadLength(frame);
    const MessageClass messageClass = MessageTypeToClassMap::get(type);
    if (messageClass == CLASS_RESULT || messageClass == CLASS_RESOURCE_REQUEST) {
        // Bounded by the receive slots; the slot is given back once LT_COMM handled the frame.
        while (!LtSemaphoreTryWait(mReceiveSlots, kSlotPollMs)) {
            if (!mProcessor.isRunning()) {
                return kUnavailable;
            }
        }
        LtEvent event;
        event.mType = messageClass == CLASS_RESULT ? EVENT_RESPONSE : EVENT_RESOURCE_REQUEST;
        event.mWord2 = static_cast<std::uint16_t>(routeId | protocolVersion << 8);
        event.mWord8 = reinterpret_cast<std::uintptr_t>(buffer);
        const Result result = postResult(event);
        if (isSuccess(result)) {
            return kAccepted;
        }
        LtSemaphoreRelease(mReceiveSlots);
        return result;
    }
    IProtocol* protocol = IProtocol::tryGetInstance(protocolVersion);
    if (protocol == nullptr) {
        return kOk;
    }
    ResourceId resourceId;
    ClientId clientId;
    Result peeked = 0;
    const MessageClass peekedClass = protocol->getMessageHandler().peekMessage(
        frame, buffer->mLength, routeId, 0, resourceId, clientId, peeked);
    if (peekedClass == CLASS_NONE) {
        return kOk;
    }
    const std::uint8_t contextId = messageClass == CLASS_NOTIFICATION
                                       ? clientId.getExecutionContextId()
                                       : resourceId.getExecutionContextId();
    if (contextId != kContextId && mInstance.tryToFindExecutionContextById(contextId) != nullptr) {
        return deliverToContext(contextId, routeId, protocolVersion, buffer, 0);
    }
    if (messageClass == CLASS_PROVIDER_REQUEST) {
        sendDontUnderstand(routeId, DataMessageHeader::getRequestId(frame), clientId);
    }
    return kOk;
}

Result LatticeCommunication::deliverToContext(std::uint8_t contextId, std::uint8_t routeId,
                                              std::uint8_t protocolVersion, Buffer* buffer,
                                              std::uint32_t waitMs) {
    LocalExecutionContext* context = mInstance.tryToFindExecutionContextById(contextId);
    if (context == nullptr) {
        return kNoResponse;
    }
    LtEvent event;
    event.mType = LocalExecutionContext::eventTypeOfMessage(
        DataMessageHeader::getMessageType(buffer->getPayload()));
    event.mWord2 = static_cast<std::uint16_t>(routeId | protocolVersion << 8);
    event.mWord8 = reinterpret_cast<std::uintptr_t>(buffer);
    if (event.mType == EVENT_NONE) {
        return kBadRequest;
    }
    const Result result = context->getEventProcessor().dispatch(event, waitMs, true);
    return isSuccess(result) ? kAccepted : result;
}

void LatticeCommunication::sendDontUnderstand(std::uint8_t routeId, std::uint16_t requestId,
                                              ClientId clientId) {
    const std::uint16_t localClientId = clientId.getLocalClientId();
    const std::uint8_t payload[kDontUnderstandLength] = {
        static_cast<std::uint8_t>(kNotImplemented & 0xFF),
        static_cast<std::uint8_t>(kNotImplemented >> 8),
        static_cast<std::uint8_t>(localClientId & 0xFF),
        static_cast<std::uint8_t>(localClientId >> 8),
        0,
        0};
    Lock lock(mMutex);
    RoutingTableEntry* entry = mTable.getEntry(routeId);
    if (entry != nullptr && entry->routeState == ROUTE_STATE_ESTABLISHED) {
        bool changed = false;
        sendControlFrame(*entry, MESSAGE_DONT_UNDERSTAND, requestId, payload, kDontUnderstandLength,
                         changed);
    }
}

void LatticeCommunication::handle(const LtEvent& event) {
    switch (event.mType) {
        case EVENT_SEND:
            handleSendRequest(
                *reinterpret_cast<SendRequest*>(static_cast<std::uintptr_t>(event.mWord8)));
            break;
        case EVENT_SEND_COMPLETED:
            handleSendCompleted(bufferOf(event), event.mWord2);
            break;
        case EVENT_RESPONSE:
            handleResponse(event);
            LtSemaphoreRelease(mReceiveSlots);
            break;
        case EVENT_RESOURCE_REQUEST:
            handleResourceRequest(event);
            LtSemaphoreRelease(mReceiveSlots);
            break;
        default:
            break;
    }
}

void LatticeCommunication::handleResponse(const LtEvent& event) {
    Buffer* buffer = bufferOf(event);
    std::uint8_t* frame = buffer->getPayload();
    const std::uint32_t length = buffer->mLength;
    const std::uint8_t routeId = static_cast<std::uint8_t>(event.mWord2);
    const std::uint8_t protocolVersion = static_cast<std::uint8_t>(event.mWord2 >> 8);
    const std::uint16_t requestId = DataMessageHeader::getRequestId(frame);
    const auto findAwaiting = [this, requestId](std::uint16_t localClientId) -> SendRequest* {
        for (SendRequest* request = mActive; request != nullptr; request = request->next) {
            if (request->state == SendRequest::AWAITING && request->requestId == requestId &&
                request->clientId.getLocalClientId() == localClientId) {
                return request;
            }
        }
        return nullptr;
    };

    const std::size_t bodyOffset = DataMessageHeader::getBodyOffset(frame);
    if (DataMessageHeader::getMessageType(frame) == MESSAGE_DONT_UNDERSTAND) {
        if (DataMessageHeader::getPayloadLength(frame) ==
            bodyOffset - DataMessageHeader::kSize + kDontUnderstandLength) {
            const std::uint8_t* body = frame + bodyOffset;
            const Result failure = static_cast<Result>(body[0] | body[1] << 8);
            SendRequest* request = findAwaiting(static_cast<std::uint16_t>(body[2] | body[3] << 8));
            if (request != nullptr) {
                returnError(*request, failure);
                removeRequest(*request);
            }
        }
        freeBuffer(buffer);
        return;
    }
    IProtocol* protocol = IProtocol::tryGetInstance(protocolVersion);
    ClientId clientId;
    if (protocol == nullptr ||
        !protocol->getMessageHandler().peekClientIdFromResultMessage(frame, length, clientId)) {
        freeBuffer(buffer);
        return;
    }
    SendRequest* request = findAwaiting(clientId.getLocalClientId());
    if (request != nullptr) {
        removeRequest(*request);
    } else if ((clientId.getFlags() & ClientId::kNoResponse) == 0) {
        freeBuffer(buffer);  // too late: the client was told of the time-out already
        return;
    }
    const Result result = deliverToContext(clientId.getExecutionContextId(), routeId,
                                           protocolVersion, buffer, kContextWaitMs);
    if (result != kAccepted) {
        debugCheck(result, __LINE__);
        freeBuffer(buffer);
    }
}

void LatticeCommunication::handleResourceRequest(const LtEvent& event) {
    Buffer* buffer = bufferOf(event);
    IProtocol* protocol = IProtocol::tryGetInstance(static_cast<std::uint8_t>(event.mWord2 >> 8));
    if (protocol != nullptr) {
        protocol->getMessageHandler().handleMessage(mInstance,
                                                    static_cast<std::uint8_t>(event.mWord2),
                                                    buffer->getPayload(), buffer->mLength);
    }
    freeBuffer(buffer);
}

// ---- Sending ----

Result LatticeCommunication::prepareRoute(std::uint8_t routeId, RouteSnapshot& snapshot) {
    Lock lock(mMutex);
    return prepareRoute(mTable.getEntry(routeId), snapshot);
}

Result LatticeCommunication::prepareRoute(RoutingTableEntry* entry, RouteSnapshot& snapshot) {
    if (entry == nullptr || entry->routeState != ROUTE_STATE_ESTABLISHED ||
        entry->adapter == nullptr) {
        return kBadGateway;
    }
    IProtocol* protocol = IProtocol::tryGetInstance(entry->protocolVersion);
    if (protocol == nullptr) {
        return kBadGateway;
    }
    snapshot.handle = entry->getHandle();
    snapshot.routing.routed = !entry->isDirect();
    snapshot.routing.destination = entry->serial;
    snapshot.pool = &entry->adapter->getBufferPool();
    snapshot.payloadOffset = entry->adapter->getTraits().linkHeaderSize;
    snapshot.dispatcher = &protocol->getMessageDispatcher();
    return kOk;
}

Result LatticeCommunication::asyncGetResource(std::uint16_t requestId, const char* path,
                                              ClientId clientId, std::uint64_t timeoutMs) {
    if (path == nullptr) {
        return kBadRequest;
    }
    RouteSnapshot snapshot;
    const char* remotePath = path;
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = nullptr;
        if (Ascii7String::noCaseCmp(path, "/Net/", 5) == 0) {
            const char* serialStart = path + 5;
            const char* slash = std::strchr(serialStart, '/');
            const std::size_t serialLength = slash != nullptr
                                                 ? static_cast<std::size_t>(slash - serialStart)
                                                 : std::strlen(serialStart);
            if (serialLength > kMaxSerialLength) {
                return kBadRequest;
            }
            char serialText[kMaxSerialLength + 1] = {};
            std::memcpy(serialText, serialStart, serialLength);
            KelvorSerial serial;
            serial.reset(serialText);
            entry = mTable.getEntry(serial);
            remotePath = slash != nullptr ? slash : serialStart + serialLength;
        } else {
            entry = mTable.getBuddy();
        }
        if (entry == nullptr || !entry->isInUse()) {
            return kNotFound;
        }
        const Result prepared = prepareRoute(entry, snapshot);
        if (prepared != kOk) {
            return prepared;
        }
    }
    DispatchHelper helper(*this, snapshot, timeoutOrDefault(timeoutMs),
                          ResourceId(ID_INVALID_RESOURCE), clientId);
    return snapshot.dispatcher->dispatchResourceGetRequest(requestId, remotePath, clientId, helper,
                                                           &snapshot.routing, true);
}

Result LatticeCommunication::dispatchResourceGetRequest(std::uint8_t routeId,
                                                        std::uint16_t requestId, const char* path,
                                                        ClientId clientId,
                                                        std::uint64_t timeoutMs) {
    RouteSnapshot snapshot;
    const Result prepared = prepareRoute(routeId, snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, timeoutOrDefault(timeoutMs),
                          ResourceId(ID_INVALID_RESOURCE), clientId);
    return snapshot.dispatcher->dispatchResourceGetRequest(requestId, path, clientId, helper,
                                                           &snapshot.routing, true);
}

Result LatticeCommunication::dispatchResourceReleaseRequest(std::uint16_t requestId,
                                                            ResourceId resourceId,
                                                            ClientId clientId,
                                                            std::uint64_t timeoutMs) {
    RouteSnapshot snapshot;
    const Result prepared = prepareRoute(resourceId.getLatticeId(), snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, timeoutOrDefault(timeoutMs), resourceId, clientId);
    return snapshot.dispatcher->dispatchResourceReleaseRequest(requestId, resourceId, clientId,
                                                               helper, &snapshot.routing, true);
}

Result LatticeCommunication::dispatchProviderRequest(const Request& request,
                                                     const ParameterList& parameters,
                                                     std::uint64_t timeoutMs) {
    RouteSnapshot snapshot;
    const Result prepared = prepareRoute(request.getResourceId().getLatticeId(), snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, timeoutOrDefault(timeoutMs), request.getResourceId(),
                          request.getClientId());
    return snapshot.dispatcher->dispatchProviderRequest(request, parameters, helper,
                                                        &snapshot.routing, true);
}

Result LatticeCommunication::dispatchClientResult(const Request& request, Result result,
                                                  const Value& value) {
    RouteSnapshot snapshot;
    const Result prepared = prepareRoute(request.getClientId().getLatticeId(), snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, 0, request.getResourceId(), request.getClientId());
    return snapshot.dispatcher->dispatchClientResult(request, result, value, helper,
                                                     &snapshot.routing, true);
}

Result LatticeCommunication::dispatchClientOnNotify(ClientId clientId, ResourceId resourceId,
                                                    const Value& value,
                                                    const ParameterList& parameters) {
    RouteSnapshot snapshot;
    const Result prepared = prepareRoute(clientId.getLatticeId(), snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, 0, resourceId, clientId);
    return snapshot.dispatcher->dispatchClientOnNotify(clientId, resourceId, value, parameters,
                                                       helper, &snapshot.routing, true);
}

Result LatticeCommunication::dispatch(RoutingTableEntryHandle handle, Buffer* buffer,
                                      std::uint64_t timeoutMs, ResourceId resourceId,
                                      ClientId clientId) {
    if (buffer == nullptr) {
        return kBadRequest;
    }
    const bool onCommThread = isCommThread();
    const std::uint16_t index =
        mSendRequests.allocate(onCommThread ? 0 : EventProcessor::kWaitForeverMs);
    if (index == Pool::kNoIndex) {
        freeBuffer(buffer);
        return kNoRoom;
    }
    SendRequest& request = *mSendRequests.get<SendRequest>(index);
    const std::uint8_t* frame = buffer->getPayload();
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    const MessageClass messageClass = MessageTypeToClassMap::get(type);
    const bool isRequest =
        messageClass == CLASS_RESOURCE_REQUEST || messageClass == CLASS_PROVIDER_REQUEST;
    request.next = nullptr;
    request.state = SendRequest::IDLE;
    request.deadline = 0;
    request.adapter = nullptr;
    request.route = handle;
    request.buffer = buffer;
    request.timeout = timeoutMs;
    request.typeAndReport = static_cast<std::uint8_t>(
        type |
        (isRequest && (clientId.getFlags() & ClientId::kNoResponse) == 0 ? SendRequest::kReportBit
                                                                         : 0));
    request.requestId = DataMessageHeader::getRequestId(frame);
    request.resourceId = resourceId;
    request.clientId = clientId;
    if (onCommThread) {
        handleSendRequest(request);
        return kAccepted;
    }
    LtEvent event;
    event.mType = EVENT_SEND;
    event.mWord8 = reinterpret_cast<std::uintptr_t>(&request);
    const Result result = postResult(event);
    if (!isSuccess(result)) {
        freeRequest(request);
    }
    return result;
}

void LatticeCommunication::handleSendRequest(SendRequest& request) {
    const Result result = sendRequest(request);
    if (result == kAccepted) {
        request.next = mActive;
        mActive = &request;
        return;
    }
    if (result != kOk) {
        returnError(request, result);
        if (!isQuietResult(result)) {
            debugCheck(result, __LINE__);
        }
    }
    freeRequest(request);
}

Result LatticeCommunication::sendRequest(SendRequest& request) {
    CommAdapter* adapter = nullptr;
    CommAddress address;
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.getEntry(request.route);
        if (entry == nullptr || entry->routeState != ROUTE_STATE_ESTABLISHED ||
            entry->adapter == nullptr) {
            return kBadGateway;
        }
        adapter = entry->adapter;
        const std::uint32_t now = LtTimestampGet();
        request.deadline =
            LtTimestampIncrementMs(now, clampMs(adapter->getTraits().handshakeTimeoutMs));
        mSentBytes += DataMessageHeader::getPayloadLength(request.buffer->getPayload());
        entry->lastMessageSent = now;
        address = entry->address;
        adapter->addReference();
    }
    const Result result = adapter->send(address, request.buffer);
    if (result == kAccepted) {
        request.state = SendRequest::SENDING;
        request.adapter = adapter;  // keeps its reference until the completion
        return kAccepted;
    }
    adapter->releaseReference();
    if (result != kOk) {
        return result;
    }
    if (request.timeout == 0) {
        return kOk;
    }
    request.state = SendRequest::AWAITING;
    request.deadline = LtTimestampIncrementMs(LtTimestampGet(), clampMs(request.timeout));
    freeBuffer(request.buffer);
    request.buffer = nullptr;
    return kAccepted;
}

void LatticeCommunication::onSendCompleted(Buffer* buffer, Result result) {
    LtEvent event;
    event.mType = EVENT_SEND_COMPLETED;
    event.mWord2 = static_cast<std::uint16_t>(result);
    event.mWord8 = reinterpret_cast<std::uintptr_t>(buffer);
    if (!isSuccess(postResult(event))) {
        freeBuffer(buffer);
    }
}

void LatticeCommunication::handleSendCompleted(Buffer* buffer, Result result) {
    for (SendRequest* request = mActive; request != nullptr; request = request->next) {
        if (request->buffer != buffer) {
            continue;
        }
        if (request->state == SendRequest::CANCELLED) {
            removeRequest(*request);
        } else if (request->state == SendRequest::SENDING) {
            if (request->adapter != nullptr) {
                request->adapter->releaseReference();
                request->adapter = nullptr;
            }
            if (result != kOk) {
                returnError(*request, result);
                removeRequest(*request);
            } else if (request->timeout != 0) {
                request->state = SendRequest::AWAITING;
                request->deadline =
                    LtTimestampIncrementMs(LtTimestampGet(), clampMs(request->timeout));
                freeBuffer(request->buffer);
                request->buffer = nullptr;
            } else {
                removeRequest(*request);
            }
        }
        return;
    }
    const std::uint8_t type = buffer != nullptr
                                  ? DataMessageHeader::getMessageType(buffer->getPayload())
                                  : static_cast<std::uint8_t>(MESSAGE_NONE);
    if (type == MESSAGE_HELLO || type == MESSAGE_HELLO_ACKNOWLEDGEMENT ||
        type == MESSAGE_KEEP_ALIVE || type == MESSAGE_DONT_UNDERSTAND) {
        freeBuffer(buffer);
    }
}

std::int32_t LatticeCommunication::processSendRequests(std::uint32_t now) {
    std::int32_t wait = kNoWait;
    SendRequest* request = mActive;
    while (request != nullptr) {
        SendRequest* next = request->next;
        if (request->state == SendRequest::SENDING || request->state == SendRequest::AWAITING) {
            const std::int32_t left = remaining(request->deadline, now);
            Result failure = 0;
            if (left < 1) {
                failure = kRequestTimeout;
            } else {
                Lock lock(mMutex);
                if (mTable.getEntry(request->route) == nullptr) {
                    failure = kBadGateway;
                }
            }
            if (failure == 0) {
                wait = std::min(wait, left);
            } else if (request->state == SendRequest::SENDING) {
                request->state = SendRequest::CANCELLED;
                CommAdapter* adapter = request->adapter;
                request->adapter = nullptr;
                const Result cancelled = adapter->cancelSend(request->buffer, failure);
                adapter->releaseReference();
                returnError(*request, failure);
                if (cancelled == kOk) {
                    removeRequest(*request);
                }
            } else {
                returnError(*request, failure);
                removeRequest(*request);
            }
        }
        request = next;
    }
    return wait;
}

void LatticeCommunication::returnError(SendRequest& sent, Result result) {
    const std::uint8_t type = sent.typeAndReport & SendRequest::kTypeMask;
    const MessageClass messageClass = MessageTypeToClassMap::get(type);
    RequestType requestType = REQUEST_GET;
    if ((sent.typeAndReport & SendRequest::kReportBit) == 0 ||
        (messageClass != CLASS_RESOURCE_REQUEST && messageClass != CLASS_PROVIDER_REQUEST) ||
        !requestTypeOfMessage(type, requestType)) {
        return;
    }
    sent.typeAndReport &= static_cast<std::uint8_t>(~SendRequest::kReportBit);
    Request request(Request::KIND_PENDING, requestType, sent.requestId, sent.clientId,
                    sent.resourceId);
    LocalExecutionContext* context =
        mInstance.tryToFindExecutionContextById(sent.clientId.getExecutionContextId());
    if (context != nullptr) {
        context->dispatchClientResult(request, result, Value::Empty, false);
    }
    request.setHandled();
}

void LatticeCommunication::removeRequest(SendRequest& request) {
    SendRequest** link = &mActive;
    while (*link != nullptr && *link != &request) {
        link = &(*link)->next;
    }
    if (*link == &request) {
        *link = request.next;
    }
    request.next = nullptr;
    freeRequest(request);
}

void LatticeCommunication::freeRequest(SendRequest& request) {
    request.state = SendRequest::IDLE;
    freeBuffer(request.buffer);
    request.buffer = nullptr;
    mSendRequests.deallocate(mSendRequests.getKey(&request));
}

}  // namespace lattice
