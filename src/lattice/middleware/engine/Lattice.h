#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/base/Functor.h"
#include "lattice/middleware/base/ProviderId.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/engine/ContextSetup.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/protocol/MessageHandler.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/protocol/RequestOptions.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/resources/SubscriptionVisitor.h"
#include "lattice/middleware/transport/RoutingTable.h"

struct LtRecursiveMutex;
struct LtThread;

namespace lattice {

class BufferPool;
class ExecutionContextMap;
class IBufferPool;
class IExecutionContext;
class LatticeCommunication;
class LocalExecutionContext;
class ParameterList;
class PathParameterCache;
class ResourceClient;
class ResourceMetadata;
class ResourceProvider;
class SubscriptionRegistry;
class TimerPool;
struct StreamTransfer;
class Value;

// The middleware of this process: registries, mounted metadata, execution contexts, and the
// routing of every request, result and notification between them.
class Lattice final : public IRoutingTableObserver, public IMessageHandler::IHandler {
public:
    // Origins printed by the context check.
    enum ContextCheckOrigin : std::uint8_t {
        ORIGIN_REGISTER_PROVIDER_RESOURCES = 0,
        ORIGIN_UNREGISTER_PROVIDER_RESOURCES = 1,
        ORIGIN_RETURN_RESULT = 2,
        ORIGIN_UPDATE_RESOURCE = 3,
        ORIGIN_IS_RESOURCE_SUBSCRIBED = 4,
        ORIGIN_ENUMERATE_SUBSCRIPTIONS = 5,
        ORIGIN_ASYNC_GET_RESOURCE = 7,
        ORIGIN_ASYNC_RELEASE_RESOURCE = 8,
        ORIGIN_ASYNC_REQUEST = 9,
    };

    enum RemoveSubscriptionsMode : std::uint8_t { REMOVE_BY_LATTICE = 0, REMOVE_BY_CLIENT = 1 };
    struct RemoveSubscriptionsParams {
        std::uint8_t mContextId;
        RemoveSubscriptionsMode mMode;
        std::uint16_t mId;  // lattice id or local client id
    };

    static Lattice& getInstance();
    static std::uint32_t probeStatus();

    void initialize(const char* serial, const Config& config);
    void deinitialize();
    bool isInitialized() const { return mBufferPool != nullptr; }

    // Registries
    Result bindProvider(ResourceProvider& provider);
    Result unbindProvider(ResourceProvider& provider);
    Result bindClient(ResourceClient& client);
    Result unbindClient(ResourceClient& client);
    ResourceProvider* getLocalProviderById(std::uint16_t localProviderId);
    ResourceClient* getLocalClientById(ClientId clientId);
    ResourceClient* getLocalClientById(std::uint16_t localClientId);
    const char* getLocalClientNameById(ClientId clientId);
    ResourceClient* getLocalClientByName(const char* name);
    std::uint16_t getClientCapacity() const;
    std::uint16_t getProviderCapacity() const;
    LocalExecutionContext* getExecutionContextByLocalClientId(std::uint16_t localClientId);

    // Metadata
    Result registerResourceSubtree(ResourceId mountResourceId, const MetadataMap& metadata,
                                   IContextFactory* contextFactory);
    Result unregisterResourceSubtree(const MetadataMap& metadata);
    Result getFullResourcePath(std::uint16_t localResourceId,
                               char (&buffer)[internal::ResourceTree::kPathBufferSize]);
    std::uint8_t getNextAvailableApiId();
    Result getLocalResource(const char* path, ResourceId& resourceId, ClientId clientId,
                            bool createInstance);
    bool getResourceMetadataById(std::uint16_t localResourceId, ResourceMetadata& metadata);
    ProviderId getResourceProviderIdByResourceId(ResourceId resourceId);
    Result registerProviderResources(std::uint16_t count, const std::uint16_t* localResourceIds,
                                     ProviderId providerId);
    Result unregisterProviderResources(std::uint16_t count, const std::uint16_t* localResourceIds,
                                       ProviderId providerId);
    Result bypassProvider(ResourceId resourceId, std::uint16_t localProviderId,
                          std::uint16_t& previousProviderId);
    bool isBypassedResource(const internal::ResourceSubscriptionData& data);

    // Execution contexts
    LocalExecutionContext* getExecutionContextById(std::uint8_t id);
    LocalExecutionContext* tryToFindExecutionContextById(std::uint8_t id);
    LocalExecutionContext* tryToFindExecutionContextByName(const char* name);
    // Local contexts and, for 15, the communication context.
    IExecutionContext* getExecutionContext(std::uint8_t id);
    std::uint8_t getCurrentContextId();
    void emergencyCleanupAllContexts();
    // Prints the diagnostic dump, once per run of the middleware.
    void crashDump();
    // Queues a timer event on the owner's context; false when it could not be queued.
    bool onEntityOsTimerMessage(std::uint8_t contextId, std::uint16_t ownerId,
                                std::uint16_t timerIndex);
    void handleEntityTimerMessage(std::uint16_t ownerId, std::uint16_t timerIndex);

    // Requests and results
    Result asyncGetResource(const char* path, ClientId clientId, std::uint16_t requestId,
                            std::uint64_t timeoutMs);
    Result releaseResource(ResourceId resourceId, ClientId clientId, bool release);
    Result asyncReleaseResource(ResourceId resourceId, ClientId clientId, std::uint16_t requestId,
                                std::uint64_t timeoutMs);
    Result asyncRequest(Request& request, const ParameterList& parameters,
                        const ResourceClient_AsyncRequestOptions& options);
    Result dispatchProviderRequest(Request& request, const ParameterList& parameters,
                                   const ResourceClient_AsyncRequestOptions& options);
    Result returnResult(ProviderId providerId, Request& request, Result result,
                        const ResourceProvider_ResponseOptions& options, const Value& value);
    Result dispatchClientResult(Request& request, Result result, const Value& value,
                                bool forceAsync);
    Result returnRemoteResult(Request& request, Result result);

    // Subscriptions
    Result asyncSubscribeLocalResources(std::uint16_t count, const std::uint16_t* localResourceIds,
                                        bool critical, bool noResponseRequired, ClientId clientId);
    Result asyncUnsubscribeLocalResources(std::uint16_t count,
                                          const std::uint16_t* localResourceIds,
                                          bool noResponseRequired, ClientId clientId);
    Result updateResource(ProviderId providerId, std::uint16_t localResourceId,
                          const ResourceProvider_ResponseOptions& options, const Value& value,
                          const ParameterList& parameters, const std::uint32_t* clientIds);
    Result isResourceSubscribed(ProviderId providerId, ResourceId resourceId);
    Result enumerateSubscriptions(ProviderId providerId, ResourceId resourceId,
                                  SubscriptionVisitor& visitor);
    void handleClientOnLocalResourceUnavailable(std::uint16_t localClientId, ResourceId resourceId);
    void handleRemoteLatticeDisconnectedNotification(std::uint8_t contextId,
                                                     std::uint8_t latticeId);
    void handleLocalClientRemove(std::uint8_t contextId, std::uint16_t localClientId);
    void removeSubscriptions(const RemoveSubscriptionsParams& parameters);

    // IRoutingTableObserver
    void onRoutingTableChange(const RoutingTableEntry& entry, RoutingTableNotification notification,
                              RouteState oldState) override;

    // IMessageHandler::IHandler: requests, results and notifications decoded from messages,
    // in the thread of the context they were addressed to.
    void handleResourceGetRequest(const Request& request, const char* path) override;
    void handleResourceReleaseRequest(const Request& request) override;
    void handleProviderRequest(const Request& request, const ParameterList& parameters) override;
    void handleClientOnNotify(ClientId clientId, ResourceId resourceId, const Value& value,
                              const ParameterList& parameters) override;
    void handleClientResult(const Request& request, Result result, const Value& value) override;

    IBufferPool* getBufferPool();
    LatticeCommunication* getCommunication() { return mCommunication; }
    TimerPool* getTimerPool() { return mTimerPool; }

    // Stream PUT bookkeeping ("Streams"). A slot number, or 0xFF when none is free; the record
    // comes fresh and owned by the client.
    std::uint8_t allocateStreamSlot(std::uint16_t localClientId);
    // The record of a slot the client owns, or null.
    StreamTransfer* getStreamTransfer(std::uint8_t slot, std::uint16_t localClientId);
    // Frees a slot the client owns; anything else is ignored.
    void freeStreamSlot(std::uint8_t slot, std::uint16_t localClientId);
    // Slots in use, for diagnostics and tests.
    std::uint32_t getStreamSlotsInUse() const;
    const Config& getConfig() const { return mConfig; }
    // The one lock of the instance (recursive); callers of the resource tree hold it.
    void lock();
    void unlock();
    internal::ResourceTree* getResourceTree() { return mResourceTree; }

    // Logs a call made from another thread than the context's; the call goes on.
    void contextFail(std::uint8_t origin, std::uint32_t id, const LtThread* current,
                     const LtThread* expected);

    ~Lattice() override;

private:
    Lattice();

    bool checkContext(std::uint8_t origin, std::uint8_t contextId, std::uint32_t id);
    Result getResourceCheckProviderRegAndContext(std::uint8_t origin, ProviderId providerId,
                                                 std::uint16_t localResourceId,
                                                 ResourceMetadata& metadata,
                                                 internal::ResourceSubscriptionData& data);
    void unregisterProviderResourcesLocked(std::uint16_t count, const std::uint16_t* ids,
                                           ProviderId providerId, Result& result);
    std::uint32_t getContextSecurityMask(std::uint8_t contextId);
    bool isBypassProvider(std::uint16_t localProviderId);
    void handleProviderRequestOwned(Request& request, const ParameterList& parameters);
    void handleProviderSubscribeRequest(Request& request, const ParameterList& parameters);
    void handleProviderUnsubscribeRequest(Request& request, const ParameterList& parameters);
    void callProvider(ResourceProvider& provider, Request& request,
                      const ParameterList& parameters);
    Result asyncSubscribeUnsubscribeLocalResources(std::uint16_t count, const std::uint16_t* ids,
                                                   const ResourceClient_AsyncRequestOptions& o,
                                                   ClientId clientId, RequestType type);
    Result deliverNotification(std::uint8_t providerContext, bool forceAsync, ClientId clientId,
                               ResourceId resourceId, const Value& value,
                               const ParameterList& parameters);
    void freeSubscriptionLocked(internal::ResourceSubscriptionData& data, std::uint16_t previous,
                                std::uint16_t index);
    void clearTimers(std::uint16_t ownerId);
    ResourceProvider* providerOf(const internal::ResourceSubscriptionData& data);
    // Under the lock: finds the resource a client's request names and checks that the client's
    // context may make it. bypass: the resource's provider skips the checks.
    Result admitClientRequest(const ResourceId& resourceId, const ClientId& clientId,
                              RequestType type, ResourceMetadata& metadata,
                              internal::ResourceSubscriptionData& data, bool& bypass);
    std::uint16_t firstUnmarked(std::uint16_t first, const std::uint32_t* marks) const;

public:
    struct Registries;
    struct StreamPool;

private:
    LtRecursiveMutex* mMutex;
    Config mConfig;
    LatticeCommunication* mCommunication = nullptr;
    ExecutionContextMap* mContextMap = nullptr;
    BufferPool* mBufferPool = nullptr;
    TimerPool* mTimerPool = nullptr;
    internal::ResourceTree* mResourceTree = nullptr;
    Registries* mRegistries = nullptr;
    StreamPool* mStreamPool = nullptr;
    SubscriptionRegistry* mSubscriptions = nullptr;
    PathParameterCache* mPathParameterCache = nullptr;
    // Subtrees of mounted metadata, made when metadata is mounted (never on the request path).
    // Held here, not in a static of their own, so that a process ending without shutdown,
    // which destroys this instance among the other statics, frees them once.
    std::vector<std::unique_ptr<internal::ResourceSubtree>> mOwnedSubtrees;
    // Advanced whenever a subscription leaves a chain, so that a fan-out knows when the
    // chain it walks changed while it delivered.
    std::uint32_t mSubscriptionGeneration = 0;
};

Lattice& getLatticeInstance();

// Mounting metadata through the instance.
class ResourceTree {
public:
    static Result registerResourceSubtree(ResourceId mountPointResourceId,
                                          const MetadataMap& metadataMap,
                                          IContextFactory* contextSetup = nullptr);
    static Result unregisterResourceSubtree(const MetadataMap& metadataMap);
    static Result getFullResourcePath(std::uint16_t localResourceId,
                                      char (&buffer)[internal::ResourceTree::kPathBufferSize]);
};

}  // namespace lattice
