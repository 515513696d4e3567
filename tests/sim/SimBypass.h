#pragma once

#include <string>

#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/services/LaunchableModule.h"

namespace lattice::peer {

// The launchable module "BypassProvider": serves /Lattice/Test/Bypass while started, taking a
// bypass contract (the path to bypass, then where to) and answering 202 with a text that names
// it. The device service restarts it
// by module command when it removes its bypasses.
class SimBypass final : public ResourceProvider, public LaunchableModule {
public:
    static constexpr const char* LAUNCHABLE_NAME = "BypassProvider";
    static constexpr std::uint16_t kBypassResource = 0x0112;

    SimBypass();

    bool initModule() override;
    void deinitModule() override;
    bool startModule() override;
    void stopModule() override;

    void onPutRequest(Request& request, const ParameterList& parameters) override;

private:
    bool mStarted = false;
    std::string mText;
};

}  // namespace lattice::peer
