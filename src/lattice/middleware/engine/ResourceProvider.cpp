/*
 * Connects a provider to the Lattice instance: it binds and unbinds the object, passes on
 * registrations, results and updates under the provider's id, and answers requests the derived
 * class doesn't handle. Results and updates can carry a skip-validation bit, which flaggedId moves
 * into the provider id before the call goes on. Incoming PUTs enter through onPutSys, which picks
 * onPutStream or onPutRequest by looking for a byte list among the parameters.
 */
#include "lattice/middleware/engine/ResourceProvider.h"

#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/TimerPool.h"

namespace lattice {

namespace {
// Highest index at which onPutSys takes a byte list for a stream, which leaves room for seven
// parameters before it, as many as ResourceClient allows.
constexpr std::size_t kMaxStreamPosition = 7;
}  // namespace

// The context id is kept in the upper four bits: 3 is stored as 0x30 and getExecutionContextId
// shifts it back to 3. Ids must be 0 to 15, since 17 would come back as 1.
ResourceProvider::ResourceProvider(const char* /*name*/, std::uint8_t executionContextId)
    : mExecutionContext(static_cast<std::uint8_t>(executionContextId << 4)) {
    Lattice::getInstance().bindProvider(*this);
}

// The derived part is already destroyed here, so a callback arriving before unbindProvider returns
// would run the defaults below.
ResourceProvider::~ResourceProvider() { Lattice::getInstance().unbindProvider(*this); }

// Like the PUT, POST and DELETE defaults, this still returns a result, so a request to a provider
// without the method gets an answer. An override takes over that duty.
void ResourceProvider::onGetRequest(Request& request, const ParameterList&) {
    returnResult(request, kNotImplemented);
}

void ResourceProvider::onPutRequest(Request& request, const ParameterList&) {
    returnResult(request, kNotImplemented);
}

// Does not fall back on onPutRequest, so a provider that overrides only that one refuses PUTs
// whose byte list is at index 0 to 7.
void ResourceProvider::onPutStream(Request& request, const Value&) {
    returnResult(request, kNotImplemented);
}

void ResourceProvider::onPostRequest(Request& request, const ParameterList&) {
    returnResult(request, kNotImplemented);
}

void ResourceProvider::onDeleteRequest(Request& request, const ParameterList&) {
    returnResult(request, kNotImplemented);
}

// Subscribing and unsubscribing succeed by default; override this to refuse a subscriber or to
// answer with a value.
void ResourceProvider::onSubscribe(Request& request, const ParameterList&) {
    returnResult(request, kOk);
}

void ResourceProvider::onUnsubscribe(Request& request, const ParameterList&) {
    returnResult(request, kOk);
}

// Serves results and resource ids alike, because the flag 0x10000 lies just above the 16 bits of a
// local resource id.
ProviderId ResourceProvider::flaggedId(std::uint32_t flags) const {
    ProviderId id = getId();
    if ((flags & kSkipValidation) != 0) {
        id.getFlags() |= ProviderId::kBypassResultValidation;
    }
    return id;
}

Result ResourceProvider::getLocalResource(const char* path, ResourceId& resourceId) {
    return Lattice::getInstance().getLocalResource(path, resourceId, ClientId(ID_INVALID_CLIENT),
                                                   true);
}

Result ResourceProvider::registerProviderResources(std::uint16_t count,
                                                   const std::uint16_t* localResourceIds) {
    // An empty list succeeds without reaching the instance, so the pointer may be null when count
    // is 0.
    return count == 0
               ? kOk
               : Lattice::getInstance().registerProviderResources(count, localResourceIds, getId());
}

Result ResourceProvider::unregisterProviderResources(std::uint16_t count,
                                                     const std::uint16_t* localResourceIds) {
    return count == 0 ? kOk
                      : Lattice::getInstance().unregisterProviderResources(count, localResourceIds,
                                                                           getId());
}

Result ResourceProvider::isResourceSubscribed(ResourceId resourceId) {
    return Lattice::getInstance().isResourceSubscribed(getId(), resourceId);
}

Result ResourceProvider::enumerateSubscriptions(ResourceId resourceId,
                                                SubscriptionVisitor& visitor) {
    return Lattice::getInstance().enumerateSubscriptions(getId(), resourceId, visitor);
}

Result ResourceProvider::returnResult(Request& request, Result result) {
    return returnResultInternal(request, result, ResponseOptions::Empty, Value::Empty);
}

Result ResourceProvider::returnResultInternal(Request& request, Result result, const Value& value) {
    return returnResultInternal(request, result, ResponseOptions::Empty, value);
}

Result ResourceProvider::returnResultInternal(Request& request, Result result,
                                              const ResponseOptions& options, const Value& value) {
    // The flag is cleared from the result once flaggedId has read it, so kOk | 0x10000 is passed
    // on as plain kOk.
    return Lattice::getInstance().returnResult(flaggedId(result), request,
                                               result & ~kSkipValidation, options, value);
}

// This overload and the next pass null for clientIds, which means no list narrows the receivers.
Result ResourceProvider::updateResourceInternal(std::uint32_t localResourceIdAndFlags,
                                                const Value& value,
                                                const ParameterList& parameters) {
    return updateResourceInternal(localResourceIdAndFlags, ResponseOptions::Empty, value,
                                  parameters, nullptr);
}

Result ResourceProvider::updateResourceInternal(std::uint32_t localResourceIdAndFlags,
                                                const ResponseOptions& options, const Value& value,
                                                const ParameterList& parameters) {
    return updateResourceInternal(localResourceIdAndFlags, options, value, parameters, nullptr);
}

Result ResourceProvider::updateResourceInternal(std::uint32_t localResourceIdAndFlags,
                                                const ResponseOptions& options, const Value& value,
                                                const ParameterList& parameters,
                                                const std::uint32_t* clientIds) {
    return Lattice::getInstance().updateResource(
        flaggedId(localResourceIdAndFlags), static_cast<std::uint16_t>(localResourceIdAndFlags),
        options, value, parameters, clientIds);
}

// The first byte list decides. At index 2 it goes to onPutStream; at index 8 the search stops and
// the whole list goes to onPutRequest, as it does when there is no byte list.
void ResourceProvider::onPutSys(Request& request, const ParameterList& parameters) {
    for (std::size_t i = 0; i < parameters.getCount(); ++i) {
        const Value* value = parameters.getValue(i);
        if (value != nullptr && value->getType() == LIST_OF_BYTES) {
            if (i <= kMaxStreamPosition) {
                // Points to the caller's list, not a copy, and is cleared once onPutStream
                // returns. A provider that needs the other parameters later must copy them during
                // the callback.
                mStreamPutParameters = &parameters;
                onPutStream(request, *value);
                mStreamPutParameters = nullptr;
                return;
            }
            break;
        }
    }
    onPutRequest(request, parameters);
}

// The timer is started for the local provider id, and rescheduleTimer and stopTimer pass that same
// id along with the timer's.
std::uint16_t ResourceProvider::startTimer(std::uint32_t periodMs, bool continuous) {
    TimerPool* timers = Lattice::getInstance().getTimerPool();
    return timers != nullptr
               ? timers->start(periodMs, continuous, getExecutionContextId(), mLocalProviderId)
               : TimerPool::kNoTimer;
}

bool ResourceProvider::rescheduleTimer(std::uint16_t timerId, std::uint32_t periodMs) {
    TimerPool* timers = Lattice::getInstance().getTimerPool();
    return timers != nullptr && timers->reschedule(timerId, periodMs, mLocalProviderId);
}

bool ResourceProvider::stopTimer(std::uint16_t timerId) {
    TimerPool* timers = Lattice::getInstance().getTimerPool();
    // The owner comes before the timer id here but after it in reschedule, and the compiler would
    // not notice a swap.
    return timers != nullptr && timers->stop(mLocalProviderId, timerId);
}

}  // namespace lattice
