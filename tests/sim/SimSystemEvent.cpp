/*
 * Answers a GET of the system-event log from a text script that is read again for each request, so
 * a test can change the events between two requests. A request is logged first, then a scripted
 * status may end it; otherwise the script's lines are parsed, filtered by sequence number and
 * written as one record. That record refers to strings held in mTexts, so they have to stay
 * unchanged until the answer is returned.
 */
#include "SimSystemEvent.h"

#include <sstream>

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPaths[] = {
    "/Device/SystemEvent",
};

struct Event {
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
    std::uint16_t module = 0;
    std::string text;
};

std::vector<Event> readEvents(const std::string& script) {
    std::vector<Event> events;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Event event;
        // A line that doesn't start with three numbers, or whose module exceeds 65535, is skipped.
        // "5 100 7" without a text is kept with an empty one.
        if (!(fields >> event.sequence >> event.timestamp >> event.module)) continue;
        fields >> std::ws;
        std::getline(fields, event.text);
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace

SimSystemEvent::SimSystemEvent(fs::path folder)
    : SimPathProvider("simsystemevent", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

void SimSystemEvent::onGetRequest(Request& request, const ParameterList& parameters) {
    if (which(request) != SYSTEM_EVENT) {
        returnResult(request, kNotImplemented);
        return;
    }
    const Value* given = givenParameter(parameters, 0);
    // Without the parameter the start is 0, which lets every event through.
    const std::uint64_t from = given != nullptr ? given->castTo<std::uint64_t>() : 0;
    mFolder.log("GET /Device/SystemEvent SequenceNumber=" + std::to_string(from));
    const Result forced = mFolder.scripted("status");
    if (forced != 0 && forced != kOk) {
        returnResult(request, forced);
        return;
    }
    std::string script;
    mFolder.read("events", script);
    std::string ignored;
    const bool repeat = mFolder.read("repeat", ignored);

    std::vector<Event> answered;
    for (Event& event : readEvents(script)) {
        // Events are taken in script order, unsorted, so a longer script yields its first matches.
        // The bound is inclusive: from 5 takes 5 and 6 but not 4.
        if (answered.size() == kMaxEvents) break;
        if (repeat || event.sequence >= from) answered.push_back(std::move(event));
    }
    mTexts.clear();
    // All texts are stored before the first c_str() below, since a growing vector would move the
    // strings and leave earlier pointers dangling.
    for (const Event& event : answered) mTexts.push_back(event.text);
    mFields.clear();
    mFields.present().number(static_cast<std::int64_t>(answered.size()));
    for (std::size_t i = 0; i < answered.size(); ++i) {
        mFields.property(static_cast<std::int64_t>(answered[i].sequence))
            .property(static_cast<std::int64_t>(answered[i].timestamp))
            .property(static_cast<std::int64_t>(answered[i].module))
            .property(mTexts[i].c_str());
    }
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    if (!answerType(mIds[SYSTEM_EVENT], REQUEST_GET, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

}  // namespace lattice::peer
