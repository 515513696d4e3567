// The sensor-source records (cadence, distance, altitude) and the altitude correction.
#include <cmath>
#include <string>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/base/Unit.h"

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

void PMemExerciseParser::altitudeCorrection(double, std::int16_t altitudeOffset,
                                            std::int16_t pressureOffset) {
    if (!mLog->hasProperty("Samples")) return;
    auto samples = mLog->getArray("Samples");
    const std::int32_t pascal = pressureOffsetPascal(pressureOffset);
    // Elements are views into the log: changed in place.
    for (size_t i = 0; i < samples->size(); ++i) {
        auto sample = samples->getContainer(i);
        if (sample->hasProperty("Altitude"))
            sample->setInt("Altitude", clampToInteger<std::int32_t>(sample->getDouble("Altitude") +
                                                                    altitudeOffset));
        if (sample->hasProperty("SeaLevelPressure"))
            sample->setInt("SeaLevelPressure", clampToInteger<std::int32_t>(
                                                   sample->getDouble("SeaLevelPressure") + pascal));
    }
}

}  // namespace Logging
