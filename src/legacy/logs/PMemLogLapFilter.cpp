#include "legacy/logs/PMemLogLapFilter.h"

#include <cmath>

namespace Logging {

namespace {

constexpr int kStopPause = 30;

// Samples may hold anything a subclass put there: a key of another type reads as absent.
double pauseType(const Vellum::LogContainer& sample) {
    try {
        return sample.hasProperty("Events.Pause.Type") ? sample.getDouble("Events.Pause.Type") : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

bool isManualLap(const Vellum::LogContainer& sample) {
    try {
        return sample.hasProperty("Events.Lap.Type") &&
               sample.getString("Events.Lap.Type") == "Manual";
    } catch (const std::exception&) {
        return false;
    }
}

bool timeOf(const Vellum::LogContainer& sample, double& time) {
    if (!sample.hasProperty("Time")) return false;
    try {
        time = sample.getDouble("Time");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// At most ExtraLapOffset before the event; a difference that is not a number never is.
bool justBefore(double eventTime, double lapTime) {
    const double difference = eventTime - lapTime;
    return !std::isnan(difference) && difference <= PMemLogLapFilter::ExtraLapOffset;
}

}  // namespace

constexpr double PMemLogLapFilter::ExtraLapOffset;

PMemLogLapFilter::PMemLogLapFilter(const std::shared_ptr<Vellum::LogContainer>& log)
    : PMemLogReverseFilter(log, "Samples") {
    if (!mArray) return;
    for (size_t index = mArray->size(); index-- > 0;) {
        if (pauseType(*mArray->getContainer(index)) == kStopPause) {
            mHasStopEvent = true;
            break;
        }
    }
}

bool PMemLogLapFilter::doFilter(size_t index) {
    auto sample = mArray->getContainer(index);
    if (pauseType(*sample) == kStopPause && !mStopSeen) {
        mStopSeen = true;
        mStopHasTime = timeOf(*sample, mStopTime);
        return false;
    }
    double time;
    if (sample->hasProperty("Events.Activity") && timeOf(*sample, time)) {
        mActivitySeen = true;
        mActivityTime = time;
        return false;
    }
    if (!isManualLap(*sample) || !timeOf(*sample, time)) return false;

    bool remove = false;
    if (mHasStopEvent) {
        if (!mStopSeen)
            remove = true;
        else if (mRemovedCount == 0 && mStopHasTime)
            remove = justBefore(mStopTime, time);
    }
    if (!remove && mActivitySeen) remove = justBefore(mActivityTime, time);
    if (!remove) return false;
    mArray->erase(index);
    mActivitySeen = false;
    return true;
}

}  // namespace Logging
