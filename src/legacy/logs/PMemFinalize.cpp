// Finishing a decoded exercise: R-R text, apps, min/max samples, corrected location times,
// R-R chunk samples, time order, UTC stamps, lap filter and the device-log header layout.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemLogLapFilter.h"
#include "legacy/logs/PMemSampleWalk.h"
#include "legacy/logs/PMemSummaryRules.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

namespace Logging {

namespace {

using boost::posix_time::ptime;

// Sum of R-R intervals, in milliseconds, at which addRrChunkSamples closes a chunk and writes it
// as one sample.
constexpr std::int64_t kRrChunkMs = 3000;

using summary::kMinMaxRows;
using summary::kMinMaxTolerance;
using summary::MinMaxRow;
using summary::plusMilliseconds;

// An unset time has no UTC text: the sample gets no key rather than "not-a-date-timeZ".
bool utcTextOf(const ptime& time, std::string& text) {
    if (time.is_special()) return false;
    try {
        text = Util::TimeToString(time, true) + "Z";
        return true;
    } catch (const std::exception&) {
        // A conversion that throws is treated like an unset time, so one bad stamp costs a sample
        // its UTC key and does not stop finalize.
        return false;
    }
}

// Creates an empty container of the same backing kind as the log it will be added to. A log of
// neither kind gives null, which callers must test for.
std::shared_ptr<Vellum::LogContainer> newContainerLike(const Vellum::LogContainer& log) {
    switch (log.getContainerType()) {
        case Vellum::LogContainer::JSON:
            return std::make_shared<Vellum::LogContainerJsonImpl>();
        case Vellum::LogContainer::PTREE:
            return std::make_shared<Vellum::LogContainerPtreeImpl>();
    }
    return nullptr;
}

// Array counterpart of newContainerLike. sortSamples can use the result untested because it has
// already established that the log is a property tree.
std::shared_ptr<Vellum::LogArray> newArrayLike(const Vellum::LogContainer& log) {
    switch (log.getContainerType()) {
        case Vellum::LogContainer::JSON:
            return std::make_shared<Vellum::LogArrayJsonImpl>();
        case Vellum::LogContainer::PTREE:
            return std::make_shared<Vellum::LogArrayPtreeImpl>();
    }
    return nullptr;
}

// Copies one header value into a sample, keeping text as text and numbers as numbers.
void copyValue(Vellum::LogContainer& from, const std::string& fromKey, Vellum::LogContainer& to,
               const std::string& toKey) {
    if (from.getContainerType() == Vellum::LogContainer::PTREE) {
        to.setString(toKey, from.getString(fromKey));
        return;
    }
    // The numeric read is tried first, and a value that cannot be read as a number is copied as
    // text.
    try {
        to.setDouble(toKey, from.getDouble(fromKey));
    } catch (const std::exception&) {
        to.setString(toKey, from.getString(fromKey));
    }
}

// A missing or unreadable key gives an empty string, so a comparison with a type name simply fails
// and no exception leaves the sample walk.
std::string textOr(const Vellum::LogContainer& sample, const std::string& key) {
    try {
        return sample.hasProperty(key) ? sample.getString(key) : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

// Puts one header extreme on the sample recorded at its time. The first periodic or minmax sample
// in array order within kMinMaxTolerance takes the value, even if a later one is closer. Without a
// match a new minmax sample goes to the end of the array, which is why sortSamples has to run
// afterwards.
void injectMinMaxToSamples(const std::shared_ptr<Vellum::LogContainer>& log,
                           const std::string& sampleKey, const std::string& headerValueKey,
                           const std::string& headerTimeKey) {
    if (!log->hasProperty("Samples") || !log->hasProperty("header")) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMem/injectMinMaxToSamples: Did not find samples or header from move, "
                     "cannot insert min/max value");
        return;
    }
    auto header = log->getContainer("header");
    if (!header->hasProperty(headerValueKey) || !header->hasProperty(headerTimeKey)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "PMem/injectMinMaxToSamples: Did not find header value (%s) or header value "
                     "timestamp (%s), cannot insert min/max value",
                     headerValueKey.c_str(), headerTimeKey.c_str());
        return;
    }
    const double t = header->getDouble(headerTimeKey);
    auto samples = log->getArray("Samples");
    bool found = false;
    forEachSample(*samples, [&](std::size_t, Vellum::LogContainer& sample) {
        // The walk goes on after a match, so this flag keeps later samples from taking the value
        // as well.
        if (found) return;
        const std::string type = textOr(sample, "SampleType");
        // Accepting "minmax" lets a second extreme at nearly the same time join the sample
        // appended for an earlier row.
        if (type != "periodic" && type != "minmax") return;
        const double time = sample.hasProperty("Time") ? sample.getDouble("Time") : 0;
        if (std::fabs(time - t) > kMinMaxTolerance) return;
        copyValue(*header, headerValueKey, sample, sampleKey);
        found = true;
    });
    if (found) return;
    auto sample = newContainerLike(*log);
    if (!sample) return;
    copyValue(*header, headerValueKey, *sample, sampleKey);
    sample->setDouble("Time", t);
    sample->setString("SampleType", "minmax");
    samples->push_back(sample.get(), "Sample");
}

}  // namespace

// The order of steps matters. The R-R text must exist before addRrChunkSamples reads it back, and
// appended min/max and chunk samples must be in place before sorting. The header moves last
// because the min/max step looks it up as "header". A false return means the app list could not be
// created, and the later steps are then skipped.
bool PMemExerciseParser::finalize() {
    settleSamples();
    if (!mIbiValues.empty()) {
        std::string text;
        for (const std::uint16_t value : mIbiValues) {
            if (!text.empty()) text += ' ';
            text += std::to_string(value);
        }
        // The intervals are joined by single spaces, so 812 and 790 become "812 790". Only the
        // "R-R.Data" form is picked up again by addRrChunkSamples.
        mLog->setString(mWrapInDeviceLog ? "R-R.Data" : "IBI", text);
    }
    if (!mApps.empty() && !writeApps()) return false;
    correctLocationTimes();
    addRrChunkSamples();
    sortSamples();
    stampUtc();
    filterLog();
    moveHeaderToDeviceLog();
    return true;
}

// Writes the apps in order of appNumber, with equal numbers staying in the order of mApps. The
// sorted pointers refer into mApps, which must not change while they are in use.
bool PMemExerciseParser::writeApps() {
    std::vector<const AppData*> apps;
    for (const auto& entry : mApps) apps.push_back(&entry.second);
    std::stable_sort(apps.begin(), apps.end(), [](const AppData* a, const AppData* b) {
        return a->appNumber < b->appNumber;
    });
    auto list = newArrayLike(*mLog);
    auto app = newContainerLike(*mLog);
    if (!list || !app) return false;
    for (const AppData* data : apps) {
        // The container is reused, and Postfix and Prefix are written only when non-empty, so
        // without clearing they would carry over from the app before.
        app->clear();
        app->setString("Name", data->name);
        app->setUint("AppId", data->ruleId);
        const char* format = "Float";
        if (data->format == 254 || data->format == 255)
            format = "Time";
        else if (data->format == 1)
            format = "Integer";
        app->setString("Format", format);
        if (!data->postfix.empty()) app->setString("Postfix", data->postfix);
        if (!data->prefix.empty()) app->setString("Prefix", data->prefix);
        app->setString("Logged", data->logged ? "True" : "False");
        app->setString("Displayed", data->displayed ? "True" : "False");
        app->setString("Running", data->running ? "True" : "False");
        list->push_back(app.get(), "App");
    }
    mLog->setArray("Apps", list);
    return true;
}

// Moves fixes from the GPS clock to the log clock and derives their UTC. With a log start 5 s
// after the GPS start, dms is 5000 and an offset of 12000 becomes Time 7; base is the GPS
// reference plus 5 s, so the UTC is the reference plus 12 s. Without a GPS reference the min/max
// step is skipped too.
void PMemExerciseParser::correctLocationTimes() {
    if (!mHasGpsTimeReference) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: no episodic gps time reference, not correcting "
                     "location sample timestamps",
                     mDeviceName.c_str(), "finalize");
        return;
    }
    // An unset GPS start falls back to the log start, which makes the clock offset zero when the
    // log start is known.
    const ptime r1 = mGpsStartTime.is_special() ? mLogStartTime : mGpsStartTime;
    const ptime r2 = mGpsReferenceUtcTime.is_special() ? mLogStartTime : mGpsReferenceUtcTime;
    const boost::posix_time::time_duration d = mLogStartTime - r1;
    // Without a start time there is no clock offset to take off.
    const std::int64_t dms = d.is_special() ? 0 : d.total_milliseconds();
    const ptime base = d.is_special() ? ptime() : r2 + d;

    if (mPeriodicTimeWrapped) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: did not insert accurate min/max samples because "
                     "of detected timestamp overflow",
                     mDeviceName.c_str(), "finalize");
    } else {
        // This runs before the walk below so that appended min/max samples can get a UTC stamp as
        // well.
        for (const MinMaxRow& row : kMinMaxRows)
            injectMinMaxToSamples(mLog, row.sampleKey, row.valueKey, row.timeKey);
    }

    if (!mLog->hasProperty("Samples")) return;
    forEachSample(*mLog->getArray("Samples"), [&](std::size_t, Vellum::LogContainer& sample) {
        if (sample.hasProperty("GPSTimeOffset")) {
            const double offset = sample.getUint("GPSTimeOffset");
            // The result is negative for a fix taken before the log started: offset 2000 with dms
            // 5000 gives -3. The temporary millisecond key is then erased.
            sample.setDouble("Time", (offset - static_cast<double>(dms)) / 1000);
            sample.erase("GPSTimeOffset");
        }
        std::string utc;
        if (sample.hasProperty("Time") && !sample.hasProperty("UTC") &&
            utcTextOf(plusMilliseconds(base, sample.getDouble("Time") * 1000), utc))
            sample.setString("UTC", utc);
    });
}

// Cuts the R-R text into chunks of at least kRrChunkMs. Intervals of 900 close a chunk at the
// fourth, with a sum of 3600. Intervals left over at the end that stay below the limit get no
// chunk sample and remain only in the text.
void PMemExerciseParser::addRrChunkSamples() {
    if (!mTimelineMode || !mWrapInDeviceLog || !mLog->hasProperty("R-R.Data")) return;
    std::istringstream pieces(mLog->getString("R-R.Data"));
    std::vector<std::int32_t> chunk;
    std::int64_t chunkSum = 0;
    std::int64_t total = 0;
    std::string piece;
    while (pieces >> piece) {
        // A piece that is no number counts as 0, one beyond 32 bits as its nearest end.
        char* end = nullptr;
        long long value = std::strtoll(piece.c_str(), &end, 10);
        if (end == piece.c_str()) value = 0;
        value = std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, value));
        chunk.push_back(static_cast<std::int32_t>(value));
        chunkSum += value;
        if (chunkSum < kRrChunkMs) continue;
        auto values = newArrayLike(*mLog);
        auto sample = newContainerLike(*mLog);
        if (!values || !sample) return;
        for (const std::int32_t v : chunk) values->push_back(static_cast<std::uint32_t>(v), "");
        sample->setArray("R-R.IBI", values);
        total += chunkSum;
        // The time is cut to whole seconds, but total keeps the milliseconds, so rounding does not
        // add up: sums of 3600 and 3600 give times 3 and 7.
        newSample(static_cast<double>(total / 1000), sample, nullptr, 0);
        chunk.clear();
        chunkSum = 0;
    }
}

// Puts the samples in ascending Time.
void PMemExerciseParser::sortSamples() {
    if (!mLog->hasProperty("Samples")) return;
    auto samples = mLog->getArray("Samples");
    if (mLog->getContainerType() != Vellum::LogContainer::PTREE) {
        samples->sortDouble("Time", nullptr);
        return;
    }
    // The property-tree array's own sort does not keep ties in order; samples that share a
    // time (an event and its periodic sample) must keep theirs.
    std::vector<std::pair<double, size_t>> order;
    std::vector<boost::property_tree::ptree*> trees;
    forEachSample(*samples, [&](std::size_t i, Vellum::LogContainer& sample) {
        // A sample without a time sorts as 0. The index stored here also selects the entry in
        // trees, so both vectors must grow together.
        order.emplace_back(sample.hasProperty("Time") ? sample.getDouble("Time") : 0, i);
        // The tree pointers outlive the walk and refer to the log's own nodes, so the old array
        // must stay unchanged until the new one is built.
        auto* tree = dynamic_cast<Vellum::LogContainerPtreeImpl*>(&sample);
        trees.push_back(tree ? tree->mpTree : nullptr);
    });
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // If every sample already stands at its own index, the costly rebuild is skipped.
    bool sorted = true;
    for (size_t i = 0; i < order.size(); ++i) sorted = sorted && order[i].second == i;
    if (sorted) return;
    auto result = newArrayLike(*mLog);
    for (const auto& entry : order) {
        if (trees[entry.second]) {
            Vellum::LogContainerPtreeImpl sample(trees[entry.second], false);
            result->push_back(&sample, "Sample");
        } else {
            result->push_back(samples->getContainer(entry.second).get(), "Sample");
        }
    }
    mLog->setArray("Samples", result);
}

// Stamps samples from the first valid navigation time. If 10:00:00 belongs to log time 20 s, a
// sample at 32.5 s gets 10:00:12.5. This replaces a UTC written by correctLocationTimes, while
// samples with a Latitude keep what they have.
void PMemExerciseParser::stampUtc() {
    if (!mHasUtcReference || !mLog->hasProperty("Samples")) return;
    forEachSample(*mLog->getArray("Samples"), [&](std::size_t, Vellum::LogContainer& sample) {
        if (!sample.hasProperty("Time") || sample.hasProperty("Latitude")) return;
        // Both times are cut to whole milliseconds before subtracting. The offset is negative for
        // samples before the reference.
        const double offsetMs =
            std::trunc(sample.getDouble("Time") * 1000) - std::trunc(mUtcReferenceLogTime * 1000);
        std::string utc;
        if (utcTextOf(plusMilliseconds(mUtcReference, offsetMs), utc)) sample.setString("UTC", utc);
    });
}

void PMemExerciseParser::moveHeaderToDeviceLog() {
    if (!mWrapInDeviceLog || !mLog->hasProperty("header")) return;
    mLog->setContainer("Header", mLog->getContainer("header"));
    mLog->erase("header");
    // Outside timeline mode, or without a Device entry, the layout ends here and the header keeps
    // its battery values.
    if (!mTimelineMode || !mLog->hasProperty("Device")) return;
    mLog->setContainer("Header.Device", mLog->getContainer("Device"));
    mLog->erase("Device");
    auto header = mLog->getContainer("Header");
    header->erase("BatteryChargeAtStart");
    header->erase("BatteryCharge");
}

void PMemExerciseParser::filterLog() {
    // Settled a second time because addRrChunkSamples may have handed over new samples since
    // finalize began.
    settleSamples();
    PMemLogLapFilter filter(mLog);
    filter.process();
}

}  // namespace Logging
