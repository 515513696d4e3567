#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimFolder.h"
#include "SimPathProvider.h"

namespace lattice::peer {

// The watch's satellite receiver (SimGnss.json): extended ephemeris uploads into slots, the
// ephemeris format and the load command, kept in a folder a test fills and reads:
//   slot-<n>       the bytes of the last complete upload into slot n.
//   format         the format /Device/GNSS/ExtendedEphemerisData/Format answers (2 without).
//   upload.status, load.status   a status uploads or the load answer instead of 200.
//   requests       the simulator appends "PUT .../Upload/<n> bytes=<k>", "GET .../Format" and
//                  "PUT .../Load" (paths below /Device/GNSS/ExtendedEphemerisData) in order.
// Lives on the device context.
class SimGnss final : public SimPathProvider {
public:
    explicit SimGnss(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;
    void onPutStream(Request& request, const Value& stream) override;

private:
    enum Resource : std::size_t {
        UPLOAD,
        FORMAT,
        LOAD,
        RESOURCE_COUNT,
    };

    SimFolder mFolder;
    // The upload whose parts are coming.
    std::uint32_t mSlot = 0;
    std::vector<std::uint8_t> mData;
    std::int32_t mAnswer32 = 0;
};

}  // namespace lattice::peer
