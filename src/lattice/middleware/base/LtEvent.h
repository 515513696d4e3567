#pragma once

#include <cstdint>

namespace lattice {

// The fixed record of every execution-context queue. Only the type is read by the queue and
// the processor; the rest is the context's.
struct LtEvent {
    std::uint8_t mType = 0;
    std::uint8_t mByte1 = 0;
    std::uint16_t mWord2 = 0;
    std::uint32_t mUnused4 = 0;
    std::uint64_t mWord8 = 0;
    std::uint16_t mWord16 = 0;
    std::uint16_t mWord18 = 0;
    std::uint32_t mUnused20 = 0;
};
static_assert(sizeof(LtEvent) == 24);

enum LtEventType : std::uint8_t {
    EVENT_NONE = 0,
    EVENT_CRITICAL_MESSAGE = 1,
    EVENT_NON_CRITICAL_MESSAGE = 2,
    EVENT_LOCAL_REQUEST_FIRST = 3,  // GET .. UNSUBSCRIBE: 3 .. 8
    EVENT_LOCAL_REQUEST_LAST = 8,
    EVENT_LOCAL_RESULT_FIRST = 11,  // GET .. RELEASE_RESOURCE: 11 .. 18
    EVENT_LOCAL_RESULT_LAST = 18,
    EVENT_TIMER = 19,
    EVENT_REMOTE_LATTICE_DISCONNECTED = 20,
    EVENT_LOCAL_CLIENT_REMOVED = 21,
    EVENT_LOCAL_RESOURCE_UNAVAILABLE = 22,
};

enum DispatchType : std::uint8_t { DISPATCH_CRITICAL = 0, DISPATCH_NON_CRITICAL = 1 };

}  // namespace lattice
