// The sensor-source records (cadence, distance, altitude) and the altitude correction.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/logs/PMemSampleWalk.h"
#include "legacy/model/base/Unit.h"
#include "legacy/model/containers/LogArray.h"

namespace Logging {

namespace {

const char* cadenceSourceName(std::uint8_t code) {
    switch (code) {
        case 0:
            return "Undefined";
        case 1:
            return "CadenceCuff";
        case 2:
            return "BikeCuff1";
        case 4:
            return "BikeCuff2";
        case 8:
            return "BikeCuff3";
        case 16:
            return "FootCuff";
        case 32:
            return "PowerCuff";
        case 64:
            return "Wrist";
    }
    return "Invalid";
}

// Pressure offsets are stored in decapascals; samples hold pascals.
std::int32_t pressureOffsetPascal(std::int16_t decapascal) {
    return clampToInteger<std::int32_t>(Unit::Convert(Unit::Pascal, Unit::DecaPascal, decapascal));
}

}  // namespace

bool PMemExerciseParser::utcText(double time, std::string& text) const {
    if (!mHasUtcReference) return false;
    // Device times may be anything: an offset beyond the calendar gives no UTC.
    const double offsetMs = std::trunc(time * 1000) - std::trunc(mUtcReferenceLogTime * 1000);
    if (!(std::fabs(offsetMs) < 1e14)) return false;
    try {
        const boost::posix_time::ptime utc =
            mUtcReference + boost::posix_time::milliseconds(static_cast<std::int64_t>(offsetMs));
        text = Util::TimeToString(utc, true) + "Z";
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void PMemExerciseParser::emitEvent(const std::string& eventKey,
                                   const std::shared_ptr<Vellum::LogContainer>& content,
                                   const std::shared_ptr<Vellum::LogContainer>& sample,
                                   std::uint32_t timeMs, const std::uint8_t* data,
                                   unsigned length) {
    sample->setContainer(eventKey, content);
    newSample(timeMs, sample, data, length);
}

void PMemExerciseParser::setEventUtc(Vellum::LogContainer& content, std::uint32_t timeMs) const {
    std::string text;
    if (utcText(timeMs / 1000.0 + mLastPeriodicTime, text)) content.setString("UTC", text);
}

void PMemExerciseParser::processEpisodicCadenceSource(std::uint32_t time, const std::uint8_t* data,
                                                      unsigned length) {
    if (length != 1) {
        logInvalidSize("processEpisodicCadenceSource", length);
        return;
    }
    auto content = newEventContainer();
    auto sample = newEventContainer();
    if (!content || !sample) return;
    content->setString("Source", cadenceSourceName(data[0]));
    setEventUtc(*content, time);
    emitEvent("Events.Cadence", content, sample, time, data, length);
}

void PMemExerciseParser::processEpisodicDistanceSource(std::uint32_t time, const std::uint8_t* data,
                                                       unsigned length) {
    if (length != 1) {
        logInvalidSize("processEpisodicDistanceSource", length);
        return;
    }
    auto content = newEventContainer();
    auto sample = newEventContainer();
    if (!content || !sample) return;
    content->setString("Source", getDistanceSourceStr(data[0]));
    setEventUtc(*content, time);
    emitEvent("Events.Distance", content, sample, time, data, length);
}

void PMemExerciseParser::processEpisodicAltitudeSource(std::uint32_t time, const std::uint8_t* data,
                                                       unsigned length) {
    // A shorter record has no offsets to apply: dropped like the other short records.
    if (!hasDataSize("processEpisodicAltitudeSource", length, 5)) return;
    auto content = newEventContainer();
    auto sample = newEventContainer();
    if (!content || !sample) return;
    const auto altitudeOffset = static_cast<std::int16_t>(u16At(data + 1));
    const auto pressureOffset = static_cast<std::int16_t>(u16At(data + 3));
    content->setString("Source", data[0] == 0 ? "Gps" : "Pressure");
    content->setInt("AltitudeOffset", altitudeOffset);
    // Kept in 16 bits as stored logs have it.
    content->setInt("PressureOffset",
                    static_cast<std::int16_t>(pressureOffsetPascal(pressureOffset)));
    setEventUtc(*content, time);
    emitEvent("Events.Altitude", content, sample, time, data, length);
    altitudeCorrection(static_cast<double>(time), altitudeOffset, pressureOffset);
}

bool PMemExerciseParser::correctable(const Vellum::LogContainer& sample) {
    try {
        if (sample.hasProperty("Altitude")) sample.getDouble("Altitude");
        if (sample.hasProperty("SeaLevelPressure")) sample.getDouble("SeaLevelPressure");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void PMemExerciseParser::altitudeCorrection(double, std::int16_t altitudeOffset,
                                            std::int16_t pressureOffset) {
    if (!mLog->hasProperty("Samples")) return;
    const std::int32_t pascal = pressureOffsetPascal(pressureOffset);
    if (mUnreadable == Unreadable::None) {
        // Every sample before the record takes the offsets, added when the log is handed out.
        mPendingCorrections.push_back({mLog->getArray("Samples")->size(), altitudeOffset, pascal});
        return;
    }
    // Added now, failing on the first sample that holds no number, with the samples before it
    // changed: once a log is handed out, or for as long as such a sample stays.
    settleSamples();
    forEachSample(*mLog->getArray("Samples"), [&](std::size_t, Vellum::LogContainer& sample) {
        if (sample.hasProperty("Altitude"))
            sample.setInt("Altitude", clampToInteger<std::int32_t>(sample.getDouble("Altitude") +
                                                                   altitudeOffset));
        if (sample.hasProperty("SeaLevelPressure"))
            sample.setInt("SeaLevelPressure", clampToInteger<std::int32_t>(
                                                  sample.getDouble("SeaLevelPressure") + pascal));
    });
    mUnreadable = Unreadable::None;
}

namespace {

// x -> min(high, max(low, x + shift)): one offset added and clamped to 32 bits, or several in
// a row, since two of these in a row are again one.
struct ClampedShift {
    std::int64_t shift = 0;
    std::int64_t low = std::numeric_limits<std::int32_t>::min();
    std::int64_t high = std::numeric_limits<std::int32_t>::max();

    std::int32_t operator()(std::int32_t x) const {
        return static_cast<std::int32_t>(std::min(high, std::max(low, x + shift)));
    }
    // This one, then `next`.
    ClampedShift then(const ClampedShift& next) const {
        const std::int64_t low2 = low + next.shift;
        const std::int64_t high2 = high + next.shift;
        return {shift + next.shift, std::min(std::max(low2, next.low), next.high),
                std::max(std::min(high2, next.high), next.low)};
    }
};

}  // namespace

void PMemExerciseParser::settleSamples() const {
    std::vector<PendingCorrection> pending;
    pending.swap(mPendingCorrections);
    SampleIndex index;
    std::swap(index, mSampleIndex);
    mUnreadable = Unreadable::Unknown;
    if ((pending.empty() && index.removedCount == 0) || !mLog->hasProperty("Samples")) return;
    auto samples = mLog->getArray("Samples");
    const auto removed = [&index](std::size_t i) {
        return i < index.removed.size() && index.removed[i];
    };

    if (!pending.empty()) {
        // A sample takes the offsets of every record after it, one at a time, each sum
        // clamped: the first as the number it holds, the rest as one clamped shift.
        const std::size_t count = pending.size();
        std::vector<ClampedShift> altitudeAfter(count + 1), pressureAfter(count + 1);
        for (std::size_t k = count; k-- > 0;) {
            altitudeAfter[k] = ClampedShift{pending[k].altitude}.then(altitudeAfter[k + 1]);
            pressureAfter[k] = ClampedShift{pending[k].pascal}.then(pressureAfter[k + 1]);
        }
        std::size_t first = 0;
        forEachSample(*samples, [&](std::size_t i, Vellum::LogContainer& sample) {
            while (first < count && pending[first].samples <= i) ++first;
            if (first == count || removed(i)) return;
            if (sample.hasProperty("Altitude"))
                sample.setInt("Altitude",
                              altitudeAfter[first + 1](clampToInteger<std::int32_t>(
                                  sample.getDouble("Altitude") + pending[first].altitude)));
            if (sample.hasProperty("SeaLevelPressure"))
                sample.setInt("SeaLevelPressure",
                              pressureAfter[first + 1](clampToInteger<std::int32_t>(
                                  sample.getDouble("SeaLevelPressure") + pending[first].pascal)));
        });
    }
    if (index.removedCount != 0) eraseSamples(*samples, index.removed);
}

}  // namespace Logging
