#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "SimFolder.h"
#include "SimPathProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's plug-in install aid (SimPlugin.json), from a folder a test fills and reads; the
// plug-in files themselves go through the simulator's file system:
//   location       the install location /Plugin/InstallAid answers ("plugins" without).
//   space          the free bytes it answers (0 without: no limit).
//   aid.status     a status it answers instead of 200.
//   requests       the simulator appends "GET /Plugin/InstallAid" for each request.
// Lives on the device context.
class SimPlugin final : public SimPathProvider {
public:
    explicit SimPlugin(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;

private:
    enum Resource : std::size_t {
        INSTALL_AID,
        RESOURCE_COUNT,
    };

    SimFolder mFolder;
    services::RecordFields mFields;
    std::string mLocation;
};

}  // namespace lattice::peer
