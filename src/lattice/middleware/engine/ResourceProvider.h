#pragma once

#include <cstdint>

#include "lattice/middleware/base/ProviderId.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/protocol/RequestOptions.h"
#include "lattice/middleware/resources/SubscriptionVisitor.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

namespace lattice {

// Base of everything that serves resources: registers them, answers requests with
// returnResult and publishes new values to subscribers with updateResource.
class ResourceProvider {
public:
    using ResponseOptions = ResourceProvider_ResponseOptions;
    // OR-ed into a result or a resource id: skip the type check of the value.
    static constexpr std::uint32_t kSkipValidation = 0x10000;

    ResourceProvider(const char* name, std::uint8_t executionContextId);
    virtual ~ResourceProvider();
    ResourceProvider(const ResourceProvider&) = delete;
    ResourceProvider& operator=(const ResourceProvider&) = delete;

    virtual void onGetRequest(Request& request, const ParameterList& parameters);
    virtual void onPutRequest(Request& request, const ParameterList& parameters);
    virtual void onPutStream(Request& request, const Value& streamValue);
    virtual void onPostRequest(Request& request, const ParameterList& parameters);
    virtual void onDeleteRequest(Request& request, const ParameterList& parameters);
    virtual void onSubscribe(Request& request, const ParameterList& parameters);
    virtual void onUnsubscribe(Request& request, const ParameterList& parameters);
    virtual void onTimer(std::uint16_t) {}
    virtual void onRemoteLatticeDisconnected(std::uint8_t) {}
    virtual void onClientUnavailable(ClientId) {}

    ProviderId getId() const { return ProviderId(mLocalProviderId, getExecutionContextId()); }
    std::uint16_t getLocalProviderId() const { return mLocalProviderId; }
    void setLocalProviderId(std::uint16_t id) { mLocalProviderId = id; }
    std::uint8_t getExecutionContextId() const { return mExecutionContext >> 4; }
    const char* getName() const { return ""; }
    // A bypass provider's resources skip security and type checks.
    bool isBypassProvider() const { return mBypass; }

    Result getLocalResource(const char* path, ResourceId& resourceId);
    Result registerProviderResources(std::uint16_t count, const std::uint16_t* localResourceIds);
    Result unregisterProviderResources(std::uint16_t count, const std::uint16_t* localResourceIds);
    Result isResourceSubscribed(ResourceId resourceId);
    Result enumerateSubscriptions(ResourceId resourceId, SubscriptionVisitor& visitor);

    // Expiry arrives as onTimer in the provider's context. 0xFFFF: no timer was free.
    std::uint16_t startTimer(std::uint32_t periodMs, bool continuous);
    // Only continuous timers can be rescheduled.
    bool rescheduleTimer(std::uint16_t timerId, std::uint32_t periodMs);
    bool stopTimer(std::uint16_t timerId);

    Result returnResult(Request& request, Result result);
    Result returnResultInternal(Request& request, Result result, const Value& value);
    Result returnResultInternal(Request& request, Result result, const ResponseOptions& options,
                                const Value& value);
    Result updateResourceInternal(std::uint32_t localResourceIdAndFlags, const Value& value,
                                  const ParameterList& parameters);
    Result updateResourceInternal(std::uint32_t localResourceIdAndFlags,
                                  const ResponseOptions& options, const Value& value,
                                  const ParameterList& parameters);
    // Only to the clients listed (ended by ID_INVALID_CLIENT).
    Result updateResourceInternal(std::uint32_t localResourceIdAndFlags,
                                  const ResponseOptions& options, const Value& value,
                                  const ParameterList& parameters, const std::uint32_t* clientIds);

    void onPutSys(Request& request, const ParameterList& parameters);

protected:
    void setBypassProvider(bool bypass) { mBypass = bypass; }
    // While onPutStream runs: the whole parameter list of that PUT, so that a provider can read
    // what names the stream (a file name, say). Null at any other time.
    const ParameterList* getStreamPutParameters() const { return mStreamPutParameters; }

private:
    ProviderId flaggedId(std::uint32_t flags) const;

    std::uint8_t mExecutionContext;
    std::uint16_t mLocalProviderId = 0xFFFF;
    const ParameterList* mStreamPutParameters = nullptr;
    bool mBypass = false;
};

}  // namespace lattice
