#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/services/IMetadataReceiver.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice {
class IDataTypeMetadata;
}

namespace lattice::services {

// Reads a metadata stream chunk by chunk and hands every record to a receiver. One parser per
// stream. The record types are looked up in the given metadata (the middleware's own).
class MetadataStreamParser {
public:
    // A null version counts as a current peer.
    MetadataStreamParser(const LT_RES::CompactLtVersion* peerVersion,
                         const IDataTypeMetadata& recordTypes);

    // Consumes the whole values of the bytes and advances data and length past them. True when
    // everything was consumed without fault (also for no bytes); false on a malformed stream.
    bool deserializeFromBuffer(IMetadataReceiver& receiver, const std::uint8_t*& data,
                               std::size_t& length);
    // Moves to the next section once the current one is complete.
    void moveToNextState();

    std::uint32_t getSection() const { return mSection; }
    bool isComplete() const { return mSection > 7; }

private:
    bool readRecord(IMetadataReceiver& receiver, std::uint16_t typeId, void* data);
    bool isOldPeer() const;

    const LT_RES::CompactLtVersion* mPeerVersion;
    const IDataTypeMetadata& mRecordTypes;
    std::uint32_t mSection = 0;
    std::uint16_t mItemCount = 0xFFFF;
    std::uint16_t mItemsRead = 0;
    static constexpr std::size_t kAlignment = 16;
    // More than a chunk: no value of a stream is larger.
    static constexpr std::size_t kScratchSize = 1024;

    RecordFields mFields;
    alignas(16) std::uint8_t mScratch[kScratchSize];
};

}  // namespace lattice::services
