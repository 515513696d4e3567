/*
 * Carries outgoing requests, results and notifications to an established route and follows each
 * one until it is written or fails. A public dispatch method copies the route's details under
 * mMutex, and the protocol's dispatcher then writes the message through DispatchHelper, which
 * hands the finished buffer to dispatch(). There the buffer gets a pooled SendRequest that is
 * handled at once on the comm thread or posted as an event from elsewhere. Requests still being
 * written or awaiting an answer are linked into mActive, where handleSendCompleted and
 * processSendRequests advance, fail or remove them. mMutex covers the routing table but not
 * mActive, so list changes belong in the event handling path.
 */
#include "lattice/middleware/engine/LatticeCommunication.h"

#include <algorithm>
#include <cstring>

#include "lattice/middleware/base/Ascii7String.h"
#include "lattice/middleware/base/HandOffTrace.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunicationInternals.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/MessageType.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/value/Value.h"
#include "platform/ltport/LtPort.h"

// The send path: messages to routes and the queue of send requests awaiting their answer.

namespace lattice {

using namespace communication_internal;

namespace {

// Longest serial text accepted in a path, not counting the terminator, so buffers of this size
// need one byte more.
constexpr std::size_t kMaxSerialLength = KelvorSerial::kMaxLength;

}  // namespace

// What the protocol writes one outgoing message through.
class LatticeCommunication::DispatchHelper final : public IMessageDispatcher::IDispatcher {
public:
    DispatchHelper(LatticeCommunication& communication, const RouteSnapshot& route,
                   std::uint64_t timeoutMs, ResourceId resourceId, ClientId clientId)
        : mCommunication(communication),
          mRoute(route),
          mTimeoutMs(timeoutMs),
          mResourceId(resourceId),
          mClientId(clientId) {}

    IBufferPool& getBufferPool() override { return *mRoute.pool; }
    std::uint32_t getPayloadOffset() override { return mRoute.payloadOffset; }
    Result dispatch(std::uint8_t messageType, Buffer* buffer, std::uint8_t,
                    IMessageDispatcher::SendOptions) override {
        // Passes the buffer on together with the timeout and ids fixed at construction, since the
        // protocol supplies only the message itself. A failure is logged and still returned to the
        // protocol unchanged.
        Result result =
            mCommunication.dispatch(mRoute.handle, buffer, mTimeoutMs, mResourceId, mClientId);
        if (!isSuccess(result) && gSystemEventEnabled[COMM][WRN]) {
            LtSystemEvent(COMM, WRN, "Dispatch failed %u %u %u", static_cast<unsigned>(messageType),
                          static_cast<unsigned>(result),
                          static_cast<unsigned>(mResourceId.getLocalResourceId()));
        }
        return result;
    }

private:
    LatticeCommunication& mCommunication;
    // Held by reference, so the snapshot must outlive the helper; each caller keeps both on its
    // own stack for the duration of the call.
    const RouteSnapshot& mRoute;
    std::uint64_t mTimeoutMs;
    ResourceId mResourceId;
    ClientId mClientId;
};

// Looks the route up and copies it under one lock, so the entry can't change between the two
// steps. The overload below takes no lock itself and must be called with mMutex held.
Result LatticeCommunication::prepareRoute(std::uint8_t routeId, RouteSnapshot& snapshot) {
    Lock lock(mMutex);
    return prepareRoute(mTable.getEntry(routeId), snapshot);
}

Result LatticeCommunication::prepareRoute(RoutingTableEntry* entry, RouteSnapshot& snapshot) {
    // Only an established route with an adapter and a known protocol version yields a snapshot;
    // otherwise kBadGateway is returned, and the caller must not use the snapshot.
    if (entry == nullptr || entry->routeState != ROUTE_STATE_ESTABLISHED ||
        entry->adapter == nullptr) {
        return kBadGateway;
    }
    IProtocol* protocol = IProtocol::tryGetInstance(entry->protocolVersion);
    if (protocol == nullptr) {
        return kBadGateway;
    }
    // The handle is kept instead of the entry pointer because the lock is gone by the time the
    // message is sent; sendRequest resolves the handle again and notices if the entry has
    // disappeared.
    snapshot.handle = entry->getHandle();
    snapshot.routing.routed = !entry->isDirect();
    snapshot.routing.destination = entry->serial;
    snapshot.pool = &entry->adapter->getBufferPool();
    // Tells the protocol where in the buffer its payload may start, leaving room in front for the
    // adapter's link header.
    snapshot.payloadOffset = entry->adapter->getTraits().linkHeaderSize;
    snapshot.dispatcher = &protocol->getMessageDispatcher();
    return kOk;
}

// Picks the route from the path itself. "/Net/ABC/Dev" goes to the entry with serial "ABC" and
// asks it for "/Dev", while a path without the "/Net/" prefix goes whole to the buddy entry.
Result LatticeCommunication::asyncGetResource(std::uint16_t requestId, const char* path,
                                              ClientId clientId, std::uint64_t timeoutMs) {
    if (path == nullptr) {
        return kBadRequest;
    }
    RouteSnapshot snapshot;
    const char* remotePath = path;
    {
        // The lock covers lookup and snapshot only. It must be released before dispatching,
        // because on the comm thread dispatch() can run straight into sendRequest, which takes
        // mMutex itself.
        Lock lock(mMutex);
        RoutingTableEntry* entry = nullptr;
        if (Ascii7String::noCaseCmp(path, "/Net/", 5) == 0) {
            const char* serialStart = path + 5;
            const char* slash = std::strchr(serialStart, '/');
            // The serial ends at the next slash or, if there is none, at the end of the string.
            const std::size_t serialLength = slash != nullptr
                                                 ? static_cast<std::size_t>(slash - serialStart)
                                                 : std::strlen(serialStart);
            // Must come before the copy, which trusts this length. A serial of exactly
            // kMaxSerialLength still fits, as the zeroed array has one extra byte that keeps it
            // terminated.
            if (serialLength > kMaxSerialLength) {
                return kBadRequest;
            }
            char serialText[kMaxSerialLength + 1] = {};
            std::memcpy(serialText, serialStart, serialLength);
            KelvorSerial serial;
            serial.reset(serialText);
            entry = mTable.getEntry(serial);
            // Without a second slash, as in "/Net/ABC", this points at the terminator, so the
            // remote side is asked for an empty path.
            remotePath = slash != nullptr ? slash : serialStart + serialLength;
        } else {
            entry = mTable.getBuddy();
        }
        // An unknown or unused entry gives kNotFound, whereas one that exists but isn't
        // established gives kBadGateway from prepareRoute.
        if (entry == nullptr || !entry->isInUse()) {
            return kNotFound;
        }
        const Result prepared = prepareRoute(entry, snapshot);
        if (prepared != kOk) {
            return prepared;
        }
    }
    // A get has no resource id yet, so the invalid one is recorded with the request.
    DispatchHelper helper(*this, snapshot, timeoutOrDefault(timeoutMs),
                          ResourceId(ID_INVALID_RESOURCE), clientId);
    return snapshot.dispatcher->dispatchResourceGetRequest(requestId, remotePath, clientId, helper,
                                                           &snapshot.routing, true);
}

Result LatticeCommunication::dispatchResourceGetRequest(std::uint8_t routeId,
                                                        std::uint16_t requestId, const char* path,
                                                        ClientId clientId,
                                                        std::uint64_t timeoutMs) {
    RouteSnapshot snapshot;
    const Result prepared = prepareRoute(routeId, snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, timeoutOrDefault(timeoutMs),
                          ResourceId(ID_INVALID_RESOURCE), clientId);
    return snapshot.dispatcher->dispatchResourceGetRequest(requestId, path, clientId, helper,
                                                           &snapshot.routing, true);
}

Result LatticeCommunication::dispatchResourceReleaseRequest(std::uint16_t requestId,
                                                            ResourceId resourceId,
                                                            ClientId clientId,
                                                            std::uint64_t timeoutMs) {
    RouteSnapshot snapshot;
    // The resource's own id names the route, so a release goes to the node that holds the
    // resource.
    const Result prepared = prepareRoute(resourceId.getLatticeId(), snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, timeoutOrDefault(timeoutMs), resourceId, clientId);
    return snapshot.dispatcher->dispatchResourceReleaseRequest(requestId, resourceId, clientId,
                                                               helper, &snapshot.routing, true);
}

Result LatticeCommunication::dispatchProviderRequest(const Request& request,
                                                     const ParameterList& parameters,
                                                     std::uint64_t timeoutMs) {
    RouteSnapshot snapshot;
    const Result prepared = prepareRoute(request.getResourceId().getLatticeId(), snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, timeoutOrDefault(timeoutMs), request.getResourceId(),
                          request.getClientId());
    return snapshot.dispatcher->dispatchProviderRequest(request, parameters, helper,
                                                        &snapshot.routing, true);
}

Result LatticeCommunication::dispatchClientResult(const Request& request, Result result,
                                                  const Value& value) {
    RouteSnapshot snapshot;
    // Answers travel back towards the client, so the route comes from the client id and not from
    // the resource id.
    const Result prepared = prepareRoute(request.getClientId().getLatticeId(), snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    // Timeout 0 means that no answer is expected: sendRequest and handleSendCompleted drop the
    // request as soon as it is written.
    DispatchHelper helper(*this, snapshot, 0, request.getResourceId(), request.getClientId());
    return snapshot.dispatcher->dispatchClientResult(request, result, value, helper,
                                                     &snapshot.routing, true);
}

Result LatticeCommunication::dispatchClientOnNotify(ClientId clientId, ResourceId resourceId,
                                                    const Value& value,
                                                    const ParameterList& parameters) {
    RouteSnapshot snapshot;
    const Result prepared = prepareRoute(clientId.getLatticeId(), snapshot);
    if (prepared != kOk) {
        return prepared;
    }
    DispatchHelper helper(*this, snapshot, 0, resourceId, clientId);
    return snapshot.dispatcher->dispatchClientOnNotify(clientId, resourceId, value, parameters,
                                                       helper, &snapshot.routing, true);
}

// Takes over a non-null buffer whatever the outcome: it is freed here if no slot or event is
// available, and otherwise through the SendRequest that carries it.
Result LatticeCommunication::dispatch(RoutingTableEntryHandle handle, Buffer* buffer,
                                      std::uint64_t timeoutMs, ResourceId resourceId,
                                      ClientId clientId) {
    if (buffer == nullptr) {
        return kBadRequest;
    }
    handoff::stampFrame(handoff::kDispatch, buffer->getPayload());
    const bool onCommThread = isCommThread();
    // The comm thread must not wait for a free slot, since it is the thread that handles queued
    // sends and thereby frees slots. Other threads may block here until one is returned.
    const std::uint16_t index =
        mSendRequests.allocate(onCommThread ? 0 : EventProcessor::kWaitForeverMs);
    if (index == Pool::kNoIndex) {
        freeBuffer(buffer);
        return kNoRoom;
    }
    SendRequest& request = *mSendRequests.get<SendRequest>(index);
    // Type and request id are copied out of the frame because the buffer is released once the
    // request awaits its answer, yet returnError still needs both.
    const std::uint8_t* frame = buffer->getPayload();
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    const MessageClass messageClass = MessageTypeToClassMap::get(type);
    const bool isRequest =
        messageClass == CLASS_RESOURCE_REQUEST || messageClass == CLASS_PROVIDER_REQUEST;
    request.next = nullptr;
    request.state = SendRequest::IDLE;
    request.deadline = 0;
    request.adapter = nullptr;
    request.route = handle;
    request.buffer = buffer;
    request.timeout = timeoutMs;
    // The report bit shares a byte with the type, so readers must mask with kTypeMask. It is set
    // only for resource and provider requests whose client wants a response, and it decides
    // whether returnError informs that client.
    request.typeAndReport = static_cast<std::uint8_t>(
        type |
        (isRequest && (clientId.getFlags() & ClientId::kNoResponse) == 0 ? SendRequest::kReportBit
                                                                         : 0));
    request.requestId = DataMessageHeader::getRequestId(frame);
    request.resourceId = resourceId;
    request.clientId = clientId;
    // The result here is kAccepted even if sending fails at once; such a failure is passed on
    // through returnError, not through this return value.
    if (onCommThread) {
        handleSendRequest(request);
        return kAccepted;
    }
    LtEvent event;
    event.mType = EVENT_SEND;
    event.mWord8 = reinterpret_cast<std::uintptr_t>(&request);
    // Once the event is posted the handler owns the request and may already have freed it, so it
    // may be touched afterwards only if posting failed.
    const Result result = postResult(event);
    if (!isSuccess(result)) {
        freeRequest(request);
    }
    return result;
}

void LatticeCommunication::handleSendRequest(SendRequest& request) {
    handoff::stamp(handoff::kSendStart, request.typeAndReport & SendRequest::kTypeMask,
                   request.requestId);
    // kAccepted means the request is still in progress and must stay in mActive, kOk means nothing
    // more is expected, and any other result is a failure. In the last two cases the request was
    // never linked, so freeRequest suffices instead of removeRequest.
    const Result result = sendRequest(request);
    if (result == kAccepted) {
        request.next = mActive;
        mActive = &request;
        return;
    }
    if (result != kOk) {
        returnError(request, result);
        if (!isQuietResult(result)) {
            debugCheck(result, __FILE__, __LINE__);
        }
    }
    freeRequest(request);
}

// Resolves the route again and writes the buffer. The request has two successive deadlines: with a
// handshake timeout of 500 ms and a request timeout of 10000 ms, it has 500 ms to be written and
// then, counted from that moment, 10000 ms to be answered.
Result LatticeCommunication::sendRequest(SendRequest& request) {
    CommAdapter* adapter = nullptr;
    CommAddress address;
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.getEntry(request.route);
        if (entry == nullptr || entry->routeState != ROUTE_STATE_ESTABLISHED ||
            entry->adapter == nullptr) {
            return kBadGateway;
        }
        adapter = entry->adapter;
        const std::uint32_t now = LtTimestampGet();
        request.deadline =
            LtTimestampIncrementMs(now, clampMs(adapter->getTraits().handshakeTimeoutMs));
        mSentBytes += DataMessageHeader::getPayloadLength(request.buffer->getPayload());
        entry->lastMessageSent = now;
        address = entry->address;
        // Keeps the adapter alive after the lock is released. Every path below must either give
        // this reference back or store the adapter in the request.
        adapter->addReference();
    }
    const Result result = adapter->send(address, request.buffer);
    handoff::stamp(handoff::kWritten, request.typeAndReport & SendRequest::kTypeMask,
                   request.requestId);
    // The write is still running, so the buffer must stay untouched until the completion arrives;
    // handleSendCompleted finds the request by that buffer pointer.
    if (result == kAccepted) {
        request.state = SendRequest::SENDING;
        request.adapter = adapter;  // keeps its reference until the completion
        return kAccepted;
    }
    adapter->releaseReference();
    if (result != kOk) {
        return result;
    }
    if (request.timeout == 0) {
        return kOk;
    }
    // Written immediately, so no completion is needed. Clearing the buffer pointer also keeps a
    // later completion for a reused buffer from matching this request.
    request.state = SendRequest::AWAITING;
    request.deadline = LtTimestampIncrementMs(LtTimestampGet(), clampMs(request.timeout));
    freeBuffer(request.buffer);
    request.buffer = nullptr;
    return kAccepted;
}

// Posts the completion instead of walking mActive here, because that list has no lock of its own.
void LatticeCommunication::onSendCompleted(Buffer* buffer, Result result) {
    LtEvent event;
    event.mType = EVENT_SEND_COMPLETED;
    event.mWord2 = static_cast<std::uint16_t>(result);
    event.mWord8 = reinterpret_cast<std::uintptr_t>(buffer);
    if (!isSuccess(postResult(event))) {
        freeBuffer(buffer);
    }
}

void LatticeCommunication::handleSendCompleted(Buffer* buffer, Result result) {
    for (SendRequest* request = mActive; request != nullptr; request = request->next) {
        if (request->buffer != buffer) {
            continue;
        }
        // processSendRequests has already reported the failure and released the adapter; the
        // request stayed linked only to keep its buffer until this completion.
        if (request->state == SendRequest::CANCELLED) {
            removeRequest(*request);
        } else if (request->state == SendRequest::SENDING) {
            if (request->adapter != nullptr) {
                request->adapter->releaseReference();
                request->adapter = nullptr;
            }
            if (result != kOk) {
                returnError(*request, result);
                removeRequest(*request);
            } else if (request->timeout != 0) {
                // The write is done, so the deadline restarts with the request's own timeout and
                // the buffer is no longer needed while waiting for the answer.
                request->state = SendRequest::AWAITING;
                request->deadline =
                    LtTimestampIncrementMs(LtTimestampGet(), clampMs(request->timeout));
                freeBuffer(request->buffer);
                request->buffer = nullptr;
            } else {
                removeRequest(*request);
            }
        }
        return;
    }
    // No request holds this buffer, so freeRequest will never release it. The four message types
    // below are freed here instead; a null buffer counts as MESSAGE_NONE and is skipped.
    const std::uint8_t type = buffer != nullptr
                                  ? DataMessageHeader::getMessageType(buffer->getPayload())
                                  : static_cast<std::uint8_t>(MESSAGE_NONE);
    if (type == MESSAGE_HELLO || type == MESSAGE_HELLO_ACKNOWLEDGEMENT ||
        type == MESSAGE_KEEP_ALIVE || type == MESSAGE_DONT_UNDERSTAND) {
        freeBuffer(buffer);
    }
}

// Fails overdue requests and those whose route is gone, and returns the shortest time left among
// the others, or kNoWait if there are none. With 40, 0 and 15 left, the second one times out and
// the result is 15.
std::int32_t LatticeCommunication::processSendRequests(std::uint32_t now) {
    std::int32_t wait = kNoWait;
    SendRequest* request = mActive;
    while (request != nullptr) {
        // Read ahead of time, because removeRequest clears the link and returns the slot to the
        // pool.
        SendRequest* next = request->next;
        if (request->state == SendRequest::SENDING || request->state == SendRequest::AWAITING) {
            const std::int32_t left = remaining(request->deadline, now);
            Result failure = 0;
            if (left < 1) {
                failure = kRequestTimeout;
            } else {
                Lock lock(mMutex);
                // A vanished route can't deliver an answer any more, so the request fails now
                // instead of running to its deadline.
                if (mTable.getEntry(request->route) == nullptr) {
                    failure = kBadGateway;
                }
            }
            if (failure == 0) {
                wait = std::min(wait, left);
            } else if (request->state == SendRequest::SENDING) {
                // CANCELLED takes the request out of later timeout checks, so its failure isn't
                // handled twice. The adapter is set whenever the state is SENDING, and its
                // reference is released only after the cancel call.
                request->state = SendRequest::CANCELLED;
                CommAdapter* adapter = request->adapter;
                request->adapter = nullptr;
                const Result cancelled = adapter->cancelSend(request->buffer, failure);
                adapter->releaseReference();
                returnError(*request, failure);
                // Only a completed cancel allows the buffer to be freed now. Otherwise the adapter
                // may still be using it, and the request stays in the list until
                // handleSendCompleted removes it.
                if (cancelled == kOk) {
                    removeRequest(*request);
                }
            } else {
                returnError(*request, failure);
                removeRequest(*request);
            }
        }
        request = next;
    }
    return wait;
}

// Delivers a local failure to the waiting client as if it were the answer, by rebuilding a Request
// from the saved type and ids. Messages without the report bit or a matching request type are
// ignored.
void LatticeCommunication::returnError(SendRequest& sent, Result result) {
    const std::uint8_t type = sent.typeAndReport & SendRequest::kTypeMask;
    const MessageClass messageClass = MessageTypeToClassMap::get(type);
    RequestType requestType = REQUEST_GET;
    if ((sent.typeAndReport & SendRequest::kReportBit) == 0 ||
        (messageClass != CLASS_RESOURCE_REQUEST && messageClass != CLASS_PROVIDER_REQUEST) ||
        !requestTypeOfMessage(type, requestType)) {
        return;
    }
    // Cleared before delivery, so a client gets at most one error per request.
    sent.typeAndReport &= static_cast<std::uint8_t>(~SendRequest::kReportBit);
    Request request(Request::KIND_PENDING, requestType, sent.requestId, sent.clientId,
                    sent.resourceId);
    LocalExecutionContext* context =
        mInstance.tryToFindExecutionContextById(sent.clientId.getExecutionContextId());
    // The client's execution context may no longer exist; the error is then dropped.
    if (context != nullptr) {
        context->dispatchClientResult(request, result, Value::Empty, false);
    }
    request.setHandled();
}

void LatticeCommunication::removeRequest(SendRequest& request) {
    // The link points first at mActive and then at each next field, so the head needs no special
    // case. Removing B from A, B, C stops at A's next field, which is then set to C.
    SendRequest** link = &mActive;
    while (*link != nullptr && *link != &request) {
        link = &(*link)->next;
    }
    if (*link == &request) {
        *link = request.next;
    }
    request.next = nullptr;
    freeRequest(request);
}

// Releases a request that isn't linked in mActive, or no longer is. The slot is given back last,
// since another thread's dispatch() may reuse it right away.
void LatticeCommunication::freeRequest(SendRequest& request) {
    request.state = SendRequest::IDLE;
    freeBuffer(request.buffer);
    request.buffer = nullptr;
    mSendRequests.deallocate(mSendRequests.getKey(&request));
}

}  // namespace lattice
