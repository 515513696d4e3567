/*
 * Remembers which integer path parameter values belong to which resource instance of a client, in
 * pool entries that are found by a linear scan through forEach. A new entry is taken with
 * addEntry, given its values and passed to commitEntry, which assigns the lowest free instance or
 * falls back on an existing entry with equal values. addEntryImplicitAlloc runs these steps in one
 * call and marks the entry implicit. subscriptionRefCount later sets and clears the subscribed
 * mark and frees implicit entries on release.
 */
#include "lattice/middleware/resources/PathParameterCache.h"

#include "lattice/middleware/value/ParameterList.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

using Entry = PathParameterCacheEntry;

// Compares unused slots as well, so both sides must fill them with kEmptyValue; one value 7 then
// differs from the pair 7 and 9.
bool sameValues(const Entry& entry, const std::int32_t (&values)[Entry::kMaxValues]) {
    for (std::uint8_t i = 0; i < Entry::kMaxValues; ++i) {
        if (entry.mValues[i] != values[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

PathParameterCache::PathParameterCache(Config::PoolSize poolSize)
    : mPool("PathParam", poolSize, mAllocator, mAdapter) {}

// Visits allocated entries by rising index until visit returns false. Allocation is tested anew at
// each index and an entry is not touched after its visit, so the visitor may deallocate the entry
// it was given.
template <typename Visit>
void PathParameterCache::forEach(Visit visit) {
    for (std::uint16_t index = 0; index < mPool.getCapacity(); ++index) {
        if (mPool.isAllocated(index) && !visit(index, *mPool.get<Entry>(index))) {
            return;
        }
    }
}

// Resets the entry, because a reused slot could still hold the values and client of its former
// use, which the scans would match. Answers kNoIndex when the pool gives no slot.
std::uint16_t PathParameterCache::addEntry() {
    const std::uint16_t index = mPool.allocate(0);
    if (index != kNoIndex) {
        *mPool.get<Entry>(index) = Entry();
    }
    return index;
}

PathParameterCacheEntry* PathParameterCache::getEntryByIndex(std::uint16_t index) {
    return mPool.isAllocated(index) ? mPool.get<Entry>(index) : nullptr;
}

std::uint16_t PathParameterCache::getIndex(const PathParameterCacheEntry* entry) const {
    return entry != nullptr ? mPool.getKey(entry) : kNoIndex;
}

// Matches the full resource id, so the instance counts. The overloads below take a local id and
// find the instance by its values.
PathParameterCacheEntry* PathParameterCache::getEntry(ClientId clientId, ResourceId resourceId) {
    Entry* found = nullptr;
    forEach([&](std::uint16_t, Entry& entry) {
        if (isSameClient(entry.mClientId, clientId) && entry.mResourceId == resourceId) {
            found = &entry;
        }
        return found == nullptr;
    });
    return found;
}

PathParameterCacheEntry* PathParameterCache::getEntry(
    ClientId clientId, std::uint16_t localResourceId,
    const std::int32_t (&values)[Entry::kMaxValues]) {
    Entry* found = nullptr;
    forEach([&](std::uint16_t, Entry& entry) {
        if (isSameClient(entry.mClientId, clientId) &&
            entry.mResourceId.getLocalResourceId() == localResourceId &&
            sameValues(entry, values)) {
            found = &entry;
        }
        return found == nullptr;
    });
    return found;
}

// Pads the values to the full width before the search: count 2 with 7 and 9 looks for 7, 9, empty,
// empty. A missing value means no match, and a count above kMaxValues is cut off.
PathParameterCacheEntry* PathParameterCache::getEntry(ClientId clientId,
                                                      std::uint16_t localResourceId,
                                                      const ParameterList& parameters,
                                                      std::uint8_t count) {
    std::int32_t values[Entry::kMaxValues] = {Entry::kEmptyValue, Entry::kEmptyValue,
                                              Entry::kEmptyValue, Entry::kEmptyValue};
    for (std::uint8_t i = 0; i < count && i < Entry::kMaxValues; ++i) {
        const Value* value = parameters.getValue(i);
        if (value == nullptr || i >= parameters.getCount()) {
            return nullptr;
        }
        values[i] = value->castTo<std::int32_t>();
    }
    return getEntry(clientId, localResourceId, values);
}

bool PathParameterCache::isClientInCache(ClientId clientId, std::uint16_t localResourceId) {
    bool found = false;
    forEach([&](std::uint16_t, Entry& entry) {
        found = isSameClient(entry.mClientId, clientId) &&
                entry.mResourceId.getLocalResourceId() == localResourceId;
        return !found;
    });
    return found;
}

// Collects the instances this client uses on this resource as bits and takes the lowest clear one:
// 0 and 2 in use give the mask 101 in binary, so the answer is 1. Other clients and resources
// number their instances independently. The 16-bit mask requires kNoInstance to be at most 16.
std::uint8_t PathParameterCache::getNextResourceInstanceId(ClientId clientId,
                                                           std::uint16_t localResourceId) {
    std::uint16_t used = 0;
    forEach([&](std::uint16_t, Entry& entry) {
        if (isSameClient(entry.mClientId, clientId) &&
            entry.mResourceId.getLocalResourceId() == localResourceId &&
            entry.mResourceId.getInstance() < kNoInstance) {
            used = static_cast<std::uint16_t>(used | (1u << entry.mResourceId.getInstance()));
        }
        return true;
    });
    for (std::uint8_t instance = 0; instance < kNoInstance; ++instance) {
        if ((used & (1u << instance)) == 0) {
            return instance;
        }
    }
    if (gSystemEventEnabled[MAIN][ERR]) {
        LtSystemEvent(MAIN, ERR, "Too many sim. path-param calls cli:%u(lt:%u), res:%u",
                      clientId.getLocalClientId(), clientId.getLatticeId(), localResourceId);
    }
    return kNoInstance;
}

// Finds another entry for the same client, local resource and values. The instance is left out,
// since it is what differs between duplicates; the address test keeps the entry from matching
// itself.
PathParameterCacheEntry* PathParameterCache::getDuplicate(const PathParameterCacheEntry& entry) {
    Entry* found = nullptr;
    forEach([&](std::uint16_t, Entry& other) {
        if (&other != &entry && isSameClient(other.mClientId, entry.mClientId) &&
            other.mResourceId.getLocalResourceId() == entry.mResourceId.getLocalResourceId() &&
            sameValues(other, entry.mValues)) {
            found = &other;
        }
        return found == nullptr;
    });
    return found;
}

// Judges by the first entry found for the resource, whichever client owns it, and counts its
// values up to the first empty slot. Without an entry the answer is 0.
std::uint8_t PathParameterCache::getPathParameterCount(std::uint16_t localResourceId) {
    std::uint8_t count = 0;
    forEach([&](std::uint16_t, Entry& entry) {
        if (entry.mResourceId.getLocalResourceId() != localResourceId) {
            return true;
        }
        while (count < Entry::kMaxValues && entry.mValues[count] != Entry::kEmptyValue) {
            ++count;
        }
        return false;
    });
    return count;
}

// Expects the values to be in the entry already, because the duplicate search compares them. On
// success resourceId carries the instance to use, and index may have been freed in favour of an
// older entry, so callers must go on with resourceId. On false the entry is still allocated and
// the caller has to free it.
bool PathParameterCache::commitEntry(std::uint16_t index, ClientId clientId, ResourceId& resourceId,
                                     bool implicit) {
    Entry* entry = getEntryByIndex(index);
    if (entry == nullptr) {
        return false;
    }
    // Chosen before the entry gets its client and resource, so that it does not count itself as a
    // user of an instance.
    const std::uint8_t instance =
        getNextResourceInstanceId(clientId, resourceId.getLocalResourceId());
    if (instance == kNoInstance) {
        return false;
    }
    entry->mResourceId = resourceId;
    entry->mResourceId.setInstance(instance);
    entry->mClientId = clientId;
    // Keeps the upper four flag bits of the client id and replaces the lower four, so no old entry
    // mark is carried over.
    entry->mClientId.getFlags() = static_cast<std::uint8_t>((entry->mClientId.getFlags() & 0xF0) |
                                                            (implicit ? Entry::kImplicit : 0));
    Entry* used = getDuplicate(*entry);
    if (used != nullptr) {
        mPool.deallocate(index);
    } else {
        used = entry;
    }
    resourceId.setInstance(used->mResourceId.getInstance());
    return true;
}

bool PathParameterCache::addEntryImplicitAlloc(ClientId clientId, ResourceId& resourceId,
                                               const ParameterList& parameters,
                                               std::uint8_t count) {
    const std::uint16_t index = addEntry();
    if (index == kNoIndex) {
        return false;
    }
    Entry* entry = mPool.get<Entry>(index);
    // All count values must be present and INT32, even those past kMaxValues, which are checked
    // but not stored. The first bad one gives the entry back to the pool.
    for (std::uint8_t i = 0; i < count; ++i) {
        const Value* value = i < parameters.getCount() ? parameters.getValue(i) : nullptr;
        if (value == nullptr || value->getType() != INT32) {
            if (gSystemEventEnabled[MAIN][ERR]) {
                LtSystemEvent(MAIN, ERR, "Path parameter cache: bad add ignoring");
            }
            mPool.deallocate(index);
            return false;
        }
        if (i < Entry::kMaxValues) {
            entry->mValues[i] = value->castTo<std::int32_t>();
        }
    }
    // commitEntry frees the entry itself only when it succeeds with a duplicate, so freeing it
    // here cannot happen twice.
    if (!commitEntry(index, clientId, resourceId, true)) {
        mPool.deallocate(index);
        return false;
    }
    // A duplicate taken over is released with the subscription too.
    Entry* used = getEntry(clientId, resourceId);
    if (used != nullptr) {
        used->mClientId.getFlags() |= Entry::kImplicit;
    }
    return true;
}

// For ADD: 0 when the entry is newly marked, 1 when it was already subscribed, 3 when there is no
// such entry. Any other operation releases: 0 when the client still has another subscribed
// instance of the resource, 2 when this was the last, 3 when there was nothing to release. With
// instances 0 and 1 subscribed, releasing 0 answers 0 and then releasing 1 answers 2.
int PathParameterCache::subscriptionRefCount(RefCountOperation operation, ClientId clientId,
                                             ResourceId resourceId) {
    if (operation == ADD) {
        int result = 3;
        forEach([&](std::uint16_t, Entry& entry) {
            if (!isSameClient(entry.mClientId, clientId) || entry.mResourceId != resourceId) {
                return true;
            }
            if (entry.isSubscribed()) {
                result = 1;
                return false;
            }
            entry.mClientId.getFlags() |= Entry::kSubscribed;
            result = 0;
            return true;
        });
        return result;
    }
    bool unmarked = false;
    bool notSubscribed = false;
    std::uint32_t othersSubscribed = 0;
    // After the match the scan goes on, as other subscribed instances may lie before or behind it
    // in the pool.
    forEach([&](std::uint16_t index, Entry& entry) {
        if (!isSameClient(entry.mClientId, clientId)) {
            return true;
        }
        if (entry.mResourceId == resourceId) {
            if (!entry.isSubscribed()) {
                notSubscribed = true;
                return false;
            }
            entry.mClientId.getFlags() &= static_cast<std::uint8_t>(~Entry::kSubscribed);
            unmarked = true;
            // Implicit entries live only as long as their subscription; the others stay until they
            // are removed.
            if (entry.isImplicit()) {
                mPool.deallocate(index);
            }
        } else if (entry.mResourceId.getLocalResourceId() == resourceId.getLocalResourceId() &&
                   entry.isSubscribed()) {
            ++othersSubscribed;
        }
        return true;
    });
    if (notSubscribed || !unmarked) {
        return 3;
    }
    return othersSubscribed == 0 ? 2 : 0;
}

void PathParameterCache::removeEntry(std::uint16_t index) { mPool.deallocate(index); }

// Null is accepted and does nothing, since getIndex maps it to kNoIndex.
void PathParameterCache::removeEntry(const PathParameterCacheEntry* entry) {
    const std::uint16_t index = getIndex(entry);
    if (index != kNoIndex) {
        mPool.deallocate(index);
    }
}

bool PathParameterCache::removeEntry(ClientId clientId, ResourceId resourceId) {
    const std::uint16_t index = getIndex(getEntry(clientId, resourceId));
    if (index == kNoIndex) {
        return false;
    }
    mPool.deallocate(index);
    return true;
}

void PathParameterCache::removeEntries(ClientId clientId) {
    forEach([&](std::uint16_t index, Entry& entry) {
        if (isSameClient(entry.mClientId, clientId)) {
            mPool.deallocate(index);
        }
        return true;
    });
}

// The overloads for lattice id and local resource id differ only in integer width, so the
// argument's type decides what is removed: an 8-bit value selects by lattice, a 16-bit one by
// resource.
void PathParameterCache::removeEntries(std::uint8_t latticeId) {
    forEach([&](std::uint16_t index, Entry& entry) {
        if (entry.mClientId.getLatticeId() == latticeId) {
            mPool.deallocate(index);
        }
        return true;
    });
}

void PathParameterCache::removeEntries(std::uint16_t localResourceId) {
    forEach([&](std::uint16_t index, Entry& entry) {
        if (entry.mResourceId.getLocalResourceId() == localResourceId) {
            mPool.deallocate(index);
        }
        return true;
    });
}

void PathParameterCache::clear() { mPool.clear(); }

}  // namespace lattice
