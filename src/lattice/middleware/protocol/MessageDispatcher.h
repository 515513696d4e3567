#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/protocol/ValueSerializer.h"

namespace lattice {

class ParameterList;
class Value;

class IMessageDispatcher {
public:
    // How a message reaches its peer: a routed frame names its destination (and this node
    // as its source).
    struct RoutingInfo {
        bool routed = false;
        KelvorSerial destination;
    };

    struct SendOptions {
        bool wait = false;
        bool critical = true;
    };

    // The sending side (the communication layer or a local execution context): where frame
    // buffers come from and where finished frames go. dispatch takes the buffer over, also
    // when it fails.
    class IDispatcher {
    public:
        virtual ~IDispatcher() = default;
        virtual IBufferPool& getBufferPool() = 0;
        virtual std::uint32_t getPayloadOffset() = 0;
        virtual Result dispatch(std::uint8_t messageType, Buffer* buffer,
                                std::uint8_t protocolVersion, SendOptions options) = 0;
    };

    static constexpr std::uint32_t kAllocationWaitMs = 500;

    // A buffer for a frame of frameLength bytes with payloadOffset bytes reserved in front,
    // header (and routing block) written; headerLength receives where the body starts.
    // Null when the pool has none within 500 ms.
    static Buffer* allocateBufferAndWriteHeader(IBufferPool& pool, IBufferPool::PoolType type,
                                                std::uint32_t payloadOffset,
                                                std::uint32_t frameLength, std::uint8_t messageType,
                                                std::uint16_t requestId, const RoutingInfo* routing,
                                                std::uint32_t& headerLength);

    virtual ~IMessageDispatcher() = default;

    virtual Result dispatchResourceGetRequest(std::uint16_t requestId, const char* path,
                                              ClientId clientId, IDispatcher& dispatcher,
                                              const RoutingInfo* routing, bool wait) = 0;
    virtual Result dispatchResourceReleaseRequest(std::uint16_t requestId, ResourceId resourceId,
                                                  ClientId clientId, IDispatcher& dispatcher,
                                                  const RoutingInfo* routing, bool wait) = 0;
    virtual Result dispatchClientOnNotify(ClientId clientId, ResourceId resourceId,
                                          const Value& value, const ParameterList& parameters,
                                          IDispatcher& dispatcher, const RoutingInfo* routing,
                                          bool wait) = 0;
    virtual Result dispatchClientResult(const Request& request, Result result, const Value& value,
                                        IDispatcher& dispatcher, const RoutingInfo* routing,
                                        bool wait) = 0;
    virtual Result dispatchProviderRequest(const Request& request, const ParameterList& parameters,
                                           IDispatcher& dispatcher, const RoutingInfo* routing,
                                           bool wait) = 0;
};

namespace protocol_v9 {

// Writes outgoing version-9 messages. Each answers 413 when the frame would exceed 512
// bytes, 507 without a buffer, 400 when a value cannot be written (a structure whose type
// does not resolve here), else the dispatcher's answer. Nothing is sent on failure.
class MessageDispatcher final : public IMessageDispatcher {
public:
    static constexpr std::size_t kMaxPathLength = 255;

    Result dispatchResourceGetRequest(std::uint16_t requestId, const char* path, ClientId clientId,
                                      IDispatcher& dispatcher, const RoutingInfo* routing,
                                      bool wait) override;
    Result dispatchResourceReleaseRequest(std::uint16_t requestId, ResourceId resourceId,
                                          ClientId clientId, IDispatcher& dispatcher,
                                          const RoutingInfo* routing, bool wait) override;
    Result dispatchClientOnNotify(ClientId clientId, ResourceId resourceId, const Value& value,
                                  const ParameterList& parameters, IDispatcher& dispatcher,
                                  const RoutingInfo* routing, bool wait) override;
    Result dispatchClientResult(const Request& request, Result result, const Value& value,
                                IDispatcher& dispatcher, const RoutingInfo* routing,
                                bool wait) override;
    Result dispatchProviderRequest(const Request& request, const ParameterList& parameters,
                                   IDispatcher& dispatcher, const RoutingInfo* routing,
                                   bool wait) override;

    // Allocates the frame and answers a serializer placed after the header and routing
    // block; the buffer is null when none was free.
    static Buffer* prepareSerialization(IDispatcher& dispatcher, std::uint32_t frameLength,
                                        std::uint8_t messageType, std::uint16_t requestId,
                                        const RoutingInfo* routing, Serializer& serializer);

private:
    // Allocates a frame that carries the request's resource and client ids behind the header;
    // answers kTooLarge or kNoRoom when it cannot.
    static Result openRequestFrame(IDispatcher& dispatcher, const Request& request,
                                   std::uint8_t messageType, std::uint32_t frameLength,
                                   const RoutingInfo* routing, Buffer*& buffer);
};

}  // namespace protocol_v9
}  // namespace lattice
