#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimFolder.h"
#include "SimPathProvider.h"

namespace lattice::peer {

// The watch's planned moves (SimPlannedMoves.json), kept in a folder a test fills and reads,
// looked at afresh on every request:
//   moves         one move a line, in list order: "<internal id> <external id> <creator id>
//                 <start time> <activity id> <duration> <distance> <intensity> <type>
//                 <description>"; an empty description answers 204.
//   count         a move count answered in place of the list's (a watch that claims more).
//   count.delayMs a pause before the move count is answered (the held answer).
//   requests      the simulator appends "GET /Planned/Moves/All/Count",
//                 "GET /Planned/Moves/All/<i>/<field>", "PUT /Planned/Moves/AddMove
//                 creatorId=<c> externalId=<e>", "PUT /Planned/Moves/SetDescription
//                 moveId=<m> Description=<d>" and "PUT /Planned/Moves/Remove creatorId=<c>
//                 moveId=<m or ->" in the order the requests come.
// AddMove gives the new move the next internal id and answers it; Remove with a move id
// removes that move, without one every move of the creator.
// Lives on the device context.
class SimPlannedMoves final : public SimPathProvider {
public:
    explicit SimPlannedMoves(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

private:
    enum Resource : std::size_t {
        COUNT,
        MOVE_ID_EXT,
        MOVE_ID,
        START_TIME,
        ACTIVITY_ID,
        DESCRIPTION,
        DURATION,
        DISTANCE,
        INTENSITY,
        TYPE,
        ADD_MOVE,
        SET_DESCRIPTION,
        REMOVE,
        RESOURCE_COUNT,
    };
    struct Move {
        std::uint64_t internalId = 0;
        std::uint64_t externalId = 0;
        std::uint64_t creatorId = 0;
        std::uint64_t startTime = 0;
        std::uint32_t activityId = 0;
        float duration = 0;
        float distance = 0;
        std::uint32_t intensity = 0;
        std::uint32_t type = 0;
        std::string description;
    };

    std::vector<Move> moves() const;
    void store(const std::vector<Move>& list) const;
    void addMove(Request& request, const ParameterList& parameters);

    SimFolder mFolder;
    std::string mText;
    std::uint64_t mAnswer64 = 0;
    std::uint32_t mAnswer32 = 0;
    float mAnswerFloat = 0;
};

}  // namespace lattice::peer
