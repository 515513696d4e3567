/*
 * Reads received version-9 frames in two ways: the peek methods pick out ids, a path or a result
 * without decoding values, while handleMessage decodes the whole body and then hands it to a
 * receiver. Both rest on bodyOffset, which makes sure that header, length field and routing block
 * agree, so that later code can subtract the offset from the length without underflow. The lattice
 * id that completes a wire id follows from the direction of the message, and requesterId filters
 * the flags of a remote client. Nothing is kept between calls.
 */
#include "lattice/middleware/protocol/MessageHandler.h"

#include <cstring>

#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/ProtocolV9Bytes.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

namespace lattice::protocol_v9 {
namespace {

// The resource id comes first, so the client id starts WireId::kSize bytes into the body.
constexpr std::size_t kIdsSize = 2 * WireId::kSize;
// Two more bytes hold the result code; a value, where there is one, starts right after them.
constexpr std::size_t kResultBodySize = kIdsSize + 2;
// handleMessage and the result peek name this node by 0, whereas peekMessage has its caller say
// which local lattice id to use.
constexpr std::uint8_t kLocalLatticeId = 0;

// The body offset of a frame that holds together (header, length field, routing block);
// false otherwise.
bool bodyOffset(const std::uint8_t* frame, std::size_t length, std::size_t& offset) {
    // The stated payload length must match exactly: with 10 bytes after the header it must read
    // 10, and 9 or 11 is refused. The size test comes first because the length field lies in the
    // header.
    if (frame == nullptr || length < DataMessageHeader::kSize ||
        DataMessageHeader::getPayloadLength(frame) + DataMessageHeader::kSize != length) {
        return false;
    }
    offset = DataMessageHeader::getBodyOffset(frame);
    // Callers compute length - offset in unsigned arithmetic, which would wrap to a huge body size
    // if the offset could lie past the end.
    return offset <= length;
}

// A requester's flags as this node takes them: never "no response" from the wire, and
// "skip parameter validation" only from the local lattice.
ClientId requesterId(ClientId id, std::uint8_t remoteLatticeId) {
    // The invalid id is passed on whole, since clearing bits in it could stop it from comparing
    // equal to ID_INVALID_CLIENT.
    if (id != ClientId(ID_INVALID_CLIENT)) {
        id.getFlags() &= static_cast<std::uint8_t>(~ClientId::kNoResponse);
        if (remoteLatticeId != 0) {
            id.getFlags() &= static_cast<std::uint8_t>(~ClientId::kSkipParameterValidation);
        }
    }
    return id;
}

Request incoming(const std::uint8_t* frame, std::uint8_t messageType, ClientId clientId,
                 ResourceId resourceId) {
    // The answer of requestTypeOfMessage is not checked, because handleMessage comes here only
    // with types its tables contain. A new message type that is missing there would silently be
    // taken for a GET.
    RequestType type = REQUEST_GET;
    requestTypeOfMessage(messageType, type);
    return Request(Request::KIND_INCOMING, type, DataMessageHeader::getRequestId(frame), clientId,
                   resourceId);
}

}  // namespace

// Reads as much as the frame allows and still returns the class when the body is short or
// inconsistent; the ids then stay invalid. result is not reset here, so the caller must give it a
// value before the call.
MessageClass MessageHandler::peekMessage(const std::uint8_t* frame, std::size_t length,
                                         std::uint8_t remoteLatticeId, std::uint8_t localLatticeId,
                                         ResourceId& resourceId, ClientId& clientId,
                                         Result& result) const {
    resourceId = ResourceId(ID_INVALID_RESOURCE);
    clientId = ClientId(ID_INVALID_CLIENT);
    std::size_t h = 0;
    if (frame == nullptr || length < DataMessageHeader::kSize) {
        return CLASS_NONE;
    }
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    const MessageClass messageClass = MessageTypeToClassMap::get(type);
    // Unknown and link control messages leave before the body is looked at, as no ids are read
    // from them.
    if (messageClass == CLASS_NONE || messageClass == CLASS_LINK_CONTROL) {
        return messageClass;
    }
    if (!bodyOffset(frame, length, h)) {
        return messageClass;
    }
    const std::size_t body = length - h;
    const std::uint8_t* p = frame + h;
    const bool request =
        messageClass == CLASS_RESOURCE_REQUEST || messageClass == CLASS_PROVIDER_REQUEST;
    // In a request the resource belongs to this node and the client to the sender. In results and
    // notifications it is the other way round, so the two lattice ids swap places.
    const std::uint8_t resourceLattice = request ? localLatticeId : remoteLatticeId;
    const std::uint8_t clientLattice = request ? remoteLatticeId : localLatticeId;

    // This body names its resource by a path, so it starts with the client id and resourceId stays
    // invalid.
    if (type == MESSAGE_GET_RESOURCE_REQUEST) {
        if (body >= WireId::kSize) {
            clientId = requesterId(WireId::readClientId(p, clientLattice), remoteLatticeId);
        }
        return messageClass;
    }
    // This type is classed as a result but has its own body: the result in bytes 0-1 and a local
    // client id in bytes 2-3. It must leave before the general layout below is applied to it.
    if (type == MESSAGE_DONT_UNDERSTAND) {
        if (body >= 6) {
            result = readU16(p);
            const std::uint16_t local = readU16(p + 2);
            if (local != Identifier::kNoLocalId) {
                clientId = ClientId(local, localLatticeId, 0);
            }
        }
        return messageClass;
    }
    if (body >= kIdsSize) {
        resourceId = WireId::readResourceId(p, resourceLattice);
        clientId = WireId::readClientId(p + WireId::kSize, clientLattice);
        if (request) {
            clientId = requesterId(clientId, remoteLatticeId);
        }
    }
    if (messageClass == CLASS_RESULT && body >= kResultBodySize) {
        result = readU16(p + kIdsSize);
    }
    return messageClass;
}

// The pointer leads into the frame and is valid as long as the frame is. pathLength is set only on
// success.
const char* MessageHandler::peekResourceUriFromGetResourceRequest(const std::uint8_t* frame,
                                                                  std::size_t length,
                                                                  std::size_t& pathLength) const {
    std::size_t h = 0;
    if (!bodyOffset(frame, length, h) ||
        DataMessageHeader::getMessageType(frame) != MESSAGE_GET_RESOURCE_REQUEST ||
        length - h < WireId::kSize + 1) {
        return nullptr;
    }
    // One length byte precedes the path, so n is at most 255; the next test makes sure that the
    // frame really holds that many bytes.
    const std::size_t n = frame[h + WireId::kSize];
    if (length - h - WireId::kSize - 1 < n) {
        return nullptr;
    }
    pathLength = n;
    return reinterpret_cast<const char*>(frame + h + WireId::kSize + 1);
}

// The receiver is called at most once, and only after the entire body has been decoded and found
// to have the right length. A false answer therefore means that the receiver has seen nothing of
// the message.
bool MessageHandler::handleMessage(IHandler& receiver, std::uint8_t remoteLatticeId,
                                   std::uint8_t* frame, std::size_t length) const {
    std::size_t h = 0;
    if (!bodyOffset(frame, length, h)) {
        return false;
    }
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    std::uint8_t* p = frame + h;
    const std::size_t body = length - h;

    switch (type) {
        case MESSAGE_NOTIFICATION: {
            if (body < kIdsSize) {
                return false;
            }
            const ResourceId resourceId = WireId::readResourceId(p, remoteLatticeId);
            const ClientId clientId = WireId::readClientId(p + WireId::kSize, kLocalLatticeId);
            Deserializer deserializer(p + kIdsSize, static_cast<std::uint32_t>(body - kIdsSize));
            Value value;
            ParameterListInstance<kMaxParameters> parameters;
            // The order is fixed by the wire format: the value first, then the parameters.
            // Leftover bytes make the message unacceptable even if both decode.
            if (!deserializer.deserializeValue(value) ||
                !deserializer.deserializeParameterList(parameters) ||
                deserializer.getRemaining() != 0) {
                return false;
            }
            receiver.handleClientOnNotify(clientId, resourceId, value, parameters);
            return true;
        }
        case MESSAGE_GET_RESOURCE_RESULT:
        case MESSAGE_RELEASE_RESOURCE_RESULT:
        case MESSAGE_GET_RESULT:
        case MESSAGE_PUT_RESULT:
        case MESSAGE_SUBSCRIBE_RESULT:
        case MESSAGE_UNSUBSCRIBE_RESULT:
        case MESSAGE_POST_RESULT:
        case MESSAGE_DELETE_RESULT: {
            if (body < kResultBodySize) {
                return false;
            }
            const Request request =
                incoming(frame, type, WireId::readClientId(p + WireId::kSize, kLocalLatticeId),
                         WireId::readResourceId(p, remoteLatticeId));
            const Result result = readU16(p + kIdsSize);
            Value value;
            // These two results end with the result code, so the body must have exactly that size
            // and the receiver gets a default Value.
            if (type == MESSAGE_GET_RESOURCE_RESULT || type == MESSAGE_RELEASE_RESOURCE_RESULT) {
                if (body != kResultBodySize) {
                    return false;
                }
            } else {
                Deserializer deserializer(p + kResultBodySize,
                                          static_cast<std::uint32_t>(body - kResultBodySize));
                if (!deserializer.deserializeValue(value) || deserializer.getRemaining() != 0) {
                    return false;
                }
            }
            receiver.handleClientResult(request, result, value);
            return true;
        }
        case MESSAGE_GET_RESOURCE_REQUEST: {
            if (body < WireId::kSize + 1) {
                return false;
            }
            const std::size_t n = p[WireId::kSize];
            // The client id, the length byte and n path bytes must fill the body exactly.
            if (body != WireId::kSize + 1 + n) {
                return false;
            }
            // n comes from one byte, so at worst path[255] takes the terminator, the last element
            // of the array.
            char path[256];
            std::memcpy(path, p + WireId::kSize + 1, n);
            path[n] = '\0';
            const Request request = incoming(
                frame, type, requesterId(WireId::readClientId(p, remoteLatticeId), remoteLatticeId),
                ResourceId(ID_INVALID_RESOURCE));
            receiver.handleResourceGetRequest(request, path);
            return true;
        }
        case MESSAGE_RELEASE_RESOURCE_REQUEST: {
            if (body != kIdsSize) {
                return false;
            }
            // Requests name a resource of this node, hence the local lattice id for it, while the
            // client id gets the sender's lattice id and passes through requesterId.
            const Request request =
                incoming(frame, type,
                         requesterId(WireId::readClientId(p + WireId::kSize, remoteLatticeId),
                                     remoteLatticeId),
                         WireId::readResourceId(p, kLocalLatticeId));
            receiver.handleResourceReleaseRequest(request);
            return true;
        }
        case MESSAGE_GET_REQUEST:
        case MESSAGE_PUT_REQUEST:
        case MESSAGE_SUBSCRIBE_REQUEST:
        case MESSAGE_UNSUBSCRIBE_REQUEST:
        case MESSAGE_POST_REQUEST:
        case MESSAGE_DELETE_REQUEST: {
            if (body < kIdsSize) {
                return false;
            }
            const Request request =
                incoming(frame, type,
                         requesterId(WireId::readClientId(p + WireId::kSize, remoteLatticeId),
                                     remoteLatticeId),
                         WireId::readResourceId(p, kLocalLatticeId));
            Deserializer deserializer(p + kIdsSize, static_cast<std::uint32_t>(body - kIdsSize));
            ParameterListInstance<kMaxParameters> parameters;
            // Provider requests carry parameters but no separate value; an empty body after the
            // ids is still given to the deserializer to judge.
            if (!deserializer.deserializeParameterList(parameters) ||
                deserializer.getRemaining() != 0) {
                return false;
            }
            receiver.handleProviderRequest(request, parameters);
            return true;
        }
        // Link control and "don't understand" messages end here too, so the caller has to deal
        // with them before or after this call.
        default:
            return false;
    }
}

// The message type is not tested, so the caller must already know that the frame is a result. For
// a get-resource request the same bytes would be part of the path.
bool MessageHandler::peekClientIdFromResultMessage(const std::uint8_t* frame, std::size_t length,
                                                   ClientId& clientId) const {
    std::size_t h = 0;
    if (!bodyOffset(frame, length, h) || length - h < kIdsSize) {
        return false;
    }
    clientId = WireId::readClientId(frame + h + WireId::kSize, kLocalLatticeId);
    return clientId != ClientId(ID_INVALID_CLIENT);
}

// A frame whose client id cannot be read counts as critical, because the peek fails first.
bool MessageHandler::isNonCriticalResultMessage(const std::uint8_t* frame,
                                                std::size_t length) const {
    ClientId clientId;
    return peekClientIdFromResultMessage(frame, length, clientId) &&
           clientId.isNonCriticalSubscription();
}

}  // namespace lattice::protocol_v9
