#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "lattice/middleware/base/ResourceId.h"

namespace ltclient {

// The path-parameter instances the JSON client holds on its devices: how many operations use
// each, which carry a subscription, most recently used first. It chooses the idle ones to
// release, so that a device's few instances per resource do not run out.
class PathParameterResourceStorage {
public:
    struct PathParameterResourceInfo {
        lattice::ResourceId id;
        bool subscribed;
        std::uint8_t refCount;
    };

    enum SubscriptionStateChange : std::uint8_t {
        NO_CHANGE = 0,
        UNSUBSCRIBED = 1,
        SUBSCRIBED = 2,
    };

    // Instances a lattice may keep beyond the one just used.
    explicit PathParameterResourceStorage(std::uint64_t limit = 1) : limit(limit) {}

    // Counts a use of the instance; for an instance not held before, answers what to release.
    std::vector<lattice::ResourceId> incrementRefCount(lattice::ResourceId id);
    void decrementRefCount(lattice::ResourceId id, SubscriptionStateChange change);
    // The idle instances to release now (least recently used first), forgotten from here on.
    // afterRefusal: the device has just refused a new instance.
    std::vector<lattice::ResourceId> toRelease(lattice::ResourceId id, bool afterRefusal);
    std::vector<lattice::ResourceId> releaseRequest(lattice::ResourceId id);
    void remove(std::uint32_t id);

    std::vector<PathParameterResourceInfo> getEntries() const;

private:
    std::uint64_t limit;
    mutable std::mutex mutex;
    std::deque<PathParameterResourceInfo> entries;
};

}  // namespace ltclient
