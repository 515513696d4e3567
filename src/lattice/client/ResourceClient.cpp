/*
 * Turns a blocking call with a path and a JSON body into a chain of asynchronous middleware
 * requests. execute registers an OpData under its call id, queues an OpStarter and sleeps until
 * the operation is done. nextPhase is the state machine: it resolves the resource, gets the
 * device's metadata hash, completes the metadata and sends the actual request, returning whenever
 * it has to wait. Result handlers find the operation by request id, store what arrived and call
 * nextPhase to go on or finalPhase to end. mMetadataMutex guards the metadata containers,
 * mDeviceMutex the known devices and resource paths.
 */
#include "lattice/client/ResourceClient.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "lattice/client/LtValueToJson.h"
#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

namespace {

// The preparatory requests for resource ids and the metadata hash set this flag unconditionally;
// the caller's own request sets it only when the operation is critical.
constexpr std::uint8_t kCritical =
    lattice::ResourceClient_AsyncRequestOptions::kCriticalSubscription;

// Used both for the answer to starting a request and for a final result; in either case 100 and
// 200 to 299 count as good.
bool inFlight(lattice::Result result) { return result == 100 || (result >= 200 && result <= 299); }

// The middleware request type of an operation; false for an unknown operation.
bool requestTypeOf(Operation operation, std::uint8_t& type) {
    switch (operation) {
        case Operation::GET:
            type = lattice::REQUEST_GET;
            return true;
        case Operation::PUT:
            type = lattice::REQUEST_PUT;
            return true;
        case Operation::SUBSCRIBE:
            type = lattice::REQUEST_SUBSCRIBE;
            return true;
        case Operation::UNSUBSCRIBE:
            type = lattice::REQUEST_UNSUBSCRIBE;
            return true;
        case Operation::POST:
            type = lattice::REQUEST_POST;
            return true;
        case Operation::DELETE:
            type = lattice::REQUEST_DELETE;
            return true;
    }
    return false;
}

// The middleware's result number becomes the response status unchanged, so codes such as 404 or
// 507 reach the caller as they are.
KDX::Response errorResponse(lattice::Result status, std::string text) {
    return KDX::Response::makeError(static_cast<KDX::Status>(status), std::move(text));
}

std::string cachePrefixDirectory(const std::string& directory) { return directory; }

}  // namespace

// Starts an operation's first step on the client's context and frees itself after.
class OpStarter final : public lattice::IFunctor0<void> {
public:
    explicit OpStarter(OpData* op) : mOp(op) {}
    void setDpc(lattice::Dpc* dpc) { mDpc = dpc; }
    void operator()() override {
        // This may already finish the operation and wake the caller, who then destroys the OpData.
        // mOp must not be used after this line.
        mOp->client->nextPhase(mOp);
        mDpc->deallocate();
        delete this;
    }

private:
    OpData* mOp;
    lattice::Dpc* mDpc = nullptr;
};

// This variant passes null callbacks to the notify queue; the one below takes them from the
// caller.
ResourceClient::ResourceClient(const std::string& name, const std::string& cacheDirectory,
                               const std::string& version, const std::string& localSerial,
                               unsigned long defaultTimeoutMs, std::uint8_t executionContextId)
    : lattice::ResourceClient(name.c_str(), executionContextId),
      mMetadataContainers(cachePrefixDirectory(cacheDirectory), version),
      mSerial(localSerial),
      mDefaultTimeout(defaultTimeoutMs),
      mNotifyQueue(nullptr, nullptr) {}

ResourceClient::ResourceClient(const std::string& name, const std::string& cacheDirectory,
                               const std::string& version, const std::string& localSerial,
                               unsigned long defaultTimeoutMs, std::uint8_t executionContextId,
                               NotifyCallback notifyCallback, RoutingCallback routingCallback,
                               const std::string& apiRoot, bool busyStateEnabled)
    : lattice::ResourceClient(name.c_str(), executionContextId),
      mMetadataContainers(cachePrefixDirectory(cacheDirectory), version),
      mSerial(localSerial),
      mDefaultTimeout(defaultTimeoutMs),
      mApiRoot(apiRoot),
      mBusyStateEnabled(busyStateEnabled),
      mNotifyQueue(std::move(notifyCallback), std::move(routingCallback)) {}

ResourceClient::~ResourceClient() = default;

KDX::Response ResourceClient::syncRequest(Operation op, const std::string& path,
                                          const std::string& body, unsigned long timeoutMs,
                                          bool critical) {
    // The call id ties the operation to its request ids and its pending entry. Id 0 is reserved
    // for no operation, see getOpData.
    return execute(++mLastCallId, op, path, body, timeoutMs, critical);
}

KDX::Response ResourceClient::execute(std::uint32_t callId, Operation op,
                                      const std::string& fullPath, const std::string& body,
                                      unsigned long timeoutMs, bool critical) {
    std::string path;
    std::string error;
    ltjson::Json parameters = requestParameters(fullPath, body, path, error);
    // Only a body that is not valid JSON sets the error; a query that cannot be parsed is dropped
    // silently.
    if (!error.empty()) {
        return errorResponse(400, error);
    }
    // Lives on this thread's stack while other code works on it through a raw pointer. That holds
    // only because the execute below does not return before the operation is done and
    // unregistered.
    OpData op_(this, callId, op, path, std::move(parameters), mSerial, timeoutMs, mDefaultTimeout,
               critical);
    return execute(&op_);
}

KDX::Response ResourceClient::execute(OpData* op) {
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        const auto device = mKnownDevices.find(op->serial);
        op->metadataStreaming = device != mKnownDevices.end() && device->second.metadataStreaming;
    }
    {
        // Registered before the start is queued, since the first result may arrive before this
        // thread begins to wait and is looked up in this map.
        std::lock_guard<std::mutex> lock(mPendingOpsMutex);
        mPendingOps[op->callId] = op;
    }
    auto* starter = new OpStarter(op);
    lattice::Dpc* dpc = lattice::Dpc::allocate(getExecutionContextId(), starter);
    // Without a deferred call the starter never runs and so cannot delete itself; it is freed here
    // and the wait is skipped, as nothing would end it.
    if (dpc == nullptr) {
        delete starter;
        op->response = errorResponse(500, "[lt] no deferred call available");
    } else {
        // Has to come before queue, because the starter uses the pointer to give the deferred call
        // back once it has run.
        starter->setDpc(dpc);
        dpc->queue(false);
        std::unique_lock<std::mutex> lock(op->mutex);
        // The predicate covers an operation that finished before the wait began, as well as
        // spurious wake-ups.
        op->condition.wait(lock, [op] { return op->done; });
    }
    // From here on a late result finds neither the request id nor the operation and is ignored, so
    // the OpData may go away.
    deallocateRequestId(op->callId);
    {
        std::lock_guard<std::mutex> lock(mPendingOpsMutex);
        mPendingOps.erase(op->callId);
    }
    return op->response;
}

void ResourceClient::splitPathAndQuery(const std::string& full, std::string& path,
                                       std::string& query) {
    const std::size_t mark = full.find('?');
    // Without a question mark, mark is npos and substr returns the whole string. Only the first
    // one splits; any later one stays in the query.
    path = full.substr(0, mark);
    query = mark == std::string::npos ? std::string() : full.substr(mark + 1);
}

ltjson::Json ResourceClient::requestParameters(const std::string& fullPath,
                                               const std::string& body, std::string& path,
                                               std::string& error) {
    std::string query;
    splitPathAndQuery(fullPath, path, query);
    return combineParameters(query, body, error);
}

ltjson::Json ResourceClient::combineParameters(const std::string& query, const std::string& body,
                                               std::string& error) {
    error.clear();
    ltjson::Json result;
    if (!body.empty()) {
        std::string parseError;
        result = ltjson::Json::parse(body, parseError);
        if (!parseError.empty()) {
            error = parseError;
            return ltjson::Json();
        }
    }
    if (query.empty()) {
        return result;
    }
    // The query is rewritten as JSON text and parsed: "a=1&b=true" becomes {"a":1,"b":true}.
    // Values must therefore be JSON themselves, so a bare word makes the text invalid, and then
    // the whole query is ignored and the body alone is returned.
    std::string text = "{";
    bool first = true;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        std::string token = query.substr(start, end - start);
        // At the last token end equals query.size(), so start moves one past it and the loop ends.
        // Empty tokens and those without an equals sign are skipped.
        start = end + 1;
        const std::size_t equals = token.find('=');
        if (token.empty() || equals == std::string::npos) {
            continue;
        }
        token.replace(equals, 1, "\":");
        text += (first ? "\"" : ",\"") + token;
        first = false;
    }
    text += "}";
    std::string queryError;
    const ltjson::Json fromQuery = ltjson::Json::parse(text, queryError);
    if (!queryError.empty() || fromQuery.type() != ltjson::Json::OBJECT) {
        return result;
    }
    ltjson::Json::object members;
    if (result.type() == ltjson::Json::OBJECT) {
        members = result.object_items();
    }
    for (const auto& member : fromQuery.object_items()) {
        // The body wins over the query. The second test is needed for a member the body sets to
        // null explicitly: its type is NUL as well, yet it must not be replaced or added twice.
        if (result[member.first].type() == ltjson::Json::NUL &&
            std::none_of(members.begin(), members.end(),
                         [&](const auto& m) { return m.first == member.first; })) {
            members.push_back(member);
        }
    }
    return ltjson::Json(std::move(members));
}

// Takes mMetadataMutex itself, so code that already holds it has to call containerFor instead or
// it deadlocks.
std::shared_ptr<MetadataContainer> ResourceClient::getMetadataContainer(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mMetadataMutex);
    return mMetadataContainers.contains(serial) ? mMetadataContainers.get(serial) : nullptr;
}

void ResourceClient::saveMetadata(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mMetadataMutex);
    mMetadataContainers.save(serial);
}

// The caller must hold mMetadataMutex, both for the lookup and for as long as it reads the
// container.
std::shared_ptr<MetadataContainer> ResourceClient::containerFor(const std::string& serial) {
    return mMetadataContainers.contains(serial) ? mMetadataContainers.get(serial) : nullptr;
}

// A case stores the following phase before it starts a request, so the result handler's next call
// resumes behind that step. Returning means a result is awaited; breaking means the operation ends
// with the response set so far. Steps with nothing to wait for fall through.
void ResourceClient::nextPhase(OpData* op) {
    switch (op->phase) {
        case 0:
            op->phase = 1;
            if (getResourceId(op)) {
                return;
            }
            // getResourceId also returns false when the id was already known, so phase 9 or an
            // invalid id is what tells a failed start from that case.
            if (op->phase == 9 || op->resourceId == lattice::ID_INVALID_RESOURCE) {
                break;
            }
            [[fallthrough]];
        case 1: {
            op->phase = 2;
            bool known = false;
            {
                std::lock_guard<std::mutex> lock(mDeviceMutex);
                const auto it = mKnownDevices.find(op->serial);
                known = it != mKnownDevices.end() && !it->second.metadataHash.empty();
            }
            if (!known) {
                if (getMetadataHashResourceId(op)) {
                    return;
                }
                break;
            }
            [[fallthrough]];
        }
        // Checked again because another operation on the same device may have stored the hash
        // while this one waited for the hash resource's id.
        case 2: {
            op->phase = 3;
            bool known = false;
            {
                std::lock_guard<std::mutex> lock(mDeviceMutex);
                const auto it = mKnownDevices.find(op->serial);
                known = it != mKnownDevices.end() && !it->second.metadataHash.empty();
            }
            if (!known) {
                if (fetchMetadataHash(op)) {
                    return;
                }
                break;
            }
            [[fallthrough]];
        }
        case 3:
            op->phase = 4;
            useMetadataContainer(op);
            [[fallthrough]];
        case 4:
            op->phase = 5;
            if (op->metadataStreaming) {
                bool done = false;
                if (!streamMetadata(op, done)) {
                    break;
                }
                if (!done) {
                    return;  // the stream's last chunk goes on with the check
                }
            }
            [[fallthrough]];
        case 5: {
            op->phase = 6;
            // Clears the state of an earlier fetch; it has to happen before the check, which may
            // choose nextRequest, and before the target is set.
            op->metadataRequest.reset();
            const int check = checkMetadataInContainer(op);
            // Check 1 means records have to be fetched first, 2 that the metadata cannot serve
            // this resource, and other values go on. For the client's own serial the fetch runs
            // whatever the check says, starting from the resource item unless check 1 chose
            // another one. When the fetch is complete, the operation resumes in phase 6.
            if (check == 1 || op->serial == mSerial) {
                op->metadataRequest.targetResourceId = op->resourceId;
                if (op->metadataRequest.nextRequest == OpData::kNoItem || check != 1) {
                    op->metadataRequest.nextRequest = OpData::kResourceItem;
                }
                if (asyncMetadataOp(op)) {
                    return;
                }
                break;
            }
            if (check == 2) {
                op->response = errorResponse(404, "Incomplete metadata for the resource");
                break;
            }
            [[fallthrough]];
        }
        case 6:
            // Prepares op->parameterData from the container; this step is reached both directly
            // after a good check and after a fetch.
            if (!fillMetadataFromContainer(op)) {
                op->response = errorResponse(404, "Incomplete metadata for the resource");
                break;
            }
            op->phase = 7;
            [[fallthrough]];
        case 7:
            op->phase = 8;
            if (doAsyncOperation(op)) {
                return;
            }
            break;
        // The actual request is under way. Its result ends the operation through finalPhase, so
        // another call in this phase must not finish it early.
        case 8:
            return;
        // Phase 9, set by finalPhase, lands here and goes straight to finalize.
        default:
            break;
    }
    finalize(op);
}

bool ResourceClient::getResourceId(OpData* op) {
    // A restart after a refused instance comes through here too, and must not treat the coming id
    // as that of the hash resource.
    op->hashRequest = false;
    std::vector<lattice::ResourceId> release;
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        // The map is keyed by id, so finding a path means a linear search.
        for (const auto& [id, path] : mResourcePaths) {
            if (path == op->path) {
                op->resourceId = id;
                break;
            }
        }
    }
    if (op->resourceId != lattice::ID_INVALID_RESOURCE && !stillMounted(op->resourceId, op->path)) {
        // Unmounted since it was learnt; its id may name another resource by now.
        {
            std::lock_guard<std::mutex> lock(mDeviceMutex);
            // The lock was released during stillMounted, so the entry is looked up again and
            // erased only if it still belongs to this path.
            const auto it = mResourcePaths.find(op->resourceId);
            if (it != mResourcePaths.end() && it->second == op->path) mResourcePaths.erase(it);
        }
        op->resourceId = lattice::ResourceId(lattice::ID_INVALID_RESOURCE);
    }
    if (op->resourceId != lattice::ID_INVALID_RESOURCE) {
        // A remembered instance counts as used from here until finalize. This runs outside
        // mDeviceMutex, because doReleaseRequests locks it.
        if (op->resourceId.hasInstance()) {
            doReleaseRequests(mPathParameterStorage.incrementRefCount(op->resourceId));
        }
        return false;
    }
    lattice::ResourceClient_AsyncRequestOptions options;
    options.mRequestId = allocateRequestId(op->callId);
    options.mTimeoutMs = op->timeout;
    options.mFlags = kCritical;
    const lattice::Result result = asyncGetResource(op->path.c_str(), options);
    if (lattice::isSuccess(result)) {
        return true;
    }
    op->response = errorResponse(result, "[lt] asyncGetResource failed");
    // Together with the still invalid id, this makes nextPhase end the operation with the response
    // just set.
    op->phase = 9;
    return false;
}

bool ResourceClient::stillMounted(lattice::ResourceId id, const std::string& path) {
    // A device's resources go with its route; an instance is the path-parameter cache's.
    if (id.getLatticeId() != 0 || id.hasInstance()) return true;
    lattice::ResourceId current(lattice::ID_INVALID_RESOURCE);
    // The id is compared too, because the path may resolve to a different resource than the
    // remembered one.
    return getResource(path.c_str(), current) == lattice::kOk && current == id;
}

bool ResourceClient::getMetadataHashResourceId(OpData* op) {
    // Tells onGetResourceResult to store the id as hashResourceId, leaving resourceId and the path
    // map alone.
    op->hashRequest = true;
    lattice::ResourceClient_AsyncRequestOptions options;
    options.mRequestId = allocateRequestId(op->callId);
    options.mTimeoutMs = op->timeout;
    options.mFlags = kCritical;
    const lattice::Result result = asyncGetResource(op->hashPath().c_str(), options);
    if (lattice::isSuccess(result)) {
        return true;
    }
    op->response = errorResponse(result, "[lt] metadata hash resource get failed");
    return false;
}

bool ResourceClient::fetchMetadataHash(OpData* op) {
    // Set again because receiving the hash resource's id cleared it; onGetResult needs it to
    // recognise the hash value.
    op->hashRequest = true;
    lattice::ResourceClient_AsyncRequestOptions options;
    options.mRequestId = allocateRequestId(op->callId);
    options.mTimeoutMs = op->timeout;
    options.mFlags = kCritical;
    const lattice::Result result = asyncRequestInternal(op->hashResourceId, lattice::REQUEST_GET,
                                                        options, lattice::ParameterList::Empty);
    if (lattice::isSuccess(result)) {
        return true;
    }
    op->response = errorResponse(result, "[lt] Getting metadata hash failed");
    return false;
}

void ResourceClient::useMetadataContainer(OpData* op) {
    // Both mutexes are held together here, metadata first. Other code that needs both has to keep
    // this order, or two threads could block each other.
    std::lock_guard<std::mutex> metadataLock(mMetadataMutex);
    std::lock_guard<std::mutex> deviceLock(mDeviceMutex);
    const std::string hash = mKnownDevices[op->serial].metadataHash;
    if (mMetadataContainers.contains(op->serial)) {
        // The hash decides whether the metadata is still valid: the same hash keeps the container,
        // a different one discards it and tries the cache file. If that is unusable too, no
        // container is left and the check in phase 5 decides what to fetch.
        if (mMetadataContainers.get(op->serial)->getHash() == hash) {
            return;
        }
        mMetadataContainers.remove(op->serial);
    }
    mMetadataContainers.load(op->serial, hash);
}

bool ResourceClient::doAsyncOperation(OpData* op) {
    // From now on onGetResult must take a value as the operation's own result and not as metadata.
    // A stream GET comes here once per further chunk.
    op->metadataPending = false;
    if (op->operation == Operation::UNSUBSCRIBE) {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        const auto it = mSubscriptionCounts.find(op->resourceId);
        // The count drops in either case. From 3 to 2 the device is not asked and the caller gets
        // 200 right away; from 1 to 0 the request goes out, as it does for a resource without a
        // count.
        if (it != mSubscriptionCounts.end() && it->second-- > 1) {
            op->response = KDX::Response(static_cast<KDX::Status>(200), {}, {}, {});
            return false;
        }
    }
    const lattice::Result result = asyncLTVarParamOp(op, allocateRequestId(op->callId));
    if (inFlight(result)) {
        return true;
    }
    op->response = errorResponse(result, "[lt] async operation failed");
    return false;
}

lattice::Result ResourceClient::asyncLTVarParamOp(OpData* op, std::uint16_t* requestId) {
    std::uint8_t type = 0;
    if (!requestTypeOf(op->operation, type)) {
        return 500;
    }
    std::string error;
    lattice::Result refusal = 400;
    {
        // Held while the values are converted, since containerFor does not lock and the container
        // is read during the conversion.
        std::lock_guard<std::mutex> lock(mMetadataMutex);
        if (!fillParameterValues(op->parameterData, op->parameters, containerFor(op->serial),
                                 op->streamTarget, error, &refusal)) {
            // Stays 400 unless fillParameterValues puts a more specific code there.
            return refusal;
        }
    }
    lattice::ParameterListInstance<kMaxRequestParameters> list;
    if (!buildParameterList(op->parameterData, list)) {
        return 400;
    }
    lattice::ResourceClient_AsyncRequestOptions options;
    options.mRequestId = requestId;
    options.mTimeoutMs = op->timeout;
    options.mFlags = op->critical ? kCritical : 0;
    return asyncRequestInternal(op->resourceId, type, options, list);
}

// Ends the use that incrementRefCount began, then wakes the waiting caller.
void ResourceClient::finalize(OpData* op) {
    if (op->resourceId.hasInstance()) {
        auto change = PathParameterResourceStorage::NO_CHANGE;
        // Only a subscribe that succeeded marks the instance as subscribed; a failed one leaves
        // the flag as it was, so the instance can become idle.
        if (op->operation == Operation::SUBSCRIBE &&
            static_cast<std::int64_t>(op->response.status()) < 300) {
            change = PathParameterResourceStorage::SUBSCRIBED;
        } else if (op->operation == Operation::UNSUBSCRIBE) {
            change = PathParameterResourceStorage::UNSUBSCRIBED;
        }
        mPathParameterStorage.decrementRefCount(op->resourceId, change);
    }
    // The notification is sent under the lock on purpose: the caller cannot leave its wait and
    // destroy the OpData before notify_all has returned. Nothing may touch op after this function.
    std::lock_guard<std::mutex> lock(op->mutex);
    op->done = true;
    op->condition.notify_all();
}

void ResourceClient::finalPhase(OpData* op) {
    op->phase = 9;
    nextPhase(op);
}

std::uint16_t* ResourceClient::allocateRequestId(std::uint32_t callId) {
    std::lock_guard<std::mutex> lock(mRequestIdsMutex);
    auto& slot = mRequestIds[callId];
    // An operation has one slot at a time; allocating again frees the previous one, so results of
    // its earlier request are no longer matched. The slot is on the heap so that its address stays
    // valid while the map changes.
    slot = std::make_unique<std::uint16_t>(0);
    return slot.get();
}

void ResourceClient::deallocateRequestId(std::uint32_t callId) {
    std::lock_guard<std::mutex> lock(mRequestIdsMutex);
    mRequestIds.erase(callId);
}

std::uint32_t ResourceClient::getIdForRequest(std::uint16_t requestId) {
    std::lock_guard<std::mutex> lock(mRequestIdsMutex);
    for (const auto& [callId, slot] : mRequestIds) {
        // A slot holds 0 until a request id is written to it, so an id of 0 must not match or it
        // would pick an operation that has not been sent yet.
        if (slot && *slot == requestId && requestId != 0) {
            return callId;
        }
    }
    return 0;
}

OpData* ResourceClient::getOpData(std::uint32_t callId) {
    if (callId == 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mPendingOpsMutex);
    const auto it = mPendingOps.find(callId);
    return it == mPendingOps.end() ? nullptr : it->second;
}

OpData* ResourceClient::opForRequest(std::uint16_t requestId) {
    OpData* op = getOpData(getIdForRequest(requestId));
    // A result for an operation that has already finished changes nothing.
    return op != nullptr && !op->done ? op : nullptr;
}

void ResourceClient::doReleaseRequests(const std::vector<lattice::ResourceId>& ids) {
    for (const lattice::ResourceId id : ids) {
        asyncReleaseResource(id, lattice::ResourceClient_AsyncRequestOptions::NoResponseRequired);
        // Locked per id and only after the release is sent, so the mutex is not held across the
        // middleware call. Forgetting the path makes the next request for it ask for a new
        // instance.
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        mResourcePaths.erase(id);
    }
}

void ResourceClient::onGetResourceResult(std::uint16_t requestId, lattice::ResourceId id,
                                         lattice::Result result) {
    OpData* op = opForRequest(requestId);
    if (op == nullptr) {
        return;
    }
    if (result == 200) {
        if (op->hashRequest) {
            op->hashRequest = false;
            op->hashResourceId = id;
        } else {
            op->resourceId = id;
            {
                std::lock_guard<std::mutex> lock(mDeviceMutex);
                // Remembered so that the next operation on the same path can skip this request.
                mResourcePaths[id] = op->path;
            }
            if (id.hasInstance()) {
                // The first use of a new instance; storing it may push idle ones over the limit,
                // and those are released right away.
                doReleaseRequests(mPathParameterStorage.incrementRefCount(id));
            }
        }
        nextPhase(op);
        return;
    }
    // The device refused another instance. If idle ones can be given up, the operation starts over
    // at phase 0 and asks again. Each retry has removed at least one idle entry from the storage;
    // when nothing is left to release, the refusal becomes the response.
    if (result == 507) {
        const std::vector<lattice::ResourceId> released = mPathParameterStorage.releaseRequest(id);
        doReleaseRequests(released);
        if (!released.empty()) {
            op->phase = 0;
            nextPhase(op);
            return;
        }
    }
    op->response = errorResponse(result, "[lt] Failed to get resource");
    finalPhase(op);
}

void ResourceClient::onGetResult(std::uint16_t requestId, lattice::ResourceId id,
                                 lattice::Result result, const lattice::Value& value) {
    OpData* op = opForRequest(requestId);
    if (op == nullptr) {
        return;
    }
    // Tested first because metadata, hash and the caller's own GET all come back through this
    // handler. When metadataPending is cleared the fetch is complete and the phases go on;
    // otherwise the next metadata request is sent. A failure of either step ends the operation.
    if (op->metadataPending) {
        if (handleMetadataResult(op, requestId, result, value)) {
            if (!op->metadataPending) {
                nextPhase(op);
                return;
            }
            if (asyncMetadataOp(op)) {
                return;
            }
        }
        finalPhase(op);
        return;
    }
    if (op->hashRequest && id.getLocalResourceId() == op->hashResourceId.getLocalResourceId()) {
        if (result == 200) {
            handleMetadataHash(op, value);
            nextPhase(op);
            return;
        }
        op->response = errorResponse(result, "[lt] Failed to get metadata hash");
        finalPhase(op);
        return;
    }
    if (value.getType() == lattice::LIST_OF_BYTES) {
        // False means the stream has more to deliver, so the same operation is sent again for the
        // next chunk. If that cannot start, the partial data is handled before the operation ends.
        if (!handleGetStreamResult(op, result, value)) {
            if (doAsyncOperation(op)) {
                return;
            }
            handlePartialStreamResult(op);
        }
        finalPhase(op);
        return;
    }
    if (inFlight(result)) {
        op->response = formResponse(result, op->serial, value);
    } else {
        // Has to come before finalPhase, which wakes the caller and ends the life of the OpData.
        handlePartialStreamResult(op);
        op->response = errorResponse(result, "[lt] Failed to get result");
    }
    finalPhase(op);
}

// Common end of PUT, POST and DELETE. A good result without a value keeps its status and gets an
// empty body; one with a value can still turn into a 500 if formResponse cannot convert it.
void ResourceClient::handleResult(std::uint16_t requestId, lattice::Result result,
                                  const lattice::Value& value) {
    OpData* op = opForRequest(requestId);
    if (op == nullptr) {
        return;
    }
    if (inFlight(result)) {
        op->response = value.getType() != lattice::NONE
                           ? formResponse(result, op->serial, value)
                           : KDX::Response(static_cast<KDX::Status>(result), {}, {}, {});
    } else {
        op->response = errorResponse(result, "[lt] Operation failed");
    }
    finalPhase(op);
}

void ResourceClient::onPutResult(std::uint16_t requestId, lattice::ResourceId,
                                 lattice::Result result, const lattice::Value& value) {
    handleResult(requestId, result, value);
}

void ResourceClient::onPostResult(std::uint16_t requestId, lattice::ResourceId,
                                  lattice::Result result, const lattice::Value& value) {
    handleResult(requestId, result, value);
}

void ResourceClient::onDeleteResult(std::uint16_t requestId, lattice::ResourceId,
                                    lattice::Result result, const lattice::Value& value) {
    handleResult(requestId, result, value);
}

KDX::Response ResourceClient::formResponse(lattice::Result result, const std::string& serial,
                                           const lattice::Value& value) {
    // Held until the conversion is finished, as the container that describes the value's types is
    // read all along. Callers must not hold it already.
    std::lock_guard<std::mutex> lock(mMetadataMutex);
    const std::shared_ptr<MetadataContainer> container = containerFor(serial);
    if (!container) {
        return errorResponse(500, "No metadata for the response value");
    }
    std::unordered_map<std::string, ltjson::Json> members;
    if (!ltValueToJson(value, container, members)) {
        return errorResponse(500, "Failed to convert ltValue to json");
    }
    return KDX::Response(static_cast<KDX::Status>(result),
                         ltjson::Json(ltjson::Json::map(std::move(members))).dump(), {}, {});
}

}  // namespace ltclient
