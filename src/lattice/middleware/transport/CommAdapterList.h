#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/transport/CommAdapter.h"

namespace lattice {

// The communication context's list of registered adapters, newest first. No lock of its own:
// the context calls it under its lock.
class CommAdapterList {
public:
    void registerAdapter(CommAdapter& adapter);
    // An adapter not in the list is ignored.
    void unregisterAdapter(CommAdapter& adapter);

    // index counts from 1 (0 also gives the first): the most recently created adapter first.
    // The name is cut to size - 1 characters; 416 when there is no such adapter or no room.
    Result getAdapterName(std::uint32_t index, std::size_t size, char* buffer) const;
    Result probeAdapterState(std::uint32_t index, CommAdapter::AdapterState& state) const;

    CommAdapter* getFirst() const { return mHead; }

private:
    const CommAdapter* at(std::uint32_t index) const;

    CommAdapter* mHead = nullptr;
};

}  // namespace lattice
