/*
 * Decides which manual laps to drop by walking the samples from last to first, so that a stop
 * pause or activity change is met before the laps that precede it. The constructor scans once for
 * a stop pause; process() then reduces each sample to its marks, lets removes() judge them in
 * reverse and erases the chosen ones together. The state of removes() carries over from call to
 * call, so samples must reach it in that order and one object serves one pass.
 */
#include "legacy/logs/PMemLogLapFilter.h"

#include <cmath>
#include <vector>

#include "legacy/logs/PMemSampleWalk.h"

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
        // When getDouble throws, time keeps the caller's value, so hasTime has to be checked
        // before it is used.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// At most ExtraLapOffset before the event; a difference that is not a number never is.
bool justBefore(double eventTime, double lapTime) {
    // The difference is negative when the lap, though earlier in the array, carries a later time;
    // that passes too.
    const double difference = eventTime - lapTime;
    return !std::isnan(difference) && difference <= PMemLogLapFilter::ExtraLapOffset;
}

}  // namespace

constexpr double PMemLogLapFilter::ExtraLapOffset;

PMemLogLapFilter::PMemLogLapFilter(const std::shared_ptr<Vellum::LogContainer>& log)
    : PMemLogReverseFilter(log, "Samples") {
    if (!mArray) return;
    // The reverse walk needs to know beforehand whether a stop pause lies ahead, or it could not
    // tell laps after the stop from laps in a log without one.
    forEachSample(*mArray, [this](std::size_t, Vellum::LogContainer& sample) {
        if (!mHasStopEvent && pauseType(sample) == kStopPause) mHasStopEvent = true;
    });
}

PMemLogLapFilter::Marks PMemLogLapFilter::marksOf(const Vellum::LogContainer& sample) {
    Marks marks;
    marks.stopPause = pauseType(sample) == kStopPause;
    marks.activity = sample.hasProperty("Events.Activity");
    marks.manualLap = isManualLap(sample);
    marks.hasTime = timeOf(sample, marks.time);
    return marks;
}

bool PMemLogLapFilter::removes(const Marks& sample) {
    // Only the first stop pause met, the last in the log, is latched; earlier ones fall through to
    // the tests below.
    if (sample.stopPause && !mStopSeen) {
        mStopSeen = true;
        mStopHasTime = sample.hasTime;
        mStopTime = sample.time;
        return false;
    }
    if (sample.activity && sample.hasTime) {
        mActivitySeen = true;
        mActivityTime = sample.time;
        return false;
    }
    if (!sample.manualLap || !sample.hasTime) return false;

    bool remove = false;
    if (mHasStopEvent) {
        // No stop met yet although one exists means that this lap comes after it. With the stop at
        // 100.0, a lap at 98.0 goes and one at 97.0 stays, and this rule applies only while
        // nothing has been removed.
        if (!mStopSeen)
            remove = true;
        else if (mRemovedCount == 0 && mStopHasTime)
            remove = justBefore(mStopTime, sample.time);
    }
    if (!remove && mActivitySeen) remove = justBefore(mActivityTime, sample.time);
    if (!remove) return false;
    // One activity change accounts for at most one lap; a further removal on its account needs
    // another change.
    mActivitySeen = false;
    return true;
}

void PMemLogLapFilter::process() {
    if (!mArray) return;
    // Decided from the last sample to the first, then dropped in one pass: the tree reaches a
    // sample by index only from its front.
    std::vector<Marks> marks;
    forEachSample(*mArray, [&marks](std::size_t, Vellum::LogContainer& sample) {
        marks.push_back(marksOf(sample));
    });
    std::vector<bool> removed(marks.size(), false);
    for (std::size_t index = marks.size(); index-- > 0;) {
        if (!removes(marks[index])) continue;
        removed[index] = true;
        ++mRemovedCount;
    }
    if (mRemovedCount > 0) eraseSamples(*mArray, removed);
}

// Same decision as in process(), for a caller that erases sample by sample from the back.
bool PMemLogLapFilter::doFilter(size_t index) {
    if (!removes(marksOf(*mArray->getContainer(index)))) return false;
    mArray->erase(index);
    return true;
}

}  // namespace Logging
