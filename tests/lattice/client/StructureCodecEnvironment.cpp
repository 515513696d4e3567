// The client runs inside a started middleware, which installs the structure codec; these
// tests use the codec without starting one.

#include <gtest/gtest.h>

#include "lattice/middleware/protocol/MetadataStructureCodec.h"
#include "lattice/middleware/protocol/Protocol.h"

namespace {

class StructureCodecEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        lattice::IProtocol::getInstanceForInternalUse();
        lattice::protocol_v9::setMetadataStructureCodec(
            &lattice::protocol_v9::MetadataStructureCodec::processInstance());
    }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new StructureCodecEnvironment);

}  // namespace
