#pragma once

#include <cstdint>

#include "lattice/middleware/ClientId.h"
#include "lattice/middleware/ResourceId.h"

namespace lattice {

enum RequestType : std::uint8_t {
    REQUEST_GET = 0,
    REQUEST_PUT = 1,
    REQUEST_POST = 2,
    REQUEST_DELETE = 3,
    REQUEST_SUBSCRIBE = 4,
    REQUEST_UNSUBSCRIBE = 5,
    REQUEST_GET_RESOURCE = 6,
    REQUEST_RELEASE_RESOURCE = 7,
    REQUEST_NOTIFY = 8,
};

// One request as the messages carry it: what the wire protocol reads and writes. The request
// engine adds its own bookkeeping around it.
class Request {
public:
    enum Kind : std::uint8_t { KIND_NONE = 0, KIND_INCOMING = 1, KIND_RESULT = 2 };
    // Type byte: the low 4 bits are the request type.
    static constexpr std::uint8_t kTypeMask = 0x0F;
    // Asks provider requests to serialize structures as for an unrouted frame.
    static constexpr std::uint8_t kSerializeUnrouted = 0x40;

    Request() = default;
    Request(Kind kind, std::uint8_t type, std::uint16_t requestId, ClientId clientId,
            ResourceId resourceId)
        : mKind(kind),
          mType(type),
          mRequestId(requestId),
          mClientId(clientId),
          mResourceId(resourceId) {}

    Kind getKind() const { return mKind; }
    std::uint8_t getTypeByte() const { return mType; }
    RequestType getType() const { return static_cast<RequestType>(mType & kTypeMask); }
    bool serializesUnrouted() const { return (mType & kSerializeUnrouted) != 0; }
    std::uint16_t getRequestId() const { return mRequestId; }
    ClientId getClientId() const { return mClientId; }
    ResourceId getResourceId() const { return mResourceId; }

    void setKind(Kind kind) { mKind = kind; }
    void setTypeByte(std::uint8_t type) { mType = type; }
    void setRequestId(std::uint16_t id) { mRequestId = id; }
    void setClientId(ClientId id) { mClientId = id; }
    void setResourceId(ResourceId id) { mResourceId = id; }

private:
    Kind mKind = KIND_NONE;
    std::uint8_t mType = REQUEST_GET;
    std::uint16_t mRequestId = 0;
    ClientId mClientId;
    ResourceId mResourceId;
};

}  // namespace lattice
