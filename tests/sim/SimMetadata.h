#pragma once

#include "lattice/middleware/metadata/MetadataMap.h"

namespace lattice {

// The device simulator's built-in metadata (SimMetadata.json after the middleware's own), so
// it carries /Meta, /Net and /Lattice at the ids the device service has.
extern const MetadataMap SimMetadata;

// Its execution contexts beside context 0 of the middleware's own services.
enum SimMetadataContext : std::uint8_t {
    SIM_CONTEXT_APPLICATION = 0,
    SIM_CONTEXT_DEVICE = 1,
};

}  // namespace lattice
