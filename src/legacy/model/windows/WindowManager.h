#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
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

    // Every window opened so far. The swimming styles of the pool lengths are settled when the
    // windows are handed out. A window that can never be handed out (an interval that a later
    // interval lap left open: only the newest interval is ever closed) takes no samples, and
    // automatic laps past the first few take theirs only once one of them closes (before that
    // none is handed out): their figures are those of closed windows only.
    const std::list<MoveWindow>& windows() const { return mWindows; }

    // Samples, pauses and strokes given to windows so far, one for each window that took one,
    // those given late to automatic laps included.
    // They are bounded by what the move gives: past a budget of updates for each sample, event
    // and end, and a floor, the call and every later one throw std::length_error.
    std::uint64_t windowFeeds() const { return mWindowFeeds; }
    // Bytes held for the automatic laps that wait: what came since the oldest of them opened.
    std::size_t keptBytes() const;

private:
    // A window's place among those of its type, and its place in the order of opening.
    struct Slot {
        MoveWindow* window;
        std::size_t serial;
    };
    // The windows of one type in the order of opening, those still open, and the first closed.
    struct TypeIndex {
        std::vector<Slot> all;
        std::set<std::size_t> open;
        std::size_t firstClosed = SIZE_MAX;
    };
    // A sample, pause or stroke kept for the automatic laps that have not taken it yet. Its
    // numbers follow those of the feed before it in mKeptValues: a sample's time and the
    // values it holds that a window reads, then its heart rates; a pause's start and end.
    struct Feed {
        enum Kind : std::uint8_t { kSample, kPause, kStroke } kind;
        std::uint8_t fields;    // kSample: the values it holds, a bit a field
        std::uint8_t state;     // kSample: its time read, its failure and whether with a message
        std::uint32_t hr;       // kSample: how many heart rates
        std::uint32_t message;  // kSample failed with a message: its place in mKeptMessages
    };
    struct Waiting {
        MoveWindow* window;
        std::size_t from;    // the first feed it has not taken
        std::size_t values;  // that feed's first number in mKeptValues
    };
    // A style change names the pool lengths opened before it that started no earlier than
    // `from`; the newest change that names a length gives its style.
    struct StyleChange {
        std::size_t serial;
        double from;
        std::string style;
    };

    MoveWindow& add(MoveWindow::WindowType type, int activityId, double time, bool swimming,
                    double startDistance);
    MoveWindow& open(MoveWindow::WindowType type, double time, double startDistance = 0);
    void close(MoveWindow& window, double time);
    MoveWindow* newest(MoveWindow::WindowType type);
    MoveWindow* newestOpen(MoveWindow::WindowType type);
    MoveWindow* oldest(MoveWindow::WindowType type);
    bool anyClosed(MoveWindow::WindowType type) const;
    void openMoveAndLap(double time);
    void readIntervals(LogContainer& sample);
    void addInterval(uint32_t interval);
    // Drops the windows closed since the last pass from the list of open ones.
    void forgetClosed();
    // The automatic laps that waited take what they missed and every later sample.
    void catchUp();
    // Counts `feeds` window updates against the budget, or throws before any is made.
    void charge(std::uint64_t feeds);
    void keep(Feed::Kind kind, double start = 0, double end = 0);
    void settleStyles();

    void lapEvent(const std::string& type, LogContainer& data, LogContainer& sample, double t);
    void activityEvent(LogContainer& data, double t);
    void swimmingEvent(const std::string& type, LogContainer& data, LogContainer& sample, double t);

    std::list<MoveWindow> mWindows;
    // Every event finds the windows it changes through these, without walking over the others.
    std::array<TypeIndex, MoveWindow::kWindowTypeCount> mByType;
    std::unordered_map<const MoveWindow*, std::size_t> mPlaceInType;
    // The open windows that take samples, pauses and strokes as they come.
    std::vector<MoveWindow*> mOpen;
    std::uint64_t mWindowFeeds = 0;
    std::uint64_t mSteps = 0;  // samples, events and the end given so far
    bool mOverBudget = false;
    // Automatic laps opened before any closed, and what came since the oldest of them opened.
    // The first few take their samples as they come instead (see kEagerAutoLaps).
    std::vector<Waiting> mWaiting;
    std::size_t mEagerAutoLaps = 0;
    std::vector<Feed> mKept;
    std::vector<double> mKeptValues;
    std::vector<std::string> mKeptMessages;
    MoveWindow::SampleValues mReplayed;  // a kept sample as the windows take it
    // The first interval that a later interval lap left open: the oldest open one from then
    // on. It takes pauses only, as its duration is read; later ones left open take nothing.
    MoveWindow* mOldestLeftOpen = nullptr;
    // Pool lengths that no interval has taken yet, in the order of opening.
    std::vector<MoveWindow*> mUntakenLengths;
    std::vector<StyleChange> mStyleChanges;  // not yet given to the pool lengths
    bool mAnyLengthStart = false;
    double mLatestLengthStart = 0;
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
