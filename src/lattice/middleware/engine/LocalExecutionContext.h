/*
 * Stands between code that has something to deliver and the one thread that must deliver it. The
 * dispatch methods take a request, result, notification or clean-up order for this context, and
 * handle takes an LtEvent on the receiving side. The thread itself belongs to the EventProcessor
 * member: init, terminate and getThreadHandle pass straight through to it. The class is also a
 * message dispatcher, so protocol messages can be handed to the same object as local calls.
 */
#pragma once

#include <cstdint>

#include "lattice/middleware/engine/ContextSetup.h"
#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"

namespace lattice {

class Lattice;

// An execution context of this process: one thread that receives the requests, results,
// notifications and clean-up orders of its clients and providers as events, and turns each
// back into a call on the instance in that thread.
class LocalExecutionContext final : public IExecutionContext,
                                    public IMessageDispatcher::IDispatcher {
public:
    static constexpr std::uint32_t kDispatchWaitMs = 500;

    LocalExecutionContext(std::uint8_t id, const char* name,
                          const metadata::ExecutionContext& metadata,
                          NotificationInterceptor* interceptor, EventStateCallback* eventState,
                          Lattice& instance);
    ~LocalExecutionContext() override;

    const char* getName() const override { return mName; }
    std::uint8_t getId() const override { return mId; }
    EventProcessor& getEventProcessor() override { return mProcessor; }
    void handle(const LtEvent& event) override;
    std::int32_t eventStateProcess(bool eventPending) override;

    bool init() { return mProcessor.init(); }
    void terminate() { mProcessor.terminate(); }
    LtThread* getThreadHandle() const { return mProcessor.getThread(); }
    const metadata::ExecutionContext& getMetadata() const { return mMetadata; }
    // Bits of the operations this context's clients may use.
    std::uint32_t getSecurityMask() const;
    bool isCurrentThread() const;

    Result dispatchProviderRequest(const Request& request, const ParameterList& parameters,
                                   bool sameContext);
    Result dispatchClientResult(const Request& request, Result result, const Value& value,
                                bool sameContext);
    Result dispatchClientOnNotify(ClientId clientId, ResourceId resourceId, const Value& value,
                                  const ParameterList& parameters, bool noWait);
    Result dispatchEntityTimerMsg(std::uint16_t ownerId, std::uint16_t timerIndex);
    Result dispatchOnRemoteLatticeDisconnectedNotification(std::uint8_t latticeId);
    Result dispatchLocalClientRemove(std::uint16_t localClientId);
    Result dispatchClientOnLocalResourceUnavailable(std::uint16_t localClientId,
                                                    ResourceId resourceId);

    // IMessageDispatcher::IDispatcher
    IBufferPool& getBufferPool() override;
    std::uint32_t getPayloadOffset() override { return 0; }
    Result dispatch(std::uint8_t messageType, Buffer* buffer, std::uint8_t protocolVersion,
                    IMessageDispatcher::SendOptions options) override;

    static std::uint8_t eventTypeOfMessage(std::uint8_t messageType);

private:
    // A caller already in this context gets no wait: its own thread is the one that works off the
    // events, so waiting here would hold up the work it waits for. A caller from another context
    // may wait up to 500 ms.
    std::uint32_t waitMs(bool sameContext) const { return sameContext ? 0 : kDispatchWaitMs; }
    Result queue(const LtEvent& event, std::uint32_t timeoutMs, bool critical);
    void traceDetail(const LtEvent& event);

    Lattice& mInstance;
    // Held by reference, as mInstance is, so both must outlive this context.
    const metadata::ExecutionContext& mMetadata;
    // Members are constructed in the order declared, so this one exists before mId, mName and the
    // two callback pointers are set. Its initializer must use the constructor's arguments, not
    // those members.
    EventProcessor mProcessor;
    std::uint8_t mId;
    const char* mName;
    NotificationInterceptor* mInterceptor;
    EventStateCallback* mEventState;
};

}  // namespace lattice
