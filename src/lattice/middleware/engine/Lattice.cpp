/*
 * Owns the parts of the middleware and ties them together: pools, registries, timers, contexts,
 * resource tree and communication. initialize builds them in order of need and deinitialize takes
 * them down; outside that span lookups find nothing. Providers and clients get local ids from the
 * registries, and those ids then lead to their timers, resources, subscriptions and contexts. One
 * recursive mutex guards the shared tables, so a method holding it may call another that takes it
 * again. Mounting metadata adds both its resource subtree and its contexts, or neither.
 */
#include "lattice/middleware/engine/Lattice.h"

#include <cstring>
#include <memory>
#include <vector>

#include "lattice/middleware/engine/CrashDump.h"
#include "lattice/middleware/engine/ExecutionContextMap.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/engine/Reservation.h"
#include "lattice/middleware/engine/ResourceClient.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/engine/StreamTransfer.h"
#include "lattice/middleware/engine/TimerPool.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/pool/BitmapPoolAllocator.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/pool/NullPointerPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"
#include "lattice/middleware/protocol/MetadataStructureCodec.h"
#include "lattice/middleware/resources/PathParameterCache.h"
#include "lattice/middleware/resources/ResourceMetadata.h"
#include "lattice/middleware/resources/SubscriptionRegistry.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

constexpr std::size_t kClientNameLength = 128;

template <typename T>
struct PointerRegistry {
    // The table stores pointers only; the bound objects themselves live elsewhere. The allocator
    // and adapter are declared before the pool because the pool is constructed with them.
    PointerRegistry(const char* name, Config::PoolSize size)
        : mPool(name, size, mAllocator, mAdapter) {}
    NullPointerPoolAllocator mAllocator;
    Pool::TypeAdapter<T*> mAdapter;
    Pool mPool;

    T* get(std::uint16_t index) {
        // An index past the capacity, or one whose place is free, gives null, so callers can pass
        // an id without checking it first.
        if (index >= mPool.getCapacity() || !mPool.isAllocated(index)) {
            return nullptr;
        }
        return *mPool.get<T*>(index);
    }
};

// A client's slot is one byte and 0xFF means none, so slots beyond 254 are never handed out.
constexpr std::uint8_t kNoStreamSlot = ResourceClient::kNoStreamSlot;

}  // namespace

struct Lattice::StreamPool {
    explicit StreamPool(Config::PoolSize size) : mPool("Streams", size, mAllocator, mAdapter) {}
    BitmapPoolAllocator mAllocator;
    Pool::TypeAdapter<StreamTransfer> mAdapter;
    Pool mPool;
};

namespace {

// The instance's members are plain pointers to the objects built here: construct in initialize
// hands one out and destroy in deinitialize ends it, so the two calls have to stay paired.
Reservation<BufferPool> s_BufferPoolMemoryReservation;
Reservation<Lattice::StreamPool> s_StreamPoolMemoryReservation;
Reservation<ExecutionContextMap> s_ExecutionContextMapMemoryReservation;
Reservation<TimerPool> s_TimerPoolMemoryReservation;
Reservation<PointerRegistry<ResourceProvider>> s_ProviderRegistryMemoryReservation;
Reservation<PointerRegistry<ResourceClient>> s_ClientRegistryMemoryReservation;
Reservation<SubscriptionRegistry> s_SubscriptionRegistryMemoryReservation;
Reservation<PathParameterCache> s_PathParameterCacheMemoryReservation;
Reservation<LatticeCommunication> s_LatticeCommunicationMemoryReservation;
Reservation<internal::ResourceTree> s_ResourceTreeMemoryReservation;

// Holds the instance mutex for a scope, so that the many early returns below release it as well.
class Locked {
public:
    explicit Locked(Lattice& instance) : mInstance(instance) { mInstance.lock(); }
    ~Locked() { mInstance.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Lattice& mInstance;
};

}  // namespace

struct Lattice::Registries {
    PointerRegistry<ResourceProvider>* mProviders;
    PointerRegistry<ResourceClient>* mClients;
};

namespace {
Lattice::Registries s_Registries{nullptr, nullptr};
}  // namespace

Lattice::Lattice() : mMutex(LtRecursiveMutexCreate()) {}

Lattice::~Lattice() {
    // Has to come before the mutex is deleted, because taking the parts down locks it.
    deinitialize();
    LtRecursiveMutexDelete(mMutex);
}

Lattice& Lattice::getInstance() {
    static Lattice instance;
    return instance;
}

Lattice& getLatticeInstance() { return Lattice::getInstance(); }

void Lattice::lock() { LtRecursiveMutexLock(mMutex); }

void Lattice::unlock() { LtRecursiveMutexUnlock(mMutex); }

// Never waits for the instance mutex: it only tries it, and sets the bit of value 2 when another
// thread holds it. As the mutex is recursive, a caller that holds it itself does not set the bit.
// The bits of the buffer pool and the communication are merged in with OR.
std::uint32_t Lattice::probeStatus() {
    Lattice& instance = getInstance();
    std::uint32_t status = 0;
    if (LtRecursiveMutexTryLock(instance.mMutex)) {
        LtRecursiveMutexUnlock(instance.mMutex);
    } else {
        status |= 2;
    }
    if (instance.mBufferPool != nullptr) {
        status |= instance.mBufferPool->probeStatus();
    }
    if (instance.mCommunication != nullptr) {
        status |= instance.mCommunication->probeStatus();
    }
    return status;
}

IBufferPool* Lattice::getBufferPool() { return mBufferPool; }

void Lattice::initialize(const char* /*serial*/, const Config& config) {
    // A second call changes nothing, not even the stored configuration. A new one takes effect
    // only after deinitialize.
    if (isInitialized()) {
        return;
    }
    reportStoredCrashDump();
    mConfig = config;
    mBufferPool = s_BufferPoolMemoryReservation.construct(config);
    mContextMap = s_ExecutionContextMapMemoryReservation.construct(*this);
    mTimerPool = s_TimerPoolMemoryReservation.construct(*this, mMutex, config.mTimerPoolSize,
                                                        config.mTimedDpcPoolSize);
    mStreamPool = s_StreamPoolMemoryReservation.construct(config.mStreamPoolSize);
    s_Registries.mProviders =
        s_ProviderRegistryMemoryReservation.construct("Providers", config.mProviderRegistrySize);
    s_Registries.mClients =
        s_ClientRegistryMemoryReservation.construct("Clients", config.mClientRegistrySize);
    mRegistries = &s_Registries;
    mSubscriptions =
        s_SubscriptionRegistryMemoryReservation.construct(config.mClientSubscriptionRegistrySize);
    mPathParameterCache =
        s_PathParameterCacheMemoryReservation.construct(config.mPathParameterCacheSize);
    // The tree is handed the path parameter cache, so the cache has to exist first. For the same
    // reason deinitialize destroys the tree before the cache.
    mResourceTree = s_ResourceTreeMemoryReservation.construct(mPathParameterCache);
    mCommunication = s_LatticeCommunicationMemoryReservation.construct(*this, config);
    mCommunication->init();
    // Structures whose type only the mounted metadata knows decode through the tree.
    protocol_v9::MetadataStructureCodec::processInstance().setResourceTree(mResourceTree, mMutex);
}

// Each part is tested for null before it is taken down, so a call without initialize, or a second
// call, passes through. The order matters: what uses a part goes before that part.
void Lattice::deinitialize() {
    // The codec is process-wide and was given both the tree and the mutex, so it is detached
    // before either of them goes.
    if (mResourceTree != nullptr) {
        protocol_v9::MetadataStructureCodec::processInstance().setResourceTree(nullptr, nullptr);
    }
    if (mTimerPool != nullptr) {
        // First, so that no firing queues an event on a context that is going. A firing that
        // races with this finds no pool once the pointer is gone.
        lock();
        mTimerPool = nullptr;
        unlock();
        s_TimerPoolMemoryReservation.destroy();
    }
    if (mContextMap != nullptr) {
        // Contexts are stopped here but freed only further down, so the communication and the
        // stream pool go while the context objects still exist.
        mContextMap->terminateAll();
    }
    if (mCommunication != nullptr) {
        mCommunication->terminate();
        mCommunication = nullptr;
        s_LatticeCommunicationMemoryReservation.destroy();
    }
    if (mStreamPool != nullptr) {
        lock();
        mStreamPool = nullptr;
        unlock();
        s_StreamPoolMemoryReservation.destroy();
    }
    // Contexts give their queued message buffers back, so they go before the buffers.
    if (mContextMap != nullptr) {
        mContextMap = nullptr;
        s_ExecutionContextMapMemoryReservation.destroy();
    }
    if (mBufferPool != nullptr) {
        mBufferPool = nullptr;
        s_BufferPoolMemoryReservation.destroy();
    }
    if (mResourceTree != nullptr) {
        // The tree is emptied before the subtrees it refers to are freed with mOwnedSubtrees.
        mResourceTree->clear();
        mResourceTree = nullptr;
        s_ResourceTreeMemoryReservation.destroy();
    }
    mOwnedSubtrees.clear();
    if (mPathParameterCache != nullptr) {
        mPathParameterCache = nullptr;
        s_PathParameterCacheMemoryReservation.destroy();
    }
    if (mSubscriptions != nullptr) {
        mSubscriptions = nullptr;
        s_SubscriptionRegistryMemoryReservation.destroy();
    }
    if (mRegistries != nullptr) {
        mRegistries = nullptr;
        s_Registries = {nullptr, nullptr};
        s_ProviderRegistryMemoryReservation.destroy();
        s_ClientRegistryMemoryReservation.destroy();
    }
}

// ---------------------------------------------------------------------------------------------
// Stream transfers

std::uint8_t Lattice::allocateStreamSlot(std::uint16_t localClientId) {
    Locked locked(*this);
    if (mStreamPool == nullptr) {
        return kNoStreamSlot;
    }
    Pool& pool = mStreamPool->mPool;
    const std::uint16_t index = pool.allocate(0);
    if (index == Pool::kNoIndex) {
        return kNoStreamSlot;
    }
    // The pool may be larger than a slot number can express. Giving the index back keeps the
    // pool's usage right, since no client would ever free it.
    if (index >= kNoStreamSlot) {
        pool.deallocate(index);
        return kNoStreamSlot;
    }
    StreamTransfer* transfer = pool.get<StreamTransfer>(index);
    *transfer = StreamTransfer();
    // Set after the reset, which would otherwise wipe it. getStreamTransfer compares against this
    // owner.
    transfer->mOwner = localClientId;
    return static_cast<std::uint8_t>(index);
}

// The owner must match, so a client that kept a slot number after freeing it does not get at the
// transfer of the next client using that slot.
StreamTransfer* Lattice::getStreamTransfer(std::uint8_t slot, std::uint16_t localClientId) {
    Locked locked(*this);
    if (mStreamPool == nullptr || slot >= mStreamPool->mPool.getCapacity() ||
        !mStreamPool->mPool.isAllocated(slot)) {
        return nullptr;
    }
    StreamTransfer* transfer = mStreamPool->mPool.get<StreamTransfer>(slot);
    return transfer->mOwner == localClientId ? transfer : nullptr;
}

// Goes through getStreamTransfer, so freeing a free slot or another client's slot does nothing.
// The transfer is reset before its place is given back, so no old state lingers in a free slot.
void Lattice::freeStreamSlot(std::uint8_t slot, std::uint16_t localClientId) {
    Locked locked(*this);
    StreamTransfer* transfer = getStreamTransfer(slot, localClientId);
    if (transfer != nullptr) {
        *transfer = StreamTransfer();
        mStreamPool->mPool.deallocate(slot);
    }
}

std::uint32_t Lattice::getStreamSlotsInUse() const {
    return mStreamPool != nullptr ? mStreamPool->mPool.getUsed() : 0;
}

// ---------------------------------------------------------------------------------------------
// Registries

Result Lattice::bindProvider(ResourceProvider& provider) {
    Locked locked(*this);
    // Stays kNoIndex when there are no registries. The answer is kOk either way, so a provider
    // that got no place is told apart by its local id alone.
    std::uint16_t index = Pool::kNoIndex;
    if (mRegistries != nullptr) {
        ResourceProvider* pointer = &provider;
        // The pool element is the pointer itself, so add gets the address of a local pointer
        // variable, not of the provider.
        index = mRegistries->mProviders->mPool.add(&pointer, 0);
    }
    provider.setLocalProviderId(index);
    return kOk;
}

Result Lattice::unbindProvider(ResourceProvider& provider) {
    Locked locked(*this);
    if (isInitialized()) {
        // The entry must still be this provider: an id kept across deinitialize and a new
        // initialize could by now stand for another one.
        if (mRegistries->mProviders->get(provider.getLocalProviderId()) == &provider) {
            mRegistries->mProviders->mPool.deallocate(provider.getLocalProviderId());
            // Its id may go to another provider, which must not receive these timers.
            clearTimers(provider.getLocalProviderId());
        }
    } else if (gSystemEventEnabled[MAIN][WRN]) {
        LtSystemEvent(MAIN, WRN, "unbindProvider called while not initialized (prv=%x)",
                      static_cast<unsigned>(provider.getId().getValue()));
    }
    provider.setLocalProviderId(Pool::kNoIndex);
    return kOk;
}

Result Lattice::bindClient(ResourceClient& client) {
    Locked locked(*this);
    std::uint16_t index = Pool::kNoIndex;
    if (mRegistries != nullptr) {
        ResourceClient* pointer = &client;
        index = mRegistries->mClients->mPool.add(&pointer, 0);
    }
    // Bit 15 marks a client's id, so index 5 becomes 0x8005 while a provider at index 5 stays 5.
    // Timer owners rely on this to share one number space. kNoIndex is stored as it is, so later
    // comparisons with it work.
    client.setLocalClientId(index == Pool::kNoIndex ? index
                                                    : static_cast<std::uint16_t>(index | 0x8000));
    return kOk;
}

Result Lattice::unbindClient(ResourceClient& client) {
    Locked locked(*this);
    const std::uint16_t localClientId = client.getLocalClientId();
    if (isInitialized()) {
        // kNoIndex has to be ruled out before the mask is applied, because masked it would be
        // looked up like an ordinary index.
        if (localClientId != Pool::kNoIndex &&
            mRegistries->mClients->get(localClientId & 0x7FFF) == &client) {
            // With the sweep flag set, the removal is dispatched to the contexts before the index
            // is freed and can go to a new client.
            if (client.hasSweepFlag()) {
                for (auto it = mContextMap->begin(); !it.isEnd(); ++it) {
                    (*it).dispatchLocalClientRemove(localClientId);
                }
            }
            mRegistries->mClients->mPool.deallocate(localClientId & 0x7FFF);
            mPathParameterCache->removeEntries(client.getId());
            clearTimers(localClientId);
        }
    } else if (gSystemEventEnabled[MAIN][WRN]) {
        LtSystemEvent(MAIN, WRN, "unbindClient called while not initialized (cli=%x)",
                      static_cast<unsigned>(client.getId().getValue()));
    }
    client.setLocalClientId(Pool::kNoIndex);
    return kOk;
}

// Takes a provider's index or a client's id with bit 15 set. Passing a client's bare index would
// hit the provider at that index instead.
void Lattice::clearTimers(std::uint16_t ownerId) {
    if (mTimerPool != nullptr) {
        mTimerPool->clearTimersAndTimedDpcs(ownerId);
    }
}

ResourceProvider* Lattice::getLocalProviderById(std::uint16_t localProviderId) {
    Locked locked(*this);
    return mRegistries != nullptr ? mRegistries->mProviders->get(localProviderId) : nullptr;
}

// The mark is stripped before the lookup, so 0x8005 and 5 both find the client at index 5.
ResourceClient* Lattice::getLocalClientById(std::uint16_t localClientId) {
    Locked locked(*this);
    return mRegistries != nullptr && localClientId != Pool::kNoIndex
               ? mRegistries->mClients->get(localClientId & 0x7FFF)
               : nullptr;
}

ResourceClient* Lattice::getLocalClientById(ClientId clientId) {
    return getLocalClientById(clientId.getLocalClientId());
}

std::uint16_t Lattice::getClientCapacity() const {
    return mRegistries != nullptr ? mRegistries->mClients->mPool.getCapacity() : 0;
}

std::uint16_t Lattice::getProviderCapacity() const {
    return mRegistries != nullptr ? mRegistries->mProviders->mPool.getCapacity() : 0;
}

// An unknown client gives an empty string, not null, so the answer can go straight into a message.
const char* Lattice::getLocalClientNameById(ClientId clientId) {
    ResourceClient* client = getLocalClientById(clientId);
    return client != nullptr ? client->getName() : "";
}

ResourceClient* Lattice::getLocalClientByName(const char* name) {
    if (name == nullptr || mRegistries == nullptr) {
        return nullptr;
    }
    Locked locked(*this);
    Pool& pool = mRegistries->mClients->mPool;
    for (std::uint16_t i = 0; i < pool.getCapacity(); ++i) {
        ResourceClient* client = mRegistries->mClients->get(i);
        // Case matters here, unlike in the lookup of contexts by name, and at most 128 characters
        // count. With equal names the client at the lowest index wins.
        if (client != nullptr && std::strncmp(client->getName(), name, kClientNameLength) == 0) {
            return client;
        }
    }
    return nullptr;
}

LocalExecutionContext* Lattice::getExecutionContextByLocalClientId(std::uint16_t localClientId) {
    ResourceClient* client = getLocalClientById(localClientId);
    return client != nullptr ? getExecutionContextById(client->getExecutionContextId()) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Metadata

Result Lattice::registerResourceSubtree(ResourceId mountResourceId, const MetadataMap& metadata,
                                        IContextFactory* contextFactory) {
    const Result valid = metadata.isValid();
    if (valid != kOk) {
        return valid;
    }
    if (mountResourceId.getLatticeId() != 0 || !isInitialized()) {
        return kBadRequest;
    }
    std::unique_ptr<internal::ResourceSubtree> subtree;
    // A table without resources is allowed and mounts only its contexts. The subtree is built
    // before the lock is taken, which keeps that work out of the locked section. Being declared
    // before the lock, it is also freed after unlocking when the mount fails.
    if (metadata.getResourceCount() > 0) {
        subtree = std::make_unique<internal::ResourceSubtree>(
            metadata, mConfig.mProviderRegistrySize & Config::kPoolSizeLimitMask,
            mConfig.mClientSubscriptionRegistrySize & Config::kPoolSizeLimitMask);
    }
    Locked locked(*this);
    Result result = kOk;
    if (subtree != nullptr) {
        result = mResourceTree->addSubtree(mountResourceId.getLocalResourceId(), *subtree);
    }
    if (result == kOk) {
        // The tree comes first because adding to it can be undone with removeSubtree, while a
        // context once added has already been initialised. A refusal by the context map leaves
        // that map unchanged, so only the subtree needs taking back.
        result = mContextMap->add(metadata, contextFactory);
        if (result != kOk && subtree != nullptr) {
            mResourceTree->removeSubtree(*subtree);
        }
    }
    if (result == kOk && subtree != nullptr) {
        // Ownership moves to the instance only on success. The tree was given just a reference, so
        // the subtree must live until it is unmounted.
        mOwnedSubtrees.push_back(std::move(subtree));
    }
    return result;
}

Result Lattice::unregisterResourceSubtree(const MetadataMap& metadata) {
    if (!isInitialized()) {
        return kNotFound;
    }
    // Declared outside the locked block so that the subtree is destroyed after the mutex is
    // released.
    std::unique_ptr<internal::ResourceSubtree> removed;
    {
        Locked locked(*this);
        if (metadata.getResourceCount() > 0) {
            internal::ResourceSubtree* subtree = mResourceTree->findSubtree(metadata);
            if (subtree == nullptr) {
                return kNotFound;
            }
            const Result result = mResourceTree->removeSubtree(*subtree);
            // An error here returns before the contexts are touched.
            if (result != kOk) {
                return result;
            }
            auto& owned = mOwnedSubtrees;
            for (auto it = owned.begin(); it != owned.end(); ++it) {
                if (it->get() == subtree) {
                    removed = std::move(*it);
                    owned.erase(it);
                    break;
                }
            }
        }
        mContextMap->remove(metadata);
    }
    return kOk;
}

Result Lattice::getFullResourcePath(std::uint16_t localResourceId,
                                    char (&buffer)[internal::ResourceTree::kPathBufferSize]) {
    Locked locked(*this);
    return mResourceTree != nullptr ? mResourceTree->getFullResourcePath(localResourceId, buffer)
                                    : kNotFound;
}

std::uint8_t Lattice::getNextAvailableApiId() {
    Locked locked(*this);
    // Without a tree the answer is 1; an answer of 0 means that no id is left.
    const std::uint8_t id = mResourceTree != nullptr ? mResourceTree->getNextAvailableApiId() : 1;
    if (id == 0 && gSystemEventEnabled[API][ERR]) {
        LtSystemEvent(API, ERR, "All ApiIds used");
    }
    return id;
}

Result Lattice::getLocalResource(const char* path, ResourceId& resourceId, ClientId clientId,
                                 bool createInstance) {
    Locked locked(*this);
    if (mResourceTree == nullptr) {
        return kNotFound;
    }
    return mResourceTree->getResourceByPath(path, resourceId, clientId, createInstance);
}

bool Lattice::getResourceMetadataById(std::uint16_t localResourceId, ResourceMetadata& metadata) {
    Locked locked(*this);
    internal::ResourceSubscriptionData data;
    return mResourceTree != nullptr &&
           mResourceTree->getResourceById(localResourceId, metadata, data) == kOk;
}

// Answers the invalid id unless the resource exists, has a provider and lies in the context that
// resourceId names. The last check catches ids whose context part does not fit the resource.
ProviderId Lattice::getResourceProviderIdByResourceId(ResourceId resourceId) {
    Locked locked(*this);
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    if (mResourceTree == nullptr ||
        mResourceTree->getResourceById(resourceId.getLocalResourceId(), metadata, data) != kOk ||
        metadata.getExecutionContextId() != resourceId.getExecutionContextId() ||
        data.mProviderId == metadata::kNone) {
        return ProviderId(ID_INVALID_PROVIDER);
    }
    return ProviderId(data.mProviderId, metadata.getExecutionContextId());
}

Result Lattice::registerProviderResources(std::uint16_t count,
                                          const std::uint16_t* localResourceIds,
                                          ProviderId providerId) {
    // Has to come first, since the context check reads localResourceIds[0].
    if (count == 0) {
        return kOk;
    }
    // A call from the wrong thread is only reported; the answer is not used and the registration
    // goes on.
    checkContext(ORIGIN_REGISTER_PROVIDER_RESOURCES, providerId.getExecutionContextId(),
                 localResourceIds[0]);
    Locked locked(*this);
    if (mResourceTree == nullptr) {
        return kNotFound;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        ResourceMetadata metadata;
        internal::ResourceSubscriptionData data;
        Result result = mResourceTree->getResourceById(localResourceIds[i], metadata, data);
        // Any existing provider rules the resource out, even the same one, so an id listed twice
        // makes the whole call fail.
        if (result == kOk && data.mProviderId != metadata::kNone) {
            result = kForbidden;
        }
        if (result != kOk) {
            Result ignored = kOk;
            // All or nothing: if the third of three ids is refused, i is 2 and the first two are
            // released again. The outcome of that clean-up goes to ignored, so the caller sees the
            // original error.
            unregisterProviderResourcesLocked(i, localResourceIds, providerId, ignored);
            return result;
        }
        data.mProviderId = providerId.getLocalProviderId();
        data.update();
    }
    return kOk;
}

Result Lattice::unregisterProviderResources(std::uint16_t count,
                                            const std::uint16_t* localResourceIds,
                                            ProviderId providerId) {
    if (count == 0) {
        return kOk;
    }
    checkContext(ORIGIN_UNREGISTER_PROVIDER_RESOURCES, providerId.getExecutionContextId(),
                 localResourceIds[0]);
    Result result = kOk;
    Locked locked(*this);
    if (mResourceTree == nullptr) {
        return kNotFound;
    }
    unregisterProviderResourcesLocked(count, localResourceIds, providerId, result);
    return result;
}

void Lattice::unregisterProviderResourcesLocked(std::uint16_t count, const std::uint16_t* ids,
                                                ProviderId providerId, Result& result) {
    // Goes on past failures and keeps the first error. With an unknown id, then another provider's
    // resource, then one of its own, result is kNotFound and the third is still released. The
    // caller holds the lock, has checked the tree and passes result in as kOk.
    for (std::uint16_t i = 0; i < count; ++i) {
        ResourceMetadata metadata;
        internal::ResourceSubscriptionData data;
        if (mResourceTree->getResourceById(ids[i], metadata, data) != kOk) {
            if (result == kOk) {
                result = kNotFound;
            }
            continue;
        }
        if (data.mProviderId != providerId.getLocalProviderId()) {
            if (result == kOk) {
                result = kForbidden;
            }
            continue;
        }
        mPathParameterCache->removeEntries(ids[i]);
        clearTimers(providerId.getLocalProviderId());
        std::uint16_t index = data.mFirstSubscription;
        // Frees the whole chain of subscriptions. It ends at kNone, and an index that resolves to
        // no subscription ends the walk too.
        while (index != metadata::kNone) {
            Subscription* subscription = mSubscriptions->getSubscription(index);
            if (subscription == nullptr) {
                break;
            }
            // Read now, because the entry must not be used once freeSubscription has run.
            const std::uint16_t next = subscription->mNext;
            // Only clients in this lattice, id 0, are told here. Their context id is in the upper
            // four bits, so 0x35 gives context 3.
            if (subscription->mLatticeId == 0) {
                LocalExecutionContext* context =
                    getExecutionContextById(subscription->mContextAndFlags >> 4);
                if (context != nullptr) {
                    context->dispatchClientOnLocalResourceUnavailable(
                        subscription->mLocalClientId,
                        ResourceId(ids[i], 0, providerId.getExecutionContextId()));
                }
            }
            mSubscriptions->freeSubscription(index);
            index = next;
        }
        // Goes up once per released resource, even when it had no subscriptions.
        ++mSubscriptionGeneration;
        data.mFirstSubscription = metadata::kNone;
        data.mProviderId = metadata::kNone;
        data.update();
    }
}

Result Lattice::bypassProvider(ResourceId resourceId, std::uint16_t localProviderId,
                               std::uint16_t& previousProviderId) {
    // Set before any check, so that a failed call leaves 0xFFFF in the caller's variable and not
    // an older value.
    previousProviderId = 0xFFFF;
    Locked locked(*this);
    if (mResourceTree == nullptr) {
        return kNotFound;
    }
    if (localProviderId != 0xFFFF) {
        ResourceProvider* provider = mRegistries->mProviders->get(localProviderId);
        if (provider != nullptr &&
            provider->getExecutionContextId() != resourceId.getExecutionContextId()) {
            return kForbidden;
        }
    }
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    const Result found =
        mResourceTree->getResourceById(resourceId.getLocalResourceId(), metadata, data);
    if (found != kOk) {
        return found;
    }
    if (metadata.getExecutionContextId() != resourceId.getExecutionContextId()) {
        return kBadRequest;
    }
    // Unlike registering, this replaces whatever provider is set. The caller gets the old id and
    // so can put it back with a second call.
    previousProviderId = data.mProviderId;
    data.mProviderId = localProviderId;
    data.update();
    return kOk;
}

// Takes no lock of its own; isBypassedResource holds it around the call.
bool Lattice::isBypassProvider(std::uint16_t localProviderId) {
    if (localProviderId == metadata::kNone || mRegistries == nullptr) {
        return false;
    }
    ResourceProvider* provider = mRegistries->mProviders->get(localProviderId);
    return provider != nullptr && provider->isBypassProvider();
}

bool Lattice::isBypassedResource(const internal::ResourceSubscriptionData& data) {
    Locked locked(*this);
    return isBypassProvider(data.mProviderId);
}

// ---------------------------------------------------------------------------------------------
// Execution contexts

LocalExecutionContext* Lattice::getExecutionContextById(std::uint8_t id) {
    return mContextMap != nullptr ? mContextMap->getExecutionContextById(id) : nullptr;
}

LocalExecutionContext* Lattice::tryToFindExecutionContextById(std::uint8_t id) {
    return getExecutionContextById(id);
}

LocalExecutionContext* Lattice::tryToFindExecutionContextByName(const char* name) {
    return mContextMap != nullptr ? mContextMap->getExecutionContextByName(name) : nullptr;
}

// The communication context is not in the map, so its id is picked out first. Other ids go to the
// local contexts.
IExecutionContext* Lattice::getExecutionContext(std::uint8_t id) {
    if (id == LatticeCommunication::kContextId) {
        return mCommunication;
    }
    return getExecutionContextById(id);
}

// Compares thread handles, so it answers for the thread that calls it. The communication context's
// thread is not among those compared and gets kNoContext too.
std::uint8_t Lattice::getCurrentContextId() {
    LtThread* current = LtThreadGetCurrent();
    if (current != nullptr && mContextMap != nullptr) {
        // By pointer: the optimiser cannot tell that the iterator's end test already ruled
        // out the null context and warns of a write through it.
        for (std::uint8_t id = 0;; ++id) {
            const LocalExecutionContext* context = mContextMap->getExecutionContextById(id);
            if (context == nullptr) break;
            if (context->getThreadHandle() == current) return context->getId();
        }
    }
    return IExecutionContext::kNoContext;
}

void Lattice::emergencyCleanupAllContexts() {
    if (mContextMap == nullptr) {
        return;
    }
    // Goes by the count and skips empty slots, which remain inside the table when a context is
    // removed.
    for (std::uint8_t id = 0; id < mContextMap->getCount(); ++id) {
        LocalExecutionContext* context = mContextMap->getExecutionContextById(id);
        if (context != nullptr) {
            context->getEventProcessor().emergencyCleanup();
        }
    }
}

bool Lattice::onEntityOsTimerMessage(std::uint8_t contextId, std::uint16_t ownerId,
                                     std::uint16_t timerIndex) {
    // Passes a timer on as a message to the given context instead of calling the owner here. False
    // means that the context does not exist or did not accept the message.
    LocalExecutionContext* context = getExecutionContextById(contextId);
    return context != nullptr && context->dispatchEntityTimerMsg(ownerId, timerIndex) == kAccepted;
}

void Lattice::handleEntityTimerMessage(std::uint16_t ownerId, std::uint16_t timerIndex) {
    // A timer stopped since it fired, or a one-shot one already handled, calls nobody.
    bool call = false;
    {
        Locked locked(*this);
        // Asked under the lock, but the callback runs after this scope has released it, so onTimer
        // does not hold up other threads that need the instance.
        call = mTimerPool != nullptr && mTimerPool->setHandled(ownerId, timerIndex);
    }
    if (!call) {
        return;
    }
    // Bit 15 tells the owners apart: 0x8005 is the client at index 5, and 5 is the provider at
    // index 5. An owner unbound in the meantime is not found, and nobody is called.
    if ((ownerId & 0x8000) != 0) {
        ResourceClient* client = getLocalClientById(ownerId);
        if (client != nullptr) {
            client->onTimer(timerIndex);
        }
    } else {
        ResourceProvider* provider = getLocalProviderById(ownerId);
        if (provider != nullptr) {
            provider->onTimer(timerIndex);
        }
    }
}

void Lattice::contextFail(std::uint8_t origin, std::uint32_t id, const LtThread* current,
                          const LtThread* expected) {
    if (!gSystemEventEnabled[API][ERR]) {
        return;
    }
    // A name can be missing because the handle is null or because the thread has none. Null must
    // not reach %s, hence the substitute text in the message.
    const char* currentName = current != nullptr ? LtThreadGetName(current) : nullptr;
    const char* expectedName = expected != nullptr ? LtThreadGetName(expected) : nullptr;
    LtSystemEvent(API, ERR, "LT context fail. In %s. Expect %s. [%u %x]",
                  currentName != nullptr ? currentName : "<null>",
                  expectedName != nullptr ? expectedName : "<null>", static_cast<unsigned>(origin),
                  static_cast<unsigned>(id));
}

bool Lattice::checkContext(std::uint8_t origin, std::uint8_t contextId, std::uint32_t id) {
    LocalExecutionContext* context = getExecutionContextById(contextId);
    LtThread* expected = context != nullptr ? context->getThreadHandle() : nullptr;
    LtThread* current = LtThreadGetCurrent();
    // Two null handles do not count as a match: an unknown context together with an unidentified
    // calling thread is reported as a failure.
    if (current == expected && current != nullptr) {
        return true;
    }
    contextFail(origin, id, current, expected);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Facade

Result ResourceTree::registerResourceSubtree(ResourceId mountPointResourceId,
                                             const MetadataMap& metadataMap,
                                             IContextFactory* contextSetup) {
    // The functions of this facade act on the process-wide instance; code that works with another
    // Lattice calls its methods directly.
    return Lattice::getInstance().registerResourceSubtree(mountPointResourceId, metadataMap,
                                                          contextSetup);
}

Result ResourceTree::unregisterResourceSubtree(const MetadataMap& metadataMap) {
    return Lattice::getInstance().unregisterResourceSubtree(metadataMap);
}

Result ResourceTree::getFullResourcePath(std::uint16_t localResourceId,
                                         char (&buffer)[internal::ResourceTree::kPathBufferSize]) {
    return Lattice::getInstance().getFullResourcePath(localResourceId, buffer);
}

}  // namespace lattice
