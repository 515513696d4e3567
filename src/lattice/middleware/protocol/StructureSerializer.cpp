/*
 * Measures, writes, decodes, cleans and copies version-9 structures. Work that needs type metadata
 * goes to one process-wide codec installed at run time; while none is installed, those calls yield
 * 0, null, false or an empty structure. Structures already in wire form are measured, rewritten
 * and copied here without their type: the padding their old address implied is stripped and new
 * padding is worked out for the destination. ChunkSerializer hands out aligned space in a growing
 * chunk and can run without a buffer, just to measure.
 */
#include "lattice/middleware/protocol/StructureSerializer.h"

#include <atomic>
#include <cstring>

#include "lattice/middleware/protocol/ProtocolV9Bytes.h"
#include "platform/ltport/LtPort.h"

namespace lattice::protocol_v9 {
namespace {

// Not owned, so an installed codec must outlive its use. Release on store and acquire on load let
// a thread that sees the pointer also see the finished codec. Callers load it once into a local,
// so the null test and the call use the same pointer.
std::atomic<const IMetadataStructureCodec*> gMetadataCodec{nullptr};

// The chunk of a serialized structure without its padding: where it starts and how long it
// is. False when the padding the address implies exceeds L.
bool unpaddedChunk(const std::uint8_t* serialized, const std::uint8_t*& chunk,
                   std::uint32_t& length) {
    const std::uint32_t total = StructureHeader::getLength(serialized);
    // Padding is not stored; it follows from where the bytes lie now. If the data after the header
    // starts at an address ending in 2 and the alignment is 8, padding is 6, and a stored length
    // of 20 leaves a chunk of 14. Bytes moved to an address with another remainder would be read
    // wrongly.
    const std::uint32_t padding = paddingFor(addressOf(serialized) + StructureHeader::kSize,
                                             StructureHeader::getAlignment(serialized));
    if (padding > total) {
        return false;
    }
    chunk = serialized + StructureHeader::kSize + padding;
    length = total - padding;
    return true;
}

}  // namespace

bool StructureHeader::write(std::uint8_t* header, std::uint32_t length, std::uint8_t alignmentCode,
                            bool bit4, bool bit5) {
    if (length > kMaxLength) {
        return false;
    }
    // The ninth length bit shares the second byte with the alignment code in bits 1 to 3. Length
    // 300 (0x12C) with code 3 gives 0x2C, then 0x01 | 0x06 = 0x07 before bits 4 and 5 are added.
    // The limit check above keeps longer lengths from spilling into the code.
    header[0] = static_cast<std::uint8_t>(length);
    header[1] = static_cast<std::uint8_t>((length >> 8) | (alignmentCode & 0x07) << 1 |
                                          (bit4 ? kBit4 : 0) | (bit5 ? kBit5 : 0));
    return true;
}

// The code is the power of two: 8 gives 3, 128 gives 7. Anything else, such as 0, 12 or 256, falls
// back to code 0, the same as alignment 1.
std::uint8_t StructureHeader::alignmentCode(std::uint32_t alignment) {
    for (std::uint8_t code = 0; code <= 7; ++code) {
        if (alignment == 1u << code) {
            return code;
        }
    }
    return 0;
}

// A refusal here is final: the failed mark makes each later reservation fail too, so a caller can
// check once at the end. Use tryReserve where running out of room is acceptable.
std::int32_t ChunkSerializer::reserve(std::uint32_t alignment, std::uint32_t size) {
    const std::int32_t offset = tryReserve(alignment, size);
    if (offset < 0) {
        mFailed = true;
    }
    return offset;
}

std::int32_t ChunkSerializer::tryReserve(std::uint32_t alignment, std::uint32_t size) {
    if (mFailed) {
        return -1;
    }
    // An empty item takes no padding and gets the current end as its offset.
    if (size == 0) {
        return static_cast<std::int32_t>(mUsed);
    }
    // Alignment counts from the final position, not from the chunk's start. With position 0x1002,
    // 3 bytes used and alignment 4, the end is 0x1005, padding is 3, the offset is 6, and a size
    // of 4 brings the used count to 10. The 64-bit sum keeps a huge size from wrapping past the
    // capacity check, and a refusal changes nothing.
    const std::uint32_t padding = paddingFor(mPosition + mUsed, alignment);
    const std::uint64_t end = static_cast<std::uint64_t>(mUsed) + padding + size;
    if (end > mCapacity) {
        return -1;
    }
    const std::uint32_t offset = mUsed + padding;
    if (mpChunk != nullptr && padding > 0) {
        std::memset(mpChunk + mUsed, 0, padding);
    }
    mUsed = static_cast<std::uint32_t>(end);
    return static_cast<std::int32_t>(offset);
}

bool ChunkSerializer::write(std::uint32_t offset, const void* source, std::uint32_t size) {
    // Only space already reserved may be written. Without a buffer the check still runs, so
    // measuring fails where writing would.
    if (static_cast<std::uint64_t>(offset) + size > mUsed) {
        return false;
    }
    if (mpChunk != nullptr && size > 0) {
        std::memcpy(mpChunk + offset, source, size);
    }
    return true;
}

void setMetadataStructureCodec(const IMetadataStructureCodec* codec) {
    gMetadataCodec.store(codec, std::memory_order_release);
}

const IMetadataStructureCodec* getMetadataStructureCodec() {
    return gMetadataCodec.load(std::memory_order_acquire);
}

std::uint32_t StructureSerializationLengthCalculator::getSerializationLength(
    std::uintptr_t position, const void* image, std::uint16_t typeId) const {
    const IMetadataStructureCodec* codec = getMetadataStructureCodec();
    // Type id 0xFFFF is refused here; 0 means failure, not an empty structure.
    if (codec == nullptr || typeId == 0xFFFF) {
        return 0;
    }
    return codec->getSerializationLength(position, image, typeId);
}

std::uint32_t StructureSerializationLengthCalculator::getSerializationLength(
    std::uintptr_t position, const AlienStructure& structure) const {
    const IMetadataStructureCodec* codec = getMetadataStructureCodec();
    return codec != nullptr ? codec->getSerializationLength(position, structure) : 0;
}

std::uint32_t StructureSerializationLengthCalculator::getUnknownStructureSerializationLength(
    std::uintptr_t position, const void* serialized) const {
    const auto* header = static_cast<const std::uint8_t*>(serialized);
    const std::uint8_t* chunk = nullptr;
    std::uint32_t chunkLength = 0;
    if (header == nullptr || !unpaddedChunk(header, chunk, chunkLength)) {
        return 0;
    }
    // The same chunk may need different padding at the new position, so the total can differ from
    // the source's and may exceed what the header can express even though the source fitted.
    const std::uint32_t padding =
        paddingFor(position + StructureHeader::kSize, StructureHeader::getAlignment(header));
    if (padding + chunkLength > StructureHeader::kMaxLength) {
        return 0;
    }
    return StructureHeader::kSize + padding + chunkLength;
}

std::uint32_t StructureSerializer::serialize(std::uint8_t* output, std::uint32_t room,
                                             std::uintptr_t position, const void* image,
                                             std::uint16_t typeId, bool flag) const {
    const IMetadataStructureCodec* codec = getMetadataStructureCodec();
    if (codec == nullptr || typeId == 0xFFFF) {
        return 0;
    }
    return codec->serialize(output, room, position, image, typeId, flag);
}

std::uint32_t StructureSerializer::serialize(std::uint8_t* output, std::uint32_t room,
                                             std::uintptr_t position,
                                             const AlienStructure& structure, bool flag) const {
    const IMetadataStructureCodec* codec = getMetadataStructureCodec();
    return codec != nullptr ? codec->serialize(output, room, position, structure, flag) : 0;
}

std::uint32_t StructureSerializer::serializeUnknownStructure(std::uint8_t* output,
                                                             std::uint32_t room,
                                                             std::uintptr_t position,
                                                             const void* serialized,
                                                             bool flag) const {
    const auto* source = static_cast<const std::uint8_t*>(serialized);
    // Padding follows position rather than output, so the bytes must be read at an address with
    // the same remainder for the alignment.
    const std::uint32_t length =
        StructureSerializationLengthCalculator().getUnknownStructureSerializationLength(position,
                                                                                        source);
    if (length == 0 || length > room) {
        return 0;
    }
    const std::uint8_t* chunk = nullptr;
    std::uint32_t chunkLength = 0;
    // The result needs no check: the length call above has already succeeded on the same bytes.
    unpaddedChunk(source, chunk, chunkLength);
    const std::uint32_t padding = length - StructureHeader::kSize - chunkLength;

    // Everything needed from the source header is read before any output, which may overwrite it.
    // With flag set the bits are kept. Otherwise (bit4, bit5) changes as follows: (0,0) to (1,1),
    // (0,1) to (1,0), and both (1,0) and (1,1) to (0,1).
    const bool sourceBit4 = StructureHeader::hasBit4(source);
    const bool sourceBit5 = StructureHeader::hasBit5(source);
    const bool bit4 = flag ? sourceBit4 : !sourceBit4;
    const bool bit5 = flag ? sourceBit5 : !(!sourceBit4 && sourceBit5);
    const std::uint8_t code = StructureHeader::getAlignmentCode(source);
    // The source may overlap the output when a frame is rebuilt in place.
    std::memmove(output + StructureHeader::kSize + padding, chunk, chunkLength);
    // Padding and header follow the move because either could land on source chunk bytes not yet
    // moved.
    std::memset(output + StructureHeader::kSize, 0, padding);
    StructureHeader::write(output, padding + chunkLength, code, bit4, bit5);
    return length;
}

void StructureDeserializer::deserializeHeader(const void* serialized, bool& bit4,
                                              bool& bit5) const {
    const auto* header = static_cast<const std::uint8_t*>(serialized);
    bit4 = StructureHeader::hasBit4(header);
    bit5 = StructureHeader::hasBit5(header);
}

void* StructureDeserializer::deserialize(std::uint16_t typeId, void* data, bool strict,
                                         const MetadataMap* map) const {
    if (data == nullptr || typeId == 0xFFFF) {
        return nullptr;
    }
    // Strict decoding demands bit 5 for type ids from 256 up; lower ids pass whatever their bits
    // say.
    if (strict && typeId >= 256 && !StructureHeader::hasBit5(static_cast<std::uint8_t*>(data))) {
        return nullptr;
    }
    const IMetadataStructureCodec* codec = getMetadataStructureCodec();
    return codec != nullptr ? codec->deserialize(typeId, data, strict, map) : nullptr;
}

void StructureCleaner::clean(void* image, std::uint16_t typeId) const {
    const IMetadataStructureCodec* codec = getMetadataStructureCodec();
    if (codec != nullptr && image != nullptr) {
        codec->clean(image, typeId);
    }
}

bool UnknownStructureDeserializer::deserialize(const UnknownStructure& structure, bool strict,
                                               const IDataTypeMetadata& metadata,
                                               IStructureDataVisitor& visitor) const {
    if (structure.getData() == nullptr) {
        return false;
    }
    // A native image has no wire header to test. For wire bytes, strict looks at bit 5 alone and
    // non-strict at bit 4 alone.
    if (!structure.isNativeForm()) {
        const auto* header = static_cast<const std::uint8_t*>(structure.getData());
        if (strict ? !StructureHeader::hasBit5(header) : !StructureHeader::hasBit4(header)) {
            return false;
        }
    }
    const IMetadataStructureCodec* codec = getMetadataStructureCodec();
    return codec != nullptr && codec->walk(structure, metadata, visitor);
}

UnknownStructure UnknownStructureDeserializer::copy(const UnknownStructure& structure) const {
    const auto* source = static_cast<const std::uint8_t*>(structure.getData());
    if (source != nullptr && structure.isNativeForm()) {
        const IMetadataStructureCodec* codec = getMetadataStructureCodec();
        return codec != nullptr ? codec->copyNative(structure) : UnknownStructure();
    }
    const std::uint8_t* chunk = nullptr;
    std::uint32_t chunkLength = 0;
    if (source == nullptr || structure.isNativeForm() ||
        !unpaddedChunk(source, chunk, chunkLength)) {
        return UnknownStructure();
    }
    // The block's address is unknown before allocation, so room is taken for the worst padding:
    // alignment 8 adds 7 spare bytes. The real padding is computed afterwards, which is why the
    // length limit is tested late and the block must be freed on that path.
    const std::uint32_t alignment = StructureHeader::getAlignment(source);
    auto* block = static_cast<std::uint8_t*>(
        LtMemAlloc(StructureHeader::kSize + (alignment - 1) + chunkLength));
    if (block == nullptr) {
        return UnknownStructure();
    }
    const std::uint32_t padding = paddingFor(addressOf(block) + StructureHeader::kSize, alignment);
    if (padding + chunkLength > StructureHeader::kMaxLength) {
        LtMemFree(block);
        return UnknownStructure();
    }
    std::memcpy(block, source, StructureHeader::kSize);
    std::memset(block + StructureHeader::kSize, 0, padding);
    std::memcpy(block + StructureHeader::kSize + padding, chunk, chunkLength);
    // Stores the length with the new padding; the copied header still held the source's. Alignment
    // code and both bits stay as they were.
    StructureHeader::write(block, padding + chunkLength, StructureHeader::getAlignmentCode(source),
                           StructureHeader::hasBit4(source), StructureHeader::hasBit5(source));
    return UnknownStructure(structure.getDataTypeId(), structure.getProtocolVersion(), false, true,
                            block);
}

}  // namespace lattice::protocol_v9
