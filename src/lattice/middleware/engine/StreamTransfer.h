#pragma once

#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/value/Value.h"

namespace lattice {

// One stream PUT in progress, kept in the instance's "Streams" pool from the first PUT's
// acceptance to its final answer. Touched only on the owning client's thread.
struct StreamTransfer {
    // The request the caller knows the transfer by; 0 in a free record.
    std::uint16_t mFirstRequestId = 0;
    // The request whose answer moves the transfer on.
    std::uint16_t mCurrentRequestId = 0;
    // The local client id of the owner, so that a stale slot number never frees another's.
    std::uint16_t mOwner = 0xFFFF;
    // At least one request has carried bytes of the stream.
    bool mStreamSent = false;
    ClientId mClientId;
    std::uint64_t mTimeoutMs = 0;
    // A view of the caller's stream; the caller keeps it alive until the final answer.
    Value mStream;
};

}  // namespace lattice
