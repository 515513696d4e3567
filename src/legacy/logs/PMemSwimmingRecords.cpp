// Swimming turns and strokes and the activity changes of multisport exercises.
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/model/base/SportType.h"
#include "legacy/model/base/Unit.h"

namespace Logging {

namespace {

// Offsets of the turn record.
constexpr unsigned kVersion = 0;
constexpr unsigned kShortDelay = 1;
constexpr unsigned kDelay = 2;
constexpr unsigned kTurnDistance = 4;
constexpr unsigned kTotalLengths = 8;
constexpr unsigned kClassification = 28;
constexpr unsigned kStyle = 36;
constexpr unsigned kDistance = 38;
constexpr std::uint8_t kLongDelayVersion = 6;

constexpr unsigned kActivityChangeSize = 6;

const Sports::SportType& sportType() {
    static const Sports::SportType sports;
    return sports;
}

// Log time of an event that happened `delayTenths` before the record; never before the start.
double delayedTime(double base, std::uint32_t timeMs, unsigned delayTenths) {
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

void PMemExerciseParser::processSwimmingTurn(std::uint32_t time, const std::uint8_t* data,
                                             unsigned length) {
    PMEM::LoggedSwimmimgTurnData current;
    if (length < current.size()) return;
    std::memcpy(current.data(), data, current.size());
    const PMEM::LoggedSwimmimgTurnData& previous = mLastSwimmingTurn;

    const unsigned delay =
        current[kVersion] >= kLongDelayVersion ? u16At(&current[kDelay]) : current[kShortDelay];
    const double t = delayedTime(mLastPeriodicTime, time, delay);
    const std::uint32_t turnDistance = u32At(&current[kTurnDistance]);
    const std::uint32_t previousTurnDistance = u32At(&previous[kTurnDistance]);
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

    if (previousStyle == style)
        deletePreviousSwimEventAtDistance("StyleChange", 0,
                                          sportType().getSwimmingStrById(previousStyle));
    else
        mFirstSwimmingTurn = false;
    storeSwimmingData(StyleChange, t, current);
    mLastSwimmingTurn = current;
}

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
    for (unsigned i = 0; i < 4; ++i)
        classification->push_back(static_cast<std::int32_t>(static_cast<std::int16_t>(
                                      u16At(&turn[kClassification + 2 * i]))),
                                  "Item");
    event->setArray("ClassificationVector", classification);
    // Keeps the style change after its turn once samples are sorted by time.
    if (type == StyleChange && mTimelineMode) time += 0.001;
    sample->setString("SampleType", "swimming");
    sample->setContainer("Events.Swimming", event);
    newSample(time, sample, nullptr, 0);
}

namespace {

enum class WalkStep { Next, Stop, Remove };

// One sample of the removal walk.
WalkStep examine(const Vellum::LogContainer& sample, const std::string& eventType, double distance,
                 const std::string& style) {
    // Never across an activity change.
    if (sample.hasProperty("Events.Activity")) return WalkStep::Stop;
    if (textOr(sample, "Events.Swimming.Type") != eventType) return WalkStep::Next;
    if (!style.empty() && textOr(sample, "Events.Swimming.PrevPoolLengthStyle") != style)
        return WalkStep::Next;
    if (distance > 1 && std::fabs(distance - numberOr(sample, "Distance")) >= 1)
        return WalkStep::Stop;
    return WalkStep::Remove;
}

}  // namespace

void PMemExerciseParser::deletePreviousSwimEventAtDistance(const std::string& eventType,
                                                           double distance,
                                                           const std::string& style) {
    if (!mLog->hasProperty("Samples")) return;
    auto samples = mLog->getArray("Samples");
    if (samples->size() < 2) return;
    // The newest sample is the event just added; the walk starts below it.
    if (auto* list = dynamic_cast<Vellum::LogArrayPtreeImpl*>(samples.get())) {
        // The tree finds an element by index only from its front: walk it by iterator.
        boost::property_tree::ptree& tree = *list->mpTree;
        for (auto it = std::next(tree.rbegin()); it != tree.rend(); ++it) {
            const Vellum::LogContainerPtreeImpl sample(&it->second, false);
            const WalkStep step = examine(sample, eventType, distance, style);
            if (step == WalkStep::Next) continue;
            if (step == WalkStep::Remove) tree.erase(std::next(it).base());
            return;
        }
        return;
    }
    for (std::size_t index = samples->size() - 1; index-- > 0;) {
        auto sample = samples->getContainer(index);
        if (!sample) continue;
        const WalkStep step = examine(*sample, eventType, distance, style);
        if (step == WalkStep::Next) continue;
        if (step == WalkStep::Remove) samples->erase(index);
        return;
    }
}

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
    mFirstSwimmingTurn = true;
    sample->setContainer("Events.Activity", event);
    double t = mLastPeriodicTime + time / 1000.0;
    if (t < 1) t = 0;
    newSample(t, sample, data, length);
}

std::string PMemExerciseParser::getDistanceSourceStr(std::uint8_t sourceId) const {
    std::string name = "Other";
    const auto sources = getSchema().get_child_optional("distancesources");
    if (!sources) return name;
    for (const auto& child : *sources) {
        if (child.first != "source") continue;
        const auto id = child.second.get_optional<unsigned>("id");
        if (id && *id == sourceId) name = child.second.get<std::string>("name", "Other");
    }
    return name;
}

}  // namespace Logging
