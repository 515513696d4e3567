/*
 * Answers one GET in up to three steps: onGetRequest validates and stores the request,
 * processRequest enumerates the subscriptions where the target lives, and handleResponse builds
 * the reply on the provider's own context. The steps hand over through members instead of
 * arguments, so each finishes its writes before it queues the next. A valid mTarget marks the
 * provider as busy from before the first hop until handleResponse clears it. Paging rests on three
 * counters: where to start, how many entries were stored and how many subscriptions were seen.
 */
#include "lattice/middleware/services/SubscriptionsInfoProvider.h"

#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/value/ParameterList.h"

namespace lattice::services {

namespace {

constexpr std::uint16_t kSubscriptionsResource = 0x0108;
constexpr std::uint16_t kSubscriptionListType = 266;
constexpr std::uint8_t kOwnContext = 0;

// An index past the end, a NONE value and a value without data all come back as nullptr, so
// callers need a single test before they read the data.
const Value* parameterAt(const ParameterList& parameters, std::size_t index) {
    const Value* value = index < parameters.getCount() ? parameters.getValue(index) : nullptr;
    return value != nullptr && value->getType() != NONE && value->getData() != nullptr ? value
                                                                                       : nullptr;
}

}  // namespace

SubscriptionsInfoProvider::SubscriptionsInfoProvider() : ResourceProvider("SubsInfo", kOwnContext) {
    mRespondDpc = Dpc::allocate(kOwnContext, &mRespond);
    resetRequest();
}

SubscriptionsInfoProvider::~SubscriptionsInfoProvider() {
    for (Dpc* dpc : mProcessDpcs) {
        if (dpc != nullptr) {
            dpc->deallocate();
        }
    }
    if (mRespondDpc != nullptr) {
        mRespondDpc->deallocate();
    }
}

Result SubscriptionsInfoProvider::initSubmodule() {
    return registerProviderResources(1, &kSubscriptionsResource);
}

Result SubscriptionsInfoProvider::deinitSubmodule() {
    return unregisterProviderResources(1, &kSubscriptionsResource);
}

// Leaves mTarget and mRequest alone, so it does not change whether the provider counts as busy.
void SubscriptionsInfoProvider::resetRequest() {
    mStartIndex = 0;
    mFilled = 0;
    mSeen = 0;
    for (Entry& entry : mEntries) {
        entry = Entry{"", 0, 0, {}, false, false};
    }
}

// Gives nullptr for context ids of 15 and above, which have no slot. A DPC is kept for later
// requests until the destructor returns it; a slot that is still null is tried again on the next
// call.
Dpc* SubscriptionsInfoProvider::processDpc(std::uint8_t contextId) {
    if (contextId >= kContextCount) {
        return nullptr;
    }
    if (mProcessDpcs[contextId] == nullptr) {
        mProcessDpcs[contextId] = Dpc::allocate(contextId, &mProcess);
    }
    return mProcessDpcs[contextId];
}

void SubscriptionsInfoProvider::onGetRequest(Request& request, const ParameterList& parameters) {
    // This test must come before resetRequest, which would otherwise wipe entries that an
    // enumeration on another context is still filling.
    if (isBusy()) {
        returnResult(request, kLocked);
        return;
    }
    resetRequest();
    // The start index is optional and defaults to 0, while the path is required and must be a
    // string.
    const Value* start = parameterAt(parameters, 1);
    mStartIndex = start != nullptr ? static_cast<std::uint8_t>(start->castTo<std::uint32_t>()) : 0;
    const Value* path = parameterAt(parameters, 0);
    if (path == nullptr || path->getType() != STRING) {
        returnResult(request, kBadRequest);
        return;
    }
    ResourceId target;
    const Result found = getLocalResource(static_cast<const char*>(path->getData()), target);
    if (found != kOk) {
        returnResult(request, found);
        return;
    }
    // Both hops must be possible before the provider commits to the request.
    Dpc* hop = target.getExecutionContextId() == kOwnContext
                   ? nullptr
                   : processDpc(target.getExecutionContextId());
    if (mRespondDpc == nullptr ||
        (target.getExecutionContextId() != kOwnContext && hop == nullptr)) {
        returnResult(request, kUnavailable);
        return;
    }
    // From here isBusy() is true and further requests get kLocked. Target and request must be
    // stored before the hop is queued, because processRequest reads mTarget on another context.
    mTarget = target;
    mRequest = request;
    // A null hop can only mean the provider's own context here, since a missing DPC has returned
    // above. In that case the whole exchange, reply included, runs inside this call.
    if (hop == nullptr) {
        processRequest();
    } else {
        hop->queue();
    }
}

void SubscriptionsInfoProvider::processRequest() {
    // This result stands when no provider is found for the target.
    mEnumerationResult = kNotAcceptable;
    Lattice& instance = Lattice::getInstance();
    const ProviderId provider = instance.getResourceProviderIdByResourceId(mTarget);
    if (provider.getValue() != ID_INVALID_PROVIDER) {
        mEnumerationResult = instance.enumerateSubscriptions(provider, mTarget, *this);
    }
    if (mTarget.getExecutionContextId() == kOwnContext) {
        handleResponse();
    } else {
        mRespondDpc->queue();
    }
}

void SubscriptionsInfoProvider::operator()(ResourceId resourceId, ClientId clientId,
                                           const ParameterList& pathParameters) {
    onEnumerateSubscriptions(resourceId, clientId, pathParameters);
}

void SubscriptionsInfoProvider::onEnumerateSubscriptions(ResourceId resourceId, ClientId clientId,
                                                         const ParameterList& pathParameters) {
    // The old count is the position of this subscription. Those skipped or without room are
    // counted too, which is how handleResponse learns that more remain. With start 2 and five
    // subscriptions, 0 and 1 are skipped, 2 and 3 are stored and 4 is only counted. The count
    // stops at 255, as a wrap to 0 would make later subscriptions look as if they came before the
    // start.
    const std::uint8_t before = mSeen;
    if (mSeen < 0xFF) {
        ++mSeen;
    }
    if (before < mStartIndex || mFilled == kMaxEntries) {
        return;
    }
    Entry& entry = mEntries[mFilled++];
    entry.localClientId = clientId.getLocalClientId();
    entry.direct = clientId.getExecutionContextId() == resourceId.getExecutionContextId();
    // A client with a nonzero lattice id is never direct, even when its context number equals the
    // resource's, so this overrides the comparison above.
    if (clientId.getLatticeId() != 0) {
        entry.name = "<Remote>";
        entry.direct = false;
    } else {
        // Only the pointer is kept, so the name has to stay valid until handleResponse has read
        // it.
        const char* name = Lattice::getInstance().getLocalClientNameById(clientId);
        entry.name = name != nullptr ? name : "";
    }
    entry.pathParameterCount = 0;
    // Parameters past the fourth are dropped. A null one is stored as 0, so that those after it
    // keep their positions.
    for (std::uint64_t i = 0; i < pathParameters.getCount() && i < kMaxPathParameters; ++i) {
        const Value* value = pathParameters.getValue(i);
        entry.pathParameters[entry.pathParameterCount++] =
            value != nullptr ? value->castTo<std::int32_t>() : 0;
    }
    entry.critical = !clientId.isNonCriticalSubscription();
}

void SubscriptionsInfoProvider::handleResponse() {
    // Work on a copy: once mTarget is cleared below, a new request may overwrite mRequest.
    Request request = mRequest;
    const Result result = mEnumerationResult;
    if (result == kOk && mFilled > 0) {
        mFields.clear();
        // Lists are written as a count followed by their elements. An entry with path parameters 7
        // and 9 gives its name, client id, 2, 7, 9 and then the two flags as 1 or 0.
        mFields.present().number(mFilled);
        for (std::uint8_t i = 0; i < mFilled; ++i) {
            const Entry& entry = mEntries[i];
            mFields.property(entry.name).property(entry.localClientId);
            mFields.present().number(entry.pathParameterCount);
            for (std::uint8_t p = 0; p < entry.pathParameterCount; ++p) {
                mFields.number(entry.pathParameters[p]);
            }
            mFields.property(entry.critical ? 1 : 0).property(entry.direct ? 1 : 0);
        }
        // With start 0, two entries stored and three seen, 0 + 2 < 3 gives kContinue, and the
        // client can go on from index 2. The sum is computed as int, so it does not wrap at 255.
        const Result code = mStartIndex + mFilled < mSeen ? kContinue : kOk;
        const MetadataMap* records = nullptr;
        Lattice& instance = Lattice::getInstance();
        instance.lock();
        if (internal::ResourceTree* tree = instance.getResourceTree()) {
            if (internal::ResourceSubtree* first = tree->getFirstResourceSubtree()) {
                records = &first->getMetadataMap();
            }
        }
        instance.unlock();
        // The provider is free before the answer goes: the client may ask again at once.
        mTarget = ResourceId(ID_INVALID_RESOURCE);
        if (records == nullptr) {
            returnResult(request, kInternalError);
            return;
        }
        const AlienStructure structure(*records, mFields.accessor(), kSubscriptionListType);
        returnResultInternal(request, code, Value(structure));
        return;
    }
    mTarget = ResourceId(ID_INVALID_RESOURCE);
    // A successful enumeration without entries also covers a start index at or past the end, such
    // as start 2 with two subscriptions.
    returnResult(request, result == kOk ? kNoContent : result);
}

}  // namespace lattice::services
