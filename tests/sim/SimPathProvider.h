#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SimResources.h"
#include "lattice/middleware/engine/ResourceProvider.h"

namespace lattice::peer {

// A simulator provider serving a fixed table of paths: their local ids are looked up and
// registered together, and a request's resource is told apart by its position in the table.
// The table must outlive the provider (a constant array in the provider's source).
class SimPathProvider : public ResourceProvider {
public:
    // False when a path is not in the metadata or registering fails.
    bool registerResources() {
        return lookUpResources(*this, mPaths, mIds.size(), mIds.data()) &&
               registerProviderResources(count(), mIds.data()) == kOk;
    }

    void unregisterResources() { unregisterProviderResources(count(), mIds.data()); }

protected:
    std::uint16_t count() const { return static_cast<std::uint16_t>(mIds.size()); }

    SimPathProvider(const char* name, std::uint8_t context, const char* const* paths,
                    std::size_t count)
        : ResourceProvider(name, context), mPaths(paths), mIds(count, 0) {}

    // The position of the request's resource in the table, -1 when none.
    int which(const Request& request) const {
        return resourceIndex(mIds.data(), mIds.size(), request);
    }

    const char* const* mPaths;
    std::vector<std::uint16_t> mIds;
};

}  // namespace lattice::peer
