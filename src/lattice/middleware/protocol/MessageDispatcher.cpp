/*
 * Turns requests, results and notifications into single frames and hands them to a dispatcher.
 * Each send first works out the exact frame length, then takes a buffer of that size from the
 * dispatcher's pool, writes header, ids and payload into it, and ends in one common step that
 * either dispatches the buffer or frees it. Refusals for size or content that show up while
 * measuring come before the allocation, so those paths have no buffer to give back. Offsets count
 * from the start of the frame, and a routed frame shifts the body by the 25 bytes of its routing
 * block.
 */
#include "lattice/middleware/protocol/MessageDispatcher.h"

#include <cstring>

#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/MessageType.h"
#include "lattice/middleware/protocol/ProtocolV9Bytes.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

namespace lattice {

namespace {

constexpr std::uint32_t kIdsSize = 2 * WireId::kSize;
constexpr std::uint32_t kResultSize = 2;

// The offset of the body: 6 for a plain frame, 31 for a routed one. A null routing counts as not
// routed, so callers may leave it out.
std::uint32_t headerLengthFor(const IMessageDispatcher::RoutingInfo* routing) {
    return static_cast<std::uint32_t>(routing != nullptr && routing->routed
                                          ? DataMessageHeader::kRoutedSize
                                          : DataMessageHeader::kSize);
}

bool isRouted(const IMessageDispatcher::RoutingInfo* routing) {
    return routing != nullptr && routing->routed;
}

// Hands a finished frame over, or takes it back when the serializer did not fill it
// exactly as measured.
Result finish(IMessageDispatcher::IDispatcher& dispatcher, Buffer* buffer, bool complete,
              std::uint8_t messageType, IMessageDispatcher::SendOptions options) {
    // Nobody else holds the buffer yet at this point, so without this call it would be lost to the
    // pool.
    if (!complete) {
        dispatcher.getBufferPool().free(buffer);
        return kBadRequest;
    }
    return dispatcher.dispatch(messageType, buffer, 9, options);
}

}  // namespace

// Returns null both for a length out of range and for an exhausted pool, so callers that must tell
// the two apart check the size beforehand. headerLength is set even when null is returned.
Buffer* IMessageDispatcher::allocateBufferAndWriteHeader(
    IBufferPool& pool, IBufferPool::PoolType type, std::uint32_t payloadOffset,
    std::uint32_t frameLength, std::uint8_t messageType, std::uint16_t requestId,
    const RoutingInfo* routing, std::uint32_t& headerLength) {
    headerLength = headerLengthFor(routing);
    // The lower bound also keeps the subtraction of the header size below from wrapping around.
    if (frameLength < headerLength || frameLength > DataMessageHeader::kMaxFrameSize) {
        return nullptr;
    }
    Buffer* buffer = pool.allocate(type, payloadOffset, frameLength, kAllocationWaitMs);
    if (buffer == nullptr) {
        return nullptr;
    }
    std::uint8_t* frame = buffer->getPayload();
    // The payload length counts everything after the first 6 bytes, including the routing block: a
    // routed frame of 37 bytes carries 31 here.
    DataMessageHeader::write(frame, messageType, isRouted(routing),
                             frameLength - static_cast<std::uint32_t>(DataMessageHeader::kSize),
                             requestId);
    // Fills bytes 6 to 30 with the destination serial, this device's own serial as the source, and
    // a closing zero; the body follows at 31.
    if (isRouted(routing)) {
        std::uint8_t* block = frame + DataMessageHeader::kSize;
        std::memcpy(block, routing->destination.getData(), KelvorSerial::kSize);
        std::memcpy(block + KelvorSerial::kSize, KelvorSerial::ownSerial().getData(),
                    KelvorSerial::kSize);
        block[2 * KelvorSerial::kSize] = 0;
    }
    return buffer;
}

namespace protocol_v9 {

// Allocates the frame and, on success, sets the serializer to start right after the header. On
// failure the serializer is left as it was, so the caller must test the buffer first.
Buffer* MessageDispatcher::prepareSerialization(IDispatcher& dispatcher, std::uint32_t frameLength,
                                                std::uint8_t messageType, std::uint16_t requestId,
                                                const RoutingInfo* routing,
                                                Serializer& serializer) {
    std::uint32_t headerLength = 0;
    // Messages take up to 512 bytes: only the general pools hold that much; the internal
    // pool's few small buffers are for the link's control frames.
    Buffer* buffer = allocateBufferAndWriteHeader(dispatcher.getBufferPool(), IBufferPool::General,
                                                  dispatcher.getPayloadOffset(), frameLength,
                                                  messageType, requestId, routing, headerLength);
    if (buffer != nullptr) {
        serializer = Serializer(buffer->getPayload(), frameLength, headerLength);
    }
    return buffer;
}

// Common start of the messages that answer or forward a Request: allocates the frame and writes
// the resource id and client id at the front of the body. On kOk the caller holds the buffer and
// must pass it to finish; on any other result there is nothing to free.
Result MessageDispatcher::openRequestFrame(IDispatcher& dispatcher, const Request& request,
                                           std::uint8_t messageType, std::uint32_t frameLength,
                                           const RoutingInfo* routing, Buffer*& buffer) {
    // Checked here because prepareSerialization would answer null for an oversized frame as well,
    // and that would be reported as kNoRoom.
    if (frameLength > DataMessageHeader::kMaxFrameSize) {
        return kTooLarge;
    }
    Serializer serializer;
    buffer = prepareSerialization(dispatcher, frameLength, messageType, request.getRequestId(),
                                  routing, serializer);
    if (buffer == nullptr) {
        return kNoRoom;
    }
    std::uint8_t* body = buffer->getPayload() + headerLengthFor(routing);
    WireId::writeResourceId(body, request.getResourceId());
    WireId::writeClientId(body + WireId::kSize, request.getClientId());
    return kOk;
}

Result MessageDispatcher::dispatchResourceGetRequest(std::uint16_t requestId, const char* path,
                                                     ClientId clientId, IDispatcher& dispatcher,
                                                     const RoutingInfo* routing, bool wait) {
    // A null path is sent as an empty one, with length byte 0.
    const char* text = path != nullptr ? path : "";
    // Looking one byte past the limit is enough to recognise a path that is too long, without
    // scanning the rest of it.
    const std::size_t length = strnlen(text, kMaxPathLength + 1);
    if (length > kMaxPathLength) {
        return kUriTooLong;
    }
    // Client id, one length byte and the text without its terminator: an unrouted path of 2
    // characters makes 6 + 3 + 1 + 2 = 12 bytes. There is no resource id in this body, unlike the
    // other messages.
    const std::uint32_t frameLength =
        headerLengthFor(routing) + WireId::kSize + 1 + static_cast<std::uint32_t>(length);
    if (frameLength > DataMessageHeader::kMaxFrameSize) {
        return kTooLarge;
    }
    Serializer serializer;
    Buffer* buffer = prepareSerialization(dispatcher, frameLength, MESSAGE_GET_RESOURCE_REQUEST,
                                          requestId, routing, serializer);
    if (buffer == nullptr) {
        return kNoRoom;
    }
    std::uint8_t* body = buffer->getPayload() + headerLengthFor(routing);
    WireId::writeClientId(body, clientId);
    body[WireId::kSize] = static_cast<std::uint8_t>(length);
    std::memcpy(body + WireId::kSize + 1, text, length);
    return finish(dispatcher, buffer, true, MESSAGE_GET_RESOURCE_REQUEST, {wait, true});
}

Result MessageDispatcher::dispatchResourceReleaseRequest(std::uint16_t requestId,
                                                         ResourceId resourceId, ClientId clientId,
                                                         IDispatcher& dispatcher,
                                                         const RoutingInfo* routing, bool wait) {
    // The frame has a fixed size, 12 bytes plain or 37 routed, so no check against the maximum is
    // needed.
    const std::uint32_t headerLength = headerLengthFor(routing);
    Serializer serializer;
    Buffer* buffer =
        prepareSerialization(dispatcher, headerLength + kIdsSize, MESSAGE_RELEASE_RESOURCE_REQUEST,
                             requestId, routing, serializer);
    if (buffer == nullptr) {
        return kNoRoom;
    }
    std::uint8_t* body = buffer->getPayload() + headerLength;
    WireId::writeResourceId(body, resourceId);
    WireId::writeClientId(body + WireId::kSize, clientId);
    return finish(dispatcher, buffer, true, MESSAGE_RELEASE_RESOURCE_REQUEST, {wait, true});
}

// Sends a value and its parameter list to one client. Both are measured first, then written in the
// same order, and the end position has to agree with the measured length before the frame goes
// out.
Result MessageDispatcher::dispatchClientOnNotify(ClientId clientId, ResourceId resourceId,
                                                 const Value& value,
                                                 const ParameterList& parameters,
                                                 IDispatcher& dispatcher,
                                                 const RoutingInfo* routing, bool wait) {
    const std::uint32_t headerLength = headerLengthFor(routing);
    const std::uint32_t valueStart = headerLength + kIdsSize;
    // Measuring takes the offset at which the item will be placed, so the list is measured from
    // the end of the value. These offsets must stay the same as the ones used for writing.
    const std::uint32_t valueLength = Serializer::getSerializationLength(value, valueStart);
    const std::uint32_t listLength =
        Serializer::getSerializationLength(parameters, valueStart + valueLength);
    // A length of zero means that the item cannot be sent.
    if (valueLength == 0 || listLength == 0) {
        return kBadRequest;
    }
    const std::uint32_t frameLength = valueStart + valueLength + listLength;
    if (frameLength > DataMessageHeader::kMaxFrameSize) {
        return kTooLarge;
    }
    Serializer serializer;
    // A notification belongs to no request, so its request id is 0.
    Buffer* buffer =
        prepareSerialization(dispatcher, frameLength, MESSAGE_NOTIFICATION, 0, routing, serializer);
    if (buffer == nullptr) {
        return kNoRoom;
    }
    std::uint8_t* body = buffer->getPayload() + headerLength;
    WireId::writeResourceId(body, resourceId);
    WireId::writeClientId(body + WireId::kSize, clientId);
    // The serializer from prepareSerialization starts at the ids. This one starts behind them, at
    // valueStart, so that the value does not overwrite them.
    serializer = Serializer(buffer->getPayload(), frameLength, valueStart);
    const bool flag = !isRouted(routing);
    // The chain stops at the first failure, and finish then frees the half-written frame.
    const bool complete = serializer.serializeValue(value, flag) &&
                          serializer.serializeParameterList(parameters, flag) &&
                          serializer.getPosition() == frameLength;
    // The second option is false only for a non-critical subscription; the other messages here
    // always pass true.
    return finish(dispatcher, buffer, complete, MESSAGE_NOTIFICATION,
                  {wait, !clientId.isNonCriticalSubscription()});
}

// Answers a request with the result type that matches its own type. The body holds the two ids, a
// 16-bit result and, for most types, a value: in an unrouted frame the result is at byte 12 and
// the value at 14.
Result MessageDispatcher::dispatchClientResult(const Request& request, Result result,
                                               const Value& value, IDispatcher& dispatcher,
                                               const RoutingInfo* routing, bool wait) {
    const MessageType type = resultMessageType(request.getType());
    // Request types without a matching result message cannot be answered.
    if (type == MESSAGE_NONE) {
        return kBadRequest;
    }
    // Get and release results end after the result code, so value is ignored for them and is not
    // measured either.
    const bool withValue =
        type != MESSAGE_GET_RESOURCE_RESULT && type != MESSAGE_RELEASE_RESOURCE_RESULT;
    const std::uint32_t headerLength = headerLengthFor(routing);
    const std::uint32_t valueStart = headerLength + kIdsSize + kResultSize;
    std::uint32_t valueLength = 0;
    if (withValue) {
        valueLength = Serializer::getSerializationLength(value, valueStart);
        if (valueLength == 0) {
            return kBadRequest;
        }
    }
    const std::uint32_t frameLength = valueStart + valueLength;
    Buffer* buffer = nullptr;
    const Result opened = openRequestFrame(dispatcher, request, type, frameLength, routing, buffer);
    if (opened != kOk) {
        return opened;
    }
    writeU16(buffer->getPayload() + headerLength + kIdsSize, static_cast<std::uint16_t>(result));
    Serializer serializer(buffer->getPayload(), frameLength, valueStart);
    // Without a value the frame is already full at this point: 14 bytes when unrouted.
    const bool complete = !withValue || (serializer.serializeValue(value, !isRouted(routing)) &&
                                         serializer.getPosition() == frameLength);
    return finish(dispatcher, buffer, complete, type, {wait, true});
}

// Forwards a request to its provider as the two ids followed by the parameter list, which starts
// at byte 12 unrouted or 37 routed.
Result MessageDispatcher::dispatchProviderRequest(const Request& request,
                                                  const ParameterList& parameters,
                                                  IDispatcher& dispatcher,
                                                  const RoutingInfo* routing, bool wait) {
    const MessageType type = requestMessageType(request.getType());
    // Only types of the provider class have this body layout; get and release requests have their
    // own methods above.
    if (MessageTypeToClassMap::get(type) != CLASS_PROVIDER_REQUEST) {
        return kBadRequest;
    }
    const std::uint32_t headerLength = headerLengthFor(routing);
    const std::uint32_t listStart = headerLength + kIdsSize;
    const std::uint32_t listLength = Serializer::getSerializationLength(parameters, listStart);
    if (listLength == 0) {
        return kBadRequest;
    }
    const std::uint32_t frameLength = listStart + listLength;
    Buffer* buffer = nullptr;
    const Result opened = openRequestFrame(dispatcher, request, type, frameLength, routing, buffer);
    if (opened != kOk) {
        return opened;
    }
    Serializer serializer(buffer->getPayload(), frameLength, listStart);
    // True for a plain frame, as in the other messages, but here the request can also demand it
    // for a routed one.
    const bool flag = !isRouted(routing) || request.serializesUnrouted();
    // The list has to end exactly at the frame length announced in the header; a shorter or longer
    // result is freed and reported as kBadRequest.
    const bool complete = serializer.serializeParameterList(parameters, flag) &&
                          serializer.getPosition() == frameLength;
    return finish(dispatcher, buffer, complete, type, {wait, true});
}

}  // namespace protocol_v9
}  // namespace lattice
