#pragma once

#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::services {

// Answers /Lattice/Info with the middleware's version and the communication versions it
// speaks.
class LtInfoProvider final : public ResourceProvider {
public:
    static constexpr const char* kVersion = "4.1.2-00000000";
    static constexpr std::uint8_t kCommVersion = 9;
    static constexpr std::uint8_t kMinCommVersion = 9;

    LtInfoProvider() : ResourceProvider("LtInfo", 0) {}

    Result initSubmodule();
    Result deinitSubmodule();
    void onGetRequest(Request& request, const ParameterList& parameters) override;

private:
    RecordFields mFields;
};

}  // namespace lattice::services
