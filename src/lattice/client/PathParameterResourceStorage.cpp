/*
 * Tracks path-parameter instances in a deque with the most recently used at the front and picks
 * idle ones to give back. incrementRefCount moves or inserts an instance at the front,
 * decrementRefCount ends a use, and toRelease walks the deque to choose victims from the back.
 * Chosen entries are erased at once, so the caller has to send the actual releases. One
 * non-recursive mutex guards the deque.
 */
#include "lattice/client/PathParameterResourceStorage.h"

#include <algorithm>

namespace ltclient {

namespace {

// Two ids name the same resource when they differ only in the lowest four bits: 0x121 and 0x12F
// match, 0x121 and 0x131 do not.
bool sameResource(lattice::ResourceId a, lattice::ResourceId b) {
    return (a.getValue() & ~0x0Fu) == (b.getValue() & ~0x0Fu);
}

bool sameLattice(lattice::ResourceId a, lattice::ResourceId b) {
    return a.getLatticeId() == b.getLatticeId();
}

// A subscription keeps an instance from being released even when no operation is using it.
bool isIdle(const PathParameterResourceStorage::PathParameterResourceInfo& entry) {
    return !entry.subscribed && entry.refCount == 0;
}

}  // namespace

std::vector<lattice::ResourceId> PathParameterResourceStorage::incrementRefCount(
    lattice::ResourceId id) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& entry) { return entry.id == id; });
        if (it != entries.end()) {
            // Copied before the erase, which invalidates the iterator. The subscribed flag moves
            // along with the entry.
            PathParameterResourceInfo entry = *it;
            entries.erase(it);
            // The count stops at 255; wrapping to 0 would make an instance in heavy use look idle.
            if (entry.refCount < 0xFF) {
                ++entry.refCount;
            }
            entries.push_front(entry);
            return {};
        }
        // Starting at one use keeps the new instance out of the idle lists that toRelease builds
        // next.
        entries.push_front(PathParameterResourceInfo{id, false, 1});
    }
    // Called after the lock's scope has ended, because toRelease locks the same mutex and would
    // deadlock otherwise.
    return toRelease(id, false);
}

void PathParameterResourceStorage::decrementRefCount(lattice::ResourceId id,
                                                     SubscriptionStateChange change) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) { return entry.id == id; });
    // An unknown or unused instance is left untouched, including its subscribed flag. This also
    // keeps the unsigned count from wrapping to 255.
    if (it == entries.end() || it->refCount == 0) {
        return;
    }
    --it->refCount;
    if (change == UNSUBSCRIBED) {
        it->subscribed = false;
    } else if (change == SUBSCRIBED) {
        it->subscribed = true;
    }
}

std::vector<lattice::ResourceId> PathParameterResourceStorage::toRelease(lattice::ResourceId id,
                                                                         bool afterRefusal) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<lattice::ResourceId> sameResourceIdle;
    std::vector<lattice::ResourceId> sameLatticeIdle;
    std::uint64_t instances = 0;
    std::uint64_t onLattice = 0;
    // The walk goes from most to least recently used, so both idle lists end with the oldest
    // entry. The counters include busy and subscribed instances, the lists do not.
    for (const auto& entry : entries) {
        if (sameResource(entry.id, id)) {
            ++instances;
            if (isIdle(entry)) {
                sameResourceIdle.push_back(entry.id);
            }
        }
        if (sameLattice(entry.id, id)) {
            ++onLattice;
            if (isIdle(entry)) {
                sameLatticeIdle.push_back(entry.id);
            }
        }
    }
    // The least recently used n of a list, the last one first.
    const auto lastOf = [](const std::vector<lattice::ResourceId>& list, std::uint64_t n) {
        return std::vector<lattice::ResourceId>(list.rbegin(),
                                                list.rbegin() + static_cast<std::ptrdiff_t>(n));
    };
    std::vector<lattice::ResourceId> result;
    // After a refusal with at least 15 instances of the same resource, enough idle ones go to
    // leave 14: with 15 held one is released, with 17 three, if that many are idle.
    if (afterRefusal && instances >= 15 && !sameResourceIdle.empty()) {
        result = lastOf(sameResourceIdle,
                        std::min<std::uint64_t>(sameResourceIdle.size(), instances - 14));
    } else if (!sameLatticeIdle.empty() && onLattice > limit) {
        const std::uint64_t excess = onLattice - limit;
        const std::uint64_t wanted = afterRefusal ? std::max<std::uint64_t>(excess, 5) : excess;
        result = lastOf(sameLatticeIdle, std::min<std::uint64_t>(sameLatticeIdle.size(), wanted));
    }
    // Erased under the same lock that chose them, so two threads cannot be told to release the
    // same instance.
    for (const lattice::ResourceId released : result) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const auto& entry) { return entry.id == released; }),
                      entries.end());
    }
    return result;
}

std::vector<lattice::ResourceId> PathParameterResourceStorage::releaseRequest(
    lattice::ResourceId id) {
    return toRelease(id, true);
}

// Takes the raw id value and drops the entry regardless of its use count or subscription.
void PathParameterResourceStorage::remove(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) { return entry.id.getValue() == id; }),
                  entries.end());
}

std::vector<PathParameterResourceStorage::PathParameterResourceInfo>
PathParameterResourceStorage::getEntries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<PathParameterResourceInfo>(entries.begin(), entries.end());
}

}  // namespace ltclient
