#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/LtEvent.h"
#include "lattice/middleware/protocol/MessageHandler.h"

namespace lattice {

// A queued event in the compact form of a crash dump (16 bytes). Which fields hold what
// depends on the event type; decodeEvent fills them.
struct DecodedEventData {
    std::uint8_t mType = 0;
    std::uint8_t mByte1 = 0;
    std::uint16_t mWord2 = 0;
    std::uint32_t mWord4 = 0;
    std::uint64_t mWord8 = 0;
};
static_assert(sizeof(DecodedEventData) == 16);

// The decoded form of an event queued on the local context contextId.
void decodeEvent(const LtEvent& event, std::uint8_t contextId, DecodedEventData& decoded);

// Prints queued events and the messages they carry (MAIN, ERR) instead of acting on them.
class CrashDumpMessageHandler final : public IMessageHandler::IHandler {
public:
    // Request type names by request type 0 to 8.
    static const char* const REQUEST_TYPE_STR[9];

    // For a message event, frame and length give a copy of the message; it is decoded in
    // place, so the copy must be the caller's own.
    void log(const DecodedEventData& event, std::uint8_t* frame = nullptr, std::size_t length = 0);
    void log(std::uint8_t requestType, std::uint32_t resourceId, std::uint32_t clientId,
             Result result);
    void log(const Request& request, Result result);

    void handleResourceGetRequest(const Request& request, const char* path) override;
    void handleResourceReleaseRequest(const Request& request) override;
    void handleProviderRequest(const Request& request, const ParameterList& parameters) override;
    void handleClientOnNotify(ClientId clientId, ResourceId resourceId, const Value& value,
                              const ParameterList& parameters) override;
    void handleClientResult(const Request& request, Result result, const Value& value) override;

private:
    void logRequest(const Request& request);
};

}  // namespace lattice
