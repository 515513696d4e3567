#pragma once

#include <cstdint>

#include "lattice/middleware/metadata/MetadataMap.h"

namespace lattice {

// The device service's built-in metadata: the middleware's own resources, data types, security
// tags and the execution contexts below. Its blob is compiled at build time from
// lattice/middleware/metadata/LtMetadata.json; the map is ready once static initialisation of
// the program has run (it is constructed ahead of ordinary globals) and is mounted at the
// resource root by lattice::initialize.
extern const MetadataMap LtMetadata;

// Execution contexts that the built-in metadata defines (their ids are their table positions).
enum LtMetadataContext : std::uint8_t {
    LT_CONTEXT_APPLICATION = 0,
    LT_CONTEXT_KDX = 1,
    LT_CONTEXT_KDXTEST = 2,
    LT_CONTEXT_SYNCCLIENT = 3,
    LT_CONTEXT_COUNT = 4,
};

}  // namespace lattice
