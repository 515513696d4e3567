#pragma once

#include "legacy/logs/PMemLogReverseFilter.h"

namespace Logging {

// Removes the manual laps a watch records when its lap button is pressed to stop the exercise
// or to change activity: those after the last stop pause (pause type 30), and those at most
// ExtraLapOffset seconds before that pause or before an activity change.
class PMemLogLapFilter : public PMemLogReverseFilter {
public:
    static constexpr double ExtraLapOffset = 2.5;

    explicit PMemLogLapFilter(const std::shared_ptr<Vellum::LogContainer>& log);

    void process() override;

protected:
    bool doFilter(size_t index) override;

private:
    // What the filter reads of a sample.
    struct Marks {
        bool stopPause = false;
        bool activity = false;
        bool manualLap = false;
        bool hasTime = false;
        double time = 0;
    };
    static Marks marksOf(const Vellum::LogContainer& sample);
    // Takes the next sample towards the front; true when it goes.
    bool removes(const Marks& sample);

    // The times of the stop pause and the activity change seen so far: elements of the array
    // are views that an erase in front of them may move, so only their times are kept.
    bool mStopSeen = false;
    bool mStopHasTime = false;
    double mStopTime = 0;
    bool mActivitySeen = false;
    double mActivityTime = 0;
    bool mHasStopEvent = false;
};

}  // namespace Logging
