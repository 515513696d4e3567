#include "legacy/model/windows/WindowManager.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <map>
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
const int kMaxPlausibleHr = 239;
const std::string kRR = "R-R";
const std::string kIbi = "IBI";
const std::string kRRIbi = "R-R.IBI";
const std::string kDistance = "Distance";
// Automatic laps opened before any closed that take their samples as they come, as the legs of
// a triathlon do; those opened after them wait, and what comes meanwhile is kept for them.
// Feeding the first few costs a few window updates a sample; keeping costs the samples' values
// for as long as they wait, which is to the end of a move that has no lap of a distance.
const std::size_t kEagerAutoLaps = 8;
// What a move's windows may cost: window updates for each sample, event and end the move
// gives, and a floor for short moves. A real move updates its few open windows at each
// sample, a dozen at most; only a move whose automatic laps of many sport changes are all
// handed out by one lap of a distance spends more, each over its own samples.
const std::uint64_t kFeedsPerStep = 64;
const std::uint64_t kFeedFloor = std::uint64_t(1) << 21;
// The state bits of a kept sample.
const std::uint8_t kHasTime = 1;
const std::uint8_t kFailed = 2;
const std::uint8_t kFailedWithMessage = 4;

// Minimum, maximum and running average of one pool-length figure.
struct Spread {
    double min = 0;
    double max = 0;
    double avg = 0;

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

WindowManager::WindowManager() {
    ibiBuffer_initS(&mHrFilter);
    hrFilter_initS(&mHrFilter);
}

void WindowManager::setStartTime(const boost::posix_time::ptime& start, const std::string& suffix) {
    mStartTime = start;
    mTimeSuffix = suffix;
}

MoveWindow& WindowManager::add(MoveWindow::WindowType type, int activityId, double time,
                               bool swimming, double startDistance) {
    TypeIndex& index = mByType[type];
    if (type == MoveWindow::Interval && !index.open.empty()) {
        // Only the newest interval is ever closed: the one open till now never will be.
        MoveWindow* left = index.all[*index.open.rbegin()].window;
        const auto fed = std::find(mOpen.rbegin(), mOpen.rend(), left);
        if (fed != mOpen.rend()) {
            mOpen.erase(std::next(fed).base());
            if (!mOldestLeftOpen) mOldestLeftOpen = left;
        }
    }
    mWindows.emplace_back(type, activityId, time, swimming, startDistance);
    MoveWindow& window = mWindows.back();
    mPlaceInType[&window] = index.all.size();
    index.open.insert(index.all.size());
    index.all.push_back({&window, mWindows.size() - 1});
    // No automatic lap is handed out before one closes; till then, past the first few, they
    // only note where they start.
    if (type == MoveWindow::AutoLap && index.firstClosed == SIZE_MAX &&
        mEagerAutoLaps == kEagerAutoLaps) {
        mWaiting.push_back({&window, mKept.size(), mKeptValues.size()});
    } else {
        if (type == MoveWindow::AutoLap && index.firstClosed == SIZE_MAX) ++mEagerAutoLaps;
        mOpen.push_back(&window);
    }
    if (type == MoveWindow::PoolLength) {
        mUntakenLengths.push_back(&window);
        if (!std::isnan(time)) {
            mLatestLengthStart = mAnyLengthStart ? std::max(mLatestLengthStart, time) : time;
            mAnyLengthStart = true;
        }
    }
    return window;
}

void WindowManager::keep(Feed::Kind kind, double start, double end) {
    if (mWaiting.empty()) return;
    Feed feed{kind, 0, 0, 0, 0};
    if (kind == Feed::kSample) {
        const MoveWindow::SampleValues& values = mSampleValues;
        if (values.hasTime) {
            feed.state |= kHasTime;
            mKeptValues.push_back(values.time);
            // A field past a failure is not read, as if the sample did not hold it.
            for (int field = 0; field < MoveWindow::SampleValues::kFieldCount; ++field) {
                if (field >= values.fieldsRead || !values.has[field]) continue;
                feed.fields |= static_cast<std::uint8_t>(1u << field);
                mKeptValues.push_back(values.value[field]);
            }
        }
        if (values.failed) feed.state |= kFailed;
        if (values.failedWithMessage) {
            feed.state |= kFailedWithMessage;
            feed.message = static_cast<std::uint32_t>(mKeptMessages.size());
            mKeptMessages.push_back(values.message);
        }
        feed.hr = static_cast<std::uint32_t>(mHrValues.size());
        mKeptValues.insert(mKeptValues.end(), mHrValues.begin(), mHrValues.end());
    } else if (kind == Feed::kPause) {
        mKeptValues.push_back(start);
        mKeptValues.push_back(end);
    }
    mKept.push_back(feed);
}

std::size_t WindowManager::keptBytes() const {
    std::size_t bytes = mKept.capacity() * sizeof(Feed) + mKeptValues.capacity() * sizeof(double) +
                        mKeptMessages.capacity() * sizeof(std::string);
    for (const std::string& message : mKeptMessages) bytes += message.capacity();
    return bytes;
}

void WindowManager::charge(std::uint64_t feeds) {
    if (mOverBudget || mWindowFeeds + feeds > kFeedFloor + kFeedsPerStep * mSteps) {
        // Once refused, the move stays refused: its windows would lack what was not fed.
        mOverBudget = true;
        throw std::length_error("the move's windows cost more than its samples allow");
    }
    mWindowFeeds += feeds;
}

void WindowManager::catchUp() {
    using Field = MoveWindow::SampleValues::Field;
    std::uint64_t replayed = 0;
    for (const Waiting& waiting : mWaiting) replayed += mKept.size() - waiting.from;
    charge(replayed);
    std::vector<double> hr;
    MoveWindow::SampleValues& values = mReplayed;
    for (const Waiting& waiting : mWaiting) {
        MoveWindow& window = *waiting.window;
        const double* next = mKeptValues.data() + waiting.values;
        for (std::size_t at = waiting.from; at < mKept.size(); ++at) {
            const Feed& feed = mKept[at];
            switch (feed.kind) {
                case Feed::kSample:
                    values.hasTime = (feed.state & kHasTime) != 0;
                    values.has.fill(false);
                    values.fieldsRead = Field::kFieldCount;
                    if (values.hasTime) {
                        values.time = *next++;
                        for (int field = 0; field < Field::kFieldCount; ++field) {
                            if (!(feed.fields & (1u << field))) continue;
                            values.has[field] = true;
                            values.value[field] = *next++;
                        }
                    }
                    values.failed = (feed.state & kFailed) != 0;
                    values.failedWithMessage = (feed.state & kFailedWithMessage) != 0;
                    if (values.failedWithMessage) values.message = mKeptMessages[feed.message];
                    hr.assign(next, next + feed.hr);
                    next += feed.hr;
                    window.processNewSample(values, hr);
                    break;
                case Feed::kPause:
                    window.processPause(next[0], next[1]);
                    next += 2;
                    break;
                case Feed::kStroke:
                    window.processValue(Resource::Strokes, 1, 0);
                    break;
            }
        }
        mOpen.push_back(&window);
    }
    // What was kept is given back rather than held for automatic laps that may never wait.
    std::vector<Waiting>().swap(mWaiting);
    std::vector<Feed>().swap(mKept);
    std::vector<double>().swap(mKeptValues);
    std::vector<std::string>().swap(mKeptMessages);
}

MoveWindow& WindowManager::open(MoveWindow::WindowType type, double time, double startDistance) {
    return add(type, mActivityType, time, mSwimming, startDistance);
}

void WindowManager::close(MoveWindow& window, double time) {
    if (window.isFinalized()) return;
    if (window.getType() == MoveWindow::AutoLap && !mWaiting.empty()) catchUp();
    window.finalize(mStartTime, mTimeSuffix, time);
    TypeIndex& index = mByType[window.getType()];
    const std::size_t place = mPlaceInType.at(&window);
    index.open.erase(place);
    index.firstClosed = std::min(index.firstClosed, place);
}

void WindowManager::forgetClosed() {
    mOpen.erase(std::remove_if(mOpen.begin(), mOpen.end(),
                               [](const MoveWindow* window) { return window->isFinalized(); }),
                mOpen.end());
}

MoveWindow* WindowManager::newest(MoveWindow::WindowType type) {
    const auto& all = mByType[type].all;
    return all.empty() ? nullptr : all.back().window;
}

MoveWindow* WindowManager::newestOpen(MoveWindow::WindowType type) {
    const TypeIndex& index = mByType[type];
    return index.open.empty() ? nullptr : index.all[*index.open.rbegin()].window;
}

MoveWindow* WindowManager::oldest(MoveWindow::WindowType type) {
    const auto& all = mByType[type].all;
    return all.empty() ? nullptr : all.front().window;
}

bool WindowManager::anyClosed(MoveWindow::WindowType type) const {
    return mByType[type].firstClosed != SIZE_MAX;
}

void WindowManager::openMoveAndLap(double time) {
    add(MoveWindow::Move, mMoveActivityType, time, false, 0);
    open(MoveWindow::Lap, time);
}

void WindowManager::addInterval(uint32_t interval) {
    mHrFilter.ibi = static_cast<uint16_t>(interval);
    ibiBuffer_newIbiS(&mHrFilter);
    hrFilter_newIbiS(&mHrFilter);
    if (mHrFilter.hr >= kMinPlausibleHr && mHrFilter.hr <= kMaxPlausibleHr)
        mHrValues.push_back(mHrFilter.hr / 60.0);
}

void WindowManager::readIntervals(LogContainer& sample) {
    // JSON samples are read in place; an element that is no integer, or any other kind of
    // sample, takes the container's way and its errors.
    size_t done = 0;
    if (sample.getContainerType() == LogContainer::JSON) {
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
            if (done == ibi->second.getArray().size()) return;
        }
    } else if (!sample.hasProperty(kRRIbi)) {
        return;
    }
    const auto intervals = sample.getArray(kRRIbi);
    const size_t count = intervals->size();
    for (size_t i = done; i < count; ++i) addInterval(intervals->getUint(i));
}

void WindowManager::processNewSample(const std::shared_ptr<LogContainer>& sample) {
    ++mSteps;
    charge(0);
    mHrValues.clear();
    readIntervals(*sample);
    double distance = 0;
    if (MoveWindow::SampleValues::readNumber(*sample, kDistance, distance) && distance > 0)
        mLastDistance = distance;
    // The sample is read once for all windows; each window that is still open takes it.
    mSampleValues.read(*sample);
    forgetClosed();
    charge(mOpen.size());
    keep(Feed::kSample);
    for (MoveWindow* window : mOpen) window->processNewSample(mSampleValues, mHrValues);
}

void WindowManager::processNewEvent(const std::shared_ptr<LogContainer>& sample) {
    ++mSteps;
    charge(0);
    const double t = sample->getDouble("Time");
    const auto first = sample->getArray("Events")->getContainer(0);
    std::string kind;
    const auto data = first->getContainer(0, kind);
    if (!data) return;

    if (kind == "Pause") {
        if (!oldest(MoveWindow::Move)) {
            openMoveAndLap(t);
        } else if (data->getBool("State")) {
            mPauseStart = t;
        } else {
            forgetClosed();
            charge(mOpen.size() + (mOldestLeftOpen ? 1 : 0));
            for (MoveWindow* window : mOpen) window->processPause(mPauseStart, t);
            if (mOldestLeftOpen) mOldestLeftOpen->processPause(mPauseStart, t);
            keep(Feed::kPause, mPauseStart, t);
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

void WindowManager::lapEvent(const std::string& type, LogContainer& data, LogContainer&, double t) {
    if (type == "Distance") {
        if (MoveWindow* autoLap = newest(MoveWindow::AutoLap)) {
            // The laps take what they missed before the lap's own figures are set.
            if (!mWaiting.empty()) catchUp();
            autoLap->setResource(Resource::Duration, data.getDouble("Duration"));
            autoLap->setResource(Resource::Distance, data.getDouble("Distance"));
            close(*autoLap, t);
        }
        open(MoveWindow::AutoLap, t, data.getDouble("Distance"));
    } else if (type == "Manual") {
        if (MoveWindow* lap = newest(MoveWindow::Lap)) {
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
        if (oldest(MoveWindow::Move)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WindowManager::processNewEvent Move window created before Start-event");
            return;
        }
        openMoveAndLap(t);
    } else if (type == "Stop") {
        if (MoveWindow* move = oldest(MoveWindow::Move)) {
            move->setResource(Resource::Duration,
                              t - move->getStartTime() - move->getPauseDuration());
            move->setResource(Resource::Distance, mLastDistance);
        }
    }
}

void WindowManager::activityEvent(LogContainer& data, double t) {
    std::string type;
    try {
        type = data.getString("Type");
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
    mSwimming = mActivityType == kSwimmingActivity;

    if (MoveWindow* activity = newest(MoveWindow::Activity)) {
        const double distance = activity->getResource(Resource::Distance).getValue();
        if (mActivityDistance != 0)
            activity->setResource(Resource::Distance, std::max(distance - mActivityDistance, 0.0));
        close(*activity, t);
        if (distance > 0) mActivityDistance = distance;
    }
    if (MoveWindow* lap = newestOpen(MoveWindow::Lap)) lap->setActivityId(mActivityType);

    // The first automatic lap still open after the first closed one.
    const TypeIndex& autoLaps = mByType[MoveWindow::AutoLap];
    if (autoLaps.firstClosed != SIZE_MAX) {
        const auto next = autoLaps.open.upper_bound(autoLaps.firstClosed);
        if (next != autoLaps.open.end()) close(*autoLaps.all[*next].window, t);
    }
    open(MoveWindow::Activity, t);
    open(MoveWindow::AutoLap, t);
}

void WindowManager::swimmingEvent(const std::string& type, LogContainer& data, LogContainer& sample,
                                  double t) {
    if (type == "Turn") {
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
        length.setResource(Resource::Duration, sample.getDouble("Time"));
        length.setResource(Resource::Distance, sample.getDouble("Distance"));
    } else if (type == "StyleChange") {
        if (!mWindows.empty()) {
            MoveWindow* reference = newestOpen(MoveWindow::Interval);
            const bool interval = reference != nullptr;
            std::string style;
            if (interval) {
                style = data.getString("PrevPoolLengthStyle");
                reference->setResource(Resource::SwimmingStyle, style);
                swimmingCalculate(MoveWindow::Interval, t);
                close(*reference, t);
            } else {
                reference = &mWindows.back();
            }
            // The lengths since the reference opened were swum in the style that just ended.
            // The style is read only when some length takes it.
            const double from = reference->getStartTime();
            if (mAnyLengthStart && mLatestLengthStart >= from) {
                if (!interval) style = data.getString("PrevPoolLengthStyle");
                mStyleChanges.push_back({mWindows.size(), from, std::move(style)});
            }
        }
        open(MoveWindow::Interval, t).setResource(Resource::Duration, sample.getDouble("Time"));
    } else if (type == "Stroke") {
        forgetClosed();
        charge(mOpen.size());
        for (MoveWindow* window : mOpen) window->processValue(Resource::Strokes, 1, 0);
        keep(Feed::kStroke);
    }
}

void WindowManager::swimmingCalculate(MoveWindow::WindowType type, double time) {
    if (!mSwimming) return;
    MoveWindow* target = newestOpen(type);
    if (!target) return;

    int lengths = 0;
    Spread strokes, strokeRate, swolf, speed;
    double distanceSum = 0;
    double durationSum = 0;
    // Newest first, as the figures' running averages take them.
    const auto take = [&](MoveWindow& window) {
        window.setLengthUsed(true);
        ++lengths;
        strokes.add(window.getResource(Resource::Strokes).getValue(), lengths);
        strokeRate.add(window.getResource(Resource::StrokeRate).getValue(), lengths);
        swolf.add(window.getResource(Resource::Swolf).getValue(), lengths);
        speed.add(window.getResource(Resource::Speed).getValue(), lengths);
        distanceSum += window.getResource(Resource::Distance).getValue();
        durationSum += window.getResource(Resource::Duration).getValue();
    };
    if (type == MoveWindow::Interval) {
        // Every closed length no window has taken; one still open waits for a later interval.
        std::vector<MoveWindow*> waiting;
        for (auto it = mUntakenLengths.rbegin(); it != mUntakenLengths.rend(); ++it) {
            MoveWindow& window = **it;
            if (window.isLengthUsed()) continue;
            if (window.isFinalized())
                take(window);
            else
                waiting.push_back(&window);
        }
        mUntakenLengths.assign(waiting.rbegin(), waiting.rend());

        // An interval's Duration holds the move time at its opening until it closes. Of the
        // open ones, newest first, the oldest gives the duration; those between are never
        // handed out nor read.
        const TypeIndex& intervals = mByType[MoveWindow::Interval];
        const auto update = [&](MoveWindow& window) {
            const double duration = time - window.getResource(Resource::Duration).getValue() -
                                    window.getPauseDuration();
            window.setResource(Resource::Duration, duration);
            durationSum = duration;
        };
        if (!intervals.open.empty()) {
            MoveWindow& newestInterval = *intervals.all[*intervals.open.rbegin()].window;
            update(newestInterval);
            MoveWindow& oldestInterval = *intervals.all[*intervals.open.begin()].window;
            if (&oldestInterval != &newestInterval) update(oldestInterval);
        }
    } else {
        // The closed lengths opened since the newest window of the type.
        const std::size_t since = mByType[type].all.back().serial;
        const auto& all = mByType[MoveWindow::PoolLength].all;
        for (auto it = all.rbegin(); it != all.rend() && it->serial > since; ++it)
            if (it->window->isFinalized()) take(*it->window);
    }

    if (lengths > 0) {
        target->setResource(Resource::Strokes, strokes.min, strokes.max, strokes.avg);
        target->setResource(Resource::StrokeRate, strokeRate.min, strokeRate.max, strokeRate.avg);
        target->setResource(Resource::Swolf, swolf.min, swolf.max, swolf.avg);
        if (distanceSum > 0 && durationSum != 0)
            target->setResource(Resource::Speed, speed.min, speed.max, distanceSum / durationSum);
    }
    if (type != MoveWindow::Lap) target->setResource(Resource::Distance, distanceSum);
}

void WindowManager::finalize(double end, const std::shared_ptr<LogContainer>& header) {
    ++mSteps;
    charge(0);
    for (auto it = mWindows.rbegin(); it != mWindows.rend(); ++it) {
        MoveWindow& window = *it;
        switch (window.getType()) {
            case MoveWindow::Move: {
                try {
                    if (header->getDouble("Duration") == 0) {
                        const Resource& duration = window.getResource(Resource::Duration);
                        const double value = duration.hasAverage() ? duration.getValue()
                                                                   : end - window.getStartTime() -
                                                                         window.getPauseDuration();
                        if (value > 0) {
                            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                         "WindowManager::finalize: Update Duration in Header "
                                         "from 0 to %f",
                                         value);
                            header->setDouble("Duration", value);
                        }
                    }
                    const Resource& distance = window.getResource(Resource::Distance);
                    if (header->getDouble("Distance") == 0 && distance.hasAverage() &&
                        distance.getValue() > 0) {
                        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                     "WindowManager::finalize: Update Distance in Header from 0 "
                                     "to %f",
                                     distance.getValue());
                        header->setDouble("Distance", distance.getValue());
                    }
                } catch (const std::exception& e) {
                    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                 "WindowManager::finalize: Failed to check header: '%s'", e.what());
                }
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
                if (window.isFinalized() || !anyClosed(MoveWindow::AutoLap)) break;
                close(window, end);
                break;
            default:
                // Pool lengths and intervals still open at the end are incomplete.
                break;
        }
    }
}

void WindowManager::settleStyles() {
    if (mStyleChanges.empty()) return;
    // From the newest change down: of the changes after a length, the newest that names it
    // has the greatest start among those at or below the length's start, once every change
    // that an equal or lower start of a newer one covers is left out.
    std::map<double, const std::string*> newer;
    const auto& lengths = mByType[MoveWindow::PoolLength].all;
    auto change = mStyleChanges.rbegin();
    for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) {
        for (; change != mStyleChanges.rend() && change->serial > it->serial; ++change)
            if (!std::isnan(change->from) && (newer.empty() || change->from < newer.begin()->first))
                newer.emplace(change->from, &change->style);
        const double start = it->window->getStartTime();
        if (std::isnan(start)) continue;
        auto named = newer.upper_bound(start);
        if (named == newer.begin()) continue;
        it->window->setResource(Resource::SwimmingStyle, *std::prev(named)->second);
    }
    mStyleChanges.clear();
}

std::shared_ptr<LogArray> WindowManager::getWindows(LogContainer::ContainerType kind,
                                                    const std::string& source) {
    settleStyles();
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
        if (!suffix.empty())
            for (size_t at = plain.find(suffix); at != std::string::npos;
                 at = plain.find(suffix, at))
                plain.erase(at, suffix.size());
        const boost::posix_time::ptime time = boost::posix_time::time_from_string(plain);
        const double key = static_cast<double>(
            (time - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
                .total_microseconds());
        keys.emplace(text, key);
        return key;
    });
    return out;
}

}  // namespace Vellum
