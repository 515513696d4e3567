#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lattice/middleware/protocol/StructureSerializer.h"

struct LtRecursiveMutex;

namespace lattice {

namespace internal {
class ResourceTree;
}

namespace protocol_v9 {

// The version-9 structure handling over compiled metadata: native images laid out by their
// data type (sizes and alignments from the layout fields an offline compiler stores, computed
// where a blob leaves them 0), alien structures read through their accessor (layouts always
// computed), in-place decoding, clean-up and walks with a visitor.
//
// Where no map is given, type ids are looked up in the resource tree, with the tree's
// recursive lock held for the whole operation.
class MetadataStructureCodec final : public IMetadataStructureCodec {
public:
    explicit MetadataStructureCodec(const internal::ResourceTree* tree = nullptr,
                                    LtRecursiveMutex* treeLock = nullptr);
    ~MetadataStructureCodec() override;
    MetadataStructureCodec(const MetadataStructureCodec&) = delete;
    MetadataStructureCodec& operator=(const MetadataStructureCodec&) = delete;

    // The process-wide codec, installed by the middleware's start.
    static MetadataStructureCodec& processInstance();

    // The middleware instance hands over its resource tree and lock once it has them, and
    // takes them back (nulls) before they go; no structure may be in transit then.
    void setResourceTree(const internal::ResourceTree* tree, LtRecursiveMutex* treeLock);

    std::uint32_t getSerializationLength(std::uintptr_t position, const void* image,
                                         std::uint16_t typeId) const override;
    std::uint32_t serialize(std::uint8_t* output, std::uint32_t room, std::uintptr_t position,
                            const void* image, std::uint16_t typeId, bool flag) const override;
    std::uint32_t getSerializationLength(std::uintptr_t position,
                                         const AlienStructure& structure) const override;
    std::uint32_t serialize(std::uint8_t* output, std::uint32_t room, std::uintptr_t position,
                            const AlienStructure& structure, bool flag) const override;
    // Every reference must name exactly the place a serializer would have put its item, so
    // each item is reached once; on failure the bytes are left as they came.
    void* deserialize(std::uint16_t typeId, void* data, bool strict,
                      const MetadataMap* map) const override;
    // Releases the handles the decoding of this image made, once; anything else (wire bytes
    // of a structure that did not decode, an image cleaned already) is left alone.
    void clean(void* image, std::uint16_t typeId) const override;
    bool walk(const UnknownStructure& structure, const IDataTypeMetadata& metadata,
              IStructureDataVisitor& visitor) const override;
    // Serializes the native image into a block of its own (both origin bits set).
    UnknownStructure copyNative(const UnknownStructure& structure) const override;

    // A handle decoding wrote into a slot, with what the slot held before.
    struct CreatedHandle {
        std::uint8_t* slot;
        std::uint32_t previous;
        std::uint32_t handle;
    };

private:
    class TreeScope;

    std::uint32_t serializeImage(std::uint8_t* output, std::uint32_t room, std::uintptr_t position,
                                 const void* image, std::uint16_t typeId, bool flag) const;
    std::uint32_t serializeAlien(std::uint8_t* output, std::uint32_t room, std::uintptr_t position,
                                 const AlienStructure& structure, bool flag) const;

    mutable std::mutex mMutex;
    const internal::ResourceTree* mTree;
    LtRecursiveMutex* mTreeLock;
    mutable std::unordered_map<const void*, std::vector<CreatedHandle>> mDecoded;
};

}  // namespace protocol_v9
}  // namespace lattice
