/*
 * Answers requests about planned moves from a text file that is parsed anew each time and
 * rewritten whole after a change. A GET loads the list, picks a move by its index and answers the
 * one field that the path's table position stands for; a PUT loads the list, changes it and stores
 * it. No list is held between requests, so a test can edit the file at any point, and the order of
 * its lines decides the indexes. moves() and store() must agree on the line layout.
 */
#include "SimPlannedMoves.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "SimFlattened.h"
#include "SimMetadata.h"
#include "SimResources.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

// The order must match Resource. The readable paths come first and end with Type, since
// onGetRequest refuses every position after it; a new readable path therefore belongs before
// AddMove.
constexpr const char* kPaths[] = {
    "/Planned/Moves/All/Count",        "/Planned/Moves/All/0/MoveIdExt",
    "/Planned/Moves/All/0/MoveId",     "/Planned/Moves/All/0/StartTime",
    "/Planned/Moves/All/0/ActivityId", "/Planned/Moves/All/0/Description",
    "/Planned/Moves/All/0/Duration",   "/Planned/Moves/All/0/Distance",
    "/Planned/Moves/All/0/Intensity",  "/Planned/Moves/All/0/Type",
    "/Planned/Moves/AddMove",          "/Planned/Moves/SetDescription",
    "/Planned/Moves/Remove",
};
// Indexed by the same position as the readable part of kPaths, to name the field in the log line.
constexpr const char* kFields[] = {"Count",      "MoveIdExt",   "MoveId",   "StartTime",
                                   "ActivityId", "Description", "Duration", "Distance",
                                   "Intensity",  "Type"};

// An optional property of a flattened structure: its presence, then its value.
bool optional(Flattened& fields, std::int64_t& value) {
    // An absent property has no value behind its mark, so nothing more is consumed: 1, 7, 0, 1, 9
    // reads as 7, absent, 9. Calls must therefore follow the order of the structure, one for each
    // property.
    std::int64_t present = 0;
    if (!fields.nextNumber(present)) return false;
    return present == 1 && fields.nextNumber(value);
}

}  // namespace

SimPlannedMoves::SimPlannedMoves(fs::path folder)
    : SimPathProvider("simplanned", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

// The nine numbers are split at blanks and the rest of the line is the description. A line without
// all nine is skipped: it takes up no index, and the next store() drops it from the file.
std::vector<SimPlannedMoves::Move> SimPlannedMoves::moves() const {
    std::vector<Move> list;
    std::string text;
    mFolder.read("moves", text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        Move move;
        if (!(in >> move.internalId >> move.externalId >> move.creatorId >> move.startTime >>
              move.activityId >> move.duration >> move.distance >> move.intensity >> move.type)) {
            continue;
        }
        std::getline(in, move.description);
        // Only the one separating blank is removed, so a description that itself starts with a
        // blank survives being stored and read again.
        if (!move.description.empty() && move.description[0] == ' ') move.description.erase(0, 1);
        list.push_back(std::move(move));
    }
    return list;
}

// Writes the fields in exactly the order in which moves() extracts them, with the description last
// because it may contain blanks.
void SimPlannedMoves::store(const std::vector<Move>& list) const {
    std::ostringstream out;
    for (const Move& m : list) {
        out << m.internalId << ' ' << m.externalId << ' ' << m.creatorId << ' ' << m.startTime
            << ' ' << m.activityId << ' ' << m.duration << ' ' << m.distance << ' ' << m.intensity
            << ' ' << m.type << ' ' << m.description << '\n';
    }
    mFolder.write("moves", out.str());
}

void SimPlannedMoves::onGetRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    if (resource < 0 || resource > static_cast<int>(TYPE)) {
        returnResult(request, kNotImplemented);
        return;
    }
    const std::vector<Move> list = moves();
    if (resource == COUNT) {
        // Logged before the pause, so a test can see that the request has arrived while its answer
        // is still held.
        mFolder.log("GET /Planned/Moves/All/Count");
        mFolder.hold("count.delayMs");
        std::string counted;
        // The override changes the count alone. With "5" in the file and three moves in the list,
        // indexes 3 and 4 still answer kNotFound.
        mAnswer32 = mFolder.read("count", counted)
                        ? static_cast<std::uint32_t>(std::strtoul(counted.c_str(), nullptr, 10))
                        : static_cast<std::uint32_t>(list.size());
        returnResultInternal(request, kOk, Value(UINT32, Value::kLocalFlags, 0, &mAnswer32));
        return;
    }
    const Value* indexValue = givenParameter(parameters, 0);
    const std::uint32_t index = indexValue != nullptr ? indexValue->castTo<std::uint32_t>() : 0;
    mFolder.log("GET /Planned/Moves/All/" + std::to_string(index) + "/" + kFields[resource]);
    // A missing index was logged as 0, so it is tested again here; otherwise it would answer the
    // first move.
    if (indexValue == nullptr || index >= list.size()) {
        returnResult(request, kNotFound);
        return;
    }
    const Move& move = list[index];
    switch (resource) {
        case MOVE_ID_EXT:
        case MOVE_ID:
        case START_TIME:
            mAnswer64 = resource == MOVE_ID_EXT ? move.externalId
                        : resource == MOVE_ID   ? move.internalId
                                                : move.startTime;
            returnResultInternal(request, kOk, Value(UINT64, Value::kLocalFlags, 0, &mAnswer64));
            return;
        case DESCRIPTION:
            if (move.description.empty()) {
                returnResult(request, kNoContent);
                return;
            }
            // Copied into a member because the list is local: a pointer into the move's own text
            // would dangle once this method returns.
            mText = move.description;
            returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, mText.data()));
            return;
        case DURATION:
        case DISTANCE:
            mAnswerFloat = resource == DURATION ? move.duration : move.distance;
            returnResultInternal(request, kOk, Value(FLOAT, Value::kLocalFlags, 0, &mAnswerFloat));
            return;
        // Only the activity id, intensity and type get here; the range check and the cases above
        // have taken the rest.
        default:
            mAnswer32 = resource == ACTIVITY_ID ? move.activityId
                        : resource == INTENSITY ? move.intensity
                                                : move.type;
            returnResultInternal(request, kOk, Value(UINT32, Value::kLocalFlags, 0, &mAnswer32));
            return;
    }
}

// The properties arrive with the creator ahead of the external id, unlike in the file's lines, and
// each absent one leaves its field at 0. No description is read, so a new move has none until
// SetDescription. When the parameter cannot be read, the request is still logged, with zeros,
// before it is refused.
void SimPlannedMoves::addMove(Request& request, const ParameterList& parameters) {
    Flattened fields;
    Move move;
    std::int64_t value = 0;
    const bool read = fields.read(parameters, 0);
    if (read && optional(fields, value)) move.creatorId = static_cast<std::uint64_t>(value);
    if (read && optional(fields, value)) move.externalId = static_cast<std::uint64_t>(value);
    if (read && optional(fields, value)) move.startTime = static_cast<std::uint64_t>(value);
    if (read && optional(fields, value)) move.activityId = static_cast<std::uint32_t>(value);
    if (read && optional(fields, value)) move.duration = static_cast<float>(value);
    if (read && optional(fields, value)) move.distance = static_cast<float>(value);
    if (read && optional(fields, value)) move.intensity = static_cast<std::uint32_t>(value);
    if (read && optional(fields, value)) move.type = static_cast<std::uint32_t>(value);
    mFolder.log("PUT /Planned/Moves/AddMove creatorId=" + std::to_string(move.creatorId) +
                " externalId=" + std::to_string(move.externalId));
    if (!read) {
        returnResult(request, kBadRequest);
        return;
    }
    std::vector<Move> list = moves();
    // Takes the highest id held plus one: 3, 7 and 5 give 8, and an empty list gives 1. The id of
    // a removed move comes back if it was the highest: after 7 is removed from 3 and 7, the next
    // is 4.
    for (const Move& held : list) move.internalId = std::max(move.internalId, held.internalId);
    ++move.internalId;
    list.push_back(move);
    store(list);
    mAnswer64 = move.internalId;
    returnResultInternal(request, kOk, Value(UINT64, Value::kLocalFlags, 0, &mAnswer64));
}

void SimPlannedMoves::onPutRequest(Request& request, const ParameterList& parameters) {
    switch (which(request)) {
        case ADD_MOVE:
            addMove(request, parameters);
            return;
        case SET_DESCRIPTION: {
            const Value* id = givenParameter(parameters, 0);
            const char* text = textParameter(parameters, 1);
            const std::uint64_t moveId = id != nullptr ? id->castTo<std::uint64_t>() : 0;
            mFolder.log("PUT /Planned/Moves/SetDescription moveId=" + std::to_string(moveId) +
                        " Description=" + (text != nullptr ? text : ""));
            std::vector<Move> list = moves();
            for (Move& move : list) {
                // A missing id or text matches no move, so it ends in kNotFound below. Storing
                // inside the loop is possible because the method returns right after it.
                if (id != nullptr && text != nullptr && move.internalId == moveId) {
                    move.description = text;
                    store(list);
                    returnResult(request, kOk);
                    return;
                }
            }
            returnResult(request, kNotFound);
            return;
        }
        case REMOVE: {
            const Value* creator = givenParameter(parameters, 0);
            const Value* id = givenParameter(parameters, 1);
            const std::uint64_t creatorId =
                creator != nullptr ? creator->castTo<std::uint64_t>() : 0;
            const std::uint64_t moveId = id != nullptr ? id->castTo<std::uint64_t>() : 0;
            mFolder.log("PUT /Planned/Moves/Remove creatorId=" + std::to_string(creatorId) +
                        " moveId=" + (id != nullptr ? std::to_string(moveId) : "-"));
            std::vector<Move> list = moves();
            // With a move id the creator plays no part in the choice; it is only logged.
            const auto gone = std::remove_if(list.begin(), list.end(), [&](const Move& move) {
                return id != nullptr ? move.internalId == moveId : move.creatorId == creatorId;
            });
            // Worked out before the erase, which invalidates the iterator.
            const bool found = gone != list.end();
            list.erase(gone, list.end());
            store(list);
            // An unknown move id is an error, but a creator without moves is not: removing all of
            // none succeeds.
            returnResult(request, id != nullptr && !found ? kNotFound : kOk);
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

}  // namespace lattice::peer
