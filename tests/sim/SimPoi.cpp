/*
 * Answers requests about navigation points from a text file with one point a line, loaded for each
 * request and rewritten whole after a change. Points are addressed by their position in the list,
 * so the order of the lines matters and a removal moves the later points up. A GET fills mFields
 * and leaves it to answerRecord to attach the type and send it; a PUT changes the loaded list and
 * stores it before it answers kOk. Scripted files can delay the list, force a status or set the
 * page size.
 */
#include "SimPoi.h"

#include <sstream>

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPaths[] = {
    "/Navigation/Poi/List",
    "/Navigation/Poi/Add",
    "/Navigation/Poi/0/Data",
    "/Navigation/Poi/0/Remove",
};
constexpr std::uint32_t kDefaultFragment = 10;

}  // namespace

SimPoi::SimPoi(fs::path folder)
    : SimPathProvider("simpoi", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

// A line "100 60 25 Old mill" gives creation 100, latitude 60, longitude 25 and the name "Old
// mill". Lines without three leading numbers are skipped, so they take up no position and are gone
// after the next store().
std::vector<SimPoi::Point> SimPoi::points() const {
    std::vector<Point> list;
    std::string text;
    mFolder.read("points", text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        Point point;
        if (!(in >> point.creation >> point.latitude >> point.longitude)) continue;
        std::getline(in, point.name);
        if (!point.name.empty() && point.name[0] == ' ') point.name.erase(0, 1);
        list.push_back(std::move(point));
    }
    return list;
}

// A point without a name leaves a blank at the end of its line, which points() strips again.
void SimPoi::store(const std::vector<Point>& list) const {
    std::ostringstream out;
    for (const Point& point : list) {
        out << point.creation << ' ' << point.latitude << ' ' << point.longitude << ' '
            << point.name << '\n';
    }
    mFolder.write("points", out.str());
}

// Reads creation, name, latitude and longitude from four parameters in a row, beginning at first.
// Only the creation is required; the others fall back to an empty name and 0. On false the point
// is left untouched.
bool SimPoi::pointOf(const ParameterList& parameters, std::size_t first, Point& point) {
    const Value* creation = givenParameter(parameters, first);
    if (creation == nullptr) return false;
    point.creation = creation->castTo<std::uint32_t>();
    const char* name = textParameter(parameters, first + 1);
    point.name = name != nullptr ? name : "";
    const Value* latitude = givenParameter(parameters, first + 2);
    const Value* longitude = givenParameter(parameters, first + 3);
    point.latitude = latitude != nullptr ? latitude->castTo<std::int32_t>() : 0;
    point.longitude = longitude != nullptr ? longitude->castTo<std::int32_t>() : 0;
    return true;
}

// The caller must have filled mFields for this same resource and operation, since the type looked
// up here decides how those fields are read.
void SimPoi::answerRecord(Request& request, Resource resource, std::uint8_t operation,
                          Result result) {
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    if (!answerType(mIds[resource], operation, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, result, Value(structure));
}

void SimPoi::onGetRequest(Request& request, const ParameterList& parameters) {
    // Parameter 0 is the offset for the list and the position for a single point. A missing offset
    // means the start of the list, while a missing position is refused further down.
    const Value* first = givenParameter(parameters, 0);
    const std::uint32_t number = first != nullptr ? first->castTo<std::uint32_t>() : 0;
    const std::vector<Point> list = points();
    switch (which(request)) {
        case LIST: {
            mFolder.log("GET /Navigation/Poi/List Offset=" + std::to_string(number));
            mFolder.hold("list.delayMs");
            const Result forced = mFolder.scripted("list.status");
            // A forced kContinue does not end the request here: the list is answered as usual, but
            // even its last page then claims that more follows.
            if (forced != 0 && forced != kContinue) {
                returnResult(request, forced);
                return;
            }
            // This file holds a number of points, not a status; zero falls back to the default.
            const Result size = mFolder.scripted("fragment");
            const std::size_t fragment = size > 0 ? size : kDefaultFragment;
            // Clamping the start keeps end - start from wrapping below zero. With 25 points and
            // pages of 10, offset 10 gives ten ids and kContinue, offset 20 gives five and kOk,
            // and offset 40 gives none and kOk.
            const std::size_t start = std::min<std::size_t>(number, list.size());
            const std::size_t end = std::min(list.size(), start + fragment);
            mFields.clear();
            mFields.present().number(static_cast<std::int64_t>(end - start));
            for (std::size_t i = start; i < end; ++i) mFields.number(list[i].creation);
            answerRecord(request, LIST, REQUEST_GET,
                         forced == kContinue || end < list.size() ? kContinue : kOk);
            return;
        }
        case DATA: {
            mFolder.log("GET /Navigation/Poi/" + std::to_string(number) + "/Data");
            // Checked before the position, so a forced status is answered even for a point that
            // does not exist.
            if (const Result forced = mFolder.scripted("data.status")) {
                returnResult(request, forced);
                return;
            }
            if (first == nullptr || number >= list.size()) {
                returnResult(request, kNotFound);
                return;
            }
            const Point& point = list[number];
            // Kept in a member so that the pointer given to mFields does not depend on the local
            // list.
            mText = point.name;
            mFields.clear();
            mFields.property(point.creation).property(mText.c_str());
            mFields.property(point.latitude).property(point.longitude);
            answerRecord(request, DATA, REQUEST_GET, kOk);
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimPoi::onPutRequest(Request& request, const ParameterList& parameters) {
    const Value* first = givenParameter(parameters, 0);
    // Read ahead for every resource, though for Add parameter 0 is the creation and this value
    // goes unused.
    const std::uint32_t position = first != nullptr ? first->castTo<std::uint32_t>() : 0;
    std::vector<Point> list = points();
    Point point;
    switch (which(request)) {
        case ADD: {
            const bool given = pointOf(parameters, 0, point);
            mFolder.log("PUT /Navigation/Poi/Add creation=" + std::to_string(point.creation) +
                        " name=" + point.name);
            if (!given) {
                returnResult(request, kBadRequest);
                return;
            }
            list.push_back(point);
            store(list);
            returnResult(request, kOk);
            return;
        }
        case DATA: {
            // Starts at parameter 1, because the position takes parameter 0.
            const bool given = pointOf(parameters, 1, point);
            mFolder.log("PUT /Navigation/Poi/" + std::to_string(position) +
                        "/Data creation=" + std::to_string(point.creation) + " name=" + point.name);
            // A missing creation outranks a bad position: when both apply, the answer is
            // kBadRequest.
            if (!given || position >= list.size()) {
                returnResult(request, given ? kNotFound : kBadRequest);
                return;
            }
            // Replacing in place keeps the positions of all the other points.
            list[position] = point;
            store(list);
            returnResult(request, kOk);
            return;
        }
        case REMOVE:
            mFolder.log("PUT /Navigation/Poi/" + std::to_string(position) + "/Remove");
            if (position >= list.size()) {
                returnResult(request, kNotFound);
                return;
            }
            // Later points move up by one: after position 1 of three is removed, the former
            // position 2 answers at 1.
            list.erase(list.begin() + position);
            store(list);
            returnResult(request, kOk);
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

}  // namespace lattice::peer
