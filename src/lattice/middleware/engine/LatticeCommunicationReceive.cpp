/*
 * Takes each frame an adapter receives to whoever must act on it. On the adapter's thread the
 * frame is checked, matched to its route under the lock, and then handled as a hello, queued for
 * LT_COMM (results and resource requests) or queued for the execution context it names. On the
 * LT_COMM thread, handle() works off the queued events and pairs results with the send requests
 * that await them. A result of kAccepted means the buffer was handed on and must not be touched
 * again; otherwise it is still the caller's to free. Receive slots tie the two halves together:
 * one is taken before posting and given back after handling.
 */
#include "lattice/middleware/engine/LatticeCommunication.h"

#include "lattice/middleware/base/HandOffTrace.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunicationInternals.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/MessageType.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "platform/ltport/LtPort.h"

// The receive path: frames from the adapters to the execution contexts, and the events of
// the communication context.

namespace lattice {

using namespace communication_internal;

namespace {

// How long LT_COMM lets a client's context take to accept a result; deliveries from adapter
// threads pass 0 instead.
constexpr std::uint32_t kContextWaitMs = 500;
// One wait for a receive slot. Between waits the loop looks whether the processor still runs, so a
// stop is noticed after about 100 ms.
constexpr std::uint32_t kSlotPollMs = 100;
// Body of a don't-understand: result code and local client id, two bytes each with the low byte
// first, then two zero bytes. sendDontUnderstand writes this layout and handleResponse reads it.
constexpr std::uint8_t kDontUnderstandLength = 6;

}  // namespace

// Takes the buffer over whatever the answer: it is freed here or, on kAccepted, by whoever it was
// passed to. The adapter must not use it after the call.
Result LatticeCommunication::onDataReceived(CommAdapter& adapter, const CommAddress& address,
                                            Buffer* buffer) {
    if (buffer == nullptr) {
        return kBadRequest;
    }
    // Must come first, because the code behind it reads type, request id and body offset straight
    // from the frame.
    Result result = DataMessageHeader::check(buffer->getPayload(), buffer->mLength);
    if (result == kOk) {
        handoff::stampFrame(handoff::kReceived, buffer->getPayload());
        result = receiveFrame(adapter, address, buffer);
    }
    if (!isQuietResult(result)) {
        debugCheck(result, __FILE__, __LINE__);
    }
    if (result != kAccepted) {
        freeBuffer(buffer);
    }
    return result;
}

// Copies the route id and version out under the lock and calls receiveData without it. receiveData
// may wait for a slot that LT_COMM gives back, and LT_COMM needs this lock for its route work, so
// holding it could block both.
Result LatticeCommunication::receiveFrame(CommAdapter& adapter, const CommAddress& address,
                                          Buffer* buffer) {
    const std::uint8_t* frame = buffer->getPayload();
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    std::uint8_t routeId = 0;
    std::uint8_t protocolVersion = 0;
    bool isHello = false;
    Result helloResult = kOk;
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.getEntry(&adapter, address);
        // Hellos pass without an established route, even without an entry, since they are what
        // sets one up.
        if (type == MESSAGE_HELLO || type == MESSAGE_HELLO_ACKNOWLEDGEMENT) {
            isHello = true;
            helloResult = handleHello(entry, adapter, address, frame, buffer->mLength);
        } else if (entry == nullptr || entry->routeState != ROUTE_STATE_ESTABLISHED) {
            return kBadGateway;
        } else {
            // Any frame on an established route renews the liveness deadline, not just
            // keep-alives. With the defaults one lost keep-alive is survived: after a frame at 0
            // s, the one at 15 s may be missing if the one at 30 s arrives before 32 s.
            if ((entry->flags & RoutingTableEntry::kFlagKeepAlive) != 0) {
                entry->armTimer(LtTimestampIncrementMs(LtTimestampGet(), mLivenessMs.load()));
            }
            routeId = entry->remoteLatticeIdInLocalScope;
            protocolVersion = entry->protocolVersion;
        }
    }
    if (isHello) {
        // Posted without the lock: LT_COMM may be waiting for it.
        wakeStateMachine();
        return helloResult;
    }
    return receiveData(routeId, protocolVersion, buffer);
}

Result LatticeCommunication::receiveData(std::uint8_t routeId, std::uint8_t protocolVersion,
                                         Buffer* buffer) {
    std::uint8_t* frame = buffer->getPayload();
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    // Its work was done when receiveFrame renewed the timer; returning here also keeps it out of
    // the received byte count.
    if (type == MESSAGE_KEEP_ALIVE) {
        return kOk;
    }
    mReceivedBytes += DataMessageHeader::getPayloadLength(frame);
    const MessageClass messageClass = MessageTypeToClassMap::get(type);
    if (messageClass == CLASS_RESULT || messageClass == CLASS_RESOURCE_REQUEST) {
        // Bounded by the receive slots; the slot is given back once LT_COMM handled the frame.
        while (!LtSemaphoreTryWait(mReceiveSlots, kSlotPollMs)) {
            // A stopped processor handles no more events and so frees no slots; without this check
            // the adapter thread could wait forever.
            if (!mProcessor.isRunning()) {
                return kUnavailable;
            }
        }
        LtEvent event;
        event.mType = messageClass == CLASS_RESULT ? EVENT_RESPONSE : EVENT_RESOURCE_REQUEST;
        // Route id in the low byte, protocol version in the high byte: route 3 with version 2
        // gives 0x0203. The handlers on LT_COMM split it again.
        event.mWord2 = static_cast<std::uint16_t>(routeId | protocolVersion << 8);
        event.mWord8 = reinterpret_cast<std::uintptr_t>(buffer);
        const Result result = postResult(event);
        if (isSuccess(result)) {
            return kAccepted;
        }
        // The event was not queued, so handle() will not give this slot back; keeping it would
        // shrink the limit with each failed post.
        LtSemaphoreRelease(mReceiveSlots);
        return result;
    }
    IProtocol* protocol = IProtocol::tryGetInstance(protocolVersion);
    if (protocol == nullptr) {
        return kOk;
    }
    ResourceId resourceId;
    ClientId clientId;
    Result peeked = 0;
    const MessageClass peekedClass = protocol->getMessageHandler().peekMessage(
        frame, buffer->mLength, routeId, 0, resourceId, clientId, peeked);
    if (peekedClass == CLASS_NONE) {
        return kOk;
    }
    // A notification is addressed to a client, the other messages to a resource, so the context
    // comes from a different id.
    const std::uint8_t contextId = messageClass == CLASS_NOTIFICATION
                                       ? clientId.getExecutionContextId()
                                       : resourceId.getExecutionContextId();
    if (contextId != kContextId && mInstance.tryToFindExecutionContextById(contextId) != nullptr) {
        return deliverToContext(contextId, routeId, protocolVersion, buffer, 0);
    }
    // The sender of a provider request awaits an answer; this lets it fail at once, through the
    // branch for don't-understand in its handleResponse.
    if (messageClass == CLASS_PROVIDER_REQUEST) {
        sendDontUnderstand(routeId, DataMessageHeader::getRequestId(frame), clientId);
    }
    return kOk;
}

Result LatticeCommunication::deliverToContext(std::uint8_t contextId, std::uint8_t routeId,
                                              std::uint8_t protocolVersion, Buffer* buffer,
                                              std::uint32_t waitMs) {
    LocalExecutionContext* context = mInstance.tryToFindExecutionContextById(contextId);
    if (context == nullptr) {
        return kNoResponse;
    }
    LtEvent event;
    event.mType = LocalExecutionContext::eventTypeOfMessage(
        DataMessageHeader::getMessageType(buffer->getPayload()));
    event.mWord2 = static_cast<std::uint16_t>(routeId | protocolVersion << 8);
    event.mWord8 = reinterpret_cast<std::uintptr_t>(buffer);
    if (event.mType == EVENT_NONE) {
        return kBadRequest;
    }
    const Result result = context->getEventProcessor().dispatch(event, waitMs, true);
    return isSuccess(result) ? kAccepted : result;
}

void LatticeCommunication::sendDontUnderstand(std::uint8_t routeId, std::uint16_t requestId,
                                              ClientId clientId) {
    const std::uint16_t localClientId = clientId.getLocalClientId();
    const std::uint8_t payload[kDontUnderstandLength] = {
        static_cast<std::uint8_t>(kNotImplemented & 0xFF),
        static_cast<std::uint8_t>(kNotImplemented >> 8),
        static_cast<std::uint8_t>(localClientId & 0xFF),
        static_cast<std::uint8_t>(localClientId >> 8),
        0,
        0};
    // The lock was released since receiveFrame looked at the route, so the entry is looked up and
    // its state checked again.
    Lock lock(mMutex);
    RoutingTableEntry* entry = mTable.getEntry(routeId);
    if (entry != nullptr && entry->routeState == ROUTE_STATE_ESTABLISHED) {
        bool changed = false;
        sendControlFrame(*entry, MESSAGE_DONT_UNDERSTAND, requestId, payload, kDontUnderstandLength,
                         changed);
    }
}

// Slots are released only after the handler returns, so they bound the frames in work as well as
// those still queued.
void LatticeCommunication::handle(const LtEvent& event) {
    switch (event.mType) {
        case EVENT_SEND:
            handleSendRequest(
                *reinterpret_cast<SendRequest*>(static_cast<std::uintptr_t>(event.mWord8)));
            break;
        case EVENT_SEND_COMPLETED:
            handleSendCompleted(bufferOf(event), event.mWord2);
            break;
        case EVENT_RESPONSE:
            handleResponse(event);
            LtSemaphoreRelease(mReceiveSlots);
            break;
        case EVENT_RESOURCE_REQUEST:
            handleResourceRequest(event);
            LtSemaphoreRelease(mReceiveSlots);
            break;
        default:
            break;
    }
}

void LatticeCommunication::handleResponse(const LtEvent& event) {
    Buffer* buffer = bufferOf(event);
    std::uint8_t* frame = buffer->getPayload();
    handoff::stampFrame(handoff::kCommResult, frame);
    const std::uint32_t length = buffer->mLength;
    const std::uint8_t routeId = static_cast<std::uint8_t>(event.mWord2);
    const std::uint8_t protocolVersion = static_cast<std::uint8_t>(event.mWord2 >> 8);
    const std::uint16_t requestId = DataMessageHeader::getRequestId(frame);
    // Request id and local client id must both match. Requests in SENDING or CANCELLED are passed
    // over because the adapter still holds their buffer.
    const auto findAwaiting = [this, requestId](std::uint16_t localClientId) -> SendRequest* {
        for (SendRequest* request = mActive; request != nullptr; request = request->next) {
            if (request->state == SendRequest::AWAITING && request->requestId == requestId &&
                request->clientId.getLocalClientId() == localClientId) {
                return request;
            }
        }
        return nullptr;
    };

    const std::size_t bodyOffset = DataMessageHeader::getBodyOffset(frame);
    if (DataMessageHeader::getMessageType(frame) == MESSAGE_DONT_UNDERSTAND) {
        // The payload length counts from the end of the fixed header: a body that starts 8 bytes
        // later needs a length of 14, one that follows directly needs 6. Other lengths are
        // dropped.
        if (DataMessageHeader::getPayloadLength(frame) ==
            bodyOffset - DataMessageHeader::kSize + kDontUnderstandLength) {
            const std::uint8_t* body = frame + bodyOffset;
            const Result failure = static_cast<Result>(body[0] | body[1] << 8);
            SendRequest* request = findAwaiting(static_cast<std::uint16_t>(body[2] | body[3] << 8));
            if (request != nullptr) {
                returnError(*request, failure);
                removeRequest(*request);
            }
        }
        freeBuffer(buffer);
        return;
    }
    IProtocol* protocol = IProtocol::tryGetInstance(protocolVersion);
    ClientId clientId;
    if (protocol == nullptr ||
        !protocol->getMessageHandler().peekClientIdFromResultMessage(frame, length, clientId)) {
        freeBuffer(buffer);
        return;
    }
    SendRequest* request = findAwaiting(clientId.getLocalClientId());
    // The request is removed before delivery, so that no time-out is reported for it as well. A
    // result without a request goes on only if its client id carries kNoResponse.
    if (request != nullptr) {
        removeRequest(*request);
    } else if ((clientId.getFlags() & ClientId::kNoResponse) == 0) {
        freeBuffer(buffer);  // too late: the client was told of the time-out already
        return;
    }
    // LT_COMM may be held here for up to 500 ms. If the context does not take the result, it is
    // dropped.
    const Result result = deliverToContext(clientId.getExecutionContextId(), routeId,
                                           protocolVersion, buffer, kContextWaitMs);
    if (result != kAccepted) {
        debugCheck(result, __FILE__, __LINE__);
        freeBuffer(buffer);
    }
}

// Handled on LT_COMM itself. The buffer is freed as soon as the message handler returns, so the
// handler must not keep pointers into the frame.
void LatticeCommunication::handleResourceRequest(const LtEvent& event) {
    Buffer* buffer = bufferOf(event);
    IProtocol* protocol = IProtocol::tryGetInstance(static_cast<std::uint8_t>(event.mWord2 >> 8));
    if (protocol != nullptr) {
        protocol->getMessageHandler().handleMessage(mInstance,
                                                    static_cast<std::uint8_t>(event.mWord2),
                                                    buffer->getPayload(), buffer->mLength);
    }
    freeBuffer(buffer);
}

}  // namespace lattice
