/*
 * Answers reads of the clock and publishes it from one repeating timer, which the first
 * subscription starts and the end of the last one, or deinitSubmodule, stops.
 */
#include "lattice/middleware/services/TimeProvider.h"

#include "platform/ltport/LtPort.h"

namespace lattice::services {

namespace {
constexpr std::uint16_t kTimeResource = 0x0117;

ResourceId timeResource(const ResourceProvider& provider) {
    return ResourceId(kTimeResource, 0, provider.getExecutionContextId());
}
}  // namespace

Result TimeProvider::initSubmodule() { return registerProviderResources(1, &kTimeResource); }

Result TimeProvider::deinitSubmodule() {
    if (mTimerId != kNoTimer) {
        stopTimer(mTimerId);
        // Back to kNoTimer, so that a later subscription can start a timer again.
        mTimerId = kNoTimer;
    }
    return unregisterProviderResources(1, &kTimeResource);
}

void TimeProvider::onGetRequest(Request& request, const ParameterList&) {
    // The Value is given the address of mNow, a member, so the number outlives this call.
    mNow = static_cast<std::int64_t>(LtTimeGet());
    returnResultInternal(request, kOk, Value(INT64, Value::kLocalFlags, 0, &mNow));
}

void TimeProvider::onSubscribe(Request& request, const ParameterList& parameters) {
    // A further subscriber shares the running timer.
    if (mTimerId == kNoTimer && isResourceSubscribed(timeResource(*this)) == kNoContent) {
        mTimerId = startTimer(mPeriodMs, true);
    }
    // Replies with the current time at once, so a new subscriber need not wait for the first tick.
    onGetRequest(request, parameters);
}

void TimeProvider::onUnsubscribe(Request& request, const ParameterList&) {
    if (mTimerId != kNoTimer && isResourceSubscribed(timeResource(*this)) == kNoContent) {
        stopTimer(mTimerId);
        mTimerId = kNoTimer;
    }
    returnResult(request, kOk);
}

void TimeProvider::onTimer(std::uint16_t) {
    mNow = static_cast<std::int64_t>(LtTimeGet());
    updateResourceInternal(kTimeResource, Value(INT64, Value::kLocalFlags, 0, &mNow),
                           ParameterList::Empty);
}

}  // namespace lattice::services
