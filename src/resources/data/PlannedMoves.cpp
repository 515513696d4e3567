/*
 * Answers requests for planned moves by turning them into device calls below
 * /net/<serial>/Planned/Moves/. A handler splits the path, hands a legacy serial over with the
 * request as it came, and otherwise takes the lock for that serial before the real work starts.
 * Reading or removing a single move first asks for the count and then compares external ids
 * position by position, because the device's resources are addressed by position. A position found
 * this way holds only while the lock is held, so the search and the calls that use its result stay
 * in one handler call. A device call that fails ends the request with its status.
 */
#include "resources/data/PlannedMoves.h"

#include "core/common/DebugLog.h"
#include "core/kdx/PathParseUtil.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/devices/Device.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace KDX {
namespace {

using ltjson::Json;

// Applies to one device call, not to a whole request: listing 100 moves makes 101 calls, each with
// this timeout.
constexpr unsigned long kTimeoutMs = 3000;
const char* const kInvalidPath = "invalid path parameters";

Response statusOnly(Status status) { return Response(status, {}, {}, {}); }

// Leading decimal digits as an unsigned 64-bit number, 0 without any; false when they do not
// fit.
bool readExternalId(const std::string& text, std::uint64_t& id) {
    id = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so id itself cannot wrap. With id at 1844674407370955161 a
        // next digit 5 passes and gives the largest 64-bit value, while a 6 lowers the bound to
        // 1844674407370955160 and fails. On failure id keeps the digits read so far and must not
        // be used.
        if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        id = id * 10 + digit;
    }
    return true;
}

}  // namespace

// If the lattice has expired or is not an LT::Lattice, the cast yields null and LT::Sync is built
// with that null pointer.
PlannedMoves::PlannedMoves(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                           std::weak_ptr<LT::LatticeBase> lattice)
    : LegacySupport("Moves", "PlannedMoves", server, std::move(connectedDevices)),
      mDevice(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()), std::set<Status>{}, 3, 0)) {}

// Defined here because the header only forward-declares LT::Sync, and destroying the unique_ptr
// needs the complete type.
PlannedMoves::~PlannedMoves() = default;

std::uint32_t PlannedMoves::creatorId() {
    // Computed on the first call and kept; initialisation of a function-local static is
    // thread-safe. addMove() and delMove() both fall back to this value, so another text would
    // make removals carry a different id from the moves added before.
    static const std::uint32_t id = [] {
        const char* const text = "com.lumiframe.tvx";
        std::uint32_t hash = 2166136261u;
        for (std::size_t i = 0; i < std::strlen(text); ++i) {
            // The cast keeps a character above 127 from being sign-extended into the upper bits of
            // the hash.
            hash ^= static_cast<unsigned char>(text[i]);
            hash *= 16777619u;
        }
        return hash;
    }();
    return id;
}

void PlannedMoves::parsePath(const Header& header, std::string& serial, std::uint64_t& externalId,
                             bool& namesMove) const {
    const std::vector<std::string> parts =
        PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    serial = parts[0];
    externalId = 0;
    // Set from the number of segments, not from the id. <serial>/12ab names move 12 and
    // <serial>/abc names move 0, so a DELETE with an id that has no digits searches for move 0 and
    // does not turn into a removal of all moves.
    namesMove = parts.size() >= 2;
    // An empty serial is the one error signal of this method; the handlers answer it with 404.
    if (parts.size() >= 3) serial.clear();
    // An id no move can have is no path either.
    if (namesMove && !readExternalId(parts[1], externalId)) serial.clear();
}

Response PlannedMoves::get(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint64_t externalId = 0;
    bool namesMove = false;
    parsePath(header, serial, externalId, namesMove);
    if (serial.empty()) return Response::makeError(NOT_FOUND, kInvalidPath);
    if (isLegacy(serial)) return getLegacy(header, body);
    if (!Device::isSafeSerial(serial)) return Response::makeError(NOT_FOUND, kInvalidPath);
    // The hold needs a name: a temporary would be gone at the end of this statement, before the
    // device calls. As a local it lasts until the answer has been built.
    const SerialLocks::Hold hold = mWatchLocks.lock(serial);
    return namesMove ? getMove(serial, externalId) : getList(serial);
}

Response PlannedMoves::post(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint64_t externalId = 0;
    bool namesMove = false;
    parsePath(header, serial, externalId, namesMove);
    // A new move gets its id from the watch, so a path that already names one is refused here,
    // before the legacy hand-over.
    if (serial.empty() || namesMove) return Response::makeError(NOT_FOUND, kInvalidPath);
    if (isLegacy(serial)) return postLegacy(header, body);
    if (!Device::isSafeSerial(serial)) return Response::makeError(NOT_FOUND, kInvalidPath);
    const SerialLocks::Hold hold = mWatchLocks.lock(serial);
    return addMove(serial, body);
}

Response PlannedMoves::del(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::uint64_t externalId = 0;
    bool namesMove = false;
    parsePath(header, serial, externalId, namesMove);
    if (serial.empty()) return Response::makeError(NOT_FOUND, kInvalidPath);
    if (isLegacy(serial)) return delLegacy(header, body);
    if (!Device::isSafeSerial(serial)) return Response::makeError(NOT_FOUND, kInvalidPath);
    const SerialLocks::Hold hold = mWatchLocks.lock(serial);
    // Without a move in the path the removal covers all moves of the creator.
    return delMove(serial, externalId, !namesMove, body);
}

std::string PlannedMoves::movesPath(const std::string& serial, const char* resource) const {
    return "/net/" + serial + "/Planned/Moves/" + resource;
}

std::string PlannedMoves::resourcePathPrefix(const std::string& serial, std::uint64_t index) const {
    return movesPath(serial, "All/") + std::to_string(index) + "/";
}

Response PlannedMoves::getCount(const std::string& serial, std::uint64_t& count) {
    const auto answer = mDevice->get(movesPath(serial, "All/Count"), "", kTimeoutMs);
    // Only OK passes. NO_CONTENT, which getValue() accepts as a missing value, is a failure for
    // the count.
    if (answer.status() != OK) {
        return Response::makeError(answer.status(), "Failed to get planned move count");
    }
    count = answer.mBody["Content"].uint_value();
    // Every move is asked for one by one: a count no watch holds is not walked.
    if (count > kMaxMoves) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PlannedMoves: %s: the watch counts %llu planned moves, more than %zu",
                     serial.c_str(), static_cast<unsigned long long>(count), kMaxMoves);
        return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid response");
    }
    return statusOnly(OK);
}

Response PlannedMoves::getList(const std::string& serial) {
    std::uint64_t count = 0;
    const Response counted = getCount(serial, count);
    if (counted.status() != OK) return counted;
    // The array holds external ids in the watch's order, and a count of 0 gives an empty one. One
    // position that cannot be read fails the whole list, so a client does not get a partial list
    // as if it were complete.
    Json::array ids;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto answer =
            mDevice->get(resourcePathPrefix(serial, i) + "MoveIdExt", "", kTimeoutMs);
        if (answer.status() != OK) {
            return Response::makeError(answer.status(),
                                       "Failed to get moveId for index " + std::to_string(i));
        }
        ids.emplace_back(static_cast<unsigned long long>(answer.mBody["Content"].uint_value()));
    }
    return Response(OK, Json(ids).dump(), {}, {});
}

// Stops at the first position whose external id matches. index is written only then, so callers
// must check the status before using it.
Response PlannedMoves::getIndex(const std::string& serial, std::uint64_t externalId,
                                std::uint64_t& index) {
    std::uint64_t count = 0;
    const Response counted = getCount(serial, count);
    if (counted.status() != OK) return counted;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto answer =
            mDevice->get(resourcePathPrefix(serial, i) + "MoveIdExt", "", kTimeoutMs);
        if (answer.status() != OK) {
            return Response::makeError(answer.status(),
                                       "Failed to get moveId for index " + std::to_string(i));
        }
        if (answer.mBody["Content"].uint_value() == externalId) {
            index = i;
            return statusOnly(OK);
        }
    }
    return Response::makeError(NOT_FOUND, "move not found");
}

Response PlannedMoves::getValue(const std::string& serial, std::uint64_t index, const char* field,
                                ltjson::Json& value) {
    const auto answer = mDevice->get(resourcePathPrefix(serial, index) + field, "", kTimeoutMs);
    // NO_CONTENT becomes a JSON null and still counts as success, which lets getMove() leave out
    // an unset field instead of failing the whole move.
    if (answer.status() == NO_CONTENT) {
        value = Json();
    } else if (answer.status() == OK) {
        value = answer.mBody["Content"];
    } else {
        return Response::makeError(answer.status(),
                                   std::string("Failed to get ") + field + " resource");
    }
    return statusOnly(OK);
}

// A move at position 2 costs 11 device reads: the count, three external ids and seven fields. The
// position is reused for all fields, which is right only under the lock taken in get().
Response PlannedMoves::getMove(const std::string& serial, std::uint64_t externalId) {
    std::uint64_t index = 0;
    const Response found = getIndex(serial, externalId, index);
    if (found.status() != OK) return found;

    // values is filled in this order and read below by fixed number, so a field added or moved
    // here shifts the indexes in the checks that follow.
    const char* const fields[] = {"StartTime", "ActivityId", "Description", "Duration",
                                  "Distance",  "Intensity",  "Type"};
    Json values[7];
    for (std::size_t i = 0; i < 7; ++i) {
        const Response read = getValue(serial, index, fields[i], values[i]);
        if (read.status() != OK) return read;
    }
    const auto isNumber = [](const Json& value) { return value.type() == Json::NUMBER; };
    Json::object move{{"moveId", Json(static_cast<unsigned long long>(externalId))}};
    // A value of an unexpected type is dropped from the answer in the same way as a missing one.
    if (isNumber(values[0])) {
        move.emplace_back("startTime", static_cast<long long>(values[0].uint_value()));
    }
    if (isNumber(values[1])) {
        // Going through 32 unsigned bits brings negative ids back: 4294967295 becomes -1.
        move.emplace_back("activityId",
                          static_cast<int>(static_cast<std::uint32_t>(values[1].uint_value())));
    }
    if (values[2].type() == Json::STRING) move.emplace_back("description", values[2]);
    if (isNumber(values[3])) {
        // Rounds to float precision before widening again, so 0.1 is answered as about
        // 0.100000001.
        move.emplace_back("duration",
                          static_cast<double>(static_cast<float>(values[3].number_value())));
    }
    if (isNumber(values[4])) {
        move.emplace_back("distance",
                          static_cast<double>(static_cast<float>(values[4].number_value())));
    }
    if (isNumber(values[5])) {
        // Keeps the low 16 bits only: 65537 would come out as 1. moveType below is cut in the same
        // way.
        move.emplace_back(
            "intensity", static_cast<unsigned>(static_cast<std::uint16_t>(values[5].uint_value())));
    }
    if (isNumber(values[6])) {
        move.emplace_back(
            "moveType", static_cast<unsigned>(static_cast<std::uint16_t>(values[6].uint_value())));
    }
    return Response(OK, Json(move).dump(), {}, {});
}

Response PlannedMoves::addMove(const std::string& serial, const ltjson::Json& body) {
    Json::map move = body.map_items();
    std::string description;
    const auto given = move.find("description");
    // A description given as a string is taken out of the move and sent in a call of its own,
    // since that call needs the id the watch assigns. A description of another type stays in the
    // move as the client sent it.
    if (given != move.end() && given->second.type() == Json::STRING) {
        description = given->second.string_value();
        move.erase(given);
    }
    // Only the presence of the key counts; a creatorId from the client is passed on whatever its
    // value.
    if (move.find("creatorId") == move.end()) move["creatorId"] = Json(creatorId());

    const auto added = mDevice->put(movesPath(serial, "AddMove"),
                                    Json(Json::object{{"move", Json(move)}}).dump(), kTimeoutMs);
    if (added.status() != OK) {
        return Response::makeError(added.status(), "Failed to add planned move");
    }
    // An empty description has already been removed from the move, and no second call is made for
    // it.
    if (description.empty()) return statusOnly(OK);
    const Json contract = Json::object{
        {"moveId", static_cast<unsigned long long>(added.mBody["Content"].uint_value())},
        {"Description", description}};
    // The status of this second call becomes the answer. When it fails, the move has already been
    // added and stays on the watch.
    return statusOnly(
        mDevice->put(movesPath(serial, "SetDescription"), contract.dump(), kTimeoutMs).status());
}

Response PlannedMoves::delMove(const std::string& serial, std::uint64_t externalId, bool all,
                               const ltjson::Json& body) {
    const Json& givenCreator = body["creatorId"];
    // A creatorId that is missing or not a number falls back to this service's own, the same
    // default addMove() uses.
    const unsigned long long creator = givenCreator.type() == Json::NUMBER
                                           ? givenCreator.uint_value()
                                           : static_cast<unsigned long long>(creatorId());
    // The contract without a moveId stands for all moves of that creator. It needs no count and no
    // search.
    if (all) {
        const Json contract = Json::object{{"creatorId", creator}};
        return statusOnly(
            mDevice->put(movesPath(serial, "Remove"), contract.dump(), kTimeoutMs).status());
    }

    std::uint64_t count = 0;
    const Response counted = getCount(serial, count);
    if (counted.status() != OK) return counted;
    bool found = false;
    std::uint64_t internalId = 0;
    // Translates the external id from the path into the internal one that Remove expects. For
    // external id 7 at position 3, four MoveIdExt reads are followed by one MoveId read at
    // position 3, and found then ends the loop.
    for (std::uint64_t i = 0; i < count && !found; ++i) {
        const auto external =
            mDevice->get(resourcePathPrefix(serial, i) + "MoveIdExt", "", kTimeoutMs);
        if (external.status() != OK) {
            return Response::makeError(external.status(), "Failed to get planned move external id");
        }
        if (external.mBody["Content"].uint_value() != externalId) continue;
        const auto internal =
            mDevice->get(resourcePathPrefix(serial, i) + "MoveId", "", kTimeoutMs);
        if (internal.status() != OK) {
            return Response::makeError(internal.status(), "Failed to get planned move internal id");
        }
        internalId = internal.mBody["Content"].uint_value();
        found = true;
    }
    // An unknown move is a 400 here, whereas getMove() answers 404 for the same id.
    if (!found) return Response::makeError(BAD_REQUEST, "Planned move not found");
    const Json contract = Json::object{{"creatorId", creator},
                                       {"moveId", static_cast<unsigned long long>(internalId)}};
    return statusOnly(
        mDevice->put(movesPath(serial, "Remove"), contract.dump(), kTimeoutMs).status());
}

}  // namespace KDX
