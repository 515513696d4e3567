/*
 * Keeps a chain of subscriptions for each resource and sends the provider's updates along it. A
 * chain starts at mFirstSubscription and is linked by registry indexes in mNext, while the path
 * parameter cache records which instances of a resource a client has subscribed. Subscribe and
 * unsubscribe requests change both under the lock and call the provider without it;
 * removeSubscriptions clears chains when a client or a lattice goes away. updateResource walks a
 * chain and hands each receiver to deliverNotification, which calls the client, posts to its
 * context or uses the communication layer. Because the lock is dropped during callbacks, the walks
 * mark the indexes they have visited, and mSubscriptionGeneration tells updateResource that an
 * entry was unlinked meanwhile.
 */
#include "lattice/middleware/engine/ExecutionContextMap.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/engine/ResourceClient.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/resources/PathParameterCache.h"
#include "lattice/middleware/resources/RequestValidation.h"
#include "lattice/middleware/resources/ResourceMetadata.h"
#include "lattice/middleware/resources/SubscriptionRegistry.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

// Provider ids that removeSubscriptions can note before it has to release the lock and call the
// providers.
constexpr std::size_t kProviderBatch = 8;
// One bit per possible subscription index (the registry's limit is 15 bits).
constexpr std::size_t kMarkWords = 0x8000 / 32;

// A local client id is unique only within its lattice, so both parts have to match. Context and
// flags are not compared, which lets a repeated subscribe with other flags find the old entry.
bool isSubscriber(const Subscription& subscription, ClientId clientId) {
    return subscription.mLocalClientId == clientId.getLocalClientId() &&
           subscription.mLatticeId == clientId.getLatticeId();
}

// kAccepted counts as well: the message is on its way even though nobody has handled it yet.
bool delivered(Result result) { return result == kOk || result == kAccepted; }

// Clears the marks of every index the registry can hand out.
void clearMarks(std::uint32_t (&marks)[kMarkWords], std::uint16_t limit) {
    // Rounds up to whole words: limit 100 clears (100 + 31) / 32 = 4 words, enough for indexes 0
    // to 127. Words past that stay uninitialised, so an index at or above the limit must not be
    // looked up.
    const std::size_t words = (limit + 31u) / 32u;
    for (std::size_t i = 0; i < words && i < kMarkWords; ++i) {
        marks[i] = 0;
    }
}

}  // namespace

// Works in two locked phases with the provider call between them. The first admits the request and
// reserves a registry entry, the second links that entry if the provider accepted or gives it back
// if not. Until then the entry is in no chain, so no update goes to a client the provider may
// still refuse.
void Lattice::handleProviderSubscribeRequest(Request& request, const ParameterList& parameters) {
    ResourceId resourceId = request.getResourceId();
    ClientId clientId = request.getClientId();
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    bool bypass = false;
    lock();
    Result result =
        admitClientRequest(resourceId, clientId, REQUEST_SUBSCRIBE, metadata, data, bypass);
    // Stays kNoIndex when the request fails or an existing subscription is reused; the second
    // phase then has nothing to do.
    std::uint16_t newIndex = SubscriptionRegistry::kNoIndex;
    ResourceProvider* provider = nullptr;
    if (result == kOk) {
        provider = providerOf(data);
        bool typeOk = true;
        int cacheAnswer = -1;
        if (provider == nullptr) {
            result = kUnavailable;
        } else {
            if ((clientId.getFlags() & ClientId::kSkipParameterValidation) == 0 && !bypass) {
                typeOk = RequestValidation::typecheckClientRequest(metadata, REQUEST_SUBSCRIBE,
                                                                   parameters);
            }
            // A plain id with path values in its parameters needs a cache entry before it can be
            // subscribed by instance. If the cache is full, the request ends as kNoRoom before
            // anything is reserved in the registry.
            if (typeOk && !resourceId.hasInstance() && metadata.isThisOrAnyParentPathParameter() &&
                metadata.parameterListContainsPathParameters(parameters) &&
                !mPathParameterCache->addEntryImplicitAlloc(clientId, resourceId, parameters,
                                                            metadata.getPathParameterCount())) {
                result = kNoRoom;
            }
        }
        if (result == kOk) {
            // The flag concerns this request alone and must not get into the subscription made
            // from this client id.
            clientId.getFlags() &= static_cast<std::uint8_t>(~ClientId::kSkipParameterValidation);
            if (resourceId.hasInstance()) {
                // Counts the subscription on the instance's cache entry. Each later failure has to
                // take the count back with REMOVE.
                cacheAnswer = mPathParameterCache->subscriptionRefCount(PathParameterCache::ADD,
                                                                        clientId, resourceId);
            }
            Subscription* found = nullptr;
            // A client has one chain entry per resource, however many instances it subscribes to.
            // With instances 1 and 2 of one resource it has a single entry here and two subscribed
            // cache entries.
            for (std::uint16_t i = data.mFirstSubscription; i != SubscriptionRegistry::kNoIndex;) {
                Subscription* s = mSubscriptions->getSubscription(i);
                if (s == nullptr) {
                    break;
                }
                if (isSubscriber(*s, clientId)) {
                    found = s;
                    break;
                }
                i = s->mNext;
            }
            if (found != nullptr) {
                // Answer 1 marks a repeat for this very instance. A further instance of a resource
                // the client already subscribes to reuses the chain entry but is not reported as a
                // repeat.
                if (cacheAnswer == 1 || !resourceId.hasInstance()) {
                    request.setMark(Request::kAlreadySubscribed);
                }
                // A repeated subscribe can change between critical and non-critical. The upper
                // four bits and that one flag are stored; the remaining flags belong to the
                // request.
                found->mContextAndFlags = static_cast<std::uint8_t>(
                    clientId.getFlags() & (0xF0 | ClientId::kNonCriticalSubscription));
                found->mLatticeId = clientId.getLatticeId();
                found->mLocalClientId = clientId.getLocalClientId();
            } else {
                // Reserved before the provider is called, so a full registry is reported without
                // the provider hearing of a subscription that could not be kept.
                newIndex = mSubscriptions->allocateSubscriptionId(clientId);
                if (newIndex == SubscriptionRegistry::kNoIndex) {
                    if (gSystemEventEnabled[MAIN][WRN]) {
                        LtSystemEvent(MAIN, WRN, "Subscription registry full!");
                    }
                    if (resourceId.hasInstance()) {
                        mPathParameterCache->subscriptionRefCount(PathParameterCache::REMOVE,
                                                                  clientId, resourceId);
                    }
                    result = kNoRoom;
                }
            }
        }
    }
    unlock();
    // Both were worked on as local copies; the provider and the result path read them from the
    // request.
    request.setResourceId(resourceId);
    clientId.getFlags() &= static_cast<std::uint8_t>(~ClientId::kRequestFlags);
    request.setClientId(clientId);
    if (result != kOk) {
        dispatchClientResult(request, result, Value::Empty, false);
        return;
    }
    // Not null here, because a missing provider has set kUnavailable above. The call runs without
    // the lock, and a provider that answers at once sets kSuccessReturned through returnResult.
    provider->onSubscribe(request, parameters);
    if (newIndex == SubscriptionRegistry::kNoIndex) {
        return;
    }
    lock();
    internal::ResourceSubscriptionData fresh;
    ResourceMetadata ignored;
    // A provider that has not answered with success by now still counts as accepting if the
    // request's kind has become KIND_NONE.
    const bool accepted =
        request.hasMark(Request::kSuccessReturned) || request.getKind() == Request::KIND_NONE;
    // The provider may have changed things while the lock was free, so the head is read again
    // instead of using the old data. The new entry goes in front: with chain 5, 2 and new index 9
    // the chain becomes 9, 5, 2. Walks in progress keep a valid next index, so the generation
    // stays as it is.
    if (accepted && mResourceTree != nullptr &&
        mResourceTree->getResourceById(resourceId.getLocalResourceId(), ignored, fresh) == kOk) {
        mSubscriptions->getSubscription(newIndex)->mNext = fresh.mFirstSubscription;
        fresh.mFirstSubscription = newIndex;
        fresh.update();
    } else {
        // Undoes the first phase: the cache count if an instance was counted, then the reserved
        // registry entry.
        if (resourceId.hasInstance()) {
            mPathParameterCache->subscriptionRefCount(PathParameterCache::REMOVE, clientId,
                                                      resourceId);
        }
        mSubscriptions->freeSubscription(newIndex);
    }
    unlock();
}

// Takes the subscription away under the lock first and tells the provider afterwards. A missing
// provider does not stop the removal; the client then gets kUnavailable although its entry is
// gone.
void Lattice::handleProviderUnsubscribeRequest(Request& request, const ParameterList& parameters) {
    ResourceId resourceId = request.getResourceId();
    ClientId clientId = request.getClientId();
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    ResourceProvider* provider = nullptr;
    bool bypass = false;
    lock();
    Result result =
        admitClientRequest(resourceId, clientId, REQUEST_UNSUBSCRIBE, metadata, data, bypass);
    if (result == kOk) {
        provider = providerOf(data);
        if ((clientId.getFlags() & ClientId::kSkipParameterValidation) == 0 && !bypass) {
            RequestValidation::typecheckClientRequest(metadata, REQUEST_UNSUBSCRIBE, parameters);
        }
        clientId.getFlags() &= static_cast<std::uint8_t>(~ClientId::kSkipParameterValidation);
        // The chain is linked in one direction, so the entry before the match has to be remembered
        // for unlinking. kNoIndex here means that the match is the head.
        std::uint16_t previous = SubscriptionRegistry::kNoIndex;
        std::uint16_t index = data.mFirstSubscription;
        while (index != SubscriptionRegistry::kNoIndex) {
            Subscription* s = mSubscriptions->getSubscription(index);
            if (s == nullptr || isSubscriber(*s, clientId)) {
                break;
            }
            previous = index;
            index = s->mNext;
        }
        // The walk ended without a match, so this client has no subscription to the resource.
        if (index == SubscriptionRegistry::kNoIndex ||
            mSubscriptions->getSubscription(index) == nullptr) {
            result = kForbidden;
        } else {
            // Two answers of the cache matter below: 2 releases the chain entry and 3 becomes
            // kForbidden. 0 stands for a case where no count was asked for.
            int answer = 0;
            if (resourceId.hasInstance()) {
                answer = mPathParameterCache->subscriptionRefCount(PathParameterCache::REMOVE,
                                                                   clientId, resourceId);
            } else if (metadata.isThisOrAnyParentPathParameter()) {
                // Without path values the client gives up its cache entries as a whole. With them,
                // the entry for exactly those values is looked up and its instance put into the
                // id, so that only this one is released.
                if (!metadata.parameterListContainsPathParameters(parameters)) {
                    mPathParameterCache->removeEntries(clientId);
                } else {
                    PathParameterCacheEntry* entry =
                        mPathParameterCache->getEntry(clientId, resourceId.getLocalResourceId(),
                                                      parameters, metadata.getPathParameterCount());
                    if (entry != nullptr) {
                        resourceId.setInstance(entry->mResourceId.getInstance());
                        answer = mPathParameterCache->subscriptionRefCount(
                            PathParameterCache::REMOVE, clientId, resourceId);
                    } else {
                        answer = 3;
                    }
                }
            }
            // The chain entry serves all instances the client subscribed, so with an instance it
            // goes only on answer 2. Without an instance there is nothing to count and it goes at
            // once.
            if (answer == 2 || !resourceId.hasInstance()) {
                freeSubscriptionLocked(data, previous, index);
            }
            // The missing provider is tested first, so kOk guarantees that provider can be called
            // after the unlock.
            result = provider == nullptr ? kUnavailable : answer == 3 ? kForbidden : kOk;
        }
    }
    unlock();
    request.setResourceId(resourceId);
    clientId.getFlags() &= static_cast<std::uint8_t>(~ClientId::kRequestFlags);
    request.setClientId(clientId);
    if (result == kOk) {
        provider->onUnsubscribe(request, parameters);
    } else {
        dispatchClientResult(request, result, Value::Empty, false);
    }
}

// The caller holds the lock and passes the entry before the one to free, or kNoIndex for the head.
// In chain 9, 5, 2 index 5 is freed with previous 9, which leaves 9, 2.
void Lattice::freeSubscriptionLocked(internal::ResourceSubscriptionData& data,
                                     std::uint16_t previous, std::uint16_t index) {
    Subscription* subscription = mSubscriptions->getSubscription(index);
    if (subscription == nullptr) {
        return;
    }
    // Unlinking comes before freeing, as it works with the entry that freeSubscription hands back
    // to the registry.
    data.unlinkSubscription(previous == SubscriptionRegistry::kNoIndex
                                ? nullptr
                                : mSubscriptions->getSubscription(previous),
                            *subscription);
    mSubscriptions->freeSubscription(index);
    data.update();
    // Tells a running updateResource that the next index it remembered may no longer be part of
    // its chain.
    ++mSubscriptionGeneration;
}

Result Lattice::asyncSubscribeLocalResources(std::uint16_t count,
                                             const std::uint16_t* localResourceIds, bool critical,
                                             bool noResponseRequired, ClientId clientId) {
    ResourceClient_AsyncRequestOptions options;
    options.mFlags = static_cast<std::uint8_t>(
        (critical ? ResourceClient_AsyncRequestOptions::kCriticalSubscription : 0) |
        (noResponseRequired ? ResourceClient_AsyncRequestOptions::kNoResponseRequired : 0));
    return asyncSubscribeUnsubscribeLocalResources(count, localResourceIds, options, clientId,
                                                   REQUEST_SUBSCRIBE);
}

Result Lattice::asyncUnsubscribeLocalResources(std::uint16_t count,
                                               const std::uint16_t* localResourceIds,
                                               bool noResponseRequired, ClientId clientId) {
    ResourceClient_AsyncRequestOptions options;
    // Marked critical so that the shared method below does not put the non-critical flag into the
    // client id.
    options.mFlags = static_cast<std::uint8_t>(
        ResourceClient_AsyncRequestOptions::kCriticalSubscription |
        (noResponseRequired ? ResourceClient_AsyncRequestOptions::kNoResponseRequired : 0));
    return asyncSubscribeUnsubscribeLocalResources(count, localResourceIds, options, clientId,
                                                   REQUEST_UNSUBSCRIBE);
}

// Sends one request per id, all with request id 0. A failing id is logged and the loop goes on, so
// the return value is kOk even then and callers cannot tell from it which ids failed.
Result Lattice::asyncSubscribeUnsubscribeLocalResources(std::uint16_t count,
                                                        const std::uint16_t* ids,
                                                        const ResourceClient_AsyncRequestOptions& o,
                                                        ClientId clientId, RequestType type) {
    if (!o.has(ResourceClient_AsyncRequestOptions::kCriticalSubscription)) {
        clientId.getFlags() |= ClientId::kNonCriticalSubscription;
    }
    if (o.has(ResourceClient_AsyncRequestOptions::kNoResponseRequired)) {
        clientId.getFlags() |= ClientId::kNoResponse;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        // An unknown id keeps kNoContext, which asyncRequest refuses with kBadRequest. It is thus
        // reported by the same branch as other failures.
        std::uint8_t context = IExecutionContext::kNoContext;
        ResourceMetadata metadata;
        if (getResourceMetadataById(ids[i], metadata)) {
            context = metadata.getExecutionContextId();
        }
        Request request(Request::KIND_PENDING, type, 0, clientId, ResourceId(ids[i], 0, context));
        const Result result = asyncRequest(request, ParameterList::Empty, o);
        if (!delivered(result)) {
            if (gSystemEventEnabled[MAIN][ERR]) {
                LtSystemEvent(MAIN, ERR, "(Un)sub fail i:%u/%u lid:%u res:%u", i + 1u,
                              static_cast<unsigned>(count), static_cast<unsigned>(ids[i]),
                              static_cast<unsigned>(result));
            }
            // Several failing ids give at most one dump, since further calls return at once until
            // resetCrashDumpMark.
            crashDump();
        }
    }
    return kOk;
}

// Follows the chain from first to an entry whose mark is not set; kNoIndex means that none is
// left. Index 37 is bit 5 of word 1. The caller holds the lock, as the links are read directly.
std::uint16_t Lattice::firstUnmarked(std::uint16_t first, const std::uint32_t* marks) const {
    for (std::uint16_t i = first; i != SubscriptionRegistry::kNoIndex;) {
        if ((marks[i / 32] & (1u << (i % 32))) == 0) {
            return i;
        }
        Subscription* s = mSubscriptions->getSubscription(i);
        if (s == nullptr) {
            break;
        }
        i = s->mNext;
    }
    return SubscriptionRegistry::kNoIndex;
}

// Notifies the subscribers one by one and releases the lock for each delivery. Failed deliveries
// are reported by deliverNotification and do not change the kOk returned here. clientIds may be
// null for no restriction; otherwise it is a list ended by ID_INVALID_CLIENT.
Result Lattice::updateResource(ProviderId providerId, std::uint16_t localResourceId,
                               const ResourceProvider_ResponseOptions& options, const Value& value,
                               const ParameterList& parameters, const std::uint32_t* clientIds) {
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    const Result check = getResourceCheckProviderRegAndContext(ORIGIN_UPDATE_RESOURCE, providerId,
                                                               localResourceId, metadata, data);
    if (check != kOk) {
        return check;
    }
    lock();
    const bool bypass = isBypassProvider(data.mProviderId);
    if ((providerId.getFlags() & ProviderId::kBypassResultValidation) == 0 && !bypass) {
        RequestValidation::typecheckProviderUpdateResource(metadata, value, parameters);
    }
    if (data.mFirstSubscription == metadata::kNone) {
        unlock();
        return kOk;
    }
    // Unused places have to hold kEmptyValue, because that value ends a shorter list of path
    // values.
    std::int32_t values[PathParameterCacheEntry::kMaxValues] = {
        PathParameterCacheEntry::kEmptyValue, PathParameterCacheEntry::kEmptyValue,
        PathParameterCacheEntry::kEmptyValue, PathParameterCacheEntry::kEmptyValue};
    bool byPathParameters = false;
    if (parameters.getCount() > 0 && metadata.isThisOrAnyParentPathParameter()) {
        const std::uint8_t n = mPathParameterCache->getPathParameterCount(localResourceId);
        // With two path parameters and an update for 7 and 3, values becomes 7, 3, empty, empty.
        // If fewer parameters are given than the resource has path parameters, no instance can be
        // chosen and the update is not filtered by instance.
        if (n > 0 && parameters.getCount() >= n) {
            for (std::uint8_t i = 0; i < n && i < PathParameterCacheEntry::kMaxValues; ++i) {
                values[i] = parameters.getValue(i)->castTo<std::int32_t>();
            }
            byPathParameters = true;
        }
    }
    const std::uint8_t providerContext = providerId.getExecutionContextId();
    const ResourceId defaultId(localResourceId, 0, providerContext);
    // Deliveries run without the lock, so the chain may change meanwhile; the marks say who
    // has been served when the walk must find its place again.
    std::uint32_t marks[kMarkWords];
    // Only the words for indexes in use are cleared; the whole array covers 0x8000 indexes and
    // takes 4096 bytes of stack.
    clearMarks(marks, mSubscriptions->getPool().getLimit());
    std::uint32_t generation = mSubscriptionGeneration;
    std::uint16_t index = data.mFirstSubscription;
    while (index != SubscriptionRegistry::kNoIndex) {
        Subscription* s = mSubscriptions->getSubscription(index);
        if (s == nullptr) {
            break;
        }
        // Set before any filter, so an entry that is passed over is not looked at again when the
        // walk restarts.
        marks[index / 32] |= 1u << (index % 32);
        // Taken while the lock is held; the entry may be freed during the delivery, so s must not
        // be used after the unlock.
        const ClientId clientId = s->getClientId();
        const std::uint16_t next = s->mNext;
        ResourceId target = defaultId;
        bool skip = false;
        // A client with cache entries for this resource hears only of instances it subscribed, and
        // under that instance's id. A client without such entries gets every update under the
        // plain id.
        if (byPathParameters && mPathParameterCache->isClientInCache(clientId, localResourceId)) {
            PathParameterCacheEntry* entry =
                mPathParameterCache->getEntry(clientId, localResourceId, values);
            if (entry != nullptr && entry->isSubscribed()) {
                target = entry->mResourceId;
            } else {
                skip = true;
            }
        }
        if (!skip && clientIds != nullptr) {
            skip = true;
            for (const std::uint32_t* c = clientIds; *c != ID_INVALID_CLIENT; ++c) {
                if (ClientId(*c).getLocalClientId() == clientId.getLocalClientId()) {
                    skip = false;
                    break;
                }
            }
        }
        // The lock was not released on this path, so next is still valid and no generation check
        // is needed.
        if (skip) {
            index = next;
            continue;
        }
        // A delivery may run the client's own code, which can subscribe or unsubscribe and so
        // change this chain.
        unlock();
        deliverNotification(providerContext, options.isForceAsync(), clientId, target, value,
                            parameters);
        lock();
        if (generation == mSubscriptionGeneration) {
            // Entries linked meanwhile went to the head; those served are passed over.
            index = firstUnmarked(next, marks);
            continue;
        }
        // An entry was unlinked, so the walk starts again from the current head and passes over
        // marked entries. If 9 of chain 9, 5, 2 was served and 5 went away meanwhile, it goes on
        // with 2. It ends if the resource is gone or now has another provider.
        generation = mSubscriptionGeneration;
        internal::ResourceSubscriptionData fresh;
        ResourceMetadata ignored;
        if (mResourceTree == nullptr ||
            mResourceTree->getResourceById(localResourceId, ignored, fresh) != kOk ||
            fresh.mProviderId != providerId.getLocalProviderId()) {
            break;
        }
        index = firstUnmarked(fresh.mFirstSubscription, marks);
    }
    unlock();
    return kOk;
}

Result Lattice::deliverNotification(std::uint8_t providerContext, bool forceAsync,
                                    ClientId clientId, ResourceId resourceId, const Value& value,
                                    const ParameterList& parameters) {
    // Another lattice's client is reached through the communication layer. The outcome of that
    // dispatch is not passed on; the caller gets kOk.
    if (clientId.getLatticeId() != 0) {
        if (mCommunication != nullptr) {
            mCommunication->dispatchClientOnNotify(clientId, resourceId, value, parameters);
        }
        return kOk;
    }
    // Same context, so the client is called on the spot. If it has been removed meanwhile, the
    // update is dropped and still counts as delivered.
    if (clientId.getExecutionContextId() == providerContext && !forceAsync) {
        ResourceClient* client = getLocalClientById(clientId);
        if (client != nullptr) {
            client->onNotify(resourceId, value, parameters);
        }
        return kOk;
    }
    LocalExecutionContext* context = getExecutionContextById(clientId.getExecutionContextId());
    if (context == nullptr) {
        return kNotFound;
    }
    const bool critical = !clientId.isNonCriticalSubscription();
    // A post to the provider's own context must not wait, as that would hold up the very context
    // that has to empty the queue. Non-critical updates do not wait either, so a slow receiver
    // does not delay the provider.
    const bool noWait = clientId.getExecutionContextId() == providerContext || !critical;
    Result result =
        context->dispatchClientOnNotify(clientId, resourceId, value, parameters, noWait);
    // Only a critical subscription is worth a cleanup of all contexts and a second try. A
    // non-critical update that finds no place is logged and lost.
    if (!delivered(result) && critical) {
        emergencyCleanupAllContexts();
        result = context->dispatchClientOnNotify(clientId, resourceId, value, parameters, noWait);
    }
    if (!delivered(result)) {
        if (gSystemEventEnabled[MAIN][ERR]) {
            LtSystemEvent(MAIN, ERR, "Dispatching notify failed %d(res=%x->cli=%x)",
                          static_cast<int>(result),
                          static_cast<unsigned>(resourceId.getLocalResourceId()),
                          static_cast<unsigned>(clientId.getValue()));
        }
        if (critical) {
            crashDump();
        }
    }
    return result;
}

Result Lattice::isResourceSubscribed(ProviderId providerId, ResourceId resourceId) {
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    const Result check = getResourceCheckProviderRegAndContext(
        ORIGIN_IS_RESOURCE_SUBSCRIBED, providerId, resourceId.getLocalResourceId(), metadata, data);
    if (check != kOk) {
        return check;
    }
    // The answer holds for the moment of the lookup; the lock is free again, so a client may
    // subscribe or leave right after it.
    return data.mFirstSubscription != metadata::kNone ? kOk : kNoContent;
}

// Calls the visitor once for each subscribed instance of a client, or once with empty parameters
// for a client without any. The visitor runs without the lock and may itself change subscriptions.
Result Lattice::enumerateSubscriptions(ProviderId providerId, ResourceId resourceId,
                                       SubscriptionVisitor& visitor) {
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    const Result check =
        getResourceCheckProviderRegAndContext(ORIGIN_ENUMERATE_SUBSCRIPTIONS, providerId,
                                              resourceId.getLocalResourceId(), metadata, data);
    if (check != kOk) {
        return check;
    }
    if (data.mFirstSubscription == metadata::kNone) {
        return kNoContent;
    }
    // Holds what the visitor needs from a cache entry, since the entry may change as soon as the
    // lock is released.
    struct Found {
        ResourceId mResourceId;
        std::int32_t mValues[PathParameterCacheEntry::kMaxValues];
    };
    const std::uint16_t local = resourceId.getLocalResourceId();
    const bool pathParameters = metadata.isThisOrAnyParentPathParameter();
    std::uint32_t marks[kMarkWords];
    clearMarks(marks, mSubscriptions->getPool().getLimit());
    lock();
    std::uint16_t index = data.mFirstSubscription;
    while (index != SubscriptionRegistry::kNoIndex) {
        Subscription* s = mSubscriptions->getSubscription(index);
        if (s == nullptr) {
            break;
        }
        marks[index / 32] |= 1u << (index % 32);
        const ClientId clientId = s->getClientId();
        // One place per possible instance number. The loop below runs over the same range, so
        // count cannot pass the end.
        Found found[ResourceId::kNoInstance];
        std::size_t count = 0;
        if (pathParameters) {
            for (std::uint8_t nibble = 0; nibble < ResourceId::kNoInstance; ++nibble) {
                PathParameterCacheEntry* entry = mPathParameterCache->getEntry(
                    clientId, ResourceId(local, 0, resourceId.getExecutionContextId(), nibble));
                if (entry != nullptr && entry->isSubscribed()) {
                    found[count].mResourceId = entry->mResourceId;
                    for (std::size_t v = 0; v < PathParameterCacheEntry::kMaxValues; ++v) {
                        found[count].mValues[v] = entry->mValues[v];
                    }
                    ++count;
                }
            }
        }
        unlock();
        if (count == 0) {
            // The instance of the id that was passed in says nothing about this client, so it is
            // replaced by kNoInstance before the id is reported.
            ResourceId reported = resourceId;
            reported.setInstance(ResourceId::kNoInstance);
            visitor(pathParameters ? reported : resourceId, clientId, ParameterList::Empty);
        }
        for (std::size_t f = 0; f < count; ++f) {
            ParameterListInstance<PathParameterCacheEntry::kMaxValues> list;
            std::size_t n = 0;
            // Values end at the first empty place: 7, 3, empty, empty gives a list of two.
            while (n < PathParameterCacheEntry::kMaxValues &&
                   found[f].mValues[n] != PathParameterCacheEntry::kEmptyValue) {
                list[n] = Value(INT32, Value::kLocalFlags, 0, &found[f].mValues[n]);
                ++n;
            }
            list.setCount(n);
            visitor(found[f].mResourceId, clientId, list);
        }
        lock();
        // Starts from the current head after each visit, so nothing remembered from before the
        // unlock is used; the marks keep a client's entry from being visited twice.
        internal::ResourceSubscriptionData fresh;
        ResourceMetadata ignored;
        if (mResourceTree == nullptr ||
            mResourceTree->getResourceById(local, ignored, fresh) != kOk) {
            break;
        }
        index = firstUnmarked(fresh.mFirstSubscription, marks);
    }
    unlock();
    return kOk;
}

void Lattice::handleClientOnNotify(ClientId clientId, ResourceId resourceId, const Value& value,
                                   const ParameterList& parameters) {
    ResourceClient* client = getLocalClientById(clientId);
    // The client may have gone since the update was sent; the update is then dropped without an
    // error.
    if (client != nullptr) {
        client->onNotify(resourceId, value, parameters);
    }
}

void Lattice::handleClientOnLocalResourceUnavailable(std::uint16_t localClientId,
                                                     ResourceId resourceId) {
    ResourceClient* client = getLocalClientById(localClientId);
    if (client != nullptr) {
        client->onResourceUnavailable(resourceId);
    }
}

void Lattice::onRoutingTableChange(const RoutingTableEntry& entry, RoutingTableNotification,
                                   RouteState oldState) {
    // Only the loss of an established route matters. A change from established to another state
    // goes on; a new route, or one that was never established, has nothing to clean up.
    if (oldState != ROUTE_STATE_ESTABLISHED || entry.routeState == ROUTE_STATE_ESTABLISHED) {
        return;
    }
    const std::uint8_t latticeId = entry.remoteLatticeIdInLocalScope;
    lock();
    // Each context is told separately, and handleRemoteLatticeDisconnectedNotification removes the
    // subscriptions for one context at a time. The cache entries belong to no single context and
    // are removed once, here.
    if (mContextMap != nullptr) {
        for (auto it = mContextMap->begin(); !it.isEnd(); ++it) {
            (*it).dispatchOnRemoteLatticeDisconnectedNotification(latticeId);
        }
    }
    if (mPathParameterCache != nullptr) {
        mPathParameterCache->removeEntries(latticeId);
    }
    unlock();
    // Sleeps after the unlock, since a sleep with the lock held would stall other threads that
    // need it.
    LtThreadSleepMs(1);
}

void Lattice::handleRemoteLatticeDisconnectedNotification(std::uint8_t contextId,
                                                          std::uint8_t latticeId) {
    // Subscriptions go first, so the callbacks below find none left from that lattice on this
    // context's resources.
    removeSubscriptions({contextId, REMOVE_BY_LATTICE, latticeId});
    lock();
    if (mRegistries != nullptr) {
        // Called with the lock held: the lock is recursive, so they may call back.
        for (std::uint16_t i = 0; i < getClientCapacity(); ++i) {
            // Ids of local clients have the top bit set: slot 3 is 0x8003. Providers are looked up
            // by their plain slot number.
            ResourceClient* client = getLocalClientById(static_cast<std::uint16_t>(i | 0x8000));
            if (client != nullptr && client->getExecutionContextId() == contextId) {
                client->onRemoteLatticeDisconnected(latticeId);
            }
        }
        for (std::uint16_t i = 0; i < getProviderCapacity(); ++i) {
            ResourceProvider* provider = getLocalProviderById(i);
            if (provider != nullptr && provider->getExecutionContextId() == contextId) {
                provider->onRemoteLatticeDisconnected(latticeId);
            }
        }
    }
    unlock();
}

void Lattice::handleLocalClientRemove(std::uint8_t contextId, std::uint16_t localClientId) {
    // contextId selects the resources to search by the context they belong to.
    removeSubscriptions({contextId, REMOVE_BY_CLIENT, localClientId});
}

// Scans the resources of one context and unlinks matching subscriptions. Providers are told of a
// lost client only after the unlock, so their ids are noted in batches of 8 and the scan repeats.
// A client subscribed to 20 resources takes three passes with 8, 8 and 4 ids. Removal by lattice
// notes no ids and needs one pass.
void Lattice::removeSubscriptions(const RemoveSubscriptionsParams& parameters) {
    for (;;) {
        std::uint16_t noted[kProviderBatch];
        std::size_t count = 0;
        lock();
        if (mResourceTree == nullptr) {
            unlock();
            return;
        }
        // Each pass begins at the first resource, as no iterator is kept over the unlock. Entries
        // removed earlier do not match again, so the passes come to an end.
        for (auto it = mResourceTree->begin(); !it.isEnd() && count < kProviderBatch; ++it) {
            ResourceMetadata metadata;
            internal::ResourceSubscriptionData data;
            if (it.getResourceById(metadata, data) != kOk ||
                metadata.getExecutionContextId() != parameters.mContextId) {
                continue;
            }
            std::uint16_t previous = SubscriptionRegistry::kNoIndex;
            std::uint16_t index = data.mFirstSubscription;
            while (index != SubscriptionRegistry::kNoIndex) {
                Subscription* s = mSubscriptions->getSubscription(index);
                if (s == nullptr) {
                    break;
                }
                // Read before the entry can be freed, because its link is not to be relied on
                // afterwards.
                const std::uint16_t next = s->mNext;
                // Lattice id 0 means local. Removal by client therefore leaves alone a client of
                // another lattice that happens to have the same local id.
                const bool match = parameters.mMode == REMOVE_BY_LATTICE
                                       ? s->mLatticeId != 0 && s->mLatticeId == parameters.mId
                                       : s->mLatticeId == 0 && s->mLocalClientId == parameters.mId;
                if (match) {
                    freeSubscriptionLocked(data, previous, index);
                    if (parameters.mMode == REMOVE_BY_CLIENT && count < kProviderBatch) {
                        noted[count++] = data.mProviderId;
                    }
                } else {
                    // Moves on only over entries that stay. After a removal the earlier previous
                    // is still right, also when two neighbours are removed in a row.
                    previous = index;
                }
                index = next;
            }
        }
        unlock();
        for (std::size_t i = count; i > 0; --i) {
            // Looked up again by id, since a provider may have gone after the unlock. The noted
            // ids are worked off from last to first.
            ResourceProvider* provider = getLocalProviderById(noted[i - 1]);
            if (provider != nullptr) {
                provider->onClientUnavailable(ClientId(parameters.mId, 0, parameters.mContextId));
            }
        }
        // A batch that is not full shows that the scan reached the last resource, so nothing is
        // left to remove.
        if (count < kProviderBatch) {
            return;
        }
    }
}

}  // namespace lattice
