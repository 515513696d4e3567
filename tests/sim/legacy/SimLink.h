#pragma once

#include "SimFraming.h"

#include <cstddef>
#include <cstdint>

namespace legacysim {

// The device end of a link without its transport: bytes from the computer go in, the device's
// answer bytes come out. The endpoints (TCP, pseudo-terminal) carry any such device.
class SimLink {
public:
    virtual ~SimLink() = default;
    virtual Bytes receive(const std::uint8_t* data, std::size_t length) = 0;
    // Forgets partial input, as a new connection starts clean.
    virtual void resetLink() = 0;
    // Wire bytes the device sends of its own accord, taken once; none unless it has some.
    virtual Bytes takeOutgoing() { return Bytes(); }
};

}  // namespace legacysim
