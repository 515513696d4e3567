#pragma once

#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/ResourceId.h"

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

// Short name of a request type for diagnostics ("GET", "SUBS"); "?" beyond NOTIFY.
const char* getRequestTypeShortName(std::uint8_t type);

// One request as the messages carry it, and who must answer it. The kind is the handling
// state: KIND_INCOMING (pending) obliges its holder to answer; copying a request hands that
// duty to the copy (the source becomes KIND_NONE), so exactly one holder answers.
class Request {
public:
    enum Kind : std::uint8_t { KIND_NONE = 0, KIND_INCOMING = 1, KIND_RESULT = 2 };
    static constexpr Kind KIND_PENDING = KIND_INCOMING;
    static constexpr Kind KIND_HANDLED = KIND_RESULT;
    // Type byte: the low 4 bits are the request type, the high bits marks.
    static constexpr std::uint8_t kTypeMask = 0x0F;
    static constexpr std::uint8_t kAlreadySubscribed = 0x10;
    static constexpr std::uint8_t kNoResponseRequired = 0x20;
    static constexpr std::uint8_t kForceReceiverDataType = 0x40;
    static constexpr std::uint8_t kSuccessReturned = 0x80;
    // Asks provider requests to serialize structures as for an unrouted frame.
    static constexpr std::uint8_t kSerializeUnrouted = kForceReceiverDataType;

    Request() = default;
    Request(Kind kind, std::uint8_t type, std::uint16_t requestId, ClientId clientId,
            ResourceId resourceId)
        : mKind(kind),
          mType(type),
          mRequestId(requestId),
          mClientId(clientId),
          mResourceId(resourceId) {}
    Request(const Request& other) { take(other); }
    Request& operator=(const Request& other) {
        if (this != &other) {
            take(other);
        }
        return *this;
    }
    // A request dropped while still pending is reported (when API errors are logged).
    ~Request();

    Kind getKind() const { return mKind; }
    std::uint8_t getTypeByte() const { return mType; }
    RequestType getType() const { return static_cast<RequestType>(mType & kTypeMask); }
    bool serializesUnrouted() const { return (mType & kSerializeUnrouted) != 0; }
    std::uint16_t getRequestId() const { return mRequestId; }
    ClientId getClientId() const { return mClientId; }
    ResourceId getResourceId() const { return mResourceId; }

    bool isPending() const { return mKind == KIND_PENDING; }
    bool hasMark(std::uint8_t mark) const { return (mType & mark) != 0; }
    void setMark(std::uint8_t mark) { mType = static_cast<std::uint8_t>(mType | mark); }
    void clearMark(std::uint8_t mark) { mType = static_cast<std::uint8_t>(mType & ~mark); }
    // Marks the request answered; a request its holder does not own is reported.
    void setHandled();
    // For a request that arrived with its answer: nobody owes one any more.
    void disown() const { mKind = KIND_NONE; }

    void setKind(Kind kind) { mKind = kind; }
    void setTypeByte(std::uint8_t type) { mType = type; }
    void setRequestId(std::uint16_t id) { mRequestId = id; }
    void setClientId(ClientId id) { mClientId = id; }
    void setResourceId(ResourceId id) { mResourceId = id; }

private:
    void take(const Request& other) {
        mKind = other.mKind;
        mType = other.mType;
        mRequestId = other.mRequestId;
        mClientId = other.mClientId;
        mResourceId = other.mResourceId;
        other.mKind = KIND_NONE;
    }

    // Changed by copies of a const request: handing over the duty to answer is not a change
    // of what the request says.
    mutable Kind mKind = KIND_NONE;
    std::uint8_t mType = REQUEST_GET;
    std::uint16_t mRequestId = 0;
    ClientId mClientId;
    ResourceId mResourceId;
};

}  // namespace lattice
