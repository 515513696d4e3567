#pragma once

#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/pool/BitmapPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"

namespace lattice {

class ParameterList;

// The concrete path-parameter values of one resource instance held by one client.
struct PathParameterCacheEntry {
    static constexpr std::uint8_t kMaxValues = 4;
    static constexpr std::int32_t kEmptyValue = 2147483647;
    // Flag bits of the entry's client id.
    static constexpr std::uint8_t kSubscribed = 0x01;
    static constexpr std::uint8_t kImplicit = 0x02;

    ClientId mClientId{ID_INVALID_CLIENT};
    ResourceId mResourceId{ID_INVALID_RESOURCE};
    std::int32_t mValues[kMaxValues] = {kEmptyValue, kEmptyValue, kEmptyValue, kEmptyValue};

    bool isSubscribed() const { return (mClientId.getFlags() & kSubscribed) != 0; }
    bool isImplicit() const { return (mClientId.getFlags() & kImplicit) != 0; }
};
static_assert(sizeof(PathParameterCacheEntry) == 24 && alignof(PathParameterCacheEntry) == 4);

// Entries live in a pool that may grow, so callers keep indexes, not pointers, across calls
// that add entries. Used only under the middleware instance's lock.
class PathParameterCache {
public:
    static constexpr std::uint16_t kNoIndex = Pool::kNoIndex;
    static constexpr std::uint8_t kNoInstance = ResourceId::kNoInstance;

    explicit PathParameterCache(Config::PoolSize poolSize);
    PathParameterCache(const PathParameterCache&) = delete;
    PathParameterCache& operator=(const PathParameterCache&) = delete;

    // A fresh entry without waiting, or kNoIndex when the pool is full.
    std::uint16_t addEntry();
    PathParameterCacheEntry* getEntryByIndex(std::uint16_t index);
    std::uint16_t getIndex(const PathParameterCacheEntry* entry) const;

    PathParameterCacheEntry* getEntry(ClientId clientId, ResourceId resourceId);
    PathParameterCacheEntry* getEntry(
        ClientId clientId, std::uint16_t localResourceId,
        const std::int32_t (&values)[PathParameterCacheEntry::kMaxValues]);
    PathParameterCacheEntry* getEntry(ClientId clientId, std::uint16_t localResourceId,
                                      const ParameterList& parameters, std::uint8_t count);
    bool isClientInCache(ClientId clientId, std::uint16_t localResourceId);

    // The lowest instance number (0-14) the client does not use for the resource; 15 when all
    // are in use.
    std::uint8_t getNextResourceInstanceId(ClientId clientId, std::uint16_t localResourceId);
    PathParameterCacheEntry* getDuplicate(const PathParameterCacheEntry& entry);
    std::uint8_t getPathParameterCount(std::uint16_t localResourceId);
    // Gives the entry its instance (resourceId receives it); a duplicate already held by the
    // client is used instead and the new entry released. False when no instance is free.
    bool commitEntry(std::uint16_t index, ClientId clientId, ResourceId& resourceId, bool implicit);
    bool addEntryImplicitAlloc(ClientId clientId, ResourceId& resourceId,
                               const ParameterList& parameters, std::uint8_t count);

    enum RefCountOperation : std::uint8_t { ADD = 0, REMOVE = 1 };
    // Add: 0 marked, 1 already subscribed, 3 no such entry. Remove: 2 the client's last
    // subscribed instance of the resource ended, 0 others stay subscribed, 3 no such entry.
    int subscriptionRefCount(RefCountOperation operation, ClientId clientId, ResourceId resourceId);

    void removeEntry(std::uint16_t index);
    void removeEntry(const PathParameterCacheEntry* entry);
    bool removeEntry(ClientId clientId, ResourceId resourceId);
    void removeEntries(ClientId clientId);
    void removeEntries(std::uint8_t latticeId);
    void removeEntries(std::uint16_t localResourceId);
    void clear();

    const Pool& getPool() const { return mPool; }

private:
    // Calls visit(index, entry) for each entry in use, in slot order, until it answers false.
    template <typename Visit>
    void forEach(Visit visit);

    BitmapPoolAllocator mAllocator;
    Pool::TypeAdapter<PathParameterCacheEntry> mAdapter;
    Pool mPool;
};

// Two client ids name one client when lattice id and local client id agree.
inline bool isSameClient(ClientId left, ClientId right) {
    return (left.getValue() >> 8) == (right.getValue() >> 8);
}

}  // namespace lattice
