/*
 * Feeds the event queue of one execution context and acts on what comes out of it. Dispatch
 * methods pack their arguments into a small LtEvent or, where a value or parameters must travel,
 * hand them to the message dispatcher with this context as the target. handle() unpacks a queued
 * event and calls the matching handler of the Lattice instance. The fields that a dispatch method
 * fills must therefore match what handle() and traceDetail() read back. A queued message event
 * owns its buffer until handle() or the destructor frees it.
 */
#include "lattice/middleware/engine/LocalExecutionContext.h"

#include "lattice/middleware/base/HandOffTrace.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/MessageType.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

// Added to the message type in the trace detail: type 1 is recorded as 24, whereas an event
// without a frame is recorded under its own event type.
constexpr std::uint8_t kMessageDetailOffset = 23;

// Event type of each message class; link messages are not for local contexts.
constexpr std::uint8_t kMessageClassToEventType[] = {0,
                                                     EVENT_CRITICAL_MESSAGE,
                                                     EVENT_CRITICAL_MESSAGE,
                                                     EVENT_NON_CRITICAL_MESSAGE,
                                                     EVENT_NON_CRITICAL_MESSAGE,
                                                     0};

IMessageDispatcher& messages() {
    return IProtocol::getInstanceForInternalUse().getMessageDispatcher();
}

// Meant for message events only; in the other events mWord8 holds an id or an index, not a buffer
// pointer.
Buffer* bufferOf(const LtEvent& event) {
    return reinterpret_cast<Buffer*>(static_cast<std::uintptr_t>(event.mWord8));
}

}  // namespace

// Null is accepted for name, interceptor and eventState: the name becomes an empty string, and the
// other two are checked before they are called.
LocalExecutionContext::LocalExecutionContext(std::uint8_t id, const char* name,
                                             const metadata::ExecutionContext& metadata,
                                             NotificationInterceptor* interceptor,
                                             EventStateCallback* eventState, Lattice& instance)
    : mInstance(instance),
      mMetadata(metadata),
      mProcessor(*this, metadata),
      mId(id),
      mName(name != nullptr ? name : ""),
      mInterceptor(interceptor),
      mEventState(eventState) {}

LocalExecutionContext::~LocalExecutionContext() {
    // Terminating first keeps handle() from running alongside the walk below, since both free
    // message buffers.
    mProcessor.terminate();
    // Events still queued hold message buffers.
    IBufferPool* pool = mInstance.getBufferPool();
    mProcessor.forEachQueuedEvent([pool](LtEvent& event) {
        if ((event.mType == EVENT_CRITICAL_MESSAGE || event.mType == EVENT_NON_CRITICAL_MESSAGE) &&
            pool != nullptr) {
            pool->free(bufferOf(event));
            // The buffer is gone, so the event must no longer look like a message that owns one.
            event.mType = EVENT_NONE;
        }
    });
}

std::uint32_t LocalExecutionContext::getSecurityMask() const { return mMetadata.getSecurityMask(); }

bool LocalExecutionContext::isCurrentThread() const {
    LtThread* thread = mProcessor.getThread();
    // The null check makes the answer false while the processor has no thread, whatever the
    // platform returns for the caller.
    return thread != nullptr && thread == LtThreadGetCurrent();
}

IBufferPool& LocalExecutionContext::getBufferPool() { return *mInstance.getBufferPool(); }

std::int32_t LocalExecutionContext::eventStateProcess(bool eventPending) {
    // Without a callback the context sets no time limit of its own and waits for the next event.
    return mEventState != nullptr ? (*mEventState)(eventPending)
                                  : ExecutionContext::kProcessEventsWaitForever;
}

// The message class is the index into the table, so a new class also needs an entry there.
std::uint8_t LocalExecutionContext::eventTypeOfMessage(std::uint8_t messageType) {
    return kMessageClassToEventType[MessageTypeToClassMap::get(messageType)];
}

Result LocalExecutionContext::queue(const LtEvent& event, std::uint32_t timeoutMs, bool critical) {
    return mProcessor.dispatch(event, timeoutMs, critical);
}

// Without parameters a request fits in an event. The lattice and context ids of the resource are
// not carried: handle() fills in 0 and mId, so the resource must belong to this context.
Result LocalExecutionContext::dispatchProviderRequest(const Request& request,
                                                      const ParameterList& parameters,
                                                      bool sameContext) {
    if (parameters.getCount() > 0) {
        // Parameters point into the caller's memory: they travel as a message.
        return messages().dispatchProviderRequest(request, parameters, *this, nullptr,
                                                  !sameContext);
    }
    LtEvent event;
    // The request type is folded into the event type: type 2 becomes EVENT_LOCAL_REQUEST_FIRST +
    // 2, and handle() subtracts the base again. The sum must stay within EVENT_LOCAL_REQUEST_LAST.
    event.mType = static_cast<std::uint8_t>(EVENT_LOCAL_REQUEST_FIRST + request.getType());
    event.mByte1 = request.getResourceId().getInstance();
    event.mWord2 = request.getResourceId().getLocalResourceId();
    event.mWord8 = request.getClientId().getValue();
    event.mWord16 = request.getRequestId();
    return queue(event, waitMs(sameContext), true);
}

// Tries the cheapest way first: a bare event when there is no value, otherwise a message, and a
// bare event with an error code when the message is not accepted.
Result LocalExecutionContext::dispatchClientResult(const Request& request, Result result,
                                                   const Value& value, bool sameContext) {
    LtEvent event;
    event.mType = static_cast<std::uint8_t>(EVENT_LOCAL_RESULT_FIRST + request.getType());
    // The client id is split over two fields: for 0x00050002, mByte1 gets 2 and mWord2 gets 5, and
    // handle() joins them as 5 << 16 | 2.
    event.mByte1 = static_cast<std::uint8_t>(request.getClientId().getValue());
    event.mWord2 = request.getClientId().getLocalClientId();
    event.mWord8 = request.getResourceId().getValue();
    event.mWord16 = request.getRequestId();
    if (value.getType() == NONE) {
        event.mWord18 = static_cast<std::uint16_t>(result);
        return queue(event, waitMs(sameContext), true);
    }
    Result answer =
        messages().dispatchClientResult(request, result, value, *this, nullptr, !sameContext);
    // Room is made in widening steps with one retry after each, so the other contexts are cleaned
    // up only when cleaning this one was not enough.
    if (answer == kNoRoom) {
        mProcessor.emergencyCleanup();
        answer =
            messages().dispatchClientResult(request, result, value, *this, nullptr, !sameContext);
        if (answer == kNoRoom) {
            mInstance.emergencyCleanupAllContexts();
            answer = messages().dispatchClientResult(request, result, value, *this, nullptr,
                                                     !sameContext);
        }
    }
    if (answer == kAccepted) {
        return answer;
    }
    if (gSystemEventEnabled[MAIN][WRN]) {
        // The logged resource id is rebuilt without its instance.
        LtSystemEvent(
            MAIN, WRN, "resp to err! cId:%u RES:%u",
            static_cast<unsigned>(request.getClientId().getValue()),
            static_cast<unsigned>(ResourceId(request.getResourceId().getLocalResourceId(),
                                             request.getResourceId().getLatticeId(),
                                             request.getResourceId().getExecutionContextId())
                                      .getValue()));
    }
    // The client is still answered, without the value that could not travel.
    event.mWord18 = static_cast<std::uint16_t>(kTooManyRequests);
    // The ids were packed before the message was tried, so only the result had to be set. The
    // client sees kTooManyRequests even if the request itself succeeded.
    return queue(event, waitMs(sameContext), true);
}

Result LocalExecutionContext::dispatchClientOnNotify(ClientId clientId, ResourceId resourceId,
                                                     const Value& value,
                                                     const ParameterList& parameters, bool noWait) {
    // The interceptor runs in the caller's thread before anything is queued. If it returns true it
    // has consumed the notification, and the caller gets kOk.
    if (mInterceptor != nullptr && (*mInterceptor)(clientId, resourceId, value, parameters)) {
        return kOk;
    }
    Result answer = messages().dispatchClientOnNotify(clientId, resourceId, value, parameters,
                                                      *this, nullptr, !noWait);
    // One cleanup of this context and one retry. Unlike a result, a notification has no substitute
    // event, so a second kNoRoom goes back to the caller.
    if (answer == kNoRoom) {
        mProcessor.emergencyCleanup();
        answer = messages().dispatchClientOnNotify(clientId, resourceId, value, parameters, *this,
                                                   nullptr, !noWait);
    }
    return answer;
}

Result LocalExecutionContext::dispatchEntityTimerMsg(std::uint16_t ownerId,
                                                     std::uint16_t timerIndex) {
    LtEvent event;
    event.mType = EVENT_TIMER;
    event.mWord2 = ownerId;
    event.mWord8 = timerIndex;
    return queue(event, kDispatchWaitMs, true);
}

// Only the id of the lost lattice travels; handle() adds mId to tell the instance which context is
// reacting.
Result LocalExecutionContext::dispatchOnRemoteLatticeDisconnectedNotification(
    std::uint8_t latticeId) {
    LtEvent event;
    event.mType = EVENT_REMOTE_LATTICE_DISCONNECTED;
    event.mWord8 = latticeId;
    return queue(event, kDispatchWaitMs, true);
}

Result LocalExecutionContext::dispatchLocalClientRemove(std::uint16_t localClientId) {
    LtEvent event;
    event.mType = EVENT_LOCAL_CLIENT_REMOVED;
    event.mWord2 = localClientId;
    return queue(event, kDispatchWaitMs, true);
}

// Here mWord2 is the client and mWord8 the full resource id, the other way round from a local
// request.
Result LocalExecutionContext::dispatchClientOnLocalResourceUnavailable(std::uint16_t localClientId,
                                                                       ResourceId resourceId) {
    LtEvent event;
    event.mType = EVENT_LOCAL_RESOURCE_UNAVAILABLE;
    event.mWord2 = localClientId;
    event.mWord8 = resourceId.getValue();
    return queue(event, kDispatchWaitMs, true);
}

// Takes over the buffer whatever the outcome: a refused one is freed here, a queued one later by
// handle() or the destructor. The caller must not free it after a failure.
Result LocalExecutionContext::dispatch(std::uint8_t messageType, Buffer* buffer,
                                       std::uint8_t protocolVersion,
                                       IMessageDispatcher::SendOptions options) {
    LtEvent event;
    event.mType = eventTypeOfMessage(messageType);
    // Version 9 is stored as 0x0900; handle() reads the low byte as the sender and the high byte
    // as the version.
    event.mWord2 = static_cast<std::uint16_t>(protocolVersion << 8);  // sender 0: this lattice
    event.mWord8 = reinterpret_cast<std::uintptr_t>(buffer);
    Result answer = kBadRequest;
    // A message class that has no event type is refused with kBadRequest and never reaches the
    // queue.
    if (event.mType != EVENT_NONE && buffer != nullptr) {
        answer = queue(event, options.wait ? kDispatchWaitMs : 0, options.critical);
    }
    if (answer != kOk && answer != kAccepted) {
        mInstance.getBufferPool()->free(buffer);
    }
    return answer;
}

void LocalExecutionContext::traceDetail(const LtEvent& event) {
    if (event.mType == EVENT_CRITICAL_MESSAGE || event.mType == EVENT_NON_CRITICAL_MESSAGE) {
        Buffer* buffer = bufferOf(event);
        const std::uint8_t* frame = buffer->getPayload();
        ResourceId resourceId;
        ClientId clientId;
        // Filled by peekMessage() but not part of the trace.
        Result result = 0;
        IProtocol::getInstanceForInternalUse().getMessageHandler().peekMessage(
            frame, buffer->mLength, static_cast<std::uint8_t>(event.mWord2), 0, resourceId,
            clientId, result);
        // The resource goes into the low half and the client into the high half: resource 0x0123
        // and client 5 give 0x00050123.
        mProcessor.setTraceDetail(
            static_cast<std::uint8_t>(DataMessageHeader::getMessageType(frame) +
                                      kMessageDetailOffset),
            static_cast<std::uint32_t>(resourceId.getLocalResourceId()) |
                static_cast<std::uint32_t>(clientId.getLocalClientId()) << 16);
    } else {
        // For a local request this gives the same layout as for a message, as mWord2 is the
        // resource and the high half of mWord8 comes from the client id. A timer index has only 16
        // bits, so the mask removes it and just the owner id shows.
        mProcessor.setTraceDetail(event.mType,
                                  static_cast<std::uint32_t>(event.mWord2) |
                                      (static_cast<std::uint32_t>(event.mWord8) & 0xFFFF0000u));
    }
}

void LocalExecutionContext::handle(const LtEvent& event) {
    // Has to come first, because it reads the frame and the buffer is freed further down.
    traceDetail(event);
    const std::uint8_t type = event.mType;
    if (type == EVENT_CRITICAL_MESSAGE || type == EVENT_NON_CRITICAL_MESSAGE) {
        Buffer* buffer = bufferOf(event);
        handoff::stampFrame(handoff::kContext, buffer->getPayload());
        const std::uint8_t sender = static_cast<std::uint8_t>(event.mWord2);
        IProtocol* protocol = IProtocol::getInstance(static_cast<std::uint8_t>(event.mWord2 >> 8));
        // A frame whose version has no protocol instance is dropped, but its buffer is still freed
        // below.
        if (protocol != nullptr) {
            protocol->getMessageHandler().handleMessage(mInstance, sender, buffer->getPayload(),
                                                        buffer->mLength);
        }
        // The event's ownership ends here, so nothing called above may keep a pointer into the
        // payload.
        mInstance.getBufferPool()->free(buffer);
    } else if (type >= EVENT_LOCAL_REQUEST_FIRST && type <= EVENT_LOCAL_REQUEST_LAST) {
        const Request request(Request::KIND_PENDING,
                              static_cast<std::uint8_t>(type - EVENT_LOCAL_REQUEST_FIRST),
                              event.mWord16, ClientId(static_cast<std::uint32_t>(event.mWord8)),
                              ResourceId(event.mWord2, 0, mId, event.mByte1));
        // The list is always empty on this path, since requests with parameters travel as
        // messages.
        mInstance.handleProviderRequest(request, ParameterList::Empty);
    } else if (type >= EVENT_LOCAL_RESULT_FIRST && type <= EVENT_LOCAL_RESULT_LAST) {
        const Request request(
            Request::KIND_HANDLED, static_cast<std::uint8_t>(type - EVENT_LOCAL_RESULT_FIRST),
            event.mWord16, ClientId(static_cast<std::uint32_t>(event.mWord2) << 16 | event.mByte1),
            ResourceId(static_cast<std::uint32_t>(event.mWord8)));
        // Value::Empty is right for both senders of this event: a result that had no value, and
        // one whose value could not be sent. mWord18 tells them apart by its code.
        mInstance.handleClientResult(request, event.mWord18, Value::Empty);
    } else if (type == EVENT_TIMER) {
        mInstance.handleEntityTimerMessage(event.mWord2, static_cast<std::uint16_t>(event.mWord8));
    } else if (type == EVENT_REMOTE_LATTICE_DISCONNECTED) {
        mInstance.handleRemoteLatticeDisconnectedNotification(
            mId, static_cast<std::uint8_t>(event.mWord8));
    } else if (type == EVENT_LOCAL_CLIENT_REMOVED) {
        mInstance.handleLocalClientRemove(mId, event.mWord2);
    } else if (type == EVENT_LOCAL_RESOURCE_UNAVAILABLE) {
        mInstance.handleClientOnLocalResourceUnavailable(
            event.mWord2, ResourceId(static_cast<std::uint32_t>(event.mWord8)));
    } else if (gSystemEventEnabled[MAIN][WRN]) {
        LtSystemEvent(MAIN, WRN, "Received unknown event: %u", static_cast<unsigned>(type));
    }
}

}  // namespace lattice
