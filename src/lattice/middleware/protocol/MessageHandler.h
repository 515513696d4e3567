#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/protocol/MessageType.h"
#include "lattice/middleware/protocol/Request.h"

namespace lattice {

class ParameterList;
class Value;

class IMessageHandler {
public:
    // What a decoded incoming message is handed to (the communication layer and the
    // engine). Values and parameters point into the frame and live for the call only;
    // decoded structures are cleaned after it returns.
    class IHandler {
    public:
        virtual ~IHandler() = default;
        virtual void handleResourceGetRequest(const Request& request, const char* path) = 0;
        virtual void handleResourceReleaseRequest(const Request& request) = 0;
        virtual void handleProviderRequest(const Request& request,
                                           const ParameterList& parameters) = 0;
        virtual void handleClientOnNotify(ClientId clientId, ResourceId resourceId,
                                          const Value& value, const ParameterList& parameters) = 0;
        virtual void handleClientResult(const Request& request, Result result,
                                        const Value& value) = 0;
    };

    virtual ~IMessageHandler() = default;

    // Every operation takes the whole received frame (length bytes, as the frame reader
    // accepted it) and reads nothing beyond it.
    virtual MessageClass peekMessage(const std::uint8_t* frame, std::size_t length,
                                     std::uint8_t remoteLatticeId, std::uint8_t localLatticeId,
                                     ResourceId& resourceId, ClientId& clientId,
                                     Result& result) const = 0;
    virtual const char* peekResourceUriFromGetResourceRequest(const std::uint8_t* frame,
                                                              std::size_t length,
                                                              std::size_t& pathLength) const = 0;
    virtual bool handleMessage(IHandler& receiver, std::uint8_t remoteLatticeId,
                               std::uint8_t* frame, std::size_t length) const = 0;
    virtual bool peekClientIdFromResultMessage(const std::uint8_t* frame, std::size_t length,
                                               ClientId& clientId) const = 0;
    virtual bool isNonCriticalResultMessage(const std::uint8_t* frame,
                                            std::size_t length) const = 0;
};

namespace protocol_v9 {

// Reads incoming version-9 messages. A message that is too short, holds a value that does
// not decode, or leaves bytes over is not handled.
class MessageHandler final : public IMessageHandler {
public:
    // Parameter lists of incoming messages hold up to this many values (a count byte).
    static constexpr std::size_t kMaxParameters = 255;

    // Class of the message; the ids read as invalid where the payload cannot hold them or
    // they are marked invalid; result only for results.
    MessageClass peekMessage(const std::uint8_t* frame, std::size_t length,
                             std::uint8_t remoteLatticeId, std::uint8_t localLatticeId,
                             ResourceId& resourceId, ClientId& clientId,
                             Result& result) const override;
    // The path bytes of a get-resource request (not terminated), or null.
    const char* peekResourceUriFromGetResourceRequest(const std::uint8_t* frame, std::size_t length,
                                                      std::size_t& pathLength) const override;
    bool handleMessage(IHandler& receiver, std::uint8_t remoteLatticeId, std::uint8_t* frame,
                       std::size_t length) const override;
    bool peekClientIdFromResultMessage(const std::uint8_t* frame, std::size_t length,
                                       ClientId& clientId) const override;
    bool isNonCriticalResultMessage(const std::uint8_t* frame, std::size_t length) const override;
};

}  // namespace protocol_v9
}  // namespace lattice
