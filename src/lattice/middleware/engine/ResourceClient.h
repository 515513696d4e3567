#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/protocol/RequestOptions.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

namespace lattice {

// Base of everything that sends requests: resolves paths and sends asynchronous requests
// whose results come back as callbacks in the client's execution context.
class ResourceClient {
public:
    using AsyncRequestOptions = ResourceClient_AsyncRequestOptions;
    using RequestOptions = ResourceClient_RequestOptions;
    static constexpr std::uint8_t kNoStreamSlot = 0xFF;
    // OR-ed into the request type: the parameters need no type check.
    static constexpr std::uint8_t kSkipValidation = 0x80;
    // Parameters a stream PUT may carry before its stream.
    static constexpr std::size_t kMaxStreamPutParameters = 7;

    ResourceClient(const char* name, std::uint8_t executionContextId);
    virtual ~ResourceClient();
    ResourceClient(const ResourceClient&) = delete;
    ResourceClient& operator=(const ResourceClient&) = delete;

    virtual void onGetResourceResult(std::uint16_t, ResourceId, Result) {}
    virtual void onReleaseResourceResult(std::uint16_t, ResourceId, Result) {}
    virtual void onGetResult(std::uint16_t, ResourceId, Result, const Value&) {}
    virtual void onPutResult(std::uint16_t, ResourceId, Result, const Value&) {}
    virtual void onSubscribeResult(std::uint16_t, ResourceId, Result, const Value&) {}
    virtual void onUnsubscribeResult(std::uint16_t, ResourceId, Result, const Value&) {}
    virtual void onNotify(ResourceId, const Value&, const ParameterList&) {}
    virtual void onTimer(std::uint16_t) {}
    virtual void onPostResult(std::uint16_t, ResourceId, Result, const Value&) {}
    virtual void onDeleteResult(std::uint16_t, ResourceId, Result, const Value&) {}
    virtual void onRemoteLatticeDisconnected(std::uint8_t) {}
    virtual void onResourceUnavailable(ResourceId) {}

    ClientId getId() const { return ClientId(mLocalClientId, 0, mExecutionContextId); }
    std::uint16_t getLocalClientId() const { return mLocalClientId; }
    void setLocalClientId(std::uint16_t id) { mLocalClientId = id; }
    std::uint8_t getExecutionContextId() const { return mExecutionContextId; }
    const char* getName() const { return ""; }
    bool hasSweepFlag() const { return mSweep != 0; }
    // The stream PUT in progress: its slot in the instance's stream pool, or kNoStreamSlot.
    std::uint8_t getStreamSlot() const { return mStreamSlot; }

    Result getResource(const char* path, ResourceId& resourceId,
                       const RequestOptions& options = RequestOptions::Empty);
    Result releaseResource(ResourceId resourceId,
                           const RequestOptions& options = RequestOptions::Empty);
    Result asyncGetResource(const char* path,
                            const AsyncRequestOptions& options = AsyncRequestOptions::Empty);
    Result asyncReleaseResource(ResourceId resourceId,
                                const AsyncRequestOptions& options = AsyncRequestOptions::Empty);

    // One parameter per argument, each a view of the caller's argument.
    template <typename... Args>
    Result asyncRequest(ResourceId resourceId, std::uint8_t requestType,
                        const AsyncRequestOptions& options, const Args&... args) {
        ParameterListInstance<sizeof...(Args) == 0 ? 1 : sizeof...(Args)> parameters;
        parameters.setCount(sizeof...(Args));
        std::size_t index = 0;
        (setArgument(parameters[index++], args), ...);
        return asyncRequestInternal(resourceId, requestType, options, parameters);
    }
    // A PUT whose last parameter is a byte stream travels in parts: the other parameters
    // first, then, each time the provider answers 100, the next part of the stream; the final
    // answer comes as onPutResult under the first request id. The stream must stay alive and
    // untouched until then. One such PUT per client at a time (423 otherwise); 507 when the
    // instance has no stream slot free.
    Result asyncRequestInternal(ResourceId resourceId, std::uint8_t requestType,
                                const AsyncRequestOptions& options,
                                const ParameterList& parameters);
    Result asyncSubscribeLocalResources(std::uint16_t count, const std::uint16_t* localResourceIds,
                                        bool critical, bool noResponse);

    // Expiry arrives as onTimer in the client's context. 0xFFFF: no timer was free.
    std::uint16_t startTimer(std::uint32_t periodMs, bool continuous);
    // Only continuous timers can be rescheduled.
    bool rescheduleTimer(std::uint16_t timerId, std::uint32_t periodMs);
    bool stopTimer(std::uint16_t timerId);
    Result asyncUnsubscribeLocalResources(std::uint16_t count,
                                          const std::uint16_t* localResourceIds, bool noResponse);

    // How the instance delivers PUT and SUBSCRIBE results.
    void onPutResultSys(std::uint16_t requestId, ResourceId resourceId, Result result,
                        const Value& value);
    void onSubscribeResultSys(const Request& request, Result result, const Value& value);

private:
    static constexpr std::uint8_t kArgumentFlags = 3;

    template <typename T>
    static void setArgument(Value& value, const T& argument) {
        if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
            value = Value(STRING, kArgumentFlags, 0, const_cast<char*>(argument));
        } else if constexpr (std::is_array_v<T>) {
            value = Value(STRING, kArgumentFlags, 0, const_cast<char*>(&argument[0]));
        } else if constexpr (std::is_same_v<T, Value>) {
            value = argument;
        } else {
            value = Value(ValueTypeOf<T>::value, kArgumentFlags, 0, const_cast<T*>(&argument));
        }
    }
    std::uint16_t nextRequestId();
    Result streamPut(Request& request, const AsyncRequestOptions& options,
                     const ParameterList& parameters);
    void endStreamTransfer();

    std::uint16_t mLocalClientId = 0xFFFF;
    std::uint16_t mRequestIdCounter = 0;
    std::uint8_t mExecutionContextId;
    std::uint8_t mSweep = 0;
    std::uint8_t mStreamSlot = kNoStreamSlot;
};

}  // namespace lattice
