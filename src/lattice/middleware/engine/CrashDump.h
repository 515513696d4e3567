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

// A crash dump as it is kept in the port's crash-dump area until the next start: the records of
// each execution context 0 to 14, back to back, and where each context's records begin.
struct CrashDumpData {
    static constexpr std::uint8_t kContextCount = 15;
    static constexpr std::uint8_t kMaxRecords = 62;
    static constexpr std::uint8_t kNoRecord = 0xFF;
    // The bytes "LTC" and a zero byte, compared as one word.
    static constexpr std::uint8_t kMagic[4] = {'L', 'T', 'C', 0};

    std::uint8_t mMagic[4];
    std::uint8_t mFirstRecord[kContextCount];
    std::uint8_t mCount;
    std::uint8_t mReserved[4];
    DecodedEventData mRecords[kMaxRecords];

    // Adds one record of the context; false when the context has no place here (id above 14)
    // or the area is full.
    bool store(std::uint8_t contextId, const DecodedEventData& record);
    // Prints the stored records as system events (MAIN, ERR), each context's under its id, and
    // clears the magic. A damaged dump is reported and cleared, never printed. Stored messages
    // cannot be decoded: their buffers belonged to the run that stored them.
    void createSystemEventsAndClear();
};
static_assert(sizeof(CrashDumpData) == 1016);
static_assert(offsetof(CrashDumpData, mCount) == 19);
static_assert(offsetof(CrashDumpData, mRecords) == 24);

// At the start of the middleware: prints and clears the dump that an earlier run left in the
// port's crash-dump area, when the port offers one.
void reportStoredCrashDump();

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
