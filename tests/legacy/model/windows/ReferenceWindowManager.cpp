/*
 * Turns a stream of samples and events into the windows of a move: laps, auto laps, activities,
 * pool lengths and intervals, kept in mWindows in the order they opened. Samples feed the open
 * windows and the running distance, and their beat intervals pass through one heart-rate filter
 * that the manager keeps throughout. Events open and close windows, switch the activity and turn
 * cumulative pool readings into lengths. setStartTime belongs before the first close, which uses
 * its values; finalize ends the remaining windows, and getWindows then returns the closed ones
 * sorted by time.
 */
#include "legacy/model/windows/ReferenceWindowManager.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogModelKinds.h"
#include "platform/json/Value.h"

namespace Vellum {

namespace {

using Resource = WindowResource;

const int kSwimmingActivity = 6;
const int kTriathlonActivity = 19;
const int kUndefinedActivity = 99;
// Filter outputs outside this range are not a heart rate.
const int kMinPlausibleHr = 41;
// Both ends are accepted. The 0 that the filter shows before its first lock falls outside, and so
// does the 240 of a 250 ms interval.
const int kMaxPlausibleHr = 239;
// The in-place JSON search goes level by level and needs the two keys apart, while the container
// takes the joined path.
const std::string kRR = "R-R";
const std::string kIbi = "IBI";
const std::string kRRIbi = "R-R.IBI";
const std::string kDistance = "Distance";

// Minimum, maximum and running average of one pool-length figure.
struct Spread {
    double min = 0;
    double max = 0;
    double avg = 0;

    // count is the 1-based number of this value, so the caller raises it first; without the case
    // for 1, min would stay at its initial 0. The values 10, 14, 18 give the averages 10, (10 * 1
    // + 14) / 2 = 12 and (12 * 2 + 18) / 3 = 14.
    void add(double value, int count) {
        if (count == 1) {
            min = max = value;
        } else {
            min = std::min(min, value);
            max = std::max(max, value);
        }
        avg = (avg * (count - 1) + value) / count;
    }
};

}  // namespace

// Ring and filter are set up once and not per sample, because smoothing and lock carry over from
// one sample to the next.
ReferenceWindowManager::ReferenceWindowManager() {
    ibiBuffer_initS(&mHrFilter);
    hrFilter_initS(&mHrFilter);
}

// Only stores the values: close hands both to the window, and getWindows removes the suffix again
// before it parses the times.
void ReferenceWindowManager::setStartTime(const boost::posix_time::ptime& start,
                                          const std::string& suffix) {
    mStartTime = start;
    mTimeSuffix = suffix;
}

// The window takes mActivityType and mSwimming as they are now, so a change of activity has to be
// stored before this call.
MoveWindow& ReferenceWindowManager::open(MoveWindow::WindowType type, double time,
                                         double startDistance) {
    mWindows.emplace_back(type, mActivityType, time, mSwimming, startDistance);
    return mWindows.back();
}

void ReferenceWindowManager::close(MoveWindow& window, double time) {
    window.finalize(mStartTime, mTimeSuffix, time);
}

// May return a window that is already finalized; newestOpen is the one to use where the window
// must still be open. Null means that no window has this type.
MoveWindow* ReferenceWindowManager::newest(MoveWindow::WindowType type) {
    for (auto it = mWindows.rbegin(); it != mWindows.rend(); ++it)
        if (it->getType() == type) return &*it;
    return nullptr;
}

MoveWindow* ReferenceWindowManager::newestOpen(MoveWindow::WindowType type) {
    for (auto it = mWindows.rbegin(); it != mWindows.rend(); ++it)
        if (it->getType() == type && !it->isFinalized()) return &*it;
    return nullptr;
}

// The event handlers call it with Move to find out whether the move has begun.
MoveWindow* ReferenceWindowManager::oldest(MoveWindow::WindowType type) {
    for (auto& window : mWindows)
        if (window.getType() == type) return &window;
    return nullptr;
}

bool ReferenceWindowManager::anyClosed(MoveWindow::WindowType type) const {
    for (const auto& window : mWindows)
        if (window.getType() == type && window.isFinalized()) return true;
    return false;
}

// The Move takes the type of the whole move and no swimming flag, while the Lap goes through open
// and takes the current activity.
void ReferenceWindowManager::openMoveAndLap(double time) {
    mWindows.emplace_back(MoveWindow::Move, mMoveActivityType, time, false, 0);
    open(MoveWindow::Lap, time);
}

// The filter keeps its last rate when it refuses an interval, so a refused one can still add a
// value. Rates are stored as beats per second: 90 bpm becomes 1.5.
void ReferenceWindowManager::addInterval(uint32_t interval) {
    mHrFilter.ibi = static_cast<uint16_t>(interval);
    ibiBuffer_newIbiS(&mHrFilter);
    hrFilter_newIbiS(&mHrFilter);
    if (mHrFilter.hr >= kMinPlausibleHr && mHrFilter.hr <= kMaxPlausibleHr)
        mHrValues.push_back(mHrFilter.hr / 60.0);
}

void ReferenceWindowManager::readIntervals(LogContainer& sample) {
    // JSON samples are read in place; an element that is no integer, or any other kind of
    // sample, takes the container's way and its errors.
    size_t done = 0;
    if (sample.getContainerType() == LogContainer::JSON) {
        // The cast relies on the container type checked just above.
        const sjson::Value& value = *static_cast<LogContainerJsonImpl&>(sample).mpValue;
        if (value.type() != sjson::Value::Type::Object) return;
        const auto rr = value.getObject().find(kRR);
        if (rr == value.getObject().end() || rr->second.type() != sjson::Value::Type::Object)
            return;
        const auto ibi = rr->second.getObject().find(kIbi);
        if (ibi == rr->second.getObject().end()) return;
        if (ibi->second.type() == sjson::Value::Type::Array) {
            for (const sjson::Value& interval : ibi->second.getArray()) {
                if (!interval.isInteger()) break;
                addInterval(static_cast<uint32_t>(interval.getUInt64()));
                ++done;
            }
            // An empty array ends here too, with 0 of 0 elements read.
            if (done == ibi->second.getArray().size()) return;
        }
    } else if (!sample.hasProperty(kRRIbi)) {
        return;
    }
    const auto intervals = sample.getArray(kRRIbi);
    const size_t count = intervals->size();
    // The first done elements are already in the filter. For 800, 810 and a text the loop starts
    // at index 2; starting at 0 would feed two intervals twice and distort the filter's clock and
    // ring.
    for (size_t i = done; i < count; ++i) addInterval(intervals->getUint(i));
}

void ReferenceWindowManager::processNewSample(const std::shared_ptr<LogContainer>& sample) {
    // Rates of the previous sample must go first, or the windows would receive them again. The
    // intervals are read before the window loop so that this list is complete when it is handed
    // over.
    mHrValues.clear();
    readIntervals(*sample);
    double distance = 0;
    // A missing or zero distance leaves the last known one in place; manual laps and the Stop
    // event use it later.
    if (MoveWindow::SampleValues::readNumber(*sample, kDistance, distance) && distance > 0)
        mLastDistance = distance;
    // The sample is read once for all windows; each window that is still open takes it.
    mSampleValues.read(*sample);
    for (auto& window : mWindows) {
        // Counts only deliveries to open windows, although the call below goes to every window.
        if (!window.isFinalized()) ++mWindowFeeds;
        window.processNewSample(mSampleValues, mHrValues);
    }
}

// Handles only the first entry of Events. Its kind selects the handler; unknown kinds are ignored,
// and so are lap, activity and swimming events without a Type.
void ReferenceWindowManager::processNewEvent(const std::shared_ptr<LogContainer>& sample) {
    const double t = sample->getDouble("Time");
    const auto first = sample->getArray("Events")->getContainer(0);
    std::string kind;
    const auto data = first->getContainer(0, kind);
    if (!data) return;

    if (kind == "Pause") {
        // Without a move, a pause event of either state opens Move and Lap and does nothing else.
        if (!oldest(MoveWindow::Move)) {
            openMoveAndLap(t);
        } else if (data->getBool("State")) {
            // Pausing only notes the time. The windows get the whole span when the move resumes.
            mPauseStart = t;
        } else {
            for (auto& window : mWindows) {
                if (!window.isFinalized()) ++mWindowFeeds;
                window.processPause(mPauseStart, t);
            }
            mPauseStart = 0;
        }
    } else if (kind == "Lap") {
        if (data->hasProperty("Type")) lapEvent(data->getString("Type"), *data, *sample, t);
    } else if (kind == "Activity") {
        if (data->hasProperty("Type")) activityEvent(*data, t);
    } else if (kind == "Swimming") {
        if (data->hasProperty("Type")) swimmingEvent(data->getString("Type"), *data, *sample, t);
    }
}

void ReferenceWindowManager::lapEvent(const std::string& type, LogContainer& data, LogContainer&,
                                      double t) {
    if (type == "Distance") {
        // The figures of the finished lap come from the event itself. The first such event may
        // find no auto lap and then only opens one.
        if (MoveWindow* autoLap = newest(MoveWindow::AutoLap)) {
            autoLap->setResource(Resource::Duration, data.getDouble("Duration"));
            autoLap->setResource(Resource::Distance, data.getDouble("Distance"));
            close(*autoLap, t);
        }
        open(MoveWindow::AutoLap, t, data.getDouble("Distance"));
    } else if (type == "Manual") {
        if (MoveWindow* lap = newest(MoveWindow::Lap)) {
            // In the pool the lap's distance is the growth of mLastDistance since it opened, such
            // as 300 - 200 = 100. swimmingCalculate looks for an open target and does nothing
            // without one, so close has to come last.
            if (mSwimming) {
                lap->setResource(Resource::Distance, mLastDistance - lap->getStartDistance());
                swimmingCalculate(MoveWindow::Lap, 0);
            }
            close(*lap, t);
        }
        open(MoveWindow::Lap, t, mLastDistance);
    } else if (type == "Interval") {
        open(MoveWindow::Interval, t);
    } else if (type == "High Interval" || type == "Low Interval") {
        if (MoveWindow* interval = newest(MoveWindow::Interval)) {
            interval->setResource(Resource::Duration, data.getDouble("Duration"));
            interval->setResource(Resource::Distance, data.getDouble("Distance"));
            close(*interval, t);
        }
        open(MoveWindow::Interval, t);
    } else if (type == "Start") {
        // The move may already exist because a pause event opened it; a second Move and Lap must
        // not be added.
        if (oldest(MoveWindow::Move)) {
            ____debugOut(
                LOG_LEVEL_ERROR, __FILE__, __LINE__,
                "ReferenceWindowManager::processNewEvent Move window created before Start-event");
            return;
        }
        openMoveAndLap(t);
    } else if (type == "Stop") {
        // Stop leaves the Move open, and finalize closes it. Pauses are taken off the duration: a
        // start at 5, a stop at 605 and 60 paused give 540.
        if (MoveWindow* move = oldest(MoveWindow::Move)) {
            move->setResource(Resource::Duration,
                              t - move->getStartTime() - move->getPauseDuration());
            move->setResource(Resource::Distance, mLastDistance);
        }
    }
}

// Ends the current activity and starts the next. If the type cannot be read, no window changes and
// mActivityType keeps its value, since it is assigned last in the try block.
void ReferenceWindowManager::activityEvent(LogContainer& data, double t) {
    std::string type;
    try {
        type = data.getString("Type");
        // The range test below is negated so that NaN fails it as well; converting NaN or a too
        // large number to int is undefined.
        const double activityType = data.getDouble("ActivityType");
        // A number no activity id can be is as unreadable as a missing one.
        if (!(std::fabs(activityType) < 2147483648.0))
            throw std::out_of_range("activity type out of range");
        mActivityType = static_cast<int>(activityType);
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WindowManager::processNewEvent Error while getting activity type");
        return;
    }
    // A triathlon's legs that the watch leaves unnamed are kept apart from a real activity.
    if (mMoveActivityType == kTriathlonActivity && type == "Not Specified Sport")
        mActivityType = kUndefinedActivity;
    // Set after the triathlon rule and before the open calls below, which pass it to the new
    // windows.
    mSwimming = mActivityType == kSwimmingActivity;

    if (MoveWindow* activity = newest(MoveWindow::Activity)) {
        // Distance is treated as a reading that runs on across activities, so the reading at the
        // previous end is taken off: after 1500, a reading of 41500 leaves 40000. The copy keeps
        // the full 41500 for the next activity, since setResource overwrites the window's value.
        const double distance = activity->getResource(Resource::Distance).getValue();
        if (mActivityDistance != 0)
            activity->setResource(Resource::Distance, std::max(distance - mActivityDistance, 0.0));
        close(*activity, t);
        if (distance > 0) mActivityDistance = distance;
    }
    if (MoveWindow* lap = newestOpen(MoveWindow::Lap)) lap->setActivityId(mActivityType);

    // Ends at most one auto lap, the first open one that follows a closed one. While no auto lap
    // has been closed, an open one stays open.
    bool closedAutoLapSeen = false;
    for (auto& window : mWindows) {
        if (window.getType() != MoveWindow::AutoLap) continue;
        if (window.isFinalized()) {
            closedAutoLapSeen = true;
        } else if (closedAutoLapSeen) {
            close(window, t);
            break;
        }
    }
    open(MoveWindow::Activity, t);
    open(MoveWindow::AutoLap, t);
}

void ReferenceWindowManager::swimmingEvent(const std::string& type, LogContainer& data,
                                           LogContainer& sample, double t) {
    if (type == "Turn") {
        // Opened at time 100 and distance 50 and turned at 140 and 75, the length gets 40, 25 and
        // a speed of 0.625. The first turn finds no length and only opens one.
        if (MoveWindow* length = newest(MoveWindow::PoolLength)) {
            // The length holds the move's distance and time at its opening.
            const double distance =
                sample.getDouble("Distance") - length->getResource(Resource::Distance).getValue();
            const double seconds =
                sample.getDouble("Time") - length->getResource(Resource::Duration).getValue();
            mLastDistance += distance;
            length->setResource(Resource::Duration, seconds);
            length->setResource(Resource::Distance, distance);
            if (seconds != 0) {
                const double speed = distance / seconds;
                length->setResource(Resource::Speed, speed, speed, speed);
            }
            close(*length, t);
        }
        MoveWindow& length = open(MoveWindow::PoolLength, t);
        // Opening readings, not results; the next turn replaces both with differences.
        length.setResource(Resource::Duration, sample.getDouble("Time"));
        length.setResource(Resource::Distance, sample.getDouble("Distance"));
    } else if (type == "StyleChange") {
        if (!mWindows.empty()) {
            // Read on demand, so the property is not touched when there is no interval or length
            // to label.
            const auto style = [&data] { return data.getString("PrevPoolLengthStyle"); };
            MoveWindow* reference = newestOpen(MoveWindow::Interval);
            if (reference) {
                reference->setResource(Resource::SwimmingStyle, style());
                // Has to run before close, because only an open interval is found as the target.
                swimmingCalculate(MoveWindow::Interval, t);
                close(*reference, t);
            } else {
                // Without an open interval the window opened last sets the limit, and only lengths
                // that started no earlier are labelled.
                reference = &mWindows.back();
            }
            // The lengths since the reference opened were swum in the style that just ended.
            for (auto& window : mWindows)
                if (window.getType() == MoveWindow::PoolLength &&
                    window.getStartTime() >= reference->getStartTime())
                    window.setResource(Resource::SwimmingStyle, style());
        }
        // The time at opening, which swimmingCalculate later subtracts to get the interval's
        // duration.
        open(MoveWindow::Interval, t).setResource(Resource::Duration, sample.getDouble("Time"));
    } else if (type == "Stroke") {
        for (auto& window : mWindows)
            if (!window.isFinalized()) {
                ++mWindowFeeds;
                window.processValue(Resource::Strokes, 1, 0);
            }
    }
}

// Gathers the finished pool lengths that belong to the newest open window of this type and writes
// their figures to it. time matters only for an Interval, so the other callers pass 0.
void ReferenceWindowManager::swimmingCalculate(MoveWindow::WindowType type, double time) {
    if (!mSwimming) return;
    MoveWindow* target = newestOpen(type);
    if (!target) return;

    int lengths = 0;
    Spread strokes, strokeRate, swolf, speed;
    double distanceSum = 0;
    double durationSum = 0;
    for (auto it = mWindows.rbegin(); it != mWindows.rend(); ++it) {
        MoveWindow& window = *it;
        if (type == MoveWindow::Interval) {
            // Intervals skip lengths that an earlier run has marked. Laps and activities ignore
            // the mark and stop at their own newest window instead, so a length used by an
            // interval can still count for a lap.
            if (window.isLengthUsed()) continue;
        } else if (window.getType() == type) {
            break;  // the lengths before this window belong to an earlier one
        }
        // A length that is still open holds its opening readings and would spoil the sums.
        if (window.getType() != MoveWindow::PoolLength || !window.isFinalized()) continue;
        window.setLengthUsed(true);
        ++lengths;
        strokes.add(window.getResource(Resource::Strokes).getValue(), lengths);
        strokeRate.add(window.getResource(Resource::StrokeRate).getValue(), lengths);
        swolf.add(window.getResource(Resource::Swolf).getValue(), lengths);
        speed.add(window.getResource(Resource::Speed).getValue(), lengths);
        distanceSum += window.getResource(Resource::Distance).getValue();
        durationSum += window.getResource(Resource::Duration).getValue();
    }

    if (type == MoveWindow::Interval) {
        // An interval's Duration holds the move time at its opening until it closes.
        for (auto it = mWindows.rbegin(); it != mWindows.rend(); ++it) {
            if (it->getType() != MoveWindow::Interval || it->isFinalized()) continue;
            // Opened at 100 and closed at 400 with 30 paused, an interval lasts 270. This replaces
            // the sum of the length times as the divisor for the average speed.
            const double duration =
                time - it->getResource(Resource::Duration).getValue() - it->getPauseDuration();
            it->setResource(Resource::Duration, duration);
            durationSum = duration;
        }
    }

    if (lengths > 0) {
        target->setResource(Resource::Strokes, strokes.min, strokes.max, strokes.avg);
        target->setResource(Resource::StrokeRate, strokeRate.min, strokeRate.max, strokeRate.avg);
        target->setResource(Resource::Swolf, swolf.min, swolf.max, swolf.avg);
        // The average speed is total distance over total time, not the mean of the speeds: 25 in
        // 20 and 25 in 30 give 50 / 50 = 1.0, where the mean would be 1.04. The test also prevents
        // a division by zero.
        if (distanceSum > 0 && durationSum != 0)
            target->setResource(Resource::Speed, speed.min, speed.max, distanceSum / durationSum);
    }
    // A lap's distance was already set by the caller from mLastDistance and must not be
    // overwritten.
    if (type != MoveWindow::Lap) target->setResource(Resource::Distance, distanceSum);
}

void ReferenceWindowManager::finalize(double end, const std::shared_ptr<LogContainer>& header) {
    for (auto it = mWindows.rbegin(); it != mWindows.rend(); ++it) {
        MoveWindow& window = *it;
        switch (window.getType()) {
            case MoveWindow::Move: {
                try {
                    // Only a 0 in the header is replaced, and only by a positive value. The Move's
                    // own Duration comes first; if it has none, the end time less start and pauses
                    // is used.
                    if (header->getDouble("Duration") == 0) {
                        const Resource& duration = window.getResource(Resource::Duration);
                        const double value = duration.hasAverage() ? duration.getValue()
                                                                   : end - window.getStartTime() -
                                                                         window.getPauseDuration();
                        if (value > 0) {
                            ____debugOut(
                                LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                "ReferenceWindowManager::finalize: Update Duration in Header "
                                "from 0 to %f",
                                value);
                            header->setDouble("Duration", value);
                        }
                    }
                    const Resource& distance = window.getResource(Resource::Distance);
                    if (header->getDouble("Distance") == 0 && distance.hasAverage() &&
                        distance.getValue() > 0) {
                        ____debugOut(
                            LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                            "ReferenceWindowManager::finalize: Update Distance in Header from 0 "
                            "to %f",
                            distance.getValue());
                        header->setDouble("Distance", distance.getValue());
                    }
                } catch (const std::exception& e) {
                    // An error in the header is only logged, so that the Move is still matched and
                    // closed below.
                    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                 "ReferenceWindowManager::finalize: Failed to check header: '%s'",
                                 e.what());
                }
                // Placed after the header update, so the match sees the values filled in above.
                window.matchWithContainer(header);
                close(window, end);
                break;
            }
            case MoveWindow::Activity:
                if (window.isFinalized()) break;
                swimmingCalculate(MoveWindow::Activity, 0);
                if (mActivityDistance != 0)
                    window.setResource(Resource::Distance,
                                       std::max(window.getResource(Resource::Distance).getValue() -
                                                    mActivityDistance,
                                                0.0));
                close(window, end);
                break;
            case MoveWindow::Lap:
                // A move without manual laps has no Lap window in the output.
                if (window.isFinalized() || !anyClosed(MoveWindow::Lap)) break;
                if (mSwimming) {
                    window.setResource(Resource::Distance,
                                       mLastDistance - window.getStartDistance());
                    swimmingCalculate(MoveWindow::Lap, 0);
                }
                close(window, end);
                break;
            case MoveWindow::AutoLap:
                // As with laps, a move in which no auto lap was ever closed gets none in the
                // output.
                if (window.isFinalized() || !anyClosed(MoveWindow::AutoLap)) break;
                close(window, end);
                break;
            default:
                // Pool lengths and intervals still open at the end are incomplete.
                break;
        }
    }
}

// Builds a new array on each call and leaves the windows as they are, so windows still open are
// simply left out.
std::shared_ptr<LogArray> ReferenceWindowManager::getWindows(LogContainer::ContainerType kind,
                                                             const std::string& source) {
    const auto out = newLogArray(kind);
    for (const auto& window : mWindows)
        if (window.isFinalized()) out->push_back(window.makeContainer(kind, source).get(), "");

    // Each time text is parsed once however often the sort compares it.
    std::unordered_map<std::string, double> keys;
    const std::string suffix = mTimeSuffix;
    out->sortDouble("TimeISO8601", [&keys, &suffix](const std::string& text) {
        const auto known = keys.find(text);
        if (known != keys.end()) return known->second;
        std::string plain = text;
        std::replace(plain.begin(), plain.end(), 'T', ' ');
        // An empty suffix would be found at once and erase nothing, and the loop would never end.
        if (!suffix.empty())
            for (size_t at = plain.find(suffix); at != std::string::npos;
                 at = plain.find(suffix, at))
                plain.erase(at, suffix.size());
        // time_from_string expects a space between date and time, hence the replaced T. With the
        // suffix gone, a text ending in T10:00:00+02:00 is sorted by its local 10:00:00.
        const boost::posix_time::ptime time = boost::posix_time::time_from_string(plain);
        // Present-day microseconds since 1970 stay well below 2^53, so the double holds them
        // exactly.
        const double key = static_cast<double>(
            (time - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
                .total_microseconds());
        keys.emplace(text, key);
        return key;
    });
    return out;
}

}  // namespace Vellum
