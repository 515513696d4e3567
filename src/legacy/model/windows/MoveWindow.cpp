/*
 * Reads the figures of a sample, spreads them over a window's resources and closes the window into
 * a timeline sample. SampleValues::read runs once per sample, and its result, including a failure
 * part way, can be handed to many windows. While a window is open, samples, pauses and directly
 * set figures gather in mResources, which is indexed by resource type. finalize then derives what
 * is still lacking, fixes the end time and shuts out later samples and pauses; makeContainer
 * relies on the time text it leaves.
 */
#include "legacy/model/windows/MoveWindow.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogModelKinds.h"
#include "platform/json/Value.h"

namespace Vellum {

namespace {

using Field = MoveWindow::SampleValues::Field;

// Far beyond any move, and within what a time of the calendar plus this many seconds holds.
const double kMaxEndSeconds = 1e11;

// The order must follow the Field enum, because read() uses one index for the key, the flag and
// the value.
const std::string kFieldKeys[MoveWindow::SampleValues::kFieldCount] = {
    "Altitude", "Cadence", "Speed", "Distance", "Temperature", "VerticalSpeed", "HR", "Power",
};

}  // namespace

// Indexed by WindowType, so the order must match that enum; makeContainer writes the name as the
// window's "Type".
const char* const MoveWindow::windowNames[kWindowTypeCount] = {
    "Move",     "Activity",    "Lap",  "AutoLap",  "PoolLength",
    "Interval", "IntervalSet", "Rest", "Downhill", "DownhillTotal",
};

bool MoveWindow::SampleValues::readNumber(LogContainer& sample, const std::string& key,
                                          double& out) {
    // A move has tens of thousands of samples, so the common cases skip the container's path
    // parsing; anything unusual goes the container's way and gets its errors.
    if (sample.getContainerType() == LogContainer::JSON) {
        const sjson::Value& value = *static_cast<LogContainerJsonImpl&>(sample).mpValue;
        if (value.type() == sjson::Value::Type::Object) {
            const sjson::Object& members = value.getObject();
            const auto found = members.find(key);
            // A missing key returns before `out` is touched, so the caller keeps its old value and
            // must go by the result.
            if (found == members.end()) return false;
            if (found->second.isInteger() || found->second.type() == sjson::Value::Type::Real) {
                out = found->second.getReal();
                return true;
            }
        }
    } else if (!sample.hasProperty(key)) {
        return false;
    }
    out = sample.getDouble(key);
    return true;
}

// The object is reused from sample to sample, so flags and message are cleared first. Old numbers
// stay in `time` and `value`, and count only where hasTime and has say so.
void MoveWindow::SampleValues::read(LogContainer& sample) {
    hasTime = false;
    has.fill(false);
    fieldsRead = 0;
    failed = false;
    failedWithMessage = false;
    message.clear();
    try {
        // Time is not optional like the fields: when the key is missing, getDouble is still called
        // and the container decides the outcome.
        if (!readNumber(sample, "Time", time)) time = sample.getDouble("Time");
        hasTime = true;
        for (int field = 0; field < kFieldCount; ++field) {
            // Noted before the read, so that a throw leaves the index of the failing field: if
            // Speed fails, fieldsRead stays 2 and only Altitude and Cadence remain usable.
            fieldsRead = field;
            has[field] = readNumber(sample, kFieldKeys[field], value[field]);
        }
        fieldsRead = kFieldCount;
    } catch (const std::exception& e) {
        failed = true;
        failedWithMessage = true;
        message = e.what();
    } catch (...) {
        failed = true;
    }
}

MoveWindow::MoveWindow(WindowType type, int activityId, double startTime, bool swimming,
                       double startDistance)
    : mType(type),
      mActivityId(activityId),
      mStartTime(startTime),
      mSwimming(swimming),
      mStartDistance(startDistance) {
    mResources.reserve(WindowResource::kResourceCount);
    // Resources are created in enum order, which is what lets mResources[type] find the right one.
    for (int resource = 0; resource < WindowResource::kResourceCount; ++resource)
        mResources.emplace_back(static_cast<WindowResource::WindowResourceType>(resource));
}

void MoveWindow::processNewSample(const std::shared_ptr<LogContainer>& sample,
                                  const std::vector<double>& hrValues) {
    if (mFinalized) return;
    SampleValues values;
    values.read(*sample);
    processNewSample(values, hrValues);
}

// Fields read before a failure are still digested; the failure is logged afterwards, once by each
// open window given the sample.
void MoveWindow::processNewSample(const SampleValues& values, const std::vector<double>& hrValues) {
    if (mFinalized) return;
    const double t = values.time;
    const auto has = [&](Field field) { return values.fieldsRead > field && values.has[field]; };
    if (values.hasTime) {
        if (has(Field::Altitude)) {
            const double altitude = values.value[Field::Altitude];
            for (auto type :
                 {WindowResource::Altitude, WindowResource::Ascent, WindowResource::AscentTime,
                  WindowResource::Descent, WindowResource::DescentTime})
                processValue(type, altitude, t);
        }
        // 0 and 255 mean no cadence sensor.
        if (has(Field::Cadence) && values.value[Field::Cadence] > 0 &&
            values.value[Field::Cadence] < 255)
            processValue(WindowResource::Cadence, values.value[Field::Cadence], t);
        if (has(Field::Speed)) processValue(WindowResource::Speed, values.value[Field::Speed], t);
        if (has(Field::Distance)) {
            // The window's share is what lies beyond its start: with a start of 400, a reading of
            // 1000 sets 600, while 400 or less sets nothing.
            const double distance = values.value[Field::Distance] - mStartDistance;
            if (distance > 0) setResource(WindowResource::Distance, distance);
        }
        if (has(Field::Temperature))
            processValue(WindowResource::Temperature, values.value[Field::Temperature], t);
        if (has(Field::VerticalSpeed))
            processValue(WindowResource::VerticalSpeed, values.value[Field::VerticalSpeed], t);
        if (has(Field::HR)) processValue(WindowResource::HR, values.value[Field::HR], t);
        if (has(Field::Power)) processValue(WindowResource::Power, values.value[Field::Power], t);
    }
    if (values.failed) {
        if (values.failedWithMessage)
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoveWindow::processNewSample: Error: %s", values.message.c_str());
        else
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoveWindow::processNewSample: Error.");
        // Leaving here also drops the sample's heart-rate values from the R-R intervals.
        return;
    }
    // R-R intervals of one sample span the three seconds before it; values closer together than
    // a second share a time.
    const size_t count = hrValues.size();
    if (count == 0) return;
    // Whole-number division: one value falls at t, two at t-2 and t-1, three at t-2, t-1 and t.
    // From four on the step is 0 and they all fall at t-3.
    const int step = static_cast<int>(3 / count);
    for (size_t i = 1; i <= count; ++i)
        processValue(WindowResource::HR, hrValues[i - 1], t - 3 + static_cast<double>(i) * step);
}

void MoveWindow::processValue(WindowResource::WindowResourceType type, double value, double time) {
    mResources[type].processNewValue(value, time);
}

// The total kept here is taken off the duration in finalize, while each resource also hears of the
// pause for its own timing.
void MoveWindow::processPause(double start, double end) {
    if (mFinalized) return;
    mPauseDuration += end - start;
    for (auto& resource : mResources) resource.processPause(start, end);
}

void MoveWindow::setResource(WindowResource::WindowResourceType type, double value) {
    mResources[type].setValue(value);
}

void MoveWindow::setResource(WindowResource::WindowResourceType type, const std::string& text) {
    mResources[type].setText(text);
}

void MoveWindow::setResource(WindowResource::WindowResourceType type, double min, double max,
                             double avg) {
    mResources[type].setValues(min, max, avg);
}

// WindowManager calls this on the move window before closing it, so that finalize derives its
// figures from the replaced values.
void MoveWindow::matchWithContainer(const std::shared_ptr<LogContainer>& container) {
    for (auto& resource : mResources) resource.replaceValueFromContainer(container);
}

void MoveWindow::finalize(const boost::posix_time::ptime& moveStart, const std::string& suffix,
                          double end) {
    // The order below matters: duration comes first because speed, stroke rate and swolf are
    // computed from it.
    if (mFinalized) return;
    // A time no clock can hold (not a number, or more seconds than the clock counts in
    // microseconds from any start the calendar holds, some three thousand years) is refused
    // rather than converted.
    if (!(std::fabs(end) < kMaxEndSeconds)) throw std::out_of_range("window end time out of range");
    // The cast drops the fraction of `end`, so 12.9 adds 12 seconds and any milliseconds in the
    // text come from moveStart.
    const boost::posix_time::ptime endTime =
        moveStart + boost::posix_time::seconds(static_cast<long>(end));
    std::string text = boost::posix_time::to_iso_extended_string(endTime);
    // Boost leaves out the fraction when it is zero and otherwise writes more than three digits;
    // both forms are brought to exactly three, so .123456 becomes .123.
    const size_t dot = text.find('.');
    if (dot == std::string::npos)
        text += ".000";
    else if (text.size() > dot + 4)
        text.resize(dot + 4);
    mTimeISO8601 = text + suffix;

    WindowResource& duration = mResources[WindowResource::Duration];
    // A duration already set, as lap events do, is kept. Otherwise a window from 100 to 400
    // seconds with 30 paused gets 270.
    if (!duration.hasAverage()) duration.setValue(end - mStartTime - mPauseDuration);
    // Speed is derived only as a fallback when none was gathered, and not for swimming; a zero
    // duration leaves it unset rather than dividing by it.
    const WindowResource& distance = mResources[WindowResource::Distance];
    if (distance.hasAverage() && !mResources[WindowResource::Speed].hasAverage() && !mSwimming &&
        duration.getValue() != 0)
        setResource(WindowResource::Speed, distance.getValue() / duration.getValue());

    const WindowResource& strokes = mResources[WindowResource::Strokes];
    // Only a pool length that received strokes gets these figures: 20 strokes in 40 seconds give a
    // rate of 0.5 per second and a swolf of 60. With zero seconds the rate is skipped but swolf is
    // still set.
    if (mType == PoolLength && strokes.getCalculator()->isProcessed()) {
        const double count = strokes.getValue();
        const double seconds = duration.getValue();
        if (seconds != 0) {
            const double rate = count / seconds;
            setResource(WindowResource::StrokeRate, rate, rate, rate);
        }
        const double swolf = count + seconds;
        setResource(WindowResource::Swolf, swolf, swolf, swolf);
    }

    // Written only at closing, since setActivityId may change the id while the window is open.
    setResource(WindowResource::ActivityId, mActivityId);
    // Set last, so a throw above, such as the range check's, leaves the window open.
    mFinalized = true;
}

// Wraps the window in a one-element array inside a new sample. The time text is empty until
// finalize has run, and WindowManager::getWindows passes over windows that are not finalised.
std::shared_ptr<LogContainer> MoveWindow::makeContainer(LogContainer::ContainerType kind,
                                                        const std::string& source) const {
    const auto window = newLogContainer(kind);
    for (const auto& resource : mResources) resource.addToContainer(window);
    window->setString("Type", windowNames[mType]);
    const auto windows = newLogArray(kind);
    windows->push_back(window.get(), "");
    const auto sample = newLogContainer(kind);
    sample->setArray("Attributes.kelvor/kfl.Windows", windows);
    sample->setString("Source", "kelvor-" + source);
    sample->setString("TimeISO8601", mTimeISO8601);
    return sample;
}

}  // namespace Vellum
