/*
 * Decodes a metadata stream that arrives in chunks and passes each record to the receiver as soon
 * as it is read. The stream has eight sections in fixed order, each a UINT16 count followed by
 * records of one type. deserializeFromBuffer decodes one value at a time, readRecord flattens it
 * into mFields, and deliver rebuilds the typed record from there. Section, count and items read
 * stay in the parser between calls, so a section may run across chunks, which have to be given in
 * order.
 */
#include "lattice/middleware/services/MetadataStreamParser.h"

#include <cstring>

#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"

namespace lattice::services {

namespace {

// Indexed by mSection, so the order has to match the Section enum of MetadataProvider.
constexpr std::uint16_t kSectionTypes[8] = {
    LT_RES::EXECUTION_CONTEXT_METADATA, LT_RES::RESOURCE_METADATA,  LT_RES::OPERATION_METADATA,
    LT_RES::RESPONSE_METADATA,          LT_RES::PARAMETER_METADATA, LT_RES::DATA_TYPE_METADATA,
    LT_RES::SECURITY_TAG_METADATA,      LT_RES::STRING_METADATA};

// Type ids below this are scalars, byte streams or nothing: never a record.
constexpr std::uint16_t kFirstRecordCandidate = 15;

template <typename Record>
bool deliver(RecordFields& fields, IMetadataReceiver& receiver) {
    // A fresh record keeps values of an earlier one from showing through where a property is
    // absent. It ends with this call, so a receiver must not keep a pointer to it.
    Record record;
    fields.rewind();
    if (!record.fromFields(fields)) {
        return false;
    }
    receiver.onMetadataValue(record);
    return true;
}

}  // namespace

MetadataStreamParser::MetadataStreamParser(const LT_RES::CompactLtVersion* peerVersion,
                                           const IDataTypeMetadata& recordTypes)
    : mPeerVersion(peerVersion), mRecordTypes(recordTypes) {}

bool MetadataStreamParser::isOldPeer() const {
    if (mPeerVersion == nullptr) {
        return false;
    }
    const LT_RES::CompactLtVersion& v = *mPeerVersion;
    // 3.2.9 and 3.3.0 count as old, 3.3.1 does not.
    return v.majorVersion < 3 || (v.majorVersion == 3 && v.minorVersion < 3) ||
           (v.majorVersion == 3 && v.minorVersion == 3 && v.patchVersion == 0);
}

void MetadataStreamParser::moveToNextState() {
    // 0xFFFF marks that the section's count has not been read yet, so there is nothing to
    // complete.
    if (mItemCount == 0xFFFF) {
        return;
    }
    // Peers up to 3.3.0 announce one item more than they send.
    const std::uint32_t needed = isOldPeer() && mItemCount > 0 ? mItemCount - 1u : mItemCount;
    // An old peer's count of 5 is complete after 4 records. A count of 0 completes the section at
    // once; the test for it above keeps 0 - 1 from wrapping.
    if (mItemsRead >= needed) {
        mItemCount = 0xFFFF;
        mItemsRead = 0;
        ++mSection;
    }
}

bool MetadataStreamParser::readRecord(IMetadataReceiver& receiver, std::uint16_t typeId,
                                      void* data) {
    mFields.clear();
    const UnknownStructure structure(typeId, 9, false, false, data);
    // Overflow needs its own test, because RecordFields drops entries beyond its room without
    // stopping the walk.
    if (!structure.deserialize(false, mRecordTypes, mFields.visitor()) || mFields.overflowed()) {
        return false;
    }
    switch (typeId) {
        case LT_RES::EXECUTION_CONTEXT_METADATA:
            return deliver<LT_RES::ExecutionContextMetadata>(mFields, receiver);
        case LT_RES::RESOURCE_METADATA:
            return deliver<LT_RES::ResourceMetadata>(mFields, receiver);
        case LT_RES::OPERATION_METADATA:
            return deliver<LT_RES::OperationMetadata>(mFields, receiver);
        case LT_RES::RESPONSE_METADATA:
            return deliver<LT_RES::ResponseMetadata>(mFields, receiver);
        case LT_RES::PARAMETER_METADATA:
            return deliver<LT_RES::ParameterMetadata>(mFields, receiver);
        case LT_RES::DATA_TYPE_METADATA:
            return deliver<LT_RES::DataTypeMetadata>(mFields, receiver);
        case LT_RES::SECURITY_TAG_METADATA:
            return deliver<LT_RES::SecurityTagMetadata>(mFields, receiver);
        case LT_RES::STRING_METADATA:
            return deliver<LT_RES::StringMetadata>(mFields, receiver);
        default:
            return false;
    }
}

bool MetadataStreamParser::deserializeFromBuffer(IMetadataReceiver& receiver,
                                                 const std::uint8_t*& data, std::size_t& length) {
    // The decoder takes a mutable pointer but only reads.
    // A structure's padding follows its position in the chunk, so each value is read from a
    // copy that keeps its offset from the chunk's start modulo the largest alignment.
    const std::uint8_t* const chunkStart = data;
    // A value at offset 37 is copied to offset 5 of the 16-byte aligned mScratch, with at most
    // 1019 bytes. This works only if data points to the chunk's start on entry.
    auto next = [&](Value& value, std::uint32_t& consumed) {
        const std::size_t shift = static_cast<std::size_t>(data - chunkStart) % kAlignment;
        const std::size_t copied = length < kScratchSize - shift ? length : kScratchSize - shift;
        std::memcpy(mScratch + shift, data, copied);
        return protocol_v9::Deserializer::deserializeValue(
            value, mScratch + shift, static_cast<std::uint32_t>(copied), consumed);
    };
    auto consume = [&](std::uint32_t consumed) {
        data += consumed;
        length -= consumed;
    };
    while (length > 0) {
        if (mSection > 7) {
            // Bytes after the last section: the stream is over-long.
            return false;
        }
        if (mItemCount == 0xFFFF) {
            Value value;
            std::uint32_t consumed = 0;
            if (!next(value, consumed) || value.getType() != UINT16) {
                return false;
            }
            mItemCount = value.castTo<std::uint16_t>();
            consume(consumed);
            // Ends a section without records right away; the loop then reads the next section's
            // count.
            moveToNextState();
            if (length == 0) {
                return true;
            }
            if (mItemCount == 0xFFFF) {
                continue;
            }
        }
        if (mSection > 7) {
            return false;
        }
        while (mItemsRead < mItemCount && length > 0) {
            Value value;
            std::uint32_t consumed = 0;
            // The type is checked before the data is read as a record. On failure data still
            // points to the bad value, and the records before it have already been delivered.
            if (!next(value, consumed) || value.getType() < kFirstRecordCandidate ||
                value.getType() != kSectionTypes[mSection] ||
                !readRecord(receiver, value.getType(), value.getData())) {
                return false;
            }
            ++mItemsRead;
            consume(consumed);
        }
        // Changes nothing when the chunk ended while records of the section are still due.
        moveToNextState();
    }
    return true;
}

}  // namespace lattice::services
