#pragma once

#include <atomic>
#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/pool/BlockingFreeListPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/transport/CommAdapterContext.h"
#include "lattice/middleware/transport/CommAdapterList.h"
#include "lattice/middleware/transport/RoutingTable.h"

struct LtRecursiveMutex;
struct LtSemaphore;

namespace lattice {

class Lattice;
class ParameterList;
class Request;
class Value;

// The execution context that talks to remote lattices ("LT_COMM", id 15). It owns the routing
// table and the adapter list, drives every route (connect, hello, keep-alive, liveness,
// reconnect) and carries requests, results and notifications to and from remote lattices.
// Adapters report to it from their own threads; all route timing runs on its thread.
class LatticeCommunication final : public IExecutionContext, public ICommAdapterContext {
public:
    static constexpr std::uint8_t kContextId = 15;

    // Peers rely on this cadence; only tests shorten it (setTimingForTest).
    static constexpr std::uint32_t kKeepAliveMs = 15000;
    static constexpr std::uint32_t kLivenessMs = 32000;
    static constexpr std::uint32_t kReconnectMs = 60000;

    // Events of the LT_COMM queue.
    enum EventKind : std::uint8_t {
        EVENT_SEND = 1,
        EVENT_SEND_COMPLETED = 2,
        EVENT_RESPONSE = 3,
        EVENT_RESOURCE_REQUEST = 4,
        EVENT_WAKE = 5,
    };

    LatticeCommunication(Lattice& instance, const Config& config);
    ~LatticeCommunication() override;
    LatticeCommunication(const LatticeCommunication&) = delete;
    LatticeCommunication& operator=(const LatticeCommunication&) = delete;

    // IExecutionContext
    const char* getName() const override { return "LT_COMM"; }
    std::uint8_t getId() const override { return kContextId; }
    EventProcessor& getEventProcessor() override { return mProcessor; }
    void handle(const LtEvent& event) override;
    std::int32_t eventStateProcess(bool eventPending) override;

    bool init() { return mProcessor.init(); }
    // Stops the thread, lets go of the instance as routing-table observer and detaches every
    // registered adapter.
    void terminate();
    std::uint32_t probeStatus();

    // ICommAdapterContext: adapter list and route administration, from any thread.
    void registerAdapter(CommAdapter& adapter) override;
    void unregisterAdapter(CommAdapter& adapter) override;
    RoutingTableEntryHandle addRoute(const KelvorSerial& serial, CommAdapter* adapter,
                                     const CommAddress& address, std::uint32_t lifetime,
                                     bool buddy) override;
    RoutingTableEntryHandle addRoute(const KelvorSerial& serial, CommAdapter* adapter,
                                     const CommAddress& address, RoutingTableEntryHandle handle,
                                     std::uint8_t hops, std::uint8_t sequenceNumber,
                                     std::uint32_t lifetime);
    Result removeRoute(RoutingTableEntryHandle handle, CommAdapter* adapter) override;
    Result removeRoute(const CommAddress& address, CommAdapter* adapter) override;
    Result removeRoutes(CommAdapter* adapter) override;
    Result enableRoutes(CommAdapter* adapter) override;
    Result disableRoutes(CommAdapter* adapter, bool graceful) override;
    Result retryRoute(RoutingTableEntryHandle handle, CommAdapter* adapter) override;
    void wakeStateMachine() override;
    IBufferPool& getBufferPool() override;

    // Adapter completions and received frames, on adapter threads.
    void onConnectCompleted(CommAdapter& adapter, const CommAddress& address,
                            Result result) override;
    void onDisconnectCompleted(CommAdapter& adapter, const CommAddress& address,
                               Result result) override;
    Result onDataReceived(CommAdapter& adapter, const CommAddress& address,
                          Buffer* buffer) override;
    void onSendCompleted(Buffer* buffer, Result result) override;

    // For a caller that looked the entry up itself: hellos and acknowledgements are handled
    // (consumed = true, result their answer); other frames are left to the caller when the
    // route is ESTABLISHED (consumed = false), else refused with 502.
    bool checkOriginAndHandleHello(RoutingTableEntry* entry, CommAdapter& adapter,
                                   const CommAddress& address, Buffer* buffer, Result& result);

    // Outbound, from any thread. Each picks its route and answers 502 when that route is not
    // ESTABLISHED.
    Result asyncGetResource(std::uint16_t requestId, const char* path, ClientId clientId,
                            std::uint64_t timeoutMs);
    Result dispatchResourceGetRequest(std::uint8_t routeId, std::uint16_t requestId,
                                      const char* path, ClientId clientId, std::uint64_t timeoutMs);
    Result dispatchResourceReleaseRequest(std::uint16_t requestId, ResourceId resourceId,
                                          ClientId clientId, std::uint64_t timeoutMs);
    Result dispatchProviderRequest(const Request& request, const ParameterList& parameters,
                                   std::uint64_t timeoutMs);
    Result dispatchClientResult(const Request& request, Result result, const Value& value);
    Result dispatchClientOnNotify(ClientId clientId, ResourceId resourceId, const Value& value,
                                  const ParameterList& parameters);

    // Hands a finished frame to LT_COMM for sending over the route; takes the buffer over.
    Result dispatch(RoutingTableEntryHandle handle, Buffer* buffer, std::uint64_t timeoutMs,
                    ResourceId resourceId, ClientId clientId);

    void getStats(std::uint32_t& sent, std::uint32_t& received) const;
    RoutingTable& getRoutingTable() { return mTable; }
    Result getAdapterName(std::uint32_t index, std::size_t size, char* buffer);
    Result probeAdapterState(std::uint32_t index, CommAdapter::AdapterState& state);

    // Peers rely on the defaults; tests shorten them to run in seconds.
    void setTimingForTest(std::uint32_t keepAliveMs, std::uint32_t livenessMs,
                          std::uint32_t reconnectMs);
    // How long a route that failed waits before it is connected again.
    std::uint32_t getReconnectMs() const { return mReconnectMs.load(); }

private:
    // Changes the routing table under the lock; on success the state machine looks again.
    template <typename Change>
    Result changeRoutes(Change change);
    struct SendRequest {
        enum State : std::uint32_t {
            IDLE = 0,
            SENDING = 1,    // the adapter holds the buffer
            AWAITING = 2,   // sent, the response is awaited
            CANCELLED = 3,  // given up while the adapter still holds the buffer
        };
        static constexpr std::uint8_t kReportBit = 0x80;
        static constexpr std::uint8_t kTypeMask = 0x1F;

        SendRequest* next = nullptr;
        std::uint32_t state = IDLE;
        std::uint32_t deadline = 0;
        CommAdapter* adapter = nullptr;
        RoutingTableEntryHandle route;
        Buffer* buffer = nullptr;
        std::uint64_t timeout = 0;
        std::uint8_t typeAndReport = 0;
        std::uint16_t requestId = 0;
        ResourceId resourceId;
        ClientId clientId;
    };

    // What a message needs of its route, collected under the lock.
    struct RouteSnapshot {
        RoutingTableEntryHandle handle;
        IMessageDispatcher::RoutingInfo routing;
        IBufferPool* pool = nullptr;
        std::uint32_t payloadOffset = 0;
        IMessageDispatcher* dispatcher = nullptr;
    };

    class DispatchHelper;
    class Unlock;

    void post(const LtEvent& event);
    Result postResult(const LtEvent& event);
    bool isCommThread() const;
    std::uint32_t timeoutOrDefault(std::uint64_t timeoutMs) const;

    // Routes (the lock held).
    void processRoutes(std::uint32_t now);
    std::int32_t routeWait(std::uint32_t now);
    void connectRoute(RoutingTableEntry& entry);
    void startHandshake(RoutingTableEntry& entry, const char* failureText);
    bool handleRouteError(RoutingTableEntry& entry, Result result, const char* text);
    void restRoute(RoutingTableEntry& entry, Result result);
    // Sends a hello, acknowledgement, keep-alive or don't-understand; changed tells whether
    // the route changed while the lock was released.
    Result sendControlFrame(RoutingTableEntry& entry, std::uint8_t type, std::uint16_t requestId,
                            const std::uint8_t* payload, std::uint32_t payloadLength,
                            bool& changed);
    Result sendHello(RoutingTableEntry& entry, bool acknowledgement, bool& changed);
    Result handleHello(RoutingTableEntry* entry, CommAdapter& adapter, const CommAddress& address,
                       const std::uint8_t* frame, std::uint32_t length);
    Result receiveFrame(CommAdapter& adapter, const CommAddress& address, Buffer* buffer);
    Result receiveData(std::uint8_t routeId, std::uint8_t protocolVersion, Buffer* buffer);
    void sendDontUnderstand(std::uint8_t routeId, std::uint16_t requestId, ClientId clientId);
    Result deliverToContext(std::uint8_t contextId, std::uint8_t routeId,
                            std::uint8_t protocolVersion, Buffer* buffer, std::uint32_t waitMs);

    // Sending (LT_COMM thread).
    Result prepareRoute(std::uint8_t routeId, RouteSnapshot& snapshot);
    Result prepareRoute(RoutingTableEntry* entry, RouteSnapshot& snapshot);
    void handleSendRequest(SendRequest& request);
    Result sendRequest(SendRequest& request);
    void handleSendCompleted(Buffer* buffer, Result result);
    void handleResponse(const LtEvent& event);
    void handleResourceRequest(const LtEvent& event);
    std::int32_t processSendRequests(std::uint32_t now);
    void returnError(SendRequest& request, Result result);
    void removeRequest(SendRequest& request);
    void freeRequest(SendRequest& request);
    void freeBuffer(Buffer* buffer);
    void releaseQueuedEvents();

    Lattice& mInstance;
    LtRecursiveMutex* mMutex;
    RoutingTable mTable;
    CommAdapterList mAdapters;
    Pool::TypeAdapter<SendRequest> mSendTypeAdapter;
    BlockingFreeListPoolAllocator mSendAllocator;
    Pool mSendRequests;
    SendRequest* mActive = nullptr;
    LtSemaphore* mReceiveSlots;
    std::uint32_t mDefaultTimeoutMs;
    std::atomic<std::uint32_t> mKeepAliveMs{kKeepAliveMs};
    std::atomic<std::uint32_t> mLivenessMs{kLivenessMs};
    std::atomic<std::uint32_t> mReconnectMs{kReconnectMs};
    metadata::ExecutionContext mMetadata;
    EventProcessor mProcessor;
    std::atomic<std::uint32_t> mSentBytes{0};
    std::atomic<std::uint32_t> mReceivedBytes{0};
    bool mObserving = false;
};

}  // namespace lattice
