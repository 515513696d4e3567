/*
 * Moves requests from a client to the provider of a resource, and results back to the client.
 * asyncRequest leads to dispatchProviderRequest, which calls the provider's side directly, hands
 * the request to the communication layer or posts it to another execution context. The provider's
 * side expands cached path values, admits the request and calls the provider, which answers
 * through returnResult; dispatchClientResult then picks among the same three ways back to the
 * client. The resource tree and the path parameter cache are read under the lock, and the provider
 * and client callbacks made here come after its release. The duty to answer travels with the
 * Request, so a path that ends or passes on a request first marks it handled.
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
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

// Room for cached path values and the caller's own parameters together. With 3 path values, 5 of
// the caller's parameters still fit; further ones are not copied.
constexpr std::size_t kMaxCombinedParameters = 8;

}  // namespace

// An id without a local context yields mask 0, which checkSecurityMask then judges like any other
// mask.
std::uint32_t Lattice::getContextSecurityMask(std::uint8_t contextId) {
    LocalExecutionContext* context = getExecutionContextById(contextId);
    return context != nullptr ? context->getSecurityMask() : 0;
}

// Null covers both a resource without a registered provider and an id that no longer finds one.
// The request handlers turn either case into kUnavailable.
ResourceProvider* Lattice::providerOf(const internal::ResourceSubscriptionData& data) {
    return data.mProviderId != metadata::kNone ? getLocalProviderById(data.mProviderId) : nullptr;
}

// Callers hold the lock, so the tree lookup and what they do with the data form one step.
// Metadata, data and bypass are meaningful on kOk; after an earlier return bypass may still have
// the caller's initial value.
Result Lattice::admitClientRequest(const ResourceId& resourceId, const ClientId& clientId,
                                   RequestType type, ResourceMetadata& metadata,
                                   internal::ResourceSubscriptionData& data, bool& bypass) {
    if (mResourceTree == nullptr) {
        return kNotFound;
    }
    const Result result =
        mResourceTree->getResourceById(resourceId.getLocalResourceId(), metadata, data);
    if (result != kOk) {
        return result;
    }
    bypass = isBypassProvider(data.mProviderId);
    // The mask is found through a local context id, so it is applied to clients of this lattice,
    // whose lattice id is 0. Bypass providers are exempt.
    if (clientId.getLatticeId() == 0 && !bypass &&
        !RequestValidation::checkSecurityMask(
            metadata, type, getContextSecurityMask(clientId.getExecutionContextId()))) {
        return kUnauthorized;
    }
    return kOk;
}

Result Lattice::getResourceCheckProviderRegAndContext(std::uint8_t origin, ProviderId providerId,
                                                      std::uint16_t localResourceId,
                                                      ResourceMetadata& metadata,
                                                      internal::ResourceSubscriptionData& data) {
    checkContext(origin, providerId.getExecutionContextId(), localResourceId);
    lock();
    Result result = mResourceTree != nullptr
                        ? mResourceTree->getResourceById(localResourceId, metadata, data)
                        : kNotFound;
    // A provider may act only on resources registered to it: another provider's resource gives
    // kForbidden, an unknown one kNotFound. The lock is released before returning, so the caller
    // holds the state of that moment and has to look again if it needs the current one.
    if (result == kOk && data.mProviderId != providerId.getLocalProviderId()) {
        result = kForbidden;
    }
    unlock();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Resource ids

Result Lattice::asyncGetResource(const char* path, ClientId clientId, std::uint16_t requestId,
                                 std::uint64_t timeoutMs) {
    checkContext(ORIGIN_ASYNC_GET_RESOURCE, clientId.getExecutionContextId(),
                 clientId.getLocalClientId());
    ResourceId resourceId(ID_INVALID_RESOURCE);
    Result result = getLocalResource(path, resourceId, clientId, true);
    // Only kNotFound sends the search on to other lattices. Any other local result, good or bad,
    // is final.
    if (result == kNotFound && mCommunication != nullptr) {
        result = mCommunication->asyncGetResource(requestId, path, clientId, timeoutMs);
    }
    // kAccepted means the answer comes later. In the other cases the client is called back before
    // this method returns, and the real result is in the callback while the return value is kOk.
    if (result == kAccepted) {
        return kAccepted;
    }
    ResourceClient* client = getLocalClientById(clientId);
    if (client != nullptr) {
        client->onGetResourceResult(requestId, resourceId, result);
    }
    return kOk;
}

Result Lattice::releaseResource(ResourceId resourceId, ClientId clientId, bool release) {
    // With release false nothing happens and no callback comes. With true the client still gets
    // onReleaseResourceResult, under request id 0.
    return release ? asyncReleaseResource(resourceId, clientId, 0, 0) : kOk;
}

Result Lattice::asyncReleaseResource(ResourceId resourceId, ClientId clientId,
                                     std::uint16_t requestId, std::uint64_t timeoutMs) {
    checkContext(ORIGIN_ASYNC_RELEASE_RESOURCE, clientId.getExecutionContextId(),
                 resourceId.getLocalResourceId());
    Result result = kOk;
    // A lattice id other than 0 names a resource of another lattice, so the release has to be sent
    // there. Without a communication layer the client is told kNotFound through the callback
    // below.
    if (resourceId.getLatticeId() != 0) {
        result = mCommunication != nullptr ? mCommunication->dispatchResourceReleaseRequest(
                                                 requestId, resourceId, clientId, timeoutMs)
                                           : kNotFound;
        if (result == kAccepted) {
            return kAccepted;
        }
    } else if (resourceId.hasInstance()) {
        // Only an id with an instance has a path parameter entry to give back. A plain local id
        // needs no work and reports kOk.
        lock();
        if (mPathParameterCache != nullptr) {
            mPathParameterCache->removeEntry(clientId, resourceId);
        }
        unlock();
    }
    ResourceClient* client = getLocalClientById(clientId);
    if (client != nullptr) {
        client->onReleaseResourceResult(requestId, resourceId, result);
    }
    return kOk;
}

// ---------------------------------------------------------------------------------------------
// Requests

Result Lattice::asyncRequest(Request& request, const ParameterList& parameters,
                             const ResourceClient_AsyncRequestOptions& options) {
    const ResourceId resourceId = request.getResourceId();
    // The origin code is the base plus the request type, so each type is reported as its own
    // origin. The two enumerations have to keep the same order.
    checkContext(static_cast<std::uint8_t>(ORIGIN_ASYNC_REQUEST + request.getType()),
                 request.getClientId().getExecutionContextId(), resourceId.getLocalResourceId());
    if (resourceId.getExecutionContextId() != IExecutionContext::kNoContext &&
        resourceId.getLocalResourceId() != 0xFFFF) {
        return dispatchProviderRequest(request, parameters, options);
    }
    // The caller learns of the error from the return value, so the request is settled here and no
    // result callback follows.
    request.setHandled();
    return kBadRequest;
}

Result Lattice::dispatchProviderRequest(Request& request, const ParameterList& parameters,
                                        const ResourceClient_AsyncRequestOptions& options) {
    const ResourceId resourceId = request.getResourceId();
    const ClientId clientId = request.getClientId();
    // Client and resource share context and lattice, so the provider is called on the spot. The
    // client's result callback may then run before asyncRequest returns, and kOk says that the
    // request was handled, not that it succeeded. kForceAsync avoids this nesting.
    if (resourceId.getExecutionContextId() == clientId.getExecutionContextId() &&
        resourceId.getLatticeId() == clientId.getLatticeId() &&
        !options.has(ResourceClient_AsyncRequestOptions::kForceAsync)) {
        handleProviderRequestOwned(request, parameters);
        return kOk;
    }
    // From here the request is passed on, and the receiving side takes over the answer. Failures
    // below are reported by the return value alone.
    request.setHandled();
    if (resourceId.getLatticeId() != clientId.getLatticeId()) {
        if (options.has(ResourceClient_AsyncRequestOptions::kForceReceiverDataType)) {
            request.setMark(Request::kForceReceiverDataType);
        }
        return mCommunication != nullptr ? mCommunication->dispatchProviderRequest(
                                               request, parameters, options.mTimeoutMs)
                                         : kNotFound;
    }
    LocalExecutionContext* context = getExecutionContextById(resourceId.getExecutionContextId());
    if (context == nullptr) {
        return kNotFound;
    }
    const bool sameContext = context->isCurrentThread();
    Result result = context->dispatchProviderRequest(request, parameters, sameContext);
    // A full queue gets one cleanup over all contexts and one second try. The result of that try
    // is returned as it is, so a lasting shortage cannot loop here.
    if (result == kNoRoom) {
        emergencyCleanupAllContexts();
        result = context->dispatchProviderRequest(request, parameters, sameContext);
    }
    return result;
}

void Lattice::handleProviderRequest(const Request& incoming, const ParameterList& parameters) {
    Request request(incoming);  // takes over the duty to answer
    handleProviderRequestOwned(request, parameters);
}

// Works in a fixed order: expand the instance into parameters, note whether an answer is wanted,
// branch off subscriptions, admit the request, then call the provider without the lock. Each
// failure on the way is answered through dispatchClientResult.
void Lattice::handleProviderRequestOwned(Request& request, const ParameterList& parameters) {
    ResourceId resourceId = request.getResourceId();
    ClientId clientId = request.getClientId();
    ParameterListInstance<kMaxCombinedParameters> combined;
    // The Values in the combined list are built from the addresses of these elements, so the array
    // sits at function scope and lives until the provider call has returned.
    std::int32_t pathValues[PathParameterCacheEntry::kMaxValues];
    const ParameterList* list = &parameters;
    if (resourceId.hasInstance()) {
        lock();
        PathParameterCacheEntry* entry = mPathParameterCache != nullptr
                                             ? mPathParameterCache->getEntry(clientId, resourceId)
                                             : nullptr;
        std::size_t count = 0;
        if (entry != nullptr) {
            // Values are taken over while the lock keeps the entry in place. They end at the first
            // kEmptyValue, or at kMaxValues when all slots are used.
            for (std::size_t i = 0; i < PathParameterCacheEntry::kMaxValues &&
                                    entry->mValues[i] != PathParameterCacheEntry::kEmptyValue;
                 ++i) {
                pathValues[i] = entry->mValues[i];
                combined[count++] = Value(INT32, Value::kLocalFlags, 0, &pathValues[i]);
            }
        }
        unlock();
        // An instance whose entry is gone can no longer be turned into path values, so the client
        // gets kNotFound. The pointer is only compared here, since the entry may change once the
        // lock is released.
        if (entry == nullptr) {
            dispatchClientResult(request, kNotFound, Value::Empty, false);
            return;
        }
        // Path values come first: an entry with 7 and 3 and caller parameters a and b give the
        // list 7, 3, a, b.
        for (std::size_t i = 0; i < parameters.getCount() && count < kMaxCombinedParameters; ++i) {
            combined[count++] = *parameters.getValue(i);
        }
        combined.setCount(count);
        list = &combined;
    }
    if ((clientId.getFlags() & ClientId::kNoResponse) != 0) {
        // returnResult looks at this mark, not at the flag in the client id.
        request.setMark(Request::kNoResponseRequired);
    }
    const RequestType type = request.getType();
    // Both subscription types leave before the admission below, because their handlers admit the
    // request and work on the subscription chain under one lock.
    if (type == REQUEST_SUBSCRIBE) {
        handleProviderSubscribeRequest(request, *list);
        return;
    }
    if (type == REQUEST_UNSUBSCRIBE) {
        handleProviderUnsubscribeRequest(request, *list);
        return;
    }
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    ResourceProvider* provider = nullptr;
    bool bypass = false;
    lock();
    Result result = admitClientRequest(resourceId, clientId, type, metadata, data, bypass);
    if (result == kOk) {
        provider = providerOf(data);
        if (provider == nullptr) {
            result = kUnavailable;
        } else if ((clientId.getFlags() & ClientId::kSkipParameterValidation) == 0 && !bypass) {
            RequestValidation::typecheckClientRequest(metadata, type, *list);
        }
    }
    unlock();
    if (result != kOk) {
        dispatchClientResult(request, result, Value::Empty, false);
        return;
    }
    // getFlags() changes the local client id, so it has to be written back. The provider then sees
    // the client without flags that concern this one request.
    clientId.getFlags() &= static_cast<std::uint8_t>(~ClientId::kRequestFlags);
    request.setClientId(clientId);
    callProvider(*provider, request, *list);
}

void Lattice::callProvider(ResourceProvider& provider, Request& request,
                           const ParameterList& parameters) {
    // Subscribe and unsubscribe requests from handleProviderRequestOwned have already branched off
    // to their own handlers. An unknown type is answered with kBadRequest, so the client is not
    // left waiting.
    switch (request.getType()) {
        case REQUEST_GET:
            provider.onGetRequest(request, parameters);
            break;
        case REQUEST_PUT:
            provider.onPutSys(request, parameters);
            break;
        case REQUEST_POST:
            provider.onPostRequest(request, parameters);
            break;
        case REQUEST_DELETE:
            provider.onDeleteRequest(request, parameters);
            break;
        case REQUEST_SUBSCRIBE:
            provider.onSubscribe(request, parameters);
            break;
        case REQUEST_UNSUBSCRIBE:
            provider.onUnsubscribe(request, parameters);
            break;
        default:
            dispatchClientResult(request, kBadRequest, Value::Empty, false);
            break;
    }
}

Result Lattice::returnResult(ProviderId providerId, Request& request, Result result,
                             const ResourceProvider_ResponseOptions& options, const Value& value) {
    ResourceMetadata metadata;
    internal::ResourceSubscriptionData data;
    const Result check = getResourceCheckProviderRegAndContext(
        ORIGIN_RETURN_RESULT, providerId, request.getResourceId().getLocalResourceId(), metadata,
        data);
    // The provider gets the error as return value; the client gets no result from this call.
    if (check != kOk) {
        request.setHandled();
        return check;
    }
    if (request.hasMark(Request::kNoResponseRequired)) {
        // A client that wants no response still hears of failures, and of a subscribe result that
        // carries a value. A GET with 200 ends silently below, while 404 is sent on with
        // kNoResponse set again in the client id.
        if (result > 299 || (request.getType() == REQUEST_SUBSCRIBE && value.getType() != NONE)) {
            ClientId clientId = request.getClientId();
            clientId.getFlags() |= ClientId::kNoResponse;
            request.setClientId(clientId);
        } else {
            request.setHandled();
            // handleProviderSubscribeRequest keeps a new subscription on the strength of this
            // mark, so the silent path has to set it too.
            request.setMark(Request::kSuccessReturned);
            return kOk;
        }
    }
    lock();
    const bool bypass = isBypassProvider(data.mProviderId);
    unlock();
    if ((providerId.getFlags() & ProviderId::kBypassResultValidation) == 0 && !bypass) {
        RequestValidation::typecheckProviderReturnResult(metadata, request.getType(), result,
                                                         value);
    }
    // Codes up to 299 count as success. The mark is set before the dispatch, which may already run
    // the client's callback.
    if (result <= 299) {
        request.setMark(Request::kSuccessReturned);
    }
    return dispatchClientResult(request, result, value, options.isForceAsync());
}

Result Lattice::dispatchClientResult(Request& request, Result result, const Value& value,
                                     bool forceAsync) {
    // Settled before the way back is chosen, so the early returns below leave no open duty to
    // answer.
    request.setHandled();
    const ClientId clientId = request.getClientId();
    if (clientId.getLatticeId() != 0) {
        return mCommunication != nullptr
                   ? mCommunication->dispatchClientResult(request, result, value)
                   : kNotFound;
    }
    // The client is local at this point, so equal context ids are enough for a direct call.
    if (request.getResourceId().getExecutionContextId() == clientId.getExecutionContextId() &&
        !forceAsync) {
        handleClientResult(request, result, value);
        return kOk;
    }
    LocalExecutionContext* context = getExecutionContextById(clientId.getExecutionContextId());
    if (context == nullptr) {
        return kNotFound;
    }
    return context->dispatchClientResult(request, result, value, context->isCurrentThread());
}

void Lattice::handleClientResult(const Request& request, Result result, const Value& value) {
    // Done before the client lookup, so the duty to answer ends even if the client has gone. Its
    // result is then dropped.
    request.disown();
    ResourceClient* client = getLocalClientById(request.getClientId());
    if (client == nullptr) {
        return;
    }
    const std::uint16_t id = request.getRequestId();
    const ResourceId resourceId = request.getResourceId();
    switch (request.getType()) {
        case REQUEST_GET_RESOURCE:
            client->onGetResourceResult(id, resourceId, result);
            break;
        case REQUEST_RELEASE_RESOURCE:
            client->onReleaseResourceResult(id, resourceId, result);
            break;
        case REQUEST_SUBSCRIBE:
            // Subscribe passes the whole request on, so marks such as kAlreadySubscribed go with
            // it.
            client->onSubscribeResultSys(request, result, value);
            break;
        case REQUEST_GET:
            client->onGetResult(id, resourceId, result, value);
            break;
        case REQUEST_PUT:
            client->onPutResultSys(id, resourceId, result, value);
            break;
        case REQUEST_POST:
            client->onPostResult(id, resourceId, result, value);
            break;
        case REQUEST_DELETE:
            client->onDeleteResult(id, resourceId, result, value);
            break;
        case REQUEST_UNSUBSCRIBE:
            client->onUnsubscribeResult(id, resourceId, result, value);
            break;
        default:
            break;
    }
}

Result Lattice::returnRemoteResult(Request& request, Result result) {
    // Goes straight to the communication layer without looking at the client's lattice id, so it
    // is meant for requests that came from another lattice.
    request.setHandled();
    return mCommunication != nullptr
               ? mCommunication->dispatchClientResult(request, result, Value::Empty)
               : kNotFound;
}

void Lattice::handleResourceGetRequest(const Request& incoming, const char* path) {
    Request request(incoming);
    ResourceId resourceId(ID_INVALID_RESOURCE);
    const Result result = getLocalResource(path, resourceId, request.getClientId(), true);
    // The answer has no separate parameter for the id that was found, so it travels inside the
    // request.
    request.setResourceId(resourceId);
    request.setHandled();
    if (mCommunication != nullptr) {
        mCommunication->dispatchClientResult(request, result, Value::Empty);
    }
}

void Lattice::handleResourceReleaseRequest(const Request& incoming) {
    Request request(incoming);
    // The answer is kOk whether or not there was an entry to remove.
    if (request.getResourceId().hasInstance()) {
        lock();
        if (mPathParameterCache != nullptr) {
            mPathParameterCache->removeEntry(request.getClientId(), request.getResourceId());
        }
        unlock();
    }
    request.setHandled();
    if (mCommunication != nullptr) {
        mCommunication->dispatchClientResult(request, kOk, Value::Empty);
    }
}

}  // namespace lattice
