#pragma once

#include <cstdint>

namespace KDX {

// The phases of one firmware image transfer, as bits so that a plan can be written as a set.
// 0: no phase has started yet.
enum TransferPhases : std::uint32_t {
    NoPhase = 0,
    WaitIdle = 1,
    Cancel = 2,
    Start = 4,
    Blocks = 8,
    Finalize = 16,
    WaitFinalization = 32,
};

}  // namespace KDX
