// Swimming turns and strokes and the activity changes of multisport exercises.
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/logs/PMemSampleWalk.h"
#include "legacy/model/base/SportType.h"
#include "legacy/model/base/Unit.h"
#include "legacy/model/containers/LogArray.h"

namespace Logging {

namespace {

// Offsets of the turn record.
constexpr unsigned kVersion = 0;
// Turn records below version 6 carry the delay in this single byte, later ones in the two bytes at
// kDelay; both count tenths of a second.
constexpr unsigned kShortDelay = 1;
constexpr unsigned kDelay = 2;
constexpr unsigned kTurnDistance = 4;
constexpr unsigned kTotalLengths = 8;
constexpr unsigned kClassification = 28;
constexpr unsigned kStyle = 36;
constexpr unsigned kDistance = 38;
constexpr std::uint8_t kLongDelayVersion = 6;

// Two bytes of activity id followed by four bytes of custom mode id.
constexpr unsigned kActivityChangeSize = 6;

// Built on the first call and shared by all later ones, so nothing is constructed before it is
// needed.
const Sports::SportType& sportType() {
    static const Sports::SportType sports;
    return sports;
}

// Log time of an event that happened `delayTenths` before the record; never before the start.
double delayedTime(double base, std::uint32_t timeMs, unsigned delayTenths) {
    // With a base of 100 s, a record time of 2500 ms and a delay of 15 tenths, the event lands at
    // 100 + 2.5 - 1.5 = 101 s.
    const double t = base + timeMs / 1000.0 - delayTenths / 10.0;
    return t < 0 ? 0 : t;
}

// Samples are the parser's own, but a subclass may have put anything there: a key of another
// type reads as missing.
std::string textOr(const Vellum::LogContainer& sample, const std::string& key) {
    try {
        return sample.hasProperty(key) ? sample.getString(key) : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

double numberOr(const Vellum::LogContainer& sample, const std::string& key) {
    try {
        return sample.hasProperty(key) ? sample.getDouble(key) : 0.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

}  // namespace

// Compares the record with the previous one to decide whether a Turn is stored or an earlier one
// taken back, then always stores a StyleChange. A changed turn distance stores a Turn. With an
// unchanged distance, style 0 still stores one if no style change has been seen since the last
// activity change, or if the previous style was not 0; otherwise the last Turn is removed.
void PMemExerciseParser::processSwimmingTurn(std::uint32_t time, const std::uint8_t* data,
                                             unsigned length) {
    PMEM::LoggedSwimmimgTurnData current;
    // A short record is ignored before mLastSwimmingTurn is touched, so the next full record is
    // still compared with the last full one.
    if (length < current.size()) return;
    std::memcpy(current.data(), data, current.size());
    const PMEM::LoggedSwimmimgTurnData& previous = mLastSwimmingTurn;

    const unsigned delay =
        current[kVersion] >= kLongDelayVersion ? u16At(&current[kDelay]) : current[kShortDelay];
    const double t = delayedTime(mLastPeriodicTime, time, delay);
    const std::uint32_t turnDistance = u32At(&current[kTurnDistance]);
    const std::uint32_t previousTurnDistance = u32At(&previous[kTurnDistance]);
    // Turn distances are in centimetres in the record, while the removal compares metres: 5000
    // becomes 50.
    const double previousTurnMetres =
        Unit::Convert(Unit::Meter, Unit::Centimeter, previousTurnDistance);
    const std::uint8_t style = current[kStyle];
    const std::uint8_t previousStyle = previous[kStyle];

    // A repeated turn distance means the watch took back the previous length.
    if (turnDistance != previousTurnDistance)
        storeSwimmingData(Turn, t, current);
    else if (style != 0)
        deletePreviousSwimEventAtDistance("Turn", previousTurnMetres, "");
    else if (mFirstSwimmingTurn || previousStyle != 0)
        storeSwimmingData(Turn, t, current);
    else
        deletePreviousSwimEventAtDistance("Turn", previousTurnMetres, "");

    // While the style stays the same, the earlier StyleChange is dropped before a new one is
    // stored, so the event moves along to the end of the run. A distance of 0 switches the
    // distance test off, leaving type and style to match on.
    if (previousStyle == style)
        deletePreviousSwimEventAtDistance("StyleChange", 0,
                                          sportType().getSwimmingStrById(previousStyle));
    else
        mFirstSwimmingTurn = false;
    // Must follow the removal above, which skips the newest sample and would otherwise take this
    // event for it.
    storeSwimmingData(StyleChange, t, current);
    // `previous` is a reference to this member, so the assignment has to stay last: from here on
    // both names hold the same record.
    mLastSwimmingTurn = current;
}

// Builds one swimming sample from a turn record. The distance goes on the sample itself, while the
// type, the length count, the style and the classification go in its event. Nothing is stored if
// one of the containers cannot be created.
void PMemExerciseParser::storeSwimmingData(SwimmingTurnType type, double time,
                                           const PMEM::LoggedSwimmimgTurnData& turn) {
    auto sample = newEventContainer();
    auto event = newEventContainer();
    auto classification = newEventArray();
    if (!sample || !event || !classification) return;
    switch (type) {
        case Turn:
            event->setString("Type", "Turn");
            sample->setDouble(
                "Distance", Unit::Convert(Unit::Meter, Unit::Centimeter, u32At(&turn[kDistance])));
            event->setUint("TotalLengths", u16At(&turn[kTotalLengths]));
            break;
        case StyleChange:
            event->setString("Type", "StyleChange");
            event->setString("PrevPoolLengthStyle", sportType().getSwimmingStrById(turn[kStyle]));
            break;
        default:
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: unknown type %d", mDeviceName.c_str(),
                         "storeSwimmingData", static_cast<int>(type));
    }
    // Four consecutive 16-bit values at offsets 28, 30, 32 and 34, ending just before kStyle. The
    // cast through int16_t restores the sign: 0xFFFF is stored as -1, not 65535.
    for (unsigned i = 0; i < 4; ++i)
        classification->push_back(static_cast<std::int32_t>(static_cast<std::int16_t>(
                                      u16At(&turn[kClassification + 2 * i]))),
                                  "Item");
    event->setArray("ClassificationVector", classification);
    // Keeps the style change after its turn once samples are sorted by time.
    if (type == StyleChange && mTimelineMode) time += 0.001;
    sample->setString("SampleType", "swimming");
    sample->setContainer("Events.Swimming", event);
    // One record yields up to two samples, so no record bytes are passed; with a length of 0 the
    // timeline parser keeps the JSON itself instead of decoding the record again.
    newSample(time, sample, nullptr, 0);
}

// Gives the sample the next position and files it for the take-back search. Positions also count
// removed samples, so they stay stable, and it must see samples in log order to keep the lists
// ascending.
void PMemExerciseParser::indexSample(const Vellum::LogContainer& sample) {
    SampleIndex& index = mSampleIndex;
    const std::size_t at = index.size++;
    index.removed.push_back(false);
    // A take-back never crosses an activity change, nor removes one.
    if (sample.hasProperty("Events.Activity")) {
        index.activities.push_back(at);
        return;
    }
    const std::string type = textOr(sample, "Events.Swimming.Type");
    if (type.empty()) return;
    // Filed twice, so that a search with a style and one without each walk only their own kind. An
    // event without a style is filed under the empty one.
    const SwimCandidate candidate{at, numberOr(sample, "Distance")};
    index.byType[type].push_back(candidate);
    index.byTypeStyle[{type, textOr(sample, "Events.Swimming.PrevPoolLengthStyle")}].push_back(
        candidate);
}

// Rebuilds the index from the log when it is not valid, and costs nothing otherwise. It is marked
// valid before the early return, so a log without samples gets an empty index and is not examined
// again.
void PMemExerciseParser::syncSampleIndex() {
    if (mSampleIndex.valid) return;
    mSampleIndex = SampleIndex();
    mSampleIndex.valid = true;
    if (!mLog->hasProperty("Samples")) return;
    forEachSample(*mLog->getArray("Samples"),
                  [this](std::size_t, Vellum::LogContainer& sample) { indexSample(sample); });
}

// Takes back the nearest earlier event of the given type, and style if one is given. Only that one
// candidate is tested: with distance 50, a candidate at 49.4 is removed, while one at 25 stays and
// ends the search. A distance of 1 or less matches any candidate. Removal here only marks the
// position in the index.
void PMemExerciseParser::deletePreviousSwimEventAtDistance(const std::string& eventType,
                                                           double distance,
                                                           const std::string& style) {
    if (!mLog->hasProperty("Samples")) return;
    syncSampleIndex();
    SampleIndex& index = mSampleIndex;
    // Removing something takes two live samples: the newest, which is skipped, and one before it.
    if (index.size - index.removedCount < 2) return;
    // The newest sample is the event just added; the search starts below it and stops at the
    // newest activity change below it.
    const std::size_t newest = index.size - 1;
    std::size_t floor = 0;
    bool hasFloor = false;
    for (auto it = index.activities.rbegin(); it != index.activities.rend(); ++it) {
        countSampleVisit();
        if (*it == newest) continue;
        floor = *it;
        hasFloor = true;
        break;
    }
    auto& candidates =
        style.empty() ? index.byType[eventType] : index.byTypeStyle[{eventType, style}];
    // Candidates removed by now are forgotten on the way.
    for (std::size_t top = candidates.size(); top > 0; --top) {
        countSampleVisit();
        const SwimCandidate candidate = candidates[top - 1];
        // The newest event stays in the list, since a later call may have to remove it.
        if (candidate.index == newest) continue;
        const auto at = candidates.begin() + static_cast<std::ptrdiff_t>(top - 1);
        // Removed earlier through the other list: a removal erases the candidate only from the
        // list it searched, and this flag tells the other one.
        if (index.removed[candidate.index]) {
            candidates.erase(at);
            continue;
        }
        // Positions fall as the walk goes down, so every remaining candidate lies before the
        // activity change too.
        if (hasFloor && floor > candidate.index) return;
        if (!(distance > 1 && std::fabs(distance - candidate.distance) >= 1)) {
            index.removed[candidate.index] = true;
            ++index.removedCount;
            candidates.erase(at);
        }
        return;
    }
}

// The stroke record begins with a one-byte delay in tenths of a second; processSwimmingStroke2
// reads the same delay from two bytes.
void PMemExerciseParser::processSwimmingStroke(std::uint32_t time, const std::uint8_t* data,
                                               unsigned length) {
    auto sample = newEventContainer();
    if (!sample) return;
    if (!hasDataSize("processSwimmingStroke", length, 1)) return;
    sample->setString("Events.Swimming.Type", "Stroke");
    newSample(delayedTime(mLastPeriodicTime, time, data[0]), sample, data, length);
}

void PMemExerciseParser::processSwimmingStroke2(std::uint32_t time, const std::uint8_t* data,
                                                unsigned length) {
    auto sample = newEventContainer();
    if (!sample) return;
    if (!hasDataSize("processSwimmingStroke2", length, 2)) return;
    sample->setString("Events.Swimming.Type", "Stroke");
    newSample(delayedTime(mLastPeriodicTime, time, u16At(data)), sample, data, length);
}

// Stores the activity change that bounds later take-backs: the removal search does not look past
// it for turns or style changes of the preceding activity.
void PMemExerciseParser::processMultiSportActChange(std::uint32_t time, const std::uint8_t* data,
                                                    unsigned length) {
    auto sample = newEventContainer();
    auto event = newEventContainer();
    if (!sample || !event) return;
    if (!hasDataSize("processMultiSportActChange", length, kActivityChangeSize)) return;
    const std::uint16_t activity = u16At(data);
    event->setUint("CustomModeId", u32At(data + 2));
    event->setString("Type", sportType().getActivityStrById(activity));
    if (mTimelineMode) event->setDouble("ActivityType", activity);
    // Lets the next turn record be stored even if it repeats the last turn distance with style 0.
    mFirstSwimmingTurn = true;
    sample->setContainer("Events.Activity", event);
    double t = mLastPeriodicTime + time / 1000.0;
    // A change within the first second counts as the start of the log: 0.4 s becomes 0.
    if (t < 1) t = 0;
    newSample(t, sample, data, length);
}

// Looks the id up among the schema's distance sources. Entries without a readable id are passed
// over, and "Other" is returned when the list, the id or the name is missing.
std::string PMemExerciseParser::getDistanceSourceStr(std::uint8_t sourceId) const {
    std::string name = "Other";
    const auto sources = getSchema().get_child_optional("distancesources");
    if (!sources) return name;
    for (const auto& child : *sources) {
        if (child.first != "source") continue;
        const auto id = child.second.get_optional<unsigned>("id");
        // The loop runs on after a match, so of several sources with the same id the last one
        // gives the name.
        if (id && *id == sourceId) name = child.second.get<std::string>("name", "Other");
    }
    return name;
}

}  // namespace Logging
