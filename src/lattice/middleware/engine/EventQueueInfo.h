#pragma once

#include <cstdint>

#include "lattice/middleware/base/LtEvent.h"

namespace lattice {

class Lattice;

// The load of one context's queue for one dispatch type.
struct EventQueueInfo {
    std::uint32_t name;   // pointer-wrapper handle of the context's name
    std::uint16_t size;   // queue length of that dispatch type
    std::uint32_t used;   // queued now
    std::uint32_t total;  // handled
    std::uint32_t highWaterMark;
    std::uint32_t slow;      // handled in 21 to 500 ms
    std::uint32_t verySlow;  // handled in 501 ms or more
    std::uint32_t failed;    // refused
};

// Fills one record per local context (ids 0 to 14) and then the communication context's;
// infos must have room for 16. Answers the number filled. Each name handle is the caller's
// to release.
std::uint16_t copyEventQueueInfos(EventQueueInfo* infos, DispatchType type);
std::uint16_t copyEventQueueInfos(Lattice& instance, EventQueueInfo* infos, DispatchType type);

}  // namespace lattice
