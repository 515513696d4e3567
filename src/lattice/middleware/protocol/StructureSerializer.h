#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/value/UnknownStructure.h"

namespace lattice {

class AlienStructure;
class IDataTypeMetadata;
class IStructureDataVisitor;
class MetadataMap;

namespace protocol_v9 {

// Positions are frame positions (counted from the frame's 0xA5 byte) of the byte at the
// output; padding follows from them. Where no frame is known the address stands in, which
// gives the same padding because frames start on 8-byte boundaries.

// The 2 bytes after a structure's type id: L, the bytes that follow (padding included, at
// most 511), the alignment code (log2 of the alignment) and the two origin bits.
struct StructureHeader {
    static constexpr std::size_t kSize = 2;
    static constexpr std::uint32_t kMaxLength = 511;
    static constexpr std::uint8_t kBit4 = 0x10;
    static constexpr std::uint8_t kBit5 = 0x20;

    static std::uint32_t getLength(const std::uint8_t* header) {
        return header[0] | static_cast<std::uint32_t>(header[1] & 0x01) << 8;
    }
    static std::uint8_t getAlignmentCode(const std::uint8_t* header) {
        return (header[1] >> 1) & 0x07;
    }
    static std::uint32_t getAlignment(const std::uint8_t* header) {
        return 1u << getAlignmentCode(header);
    }
    static bool hasBit4(const std::uint8_t* header) { return (header[1] & kBit4) != 0; }
    static bool hasBit5(const std::uint8_t* header) { return (header[1] & kBit5) != 0; }
    // False when length exceeds 511.
    static bool write(std::uint8_t* header, std::uint32_t length, std::uint8_t alignmentCode,
                      bool bit4, bool bit5);
    // log2 of a power-of-two alignment up to 128; 0 for anything else.
    static std::uint8_t alignmentCode(std::uint32_t alignment);
};

// Places the items of a structure chunk: each at the next multiple of its alignment counted
// in frame positions. Without an output it only accounts (length calculation, decoding).
class ChunkSerializer {
public:
    // chunk: where the chunk starts (after the structure header), position: its frame
    // position, capacity: the bytes the chunk may take.
    ChunkSerializer(std::uint8_t* chunk, std::uintptr_t position, std::uint32_t capacity)
        : mpChunk(chunk), mPosition(position), mCapacity(capacity) {}

    // The chunk offset of a new item, or -1 when it does not fit; padding is zeroed. A size
    // of 0 answers the current offset and reserves nothing.
    std::int32_t reserve(std::uint32_t alignment, std::uint32_t size);
    // Like reserve, but leaves the chunk as it was when the item does not fit.
    std::int32_t tryReserve(std::uint32_t alignment, std::uint32_t size);
    // False when the bytes do not lie inside what was reserved.
    bool write(std::uint32_t offset, const void* source, std::uint32_t size);

    std::uint32_t getUsed() const { return mUsed; }
    std::uint32_t getCapacity() const { return mCapacity; }
    std::uint8_t* getChunk() const { return mpChunk; }

private:
    std::uint8_t* mpChunk;
    std::uintptr_t mPosition;
    std::uint32_t mCapacity;
    std::uint32_t mUsed = 0;
    bool mFailed = false;
};

// What the structures described by metadata need: the walks over native images, alien
// structures and visitors read the data-type records of the compiled metadata and resolve
// type ids in the resource tree, so they are installed by the metadata layer. Without one,
// metadata and alien structures count as of unknown type (length 0, decoding refused).
class IMetadataStructureCodec {
public:
    virtual ~IMetadataStructureCodec() = default;

    // Bytes the structure takes from its header on (header, padding, chunk); 0 when the type
    // does not resolve or the walk fails. serialize writes them at output within room.
    virtual std::uint32_t getSerializationLength(std::uintptr_t position, const void* image,
                                                 std::uint16_t typeId) const = 0;
    virtual std::uint32_t serialize(std::uint8_t* output, std::uint32_t room,
                                    std::uintptr_t position, const void* image,
                                    std::uint16_t typeId, bool flag) const = 0;
    virtual std::uint32_t getSerializationLength(std::uintptr_t position,
                                                 const AlienStructure& structure) const = 0;
    virtual std::uint32_t serialize(std::uint8_t* output, std::uint32_t room,
                                    std::uintptr_t position, const AlienStructure& structure,
                                    bool flag) const = 0;
    // Decodes a serialized structure (data at its header) in place and answers the image;
    // null on any bound or consistency violation. Without a map the type id is looked up in
    // the resource tree (the tag look-up of a value's deserialize).
    virtual void* deserialize(std::uint16_t typeId, void* data, bool strict,
                              const MetadataMap* map) const = 0;
    virtual void clean(void* image, std::uint16_t typeId) const = 0;
    // Walks an unknown structure whose header was already checked.
    virtual bool walk(const UnknownStructure& structure, const IDataTypeMetadata& metadata,
                      IStructureDataVisitor& visitor) const = 0;
    // A serialized copy, owning its block, of an unknown structure in native form; empty when
    // the type does not resolve.
    virtual UnknownStructure copyNative(const UnknownStructure& /*structure*/) const {
        return UnknownStructure();
    }
};

void setMetadataStructureCodec(const IMetadataStructureCodec* codec);
const IMetadataStructureCodec* getMetadataStructureCodec();

class StructureSerializationLengthCalculator {
public:
    // From the structure header on; 0 on failure.
    std::uint32_t getSerializationLength(std::uintptr_t position, const void* image,
                                         std::uint16_t typeId) const;
    std::uint32_t getSerializationLength(std::uintptr_t position,
                                         const AlienStructure& structure) const;
    // 2 + the padding at the new position + the chunk without its old padding; 0 when the
    // header does not hold together.
    std::uint32_t getUnknownStructureSerializationLength(std::uintptr_t position,
                                                         const void* serialized) const;
};

class StructureSerializer {
public:
    // Each writes header, padding and chunk at output (frame position given) and answers the
    // bytes written, 0 when they do not fit in room or the structure cannot be written.
    std::uint32_t serialize(std::uint8_t* output, std::uint32_t room, std::uintptr_t position,
                            const void* image, std::uint16_t typeId, bool flag) const;
    std::uint32_t serialize(std::uint8_t* output, std::uint32_t room, std::uintptr_t position,
                            const AlienStructure& structure, bool flag) const;
    // Re-sends a serialized structure behind the padding its new position needs.
    std::uint32_t serializeUnknownStructure(std::uint8_t* output, std::uint32_t room,
                                            std::uintptr_t position, const void* serialized,
                                            bool flag) const;
};

class StructureDeserializer {
public:
    // The origin bits of a serialized structure (bit 4, bit 5).
    void deserializeHeader(const void* serialized, bool& bit4, bool& bit5) const;
    void* deserialize(std::uint16_t typeId, void* data, bool strict, const MetadataMap* map) const;
};

class StructureCleaner {
public:
    void clean(void* image, std::uint16_t typeId) const;
};

class UnknownStructureDeserializer {
public:
    bool deserialize(const UnknownStructure& structure, bool strict,
                     const IDataTypeMetadata& metadata, IStructureDataVisitor& visitor) const;
    // A new structure owning a copy re-padded for its own address; a native-form source is
    // serialized through the metadata layer. Empty when the source does not hold together or
    // no memory is left.
    UnknownStructure copy(const UnknownStructure& structure) const;
};

}  // namespace protocol_v9
}  // namespace lattice
