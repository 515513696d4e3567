#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimFolder.h"
#include "SimPathProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's points of interest (SimPoi.json), kept in a folder a test fills and reads,
// looked at afresh on every request:
//   points        one point a line, in list order: "<creation> <latitude> <longitude> <name>".
//   fragment      dates per list fragment (10 without).
//   list.status   a status every list fragment answers instead (100 answers the fragment at
//                 that offset as if more followed; 204 answers no list).
//   data.status   a status the point read answers instead of 200.
//   list.delayMs  a pause before a list fragment is answered (the held answer).
//   requests      the simulator appends "GET /Navigation/Poi/List Offset=<o>",
//                 "GET /Navigation/Poi/<p>/Data", "PUT /Navigation/Poi/<p>/Data <point>",
//                 "PUT /Navigation/Poi/<p>/Remove" and "PUT /Navigation/Poi/Add <point>" in
//                 the order the requests come; <point> is "creation=<c> name=<n>".
// Lives on the device context.
class SimPoi final : public SimPathProvider {
public:
    explicit SimPoi(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

private:
    enum Resource : std::size_t {
        LIST,
        ADD,
        DATA,
        REMOVE,
        RESOURCE_COUNT,
    };
    struct Point {
        std::uint32_t creation = 0;
        std::int32_t latitude = 0;
        std::int32_t longitude = 0;
        std::string name;
    };

    std::vector<Point> points() const;
    void store(const std::vector<Point>& list) const;
    // The point the parameters from `first` on give; false when they give no creation date.
    static bool pointOf(const ParameterList& parameters, std::size_t first, Point& point);
    void answerRecord(Request& request, Resource resource, std::uint8_t operation, Result result);

    SimFolder mFolder;
    services::RecordFields mFields;
    std::string mText;
};

}  // namespace lattice::peer
