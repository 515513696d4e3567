#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "legacy/model/windows/HrFilter.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/windows/MoveWindow.h"

namespace Vellum {

// The windows of one move. Fed the move's samples and events in time order, it opens and
// closes laps, automatic laps, activities, intervals and pool lengths, derives heart rate from
// R-R intervals, and at the end fills the move header and hands out the closed windows as
// timeline samples sorted by their end time.
//
// Errors other than a bad activity event or a sample value a window cannot read (a missing
// "Time", "Duration" or "Distance" where a rule needs one) reach the caller.
class WindowManager {
public:
    WindowManager();

    // Window times are the start plus their end offset, followed by `suffix` (a zone text).
    void setStartTime(const boost::posix_time::ptime& start, const std::string& suffix);
    // The activity of the move as a whole, given to the Move window.
    void setMoveActivityType(int activityType) { mMoveActivityType = activityType; }

    void processNewSample(const std::shared_ptr<LogContainer>& sample);
    // Only the first event of the sample's "Events" is read.
    void processNewEvent(const std::shared_ptr<LogContainer>& sample);
    // Swimming figures of the newest open window of `type` from the pool lengths it covers.
    void swimmingCalculate(MoveWindow::WindowType type, double time);
    // Closes what is left at `end` seconds and fills a zero "Duration" and "Distance" of the
    // header from the Move window.
    void finalize(double end, const std::shared_ptr<LogContainer>& header);
    std::shared_ptr<LogArray> getWindows(LogContainer::ContainerType kind,
                                         const std::string& source);

    const std::list<MoveWindow>& windows() const { return mWindows; }

private:
    MoveWindow& open(MoveWindow::WindowType type, double time, double startDistance = 0);
    void close(MoveWindow& window, double time);
    MoveWindow* newest(MoveWindow::WindowType type);
    MoveWindow* newestOpen(MoveWindow::WindowType type);
    MoveWindow* oldest(MoveWindow::WindowType type);
    bool anyClosed(MoveWindow::WindowType type) const;
    void openMoveAndLap(double time);
    void readIntervals(LogContainer& sample);
    void addInterval(uint32_t interval);

    void lapEvent(const std::string& type, LogContainer& data, LogContainer& sample, double t);
    void activityEvent(LogContainer& data, double t);
    void swimmingEvent(const std::string& type, LogContainer& data, LogContainer& sample, double t);

    std::list<MoveWindow> mWindows;
    bool mSwimming = false;
    int mActivityType = 0;
    int mMoveActivityType = 0;
    double mPauseStart = 0;
    double mActivityDistance = 0;
    double mLastDistance = 0;
    boost::posix_time::ptime mStartTime;
    std::string mTimeSuffix;
    HrFilterState mHrFilter;

    // Reused for every sample so that feeding a move allocates nothing per sample.
    MoveWindow::SampleValues mSampleValues;
    std::vector<double> mHrValues;
};

}  // namespace Vellum
