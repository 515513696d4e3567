#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimPathProvider.h"

namespace lattice::peer {

// The watch's navigation routes (SimRoutes.json), kept in a folder a test fills and reads,
// looked at afresh on every request:
//   <index>/Filename   the file name /Settings/Navigation/Route/<index>/Filename answers (the
//                      file itself lies in the simulator's file system); no file: 404.
//   Data               the bytes of the last complete PUT of /Settings/Navigation/Route/Data.
//   data.status, header.status   a status the data or header PUT answers instead of 200.
//   data.delayMs       a pause before the last part of a data PUT is answered, so that a test
//                      can see what else reaches the watch meanwhile.
//   requests           the simulator appends "PUT /Settings/Navigation/Route/Data bytes=<n>",
//                      "PUT /Settings/Navigation/Route" and "GET .../<index>/Filename" in the
//                      order the requests come.
// Lives on the device context.
class SimRoutes final : public SimPathProvider {
public:
    // The "ROUTE_POINTS" descriptor set, made with the codec's own builder.
    static std::vector<std::uint8_t> descriptorSet();

    explicit SimRoutes(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;
    void onPutStream(Request& request, const Value& stream) override;

private:
    enum Resource : std::size_t {
        HEADER,
        DATA,
        FILENAME,
        RESOURCE_COUNT,
    };

    void log(const std::string& line) const;
    // The status a control file names, 200 without one.
    Result scripted(const char* name) const;

    std::filesystem::path mFolder;
    std::vector<std::uint8_t> mData;
    std::string mText;
};

}  // namespace lattice::peer
