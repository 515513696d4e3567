#pragma once

// The client runs inside a started middleware, which installs the structure codec; the fuzz
// targets use the codec without starting one.

#include "lattice/middleware/protocol/MetadataStructureCodec.h"
#include "lattice/middleware/protocol/Protocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lattice::IProtocol::getInstanceForInternalUse();
    lattice::protocol_v9::setMetadataStructureCodec(
        &lattice::protocol_v9::MetadataStructureCodec::processInstance());
    return 0;
}
