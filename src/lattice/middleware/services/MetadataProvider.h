#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/services/MetadataRecords.h"

namespace lattice::services {

// Serves /Meta: single metadata records by id or name, the metadata hash and the whole
// metadata as a stream of chunks. Runs on execution context 0 and works each answer out under
// the middleware's lock, so metadata cannot change meanwhile; the answer goes after the lock is
// released.
class MetadataProvider final : public ResourceProvider {
public:
    // A stream whose owner has been silent longer than any client waits is given up, so that
    // an abandoned stream does not lock everybody else out.
    static constexpr std::uint32_t kStreamExpiryMs = 30000;
    static constexpr std::size_t kChunkSize = 400;
    static constexpr std::size_t kChunkHeaderSize = 9;

    using Clock = std::uint32_t (*)();

    explicit MetadataProvider(Clock clock = nullptr,
                              std::uint32_t streamExpiryMs = kStreamExpiryMs);

    Result initSubmodule();
    Result deinitSubmodule();

    void onGetRequest(Request& request, const ParameterList& parameters) override;

    bool isStreamInProgress() const { return mStreamOwner != 0; }
    // How many /Meta requests this provider has taken, from any thread (a simulator shows it
    // to tests that check a peer's metadata cache).
    std::uint32_t getRequestCount() const { return mRequestCount.load(std::memory_order_relaxed); }

private:
    enum Section : std::uint32_t {
        SECTION_EXECUTION_CONTEXTS = 0,
        SECTION_RESOURCES,
        SECTION_OPERATIONS,
        SECTION_RESPONSES,
        SECTION_PARAMETERS,
        SECTION_DATA_TYPES,
        SECTION_SECURITY_TAGS,
        SECTION_STRINGS,
        SECTION_DONE,
    };

    // What a request is answered with once the middleware's lock is released.
    enum ReplyKind : std::uint8_t {
        REPLY_CODE = 0,  // the code alone
        REPLY_RECORD,    // the record in mFields, of typeId in records
        REPLY_UINT16,    // number
        REPLY_TEXT,      // mReplyText
        REPLY_BYTES,     // the stream chunk in mChunk
    };
    struct Reply {
        ReplyKind kind;
        Result code;
        const MetadataMap* records = nullptr;
        std::uint16_t typeId = 0;
        std::uint16_t number = 0;
    };

    // Under the middleware's lock: works out mReply.
    void prepareAnswer(Request& request, const ParameterList& parameters);
    void sendReply(Request& request);
    void fail(Result code);
    template <typename Record>
    void answer(const MetadataMap& records, std::uint16_t typeId, const Record& record);

    void handleGetMetadataStream(Request& request, const ParameterList& parameters,
                                 const MetadataMap& map, const MetadataMap& records);
    // Writes as many whole values as fit; answers the bytes written from the chunk's start.
    bool serializeMetadataToBuffer(const MetadataMap& map, const MetadataMap& records,
                                   std::uint8_t* chunk, std::uint32_t& used);
    bool serializeItemCountIfNeeded(const MetadataMap& map, std::uint8_t* chunk,
                                    std::uint32_t& used);
    std::uint16_t sectionCount(const MetadataMap& map) const;
    // One item of the current section at the given index; false when it does not fit.
    bool serializeItem(const MetadataMap& map, const MetadataMap& records, std::uint16_t index,
                       std::uint8_t* chunk, std::uint32_t& used, bool emptyChunk);
    void resetStream();

    Clock mClock;
    std::atomic<std::uint32_t> mRequestCount{0};
    std::uint32_t mStreamExpiryMs;
    std::uint32_t mSection = SECTION_EXECUTION_CONTEXTS;
    std::uint64_t mItemsWritten = 0;
    std::uint16_t mStringOffset = 0;
    bool mCountWritten = false;
    std::uint16_t mStreamOwner = 0;
    std::uint32_t mLastStreamRequest = 0;
    // Scratch of the answer being prepared; requests run one at a time on one context.
    RecordFields mFields;
    Reply mReply{REPLY_CODE, 0};
    char mReplyText[9] = {};
    std::uint8_t mChunk[kChunkSize] = {};
};

}  // namespace lattice::services
