#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/windows/HrFilter.h"
#include "legacy/model/windows/MoveWindow.h"

namespace Vellum {

// The window manager as it was, walking over every window for each event: the reference the
// indexed one must agree with.
class ReferenceWindowManager {
public:
    ReferenceWindowManager();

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
    // Samples, pauses and strokes taken, one for each open window that took one.
    std::uint64_t windowFeeds() const { return mWindowFeeds; }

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
    std::uint64_t mWindowFeeds = 0;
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
