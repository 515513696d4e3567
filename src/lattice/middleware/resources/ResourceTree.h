#pragma once

#include <cstdint>
#include <vector>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/PackedIntegerArray.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"
#include "lattice/middleware/resources/ResourceMetadata.h"

namespace lattice {

class MetadataMap;
class PathParameterCache;
struct Subscription;

namespace internal {

class ResourceSubtree;

// Provider and subscription chain of one resource, as read from its subtree.
struct ResourceSubscriptionData {
    ResourceSubtree* mSubtree = nullptr;
    std::uint16_t mIndex = metadata::kNone;
    std::uint16_t mProviderId = metadata::kNone;
    std::uint16_t mFirstSubscription = metadata::kNone;

    // Writes provider and first subscription back into the subtree.
    void update();
    // Takes subscription (at index) out of the chain; previous is the one before it, or null.
    void unlinkSubscription(Subscription* previous, const Subscription& subscription);
};

// One mounted metadata map. The caller owns it; the tree only links it in.
class ResourceSubtree {
public:
    // The registry sizes are limits (low 15 bits of the configured pool sizes).
    ResourceSubtree(const MetadataMap& map, std::uint16_t providerRegistrySize,
                    std::uint16_t subscriptionRegistrySize);
    ResourceSubtree(const ResourceSubtree&) = delete;
    ResourceSubtree& operator=(const ResourceSubtree&) = delete;
    virtual ~ResourceSubtree() = default;

    const MetadataMap& getMetadataMap() const { return mMap; }
    bool hasApiId(std::uint8_t apiId) const;
    const metadata::Path* getNodeById(std::uint16_t nodeId) const;
    const metadata::Path* getNodeByIndex(std::uint16_t index, std::uint16_t& nodeId) const;
    // 400 for a mount point node.
    Result getResourceMetadataByIndex(std::uint16_t index, std::uint16_t& nodeId,
                                      ResourceMetadata& out, ResourceSubscriptionData& data);
    void initializeResourceSubscriptionData();
    void updateResourceSubscriptionData(const ResourceSubscriptionData& data);

    std::uint16_t getMountPoint() const { return mMountPoint; }
    bool isMounted() const { return mMountPoint != metadata::kNone; }

private:
    friend class ResourceTree;

    const MetadataMap& mMap;
    std::uint8_t mProviderBits;
    PackedIntegerArray mSubscriptionData;
    std::uint16_t mMountPoint = metadata::kNone;
    std::vector<std::vector<ResourceSubtree*>> mMountLists;
};

// All mounted subtrees. Has no lock: its owner (the middleware instance) calls it with its
// recursive lock held.
class ResourceTree {
public:
    using MountList = std::vector<ResourceSubtree*>;

    // cache receives the path-parameter instances of lookups; without one, paths resolve
    // without instances.
    explicit ResourceTree(PathParameterCache* cache = nullptr) : mCache(cache) {}
    ResourceTree(const ResourceTree&) = delete;
    ResourceTree& operator=(const ResourceTree&) = delete;

    // 404/400 for a bad mount point, 416 for an API id already mounted, 400 for a subtree
    // mounted already.
    Result addSubtree(std::uint16_t mountPointId, ResourceSubtree& subtree);
    Result removeSubtree(ResourceSubtree& subtree);
    Result removeSubtrees(std::uint16_t mountPointId);
    // Detaches every subtree; destroying them is their owner's part.
    void clear();

    ResourceSubtree* getNodeById(std::uint16_t nodeId, const metadata::Path*& node) const;
    Result getResourceById(std::uint16_t localResourceId, ResourceMetadata& out,
                           ResourceSubscriptionData& data) const;
    Result getMountPoint(std::uint16_t localResourceId, MountList*& list) const;
    bool hasApiId(std::uint8_t apiId) const;
    ResourceSubtree* getNextResourceSubtreeByApiId(std::uint8_t apiId,
                                                   const ResourceSubtree* after) const;
    ResourceSubtree* findSubtree(const MetadataMap& map) const;
    ResourceSubtree* getFirstResourceSubtree() const;
    // The smallest API id from 1 to 255 that no mounted subtree uses; 0 when all are used.
    std::uint8_t getNextAvailableApiId() const;

    const metadata::DataType* getDataTypeById(std::uint16_t dataTypeId,
                                              const MetadataMap*& map) const;
    const metadata::DataType* getBaseDataTypeByDataTypeId(std::uint16_t& dataTypeId,
                                                          const MetadataMap*& map) const;
    Result getMetadataMap(std::uint16_t id, const MetadataMap*& map) const;

    static constexpr std::size_t kPathBufferSize = 256;
    // 200 with the NUL-terminated path ("/a/b"); 404 for an unknown node; 414 when the path
    // does not fit the buffer.
    Result getFullResourcePath(std::uint16_t localResourceId,
                               char (&buffer)[kPathBufferSize]) const;
    Result getResourceByPath(const char* path, ResourceId& resourceId, ClientId clientId,
                             bool resolvePathParameters) const;

    class Iterator {
    public:
        std::uint16_t operator*() const;
        Iterator& operator++();
        bool isEnd() const { return mIndex == metadata::kNone; }
        Result getResourceById(ResourceMetadata& out, ResourceSubscriptionData& data) const;

    private:
        friend class ResourceTree;
        Iterator(const ResourceTree& tree, std::size_t subtree, std::uint16_t index)
            : mTree(&tree), mSubtree(subtree), mIndex(index) {}
        void skipEmpty();

        const ResourceTree* mTree;
        std::size_t mSubtree;
        std::uint16_t mIndex;
    };
    Iterator begin() const;
    std::uint32_t getMetadataHash() const;

private:
    PathParameterCache* mCache;
    mutable MountList mRoot;
    MountList mAll;
};

}  // namespace internal
}  // namespace lattice
