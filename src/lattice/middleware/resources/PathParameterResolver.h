#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"

namespace lattice {

class MetadataMap;
class PathParameterCache;

namespace internal {

class ResourceTree;

// Turns path segments at path-parameter nodes into values, for one path lookup. It reserves a
// cache entry for the requesting client on first use; the lookup commits or releases it.
class PathParameterResolver {
public:
    PathParameterResolver(const ResourceTree& tree, PathParameterCache* cache, ClientId clientId)
        : mTree(tree), mCache(cache), mClientId(clientId) {}
    PathParameterResolver(const PathParameterResolver&) = delete;
    PathParameterResolver& operator=(const PathParameterResolver&) = delete;
    ~PathParameterResolver() { release(); }

    // 200 matched, 404 not this node, 507 cache full, 500 malformed metadata or too many values.
    Result parse(const MetadataMap& map, const metadata::Path& node, const char* segment,
                 std::size_t length);

    std::uint8_t getResolvedCount() const { return mResolved; }
    std::uint16_t getEntryIndex() const { return mEntry; }
    // Hands the reserved entry over to the caller, which now answers for it.
    std::uint16_t takeEntry();
    void release();

private:
    Result store(std::int32_t value);

    const ResourceTree& mTree;
    PathParameterCache* mCache;
    ClientId mClientId;
    std::uint16_t mEntry = metadata::kNone;
    std::uint8_t mResolved = 0;
};

}  // namespace internal
}  // namespace lattice
