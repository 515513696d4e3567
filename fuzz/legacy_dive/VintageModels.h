#pragma once

#include <cstdint>
#include <memory>

#include "legacy/dive/vintage/Mamba3.h"
#include "legacy/dive/vintage/Nereid.h"
#include "legacy/dive/vintage/Q22.h"
#include "legacy/dive/vintage/Q23.h"
#include "legacy/dive/vintage/Q24.h"

// The first-generation, second-generation and trimix drivers without a host, as far as their
// logs go: their header and alarm-block decoders over a 32 KiB memory.
inline std::unique_ptr<DiveAbs> makeVintageModel(unsigned pick) {
    const std::shared_ptr<Parley::CspHost> none;
    switch (pick % 5) {
        case 0:
            return std::make_unique<Q22>(none);
        case 1:
            return std::make_unique<Q23>(none);
        case 2:
            return std::make_unique<Q24>(none);
        case 3:
            return std::make_unique<Nereid>(none);
        default:
            return std::make_unique<Mamba3>(none);
    }
}

constexpr std::size_t kVintageMemory = 32768;
