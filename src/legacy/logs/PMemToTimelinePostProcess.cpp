// Bringing the buffered samples and the header of an exercise into timeline form: device
// identity, R-R samples, GPS fix times, time order, extreme values, altitude corrections,
// start and stop events, the manual laps a watch adds at stops, the temperature average.
#include <algorithm>
#include <cmath>
#include <exception>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemLogLapFilter.h"
#include "legacy/logs/PMemSummaryRules.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/logs/PMemToTimelineParser.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/base/TimeZone.h"

namespace Logging {

namespace {

using boost::posix_time::ptime;
using Type = sjson::Value::Type;

// In milliseconds. generateRRSamples closes a chunk once its intervals add up to at least this
// much, so four intervals of 800 make one chunk of 3200.
constexpr std::uint64_t kRrChunkMs = 3000;
constexpr double kSortTolerance = 0.0001;

using summary::kMinMaxRows;
using summary::kMinMaxTolerance;
using summary::MinMaxRow;
using summary::plusMilliseconds;

// Builds {"Events": [{"Lap": {"Type": type}}]}, the one shape used here for both the Start and the
// Stop event.
sjson::Value lapEvent(const char* type) {
    sjson::Array events;
    events.emplace_back(sjson::Object{{"Lap", sjson::Object{{"Type", sjson::Value(type)}}}});
    return sjson::Object{{"Events", sjson::Value(std::move(events))}};
}

// Follows a dotted path one object at a time and returns a pointer into `root`, so the result
// holds only while `root` is unchanged. Null when a step is missing or when a value on the way is
// not an object.
const sjson::Value* valueAt(const sjson::Value& root, const std::string& path) {
    const sjson::Value* at = &root;
    std::size_t begin = 0;
    while (true) {
        if (at->type() != Type::Object) return nullptr;
        const std::size_t dot = path.find('.', begin);
        const auto& object = at->getObject();
        // For "a.b" the first turn takes "a" and the second, with no dot left, takes "b": `npos -
        // begin` is longer than the rest of the text, and substr stops at its end.
        const auto it = object.find(path.substr(begin, dot - begin));
        if (it == object.end()) return nullptr;
        at = &it->second;
        if (dot == std::string::npos) return at;
        begin = dot + 1;
    }
}

bool isNumber(const sjson::Value& value) { return value.isInteger() || value.type() == Type::Real; }

// The text before the last "Z" of the header's DateTime; false without one.
bool headerDateTime(Vellum::LogContainer& log, std::string& text) {
    if (!log.hasProperty("header.DateTime")) return false;
    text = log.getString("header.DateTime");
    const std::size_t z = text.rfind('Z');
    // A text with no Z is kept whole and still gives true; false means that the header has no
    // DateTime at all.
    if (z != std::string::npos) text.erase(z);
    return true;
}

}  // namespace

// Does nothing without a header. An exception is logged and goes no further, so the changes made
// before it stay and the later steps still run.
void PMemToTimelineParser::fixHeader() {
    if (!mLog->hasProperty("header")) return;
    try {
        auto header = mLog->getContainer("header");
        if (mLog->hasProperty("Device")) {
            // The container is fetched and set under the header before the root entry is erased;
            // the other order would leave nothing to fetch.
            header->setContainer("Device", mLog->getContainer("Device"));
            mLog->erase("Device");
            header->erase("BatteryChargeAtStart");
            header->erase("BatteryCharge");
        } else {
            header->setContainer("Device", std::make_shared<Vellum::LogContainerJsonImpl>());
        }
        // Values already present under Device win over the ones given to the parser. The serial
        // number is written even when it is empty, while the name and versions below are left out
        // when empty.
        if (!header->hasProperty("Device.SerialNumber"))
            header->setString("Device.SerialNumber", mSerial);
        const std::pair<const char*, const std::string*> texts[] = {
            {"Device.Name", &mName},
            {"Device.Info.HW", &mHwVersion},
            {"Device.Info.SW", &mSwVersion}};
        for (const auto& text : texts)
            if (!text.second->empty() && !header->hasProperty(text.first))
                header->setString(text.first, *text.second);
        // A Distance of 1000 with a PoolLength of 25 gives 40 PoolLengths. The quotient is stored
        // as a double and not rounded.
        if (header->getDouble("ActivityType") == 6 && header->hasProperty("PoolLength") &&
            header->hasProperty("Distance"))
            header->setDouble("PoolLengths",
                              header->getDouble("Distance") / header->getDouble("PoolLength"));
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemToTimelineParser::fixHeader: Error: %s", e.what());
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemToTimelineParser::fixHeader: Error.");
    }
}

// Splits the beat intervals into chunks and stores each chunk as a sample of its own. The samples
// go in at the buffer's current end, whatever their time, so this has to come before sortByTime.
void PMemToTimelineParser::generateRRSamples() {
    sjson::Array chunk;
    std::uint64_t chunkSum = 0;
    std::uint64_t total = 0;
    for (const std::uint16_t value : mIbiValues) {
        chunk.emplace_back(static_cast<unsigned>(value));
        chunkSum += value;
        total += value;
        if (chunkSum < kRrChunkMs) continue;
        sjson::Value sample =
            sjson::Object{{"R-R", sjson::Object{{"IBI", sjson::Value(std::move(chunk))}}}};
        Vellum::LogContainerJsonImpl container(&sample, false);
        // `total` runs over all intervals so far, so the sample carries the time at which its
        // chunk ends, cut to whole seconds: 3200 ms gives 3, and 6400 ms after the next chunk
        // gives 6. The cut is made on the running total and so does not add up from chunk to
        // chunk.
        storeSample(static_cast<double>(total / 1000), container);
        // The array was moved from above, so it is assigned anew to be surely empty before the
        // next interval is added.
        chunk = sjson::Array();
        chunkSum = 0;
    }
}

// Turns the GPSTimeOffset of each marked sample, which counts from the GPS start, into seconds
// from the log start. With the log starting 5 s after the GPS start, `offsetMs` is 5000 and an
// offset of 12000 becomes 7.0. It changes sample times, so sorting has to wait until it is done.
void PMemToTimelineParser::fixTimestamps() {
    if (!mHasGpsTimeReference) return;
    // Without a GPS start the log start stands in for it; the difference is then zero and the
    // offsets are used as they are.
    const ptime gpsStart = mGpsStartTime.is_not_a_date_time() ? mLogStartTime : mGpsStartTime;
    const boost::posix_time::time_duration difference = mLogStartTime - gpsStart;
    // Without a log start there is nothing to move the fixes by.
    const std::int64_t offsetMs = difference.is_special() ? 0 : difference.total_milliseconds();
    for (SampleData& data : mSamples) {
        if (!(data.flags & kGpsTimeOffset)) continue;
        sjson::Value json = getJson(data);
        if (json.type() != Type::Object) continue;
        auto& object = json.getObject();
        const auto offset = object.find("GPSTimeOffset");
        if (offset == object.end()) continue;
        // Keeping the low 32 bits leaves a value that fits a signed 64-bit integer, so the
        // subtraction below may give a negative time but does not wrap.
        const auto fixMs = static_cast<std::int64_t>(offset->second.getUInt64() & 0xFFFFFFFFu);
        data.time = static_cast<double>(fixMs - offsetMs) / 1000;
        data.flags |= kTimeValid;
        // The field and its flag are removed together. The changed JSON then replaces the record,
        // since decoding the record again would bring the field back.
        object.erase(offset);
        data.flags &= static_cast<std::uint16_t>(~kGpsTimeOffset);
        keepJson(data, std::move(json));
    }
}

// postProcessSamples relies on time order: its position in the altitude corrections moves forward
// only, and the first timed sample it meets fixes the start.
void PMemToTimelineParser::sortByTime() {
    std::stable_sort(
        mSamples.begin(), mSamples.end(),
        [](const SampleData& a, const SampleData& b) { return a.time - b.time < -kSortTolerance; });
}

// `position` belongs to the caller and is carried from sample to sample, so calls must come in
// time order. With corrections of +5 and then +3 the total is 8: a sample before the first point
// gets 8 - 0 = 8, one between the points gets 8 - 5 = 3. A sample at exactly a point's time still
// counts as before it. False means that no point is left for this or a later sample.
bool PMemToTimelineParser::applyAltitudeCorrection(SampleData& data, std::size_t& position) const {
    while (position < mAltitudeCorrections.size() &&
           data.time > mAltitudeCorrections[position].time)
        ++position;
    if (position >= mAltitudeCorrections.size()) return false;
    const CumulativeAltitudeCorrectionOffset& point = mAltitudeCorrections[position];
    // The total may have wrapped, and the difference taken modulo 65536 undoes that: a total of
    // -32768 less 32767 before the point gives 1.
    const auto altitude =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(mAltitudeOffsetTotal) -
                                  static_cast<std::uint16_t>(point.altitudeBefore));
    // Subtracted as unsigned because signed overflow would be undefined behaviour in C++.
    const auto pressure =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(mPressureOffsetTotal) -
                                  static_cast<std::uint32_t>(point.pressureBefore));
    sjson::Value json = getJson(data);
    if (json.type() == Type::Object) {
        auto& object = json.getObject();
        const std::pair<const char*, double> fields[] = {{"Altitude", altitude},
                                                         {"SeaLevelPressure", pressure}};
        for (const auto& field : fields) {
            // A field that is absent or not a number is left alone. The corrected value is stored
            // as an integer, even where the sample held a real.
            const auto it = object.find(field.first);
            if (it != object.end() && isNumber(it->second))
                it->second = sjson::Value(static_cast<long long>(
                    clampToInteger<std::int64_t>(it->second.getReal() + field.second)));
        }
    }
    keepJson(data, std::move(json));
    return true;
}

// Pairs each extreme value of the header with the sample field it belongs to and the time it
// occurred. A row lacking its value or a numeric time is logged and skipped; the result is empty
// without a header.
std::vector<PMemToTimelineParser::MinMaxFieldSet> PMemToTimelineParser::getMinMaxFieldSets() const {
    std::vector<MinMaxFieldSet> sets;
    if (!mLog->hasProperty("header")) return sets;
    const auto* log = dynamic_cast<const Vellum::LogContainerJsonImpl*>(mLog.get());
    const sjson::Value* header = log ? valueAt(*log->mpValue, "header") : nullptr;
    if (!header) return sets;
    for (const MinMaxRow& row : kMinMaxRows) {
        const sjson::Value* value = valueAt(*header, row.valueKey);
        const sjson::Value* time = valueAt(*header, row.timeKey);
        if (!value || !time || !isNumber(*time)) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "PMemToTimelineParser::getMinMaxFieldSets: Did not find header value "
                         "(%s) or header value timestamp (%s)",
                         row.valueKey, row.timeKey);
            continue;
        }
        sets.push_back({row.sampleKey, row.valueKey, row.timeKey, *value, time->getReal()});
    }
    return sets;
}

// Writes each extreme value into the first periodic sample within kMinMaxTolerance of its time,
// over any value the field had, and removes it from `sets`. What remains afterwards has found no
// sample. False tells the caller that nothing is left to place.
bool PMemToTimelineParser::injectMinMaxToSample(SampleData& data,
                                                std::vector<MinMaxFieldSet>& sets) const {
    if (!(data.flags & kPeriodic)) return true;
    sjson::Value json;
    bool changed = false;
    for (auto set = sets.begin(); set != sets.end();) {
        if (std::fabs(data.time - set->time) > kMinMaxTolerance) {
            ++set;
            continue;
        }
        // The sample is decoded at the first match and reused for further ones, so a sample that
        // matches no set costs no decoding.
        if (!changed) {
            json = getJson(data);
            if (json.type() != Type::Object) json.setEmptyObject();
            changed = true;
        }
        json.getObject()[set->field] = set->value;
        set = sets.erase(set);
    }
    if (changed) keepJson(data, std::move(json));
    return !sets.empty();
}

// Gives each extreme value that matched no periodic sample a sample of its own at the header's
// time. insertSample needs a sorted buffer.
void PMemToTimelineParser::addMissingMinMaxSamples(std::vector<MinMaxFieldSet>& sets) {
    for (const MinMaxFieldSet& set : sets) {
        sjson::Value sample = sjson::Object{{set.field, set.value}};
        Vellum::LogContainerJsonImpl container(&sample, false);
        insertSample(set.time, container);
    }
}

// Replaces the sample's content but keeps its time and its kStoppingPause flag, which
// filterManualLaps still needs to find the last stop.
void PMemToTimelineParser::convertToStopEvent(SampleData& data) const {
    keepJson(data, lapEvent("Stop"));
    data.flags &= static_cast<std::uint16_t>(~kPause);
}

// Appends without searching for a place, so `time` must not lie before the samples already at the
// end.
void PMemToTimelineParser::addStopEvent(double time) {
    SampleData data;
    data.flags = kTimeValid;
    data.time = time;
    data.json = lapEvent("Stop");
    mSamples.push_back(std::move(data));
}

ptime PMemToTimelineParser::getUTC(const SampleData& data) const {
    const double ms = std::trunc(data.time * 1000);
    // If the reference was taken at log time 10 s and reads 12:00:00, a sample at 25.5 s gets
    // 12:00:15.500. This reference takes precedence over the GPS one.
    if (mHasUtcReference)
        return plusMilliseconds(mUtcReference, ms - std::trunc(mUtcReferenceLogTime * 1000));
    if (mHasGpsTimeReference) {
        ptime base = mLogStartTime;
        // The GPS reference is the UTC time at the GPS start, so it is moved to the log start
        // first: 12:00:00 with a log starting 5 s later gives a base of 12:00:05. Without it the
        // log start itself is the base.
        if (!mGpsReferenceUtcTime.is_special()) {
            const boost::posix_time::time_duration shift = mLogStartTime - mGpsStartTime;
            base = shift.is_special() ? ptime() : mGpsReferenceUtcTime + shift;
        }
        return plusMilliseconds(base, ms);
    }
    // A default ptime is not-a-date-time, which callers test for.
    return ptime();
}

ptime PMemToTimelineParser::getStartTimeFromHeader() const {
    std::string text;
    if (!headerDateTime(*mLog, text)) return ptime();
    return Util::StringToTime(text);
}

std::string PMemToTimelineParser::getTimeZone() const {
    std::string text;
    if (!headerDateTime(*mLog, text)) return Vellum::TimeZone::defaultTz;
    return Vellum::TimeZone::getTimeZone(text);
}

// Searches from the back, so it gives the latest time only on a sorted buffer; 0 when no sample
// has a valid time.
double PMemToTimelineParser::getEndTime() const {
    for (auto it = mSamples.rbegin(); it != mSamples.rend(); ++it)
        if (it->flags & kTimeValid) return it->time;
    return 0;
}

// Walks from the newest sample to the oldest, so a stop or activity change is met before the laps
// that precede it, and the differences below measure how long before it a lap was pressed.
void PMemToTimelineParser::filterManualLaps(bool stoppingPauseSeen) {
    bool pauseFound = false;
    double pauseTime = 0;
    bool activityFound = false;
    double activityTime = 0;
    bool nothingRemoved = true;
    for (std::size_t index = mSamples.size(); index-- > 0;) {
        SampleData& data = mSamples[index];
        // Only the last stop of the exercise is remembered; earlier ones do not replace it.
        if (!pauseFound && (data.flags & kStoppingPause)) {
            pauseFound = true;
            pauseTime = data.time;
        } else if (data.flags & kActivity) {
            activityFound = true;
            activityTime = data.time;
        } else if (data.flags & kManualLap) {
            const double lapTime = data.time;
            bool remove = false;
            if (stoppingPauseSeen && !pauseFound) {
                // After the last stop: the lap button ended the exercise.
                remove = true;
            } else if (pauseFound && nothingRemoved &&
                       pauseTime - lapTime <= PMemLogLapFilter::ExtraLapOffset) {
                // Shortly before the last stop. Since `nothingRemoved` must still hold, this rule
                // takes at most one lap, and none if a lap was already removed for another reason.
                remove = true;
            } else if (activityFound &&
                       activityTime - lapTime <= PMemLogLapFilter::ExtraLapOffset) {
                // Shortly before an activity change. Forgetting the change afterwards lets it take
                // one lap at most, until an earlier change is met.
                remove = true;
                activityFound = false;
                activityTime = 0;
            }
            if (remove) {
                // Removed together after the walk: one erase each would move the samples
                // after it every time.
                data.flags |= kDropped;
                nothingRemoved = false;
            }
        }
    }
    if (!nothingRemoved)
        mSamples.erase(std::remove_if(mSamples.begin(), mSamples.end(),
                                      [](const SampleData& data) { return data.flags & kDropped; }),
                       mSamples.end());
}

// Does most of its work in one pass over the sorted buffer and adds or removes samples only
// afterwards. Returns the start to which sample times are added; an empty buffer gives
// not-a-date-time and leaves the header untouched.
ptime PMemToTimelineParser::postProcessSamples() {
    if (mSamples.empty()) return ptime();

    std::vector<MinMaxFieldSet> sets;
    if (mHasGpsTimeReference && !mPeriodicTimeWrapped) sets = getMinMaxFieldSets();
    // This flag and `corrections` turn false once nothing is left to apply, which spares the
    // remaining samples the work.
    bool extremes = !sets.empty();
    bool corrections = !mAltitudeCorrections.empty();
    std::size_t position = 0;
    // An average already in the header is kept.
    const bool averaging = !mLog->hasProperty("header.Temperature.Avg");
    bool averaged = false;
    double average = 0, firstTime = 0, lastAveragedTime = 0, lastValue = 0;
    const bool utcStart = mHasUtcReference || mHasGpsTimeReference;
    ptime start;
    double lastTime = 0;
    SampleData* stop = nullptr;  // no sample is added or removed during the pass
    bool startEvent = false;
    bool stoppingPauseSeen = false, activitySeen = false, manualLapSeen = false;

    for (SampleData& data : mSamples) {
        if (extremes) extremes = injectMinMaxToSample(data, sets);
        if (corrections && (data.flags & kAltitude))
            corrections = applyAltitudeCorrection(data, position);
        if (averaging && (data.flags & kTemperature) && data.time >= lastAveragedTime) {
            // Samples of 20 at 0 s, 22 at 10 s and 22 at 20 s give 21 after the second and (10 *
            // 44 / 2 + 10 * 21) / 20 = 21.5 after the third. Further samples at the very first
            // time are passed over, as the divisor would be zero.
            if (!averaged) {
                averaged = true;
                average = lastValue = data.temperature;
                firstTime = lastAveragedTime = data.time;
            } else if (data.time != firstTime) {
                // Time-weighted by the trapezoid rule.
                average = ((data.time - lastAveragedTime) * (lastValue + data.temperature) / 2 +
                           (lastAveragedTime - firstTime) * average) /
                          (data.time - firstTime);
                lastAveragedTime = data.time;
                lastValue = data.temperature;
            }
        }
        stoppingPauseSeen = stoppingPauseSeen || (data.flags & kStoppingPause);
        activitySeen = activitySeen || (data.flags & kActivity);
        manualLapSeen = manualLapSeen || (data.flags & kManualLap);
        if (data.flags & kPause) {
            // The first pause record at exactly time 0 is turned into the Start event and is not
            // considered as a stop.
            if (!startEvent && data.time == 0) {
                keepJson(data, lapEvent("Start"));
                startEvent = true;
            } else if (data.flags & kStoppingPause) {
                // A later stop replaces this one and a resume clears it, so after the pass `stop`
                // is the last stop that was not resumed.
                stop = &data;
            } else if (data.flags & kResumingPause) {
                stop = nullptr;
            }
        }
        if (data.flags & kTimeValid) {
            // Every sample is written at start + its own time: the start is the time of the
            // earliest timed sample less that sample's own time, not its time itself.
            if (utcStart && start.is_not_a_date_time())
                start = plusMilliseconds(getUTC(data), -std::trunc(data.time * 1000));
            if (startEvent) lastTime = data.time;
        }
    }

    // Done before samples are inserted or erased, because either would invalidate the pointer into
    // the deque. With no open stop, a Stop is added at the last timed sample, provided a Start was
    // found in the pass.
    if (stop)
        convertToStopEvent(*stop);
    else if (lastTime > 0)
        addStopEvent(lastTime);

    // No sample gave a UTC time. Both calls read the header's DateTime, so they must come before
    // it is overwritten below.
    if (start.is_not_a_date_time()) {
        start = getStartTimeFromHeader();
        mTimeZone = getTimeZone();
    }
    std::string text = Util::TimeToString(start, true);
    if (text.find('.') == std::string::npos) text += ".000";
    mLog->setString("header.DateTime", text + mTimeZone);

    // The new sample keeps the default time 0, the log start.
    if (!startEvent) {
        SampleData data;
        data.flags = kTimeValid;
        data.json = lapEvent("Start");
        mSamples.push_front(std::move(data));
    }
    if (extremes) addMissingMinMaxSamples(sets);
    // Without a stop or an activity change there is nothing to judge a lap by, so all laps stay.
    if (manualLapSeen && (activitySeen || stoppingPauseSeen)) filterManualLaps(stoppingPauseSeen);
    if (averaging && averaged) mLog->setDouble("header.Temperature.Avg", average);
    return start;
}

}  // namespace Logging
