/*
 * Rewrites a device log in place as a timeline: Data holds the converted samples, Summary the
 * windows and the header. format fills in device fields, repairs samples and header, adds a
 * missing average and converts last, because the conversion takes away the members that the
 * earlier steps work on. Passes run under guarded, so a failed one is logged and the next still
 * runs. Start time zone, window manager and temperature average are members shared between the
 * passes, so one object serves one log. The helpers pick a direct way for JSON and property trees
 * and use the container interface otherwise.
 */
#include "legacy/model/timeline/MoveFormatter.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/model/containers/LogModelKinds.h"
#include "legacy/model/windows/MoveWindow.h"
#include "legacy/model/base/TimeZone.h"
#include "platform/json/Value.h"

namespace Vellum {

namespace {

using boost::property_tree::ptree;

const std::string kSamples = "Samples";
const std::string kHeader = "Header";
const std::string kEvents = "Events";
const std::string kTime = "Time";
const std::string kUtc = "UTC";
// Dotted path of the events in a converted sample, as convertToTimelineFormat lays it out.
const std::string kSampleEvents = "Attributes.kelvor/kfl.Sample.Events";

const int kSwimmingActivity = 6;
const int kScubaDivingActivity = 51;
const int kFreeDivingActivity = 52;
// Type of the pause mark a move starts with.
const int kStartPauseType = 31;
// Beyond some thousand years a sample time is no time.
const double kMaxSeconds = 1e11;

// Runs one pass: its failure is logged under its name and ends only that pass.
template <typename Pass>
void guarded(const char* name, Pass pass) {
    try {
        pass();
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "MoveFormatter::%s: Error: %s", name,
                     e.what());
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "MoveFormatter::%s: Error.", name);
    }
}

// A move has tens of thousands of samples: the lookups done on every one of them skip the
// container's path parsing (and, for JSON, its exception on a missing key).
bool has(LogContainer& container, const std::string& key) {
    // The key is taken whole as one member name here, so a dotted path is not followed in JSON. A
    // value that is no object has no members.
    if (auto* json = dynamic_cast<LogContainerJsonImpl*>(&container)) {
        const sjson::Value& value = *json->mpValue;
        return value.type() == sjson::Value::Type::Object &&
               value.getObject().find(key) != value.getObject().end();
    }
    return container.hasProperty(key);
}

double readTime(LogContainer& sample) {
    double time = 0;
    if (!MoveWindow::SampleValues::readNumber(sample, kTime, time))
        time = sample.getDouble(kTime);  // the container's own error for a missing time
    return time;
}

// Walks the elements as views, in place: a property tree reaches its n-th child only by
// walking, so going by index would be quadratic. `visit` returns false to stop.
template <typename Visit>
void forEachElement(LogArray& array, Visit visit) {
    // The views point at the elements themselves, so what visit changes is changed in the log.
    // visit must not add or remove elements of the array, since the loop holds iterators into it.
    if (auto* json = dynamic_cast<LogArrayJsonImpl*>(&array)) {
        for (sjson::Value& element : *json->mpArray)
            if (!visit(std::make_shared<LogContainerJsonImpl>(&element, false))) return;
    } else if (auto* tree = dynamic_cast<LogArrayPtreeImpl*>(&array)) {
        for (auto& child : *tree->mpTree)
            if (!visit(std::make_shared<LogContainerPtreeImpl>(&child.second, false))) return;
    } else {
        for (size_t i = 0; i < array.size(); ++i)
            if (!visit(array.getContainer(i))) return;
    }
}

// Gives the same views under the same stop rule as forEachElement, but from the last element on;
// it serves searches whose answer lies near the end, such as the last time or the last pause.
template <typename Visit>
void forEachElementBackwards(LogArray& array, Visit visit) {
    if (auto* json = dynamic_cast<LogArrayJsonImpl*>(&array)) {
        // The iterator steps back before it is used, since end() is no element; an empty array
        // never enters the loop.
        for (auto it = json->mpArray->end(); it != json->mpArray->begin();) {
            --it;
            if (!visit(std::make_shared<LogContainerJsonImpl>(&*it, false))) return;
        }
    } else if (auto* tree = dynamic_cast<LogArrayPtreeImpl*>(&array)) {
        for (auto it = tree->mpTree->rbegin(); it != tree->mpTree->rend(); ++it)
            if (!visit(std::make_shared<LogContainerPtreeImpl>(&it->second, false))) return;
    } else {
        // The comparison sees the value before the decrement: size 3 visits 2, 1 and 0, and size 0
        // visits nothing instead of wrapping round.
        for (size_t i = array.size(); i-- > 0;)
            if (!visit(array.getContainer(i))) return;
    }
}

// Walks the members of an object as views, in place, once: `visit(name, member, list)` gets a
// list view in `list` where the member holds a list, else null. Reaching the n-th member by
// index walks the map from its start, so going by index would be quadratic in the members.
// Counts the members visited in `steps`.
template <typename Visit>
void forEachMember(LogContainer& object, std::uint64_t& steps, Visit visit) {
    if (auto* json = dynamic_cast<LogContainerJsonImpl*>(&object)) {
        // A value that is no object, such as a number, has no members: nothing is visited or
        // counted.
        if (json->mpValue->type() != sjson::Value::Type::Object) return;
        for (auto& [name, value] : json->mpValue->getObject()) {
            ++steps;
            const auto member = std::make_shared<LogContainerJsonImpl>(&value, false);
            // For a list, member and list are two views of the same value.
            std::shared_ptr<LogArray> list;
            if (value.type() == sjson::Value::Type::Array)
                list = std::make_shared<LogArrayJsonImpl>(&value.getArray(), false);
            visit(name, member, list);
        }
    } else if (auto* tree = dynamic_cast<LogContainerPtreeImpl*>(&object)) {
        for (auto& [name, child] : *tree->mpTree) {
            ++steps;
            const auto member = std::make_shared<LogContainerPtreeImpl>(&child, false);
            std::shared_ptr<LogArray> list;
            // The unnamed first child marks the list. A node without children cannot be told from
            // an empty list and is passed as a plain member.
            if (!child.empty() && child.front().first.empty())
                list = std::make_shared<LogArrayPtreeImpl>(&child, false);
            visit(name, member, list);
        }
    } else {
        std::string name;
        // Ends when getContainer gives null past the last member. The kind is unknown here, so
        // list is null throughout.
        for (size_t i = 0; const auto member = object.getContainer(i, name); ++i) {
            ++steps;
            visit(name, member, std::shared_ptr<LogArray>());
        }
    }
}

// The integers of a list in order; a property tree's n-th element is reached only by walking.
template <typename Visit>
void forEachInt(LogArray& array, Visit visit) {
    if (auto* tree = dynamic_cast<LogArrayPtreeImpl*>(&array)) {
        // Text that does not convert to a 32-bit integer throws and ends the walk.
        for (auto& child : *tree->mpTree) visit(child.second.get_value<int32_t>());
    } else {
        for (size_t i = 0; i < array.size(); ++i) visit(array.getInt(i));
    }
}

// Appends the content of `item` to `array` without copying it; `item` is left empty.
void appendMoved(LogArray& array, LogContainer& item, const std::string& name) {
    auto* jsonArray = dynamic_cast<LogArrayJsonImpl*>(&array);
    auto* jsonItem = dynamic_cast<LogContainerJsonImpl*>(&item);
    if (jsonArray && jsonItem) {
        jsonArray->mpArray->push_back(std::move(*jsonItem->mpValue));
        // A moved-from value has no promised content, so it is set to a known empty state.
        jsonItem->mpValue->setEmptyObject();
        return;
    }
    auto* treeArray = dynamic_cast<LogArrayPtreeImpl*>(&array);
    auto* treeItem = dynamic_cast<LogContainerPtreeImpl*>(&item);
    if (treeArray && treeItem) {
        // An empty node is added first and then swapped with the item's tree, so no child is
        // copied and the item is left with the empty one.
        treeArray->mpTree->push_back(ptree::value_type(name, ptree()))
            ->second.swap(*treeItem->mpTree);
        return;
    }
    // An array and an item of different kinds cannot exchange their contents, so the item goes
    // through the interface.
    array.push_back(&item, name);
}

// Sets the member `key` (no dots) of `target` to the content of `item` without copying it.
void setMoved(LogContainer& target, const std::string& key, LogContainer& item) {
    auto* jsonTarget = dynamic_cast<LogContainerJsonImpl*>(&target);
    auto* jsonItem = dynamic_cast<LogContainerJsonImpl*>(&item);
    if (jsonTarget && jsonItem) {
        // A member already at the key is replaced.
        jsonTarget->mpValue->getObject()[key] = std::move(*jsonItem->mpValue);
        jsonItem->mpValue->setEmptyObject();
        return;
    }
    auto* treeTarget = dynamic_cast<LogContainerPtreeImpl*>(&target);
    auto* treeItem = dynamic_cast<LogContainerPtreeImpl*>(&item);
    if (treeTarget && treeItem) {
        // With '\0' as the separator the key is not split, whereas the container's own setters
        // split at dots. The swap hands the content over and leaves the item with the fresh empty
        // node.
        treeTarget->mpTree->put_child(ptree::path_type(key, '\0'), ptree()).swap(*treeItem->mpTree);
        return;
    }
    target.setContainer(key, &item);
}

// Whether a member holds a list. A property tree has no kinds of its own: a list is a node
// whose children have no names.
bool isList(LogContainer& value) {
    if (auto* json = dynamic_cast<LogContainerJsonImpl*>(&value))
        return json->mpValue->type() == sjson::Value::Type::Array;
    // A node without children gives nothing to judge by and counts as no list.
    if (auto* tree = dynamic_cast<LogContainerPtreeImpl*>(&value))
        return !tree->mpTree->empty() && tree->mpTree->front().first.empty();
    return false;
}

// JSON has an exact type to ask for. In a property tree whatever is no list counts as an object,
// so an empty node or a plain text does too.
bool isObject(LogContainer& value) {
    if (auto* json = dynamic_cast<LogContainerJsonImpl*>(&value))
        return json->mpValue->type() == sjson::Value::Type::Object;
    return !isList(value);
}

// The kind of the first event of a converted sample; empty when it has none.
std::string firstEventKind(LogContainer& sample) {
    try {
        if (!sample.hasProperty(kSampleEvents)) return std::string();
        const auto events = sample.getArray(kSampleEvents);
        if (events->empty()) return std::string();
        std::string kind;
        // Called for the name it writes into kind, not for the view: an event { "Pause": ... }
        // gives "Pause".
        events->getContainer(0)->getContainer(0, kind);
        return kind;
    } catch (const std::exception&) {
        // A sample of another shape has no event kind, so a search over many samples can go on
        // past it.
        return std::string();
    }
}

// Turns a converted sample into one whose only event is a lap of the given type, keeping its time
// and source. Both texts are read first because clear wipes the sample; if one is missing, the
// error comes before anything has changed.
void replaceWithLap(LogContainer& sample, const char* type) {
    const std::string time = sample.getString("TimeISO8601");
    const std::string source = sample.getString("Source");
    const auto kind = sample.getContainerType();
    const auto lap = newLogContainer(kind);
    lap->setString("Lap.Type", type);
    const auto events = newLogArray(kind);
    events->push_back(lap.get(), "");
    sample.clear();
    sample.setArray(kSampleEvents, events);
    sample.setString("TimeISO8601", time);
    sample.setString("Source", source);
}

// YYYY-MM-DDTHH:MM:SS with an optional fraction. Device texts of any other shape are no start
// time; the date parser is not handed them (it overflows on long fields).
bool isDateTimeText(const std::string& text) {
    // A d stands for a digit, any other character for itself; the minus one leaves out the closing
    // zero. Only the shape is tested, so month 13 passes here and is left to the date parser.
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
    const size_t length = sizeof kShape - 1;
    if (text.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    if (text.size() == length) return true;
    // After the seconds only a dot with at least one digit may follow: 10:20:30.5 passes, while
    // 10:20:30. and 10:20:30Z do not.
    if (text[length] != '.' || text.size() == length + 1) return false;
    for (size_t i = length + 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// An integer member becomes its decimal text; a property tree holds text already.
void integerToText(LogContainer& container, const std::string& key) {
    auto* json = dynamic_cast<LogContainerJsonImpl*>(&container);
    if (!json) return;
    // at throws for a missing member, so the caller asks has first. Signed and unsigned integers
    // are separate types and need their own getters; a value of any other type stays as it is.
    const sjson::Value& value = json->mpValue->getObject().at(key);
    if (value.type() == sjson::Value::Type::Int)
        container.setString(key, std::to_string(value.getInt64()));
    else if (value.type() == sjson::Value::Type::UInt)
        container.setString(key, std::to_string(value.getUInt64()));
}

}  // namespace

// Sample fields that change their name, old name first and new name second; fixSample goes through
// the pairs.
const std::map<std::string, std::string> MoveFormatter::renameFields = {{"BikePower", "Power"}};

// The flag fix turns on windows, repairs and calculations together. The zone starts as the default
// and is replaced only when getStartTime has to use the header's time.
MoveFormatter::MoveFormatter(std::shared_ptr<LogContainer> log, bool fix, const std::string& serial,
                             const std::string& name, const std::string& hwVersion,
                             const std::string& swVersion)
    : mLog(std::move(log)),
      mSerial(serial),
      mName(name),
      mHwVersion(hwVersion),
      mSwVersion(swVersion),
      mBuildWindows(fix),
      mFixData(fix),
      mAddCalculations(fix),
      mTimeZone(TimeZone::defaultTz) {
    // The Move window carries the move's own activity in both modes, so that its rules (a
    // triathlon's unnamed legs) apply where windows are built.
    try {
        // A null log is reported here and again by format; the object is still constructed.
        if (!mLog) throw std::invalid_argument("no log");
        const double activity = mLog->getDouble("Header.ActivityType");
        // The negated comparison lets NaN fail too. The limit is 2 to the power 31, beyond which
        // the cast to int would be undefined.
        if (!(std::fabs(activity) < 2147483648.0))
            throw std::out_of_range("activity type out of range");
        mWindowManager.setMoveActivityType(static_cast<int>(activity));
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoveFormatter: Error while setting move id of WindowManager: %s", e.what());
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoveFormatter: Error while setting move id of WindowManager.");
    }
}

void MoveFormatter::format() {
    if (!mLog) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "MoveFormatter::format: Error: no log");
        return;
    }
    // Device fields are filled in only when both the name and the hardware version are known. This
    // comes before the conversion, which carries the header over into the summary.
    if (!mName.empty() && !mHwVersion.empty()) fixDeviceInfo();
    if (mFixData) fixData();
    if (mAddCalculations) addCalculations();
    if (mToTimeline) convertToTimelineFormat();
}

void MoveFormatter::fixDeviceInfo() {
    guarded("fixDeviceInfo", [&] {
        // Each field is set only where the log has none, so what the log already says is kept.
        if (!mLog->hasProperty("Header.Device"))
            mLog->setContainer("Header.Device", newLogContainer(mLog->getContainerType()));
        const auto device = mLog->getContainer("Header.Device");
        if (!device->hasProperty("SerialNumber")) device->setString("SerialNumber", mSerial);
        if (!device->hasProperty("Name")) device->setString("Name", mName);
        if (!device->hasProperty("Info.HW")) device->setString("Info.HW", mHwVersion);
        if (!device->hasProperty("Info.SW") && !mSwVersion.empty())
            device->setString("Info.SW", mSwVersion);
    });
}

void MoveFormatter::fixData() {
    fixSamples();
    fixInequalityErrors();
    fixMarkDataErrors();
}

void MoveFormatter::fixSamples() {
    guarded("fixSamples", [&] {
        // The array returned by getArray is a temporary that lives until the end of the full
        // expression, which covers the whole walk. fixSample has its own guard, so one bad sample
        // does not keep the others from being fixed.
        forEachElement(*mLog->getArray(kSamples), [this](const std::shared_ptr<LogContainer>& s) {
            fixSample(s);
            return true;
        });
    });
}

void MoveFormatter::fixSample(const std::shared_ptr<LogContainer>& sample) {
    guarded("fixSample", [&] {
        for (const auto& rename : renameFields) {
            if (!has(*sample, rename.first)) continue;
            // Read before the erase, so a value that is no number throws while it still stands
            // under its old name. BikePower 250 becomes Power 250, replacing a Power that was
            // there.
            const double value = sample->getDouble(rename.first);
            sample->erase(rename.first);
            sample->setDouble(rename.second, value);
        }
    });
}

void MoveFormatter::fixInequalityErrors() {
    struct Check {
        const char* object;
        const char* lower;
        const char* upper;
    };
    // Each row names a header object and two of its fields, of which the first must not be greater
    // than the second.
    static const Check kChecks[] = {
        {"Altitude", "Min", "Max"},    {"Cadence", "Avg", "Max"},     {"HR", "Min", "Max"},
        {"HR", "Avg", "Max"},          {"HR", "Min", "Avg"},          {"Temperature", "Min", "Max"},
        {"Temperature", "Avg", "Max"}, {"Temperature", "Min", "Avg"},
    };
    if (!mLog->hasProperty(kHeader)) return;
    std::shared_ptr<LogContainer> header;
    try {
        header = mLog->getContainer(kHeader);
    } catch (...) {
        return;
    }
    for (const Check& check : kChecks) {
        const std::string object = check.object;
        try {
            // One contradiction removes the whole object: HR with Min 90 and Max 60 is erased, and
            // the later HR rows then find nothing to read. Equal values pass.
            if (header->getDouble(object + "." + check.lower) >
                header->getDouble(object + "." + check.upper))
                header->erase(object);
        } catch (...) {
            // A pair that cannot be read contradicts nothing.
        }
    }
}

// Makes sure that the move has a pause event at time 0, and puts one before the first sample when
// there is none. fixStartStopEvents later turns the first pause it finds into the Start lap.
void MoveFormatter::fixMarkDataErrors() {
    guarded("fixMarkDataErrors", [&] {
        const auto samples = mLog->getArray(kSamples);
        bool started = false;
        forEachElement(*samples, [&started](const std::shared_ptr<LogContainer>& sample) {
            const double time = readTime(*sample);
            // Only events at time 0 decide: a pause ends the search, any other event lets it go on
            // to the next sample.
            if (has(*sample, kEvents) && time == 0) {
                started = sample->getContainer(kEvents)->hasProperty("Pause");
                return !started;
            }
            // Relies on samples being in time order: the first one after 0 ends the search.
            return time <= 0;
        });
        if (started) return;

        const auto kind = mLog->getContainerType();
        const auto pause = newLogContainer(kind);
        pause->setInt("Pause.Type", kStartPauseType);
        pause->setBool("Pause.State", false);
        pause->setInt("Pause.Duration", 0);
        const auto events = newLogArray(kind);
        events->push_back(pause.get(), "");
        const auto mark = newLogContainer(kind);
        mark->setInt(kTime, 0);
        // Asked before the mark is in the list, so the text comes from the existing samples or the
        // header. When it is the header's, this call also sets mTimeZone; later calls find the
        // mark's own UTC first and leave the zone as it is.
        mark->setString(kUtc, getStartTime());
        mark->setArray(kEvents, events);
        if (samples->empty())
            samples->push_back(mark.get(), "Sample");
        else
            samples->insert(0, mark.get(), "Sample");
    });
}

void MoveFormatter::addCalculations() {
    guarded("addCalculations", [&] {
        // The need is settled before the walk, because calculateSample reads the flag for each
        // sample.
        checkNeededCalculations();
        forEachElement(*mLog->getArray(kSamples), [this](const std::shared_ptr<LogContainer>& s) {
            calculateSample(s);
            return true;
        });
        finalizeCalculations();
    });
}

void MoveFormatter::checkNeededCalculations() {
    // An average already in the header is kept; calculateSample gathers temperatures only when
    // there is none.
    guarded("checkNeededCalculations",
            [&] { mNeedTemperatureAvg = !mLog->hasProperty("Header.Temperature.Avg"); });
}

void MoveFormatter::calculateSample(const std::shared_ptr<LogContainer>& sample) {
    guarded("calculateSample", [&] {
        // A sample with events stays out of the average, even when it carries a temperature.
        if (has(*sample, kEvents)) return;
        if (mNeedTemperatureAvg && has(*sample, "Temperature"))
            mTemperatureAvg.processValue(sample->getDouble("Temperature"), readTime(*sample));
    });
}

void MoveFormatter::finalizeCalculations() {
    guarded("finalizeCalculations", [&] {
        if (mTemperatureAvg.isProcessed())
            mLog->setDouble("Header.Temperature.Avg", mTemperatureAvg.getValue());
    });
}

// Gives the first UTC found among the samples, else Header.DateTime, else an empty text, which
// convertToTimelineFormat takes as no start time. It also changes state: using the header's time
// may replace mTimeZone, so it has to run before a stamp is built with timeText.
std::string MoveFormatter::getStartTime() {
    std::string text;
    bool found = false;
    if (has(*mLog, kSamples)) {
        forEachElement(*mLog->getArray(kSamples), [&](const std::shared_ptr<LogContainer>& s) {
            if (!has(*s, kUtc)) return true;
            text = s->getString(kUtc);
            found = true;
            return false;
        });
    }
    if (!found) {
        if (!mLog->hasProperty("Header.DateTime")) return std::string();
        text = mLog->getString("Header.DateTime");
    }
    // 2020-05-01T10:20:30Z becomes 2020-05-01T10:20:30: isDateTimeText accepts no Z, and the zone
    // is appended separately.
    const size_t zulu = text.rfind('Z');
    if (zulu != std::string::npos) text.erase(zulu);
    // A header time is the device's local time; its zone is this computer's at that time.
    if (!found && isDateTimeText(text)) mTimeZone = TimeZone::getTimeZone(text);
    return text;
}

std::string MoveFormatter::timeText(const boost::posix_time::ptime& start, double seconds) const {
    // The negated comparison also turns away NaN. The bound keeps the product below within long
    // long.
    if (!(std::fabs(seconds) < kMaxSeconds)) throw std::out_of_range("sample time out of range");
    // 1.2345 seconds become 1234 milliseconds; a negative time is cut towards zero.
    const auto millis = static_cast<long long>(seconds * 1000);  // truncated
    std::string text = Util::TimeToString(start + boost::posix_time::milliseconds(millis), true);
    // A text that comes back without a fraction gets .000, so that the zone follows a fraction in
    // every stamp.
    if (text.find('.') == std::string::npos) text += ".000";
    return text + mTimeZone;
}

// The header is stamped with the time of the last sample that has one. Without such a sample the
// stamp stays empty.
std::string MoveFormatter::getHeaderTimeStamp(LogArray& samples,
                                              const boost::posix_time::ptime& start) {
    std::string stamp;
    forEachElementBackwards(samples, [&](const std::shared_ptr<LogContainer>& sample) {
        if (!has(*sample, kTime)) return true;
        stamp = timeText(start, readTime(*sample));
        return false;
    });
    return stamp;
}

// Gives the seconds of the last sample that has a time, or 0 when none has; the window manager
// receives it as the end of the move.
double MoveFormatter::getEndTime(LogArray& samples) {
    double end = 0;
    forEachElementBackwards(samples, [&end](const std::shared_ptr<LogContainer>& sample) {
        if (!has(*sample, kTime)) return true;
        end = readTime(*sample);
        return false;
    });
    return end;
}

void MoveFormatter::convertToTimelineFormat() {
    guarded("convertToTimelineFormat", [&] {
        const auto samples = mLog->getArray(kSamples);
        const std::string startText = getStartTime();
        // No start time is an ordinary way out: the line is logged and the log stays unconverted.
        if (startText.empty()) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoveFormatter::convertToTimelineFormat: No valid timestamp could be "
                         "found.");
            return;
        }
        if (!isDateTimeText(startText)) throw std::runtime_error("invalid start time " + startText);
        const boost::posix_time::ptime start = Util::StringToTime(startText);
        if (start.is_special()) throw std::runtime_error("invalid start time " + startText);
        std::string dateTime = startText;
        if (dateTime.find('.') == std::string::npos) dateTime += ".000";
        dateTime += mTimeZone;
        const std::string headerStamp = getHeaderTimeStamp(*samples, start);
        // Has to come before the walk below, which hands samples and events to the window manager.
        if (mBuildWindows) mWindowManager.setStartTime(start, mTimeZone);
        const double end = getEndTime(*samples);

        // Everything new is built beside the log and swapped in at the end, so that a sample
        // that fails leaves the log as it came rather than half converted.
        const auto kind = mLog->getContainerType();
        // header below is a view into holder, so holder must live as long as header is used.
        const auto holder = newLogContainer(kind);
        if (mLog->hasProperty(kHeader))
            holder->setContainer(kHeader, mLog->getContainer(kHeader));
        else
            holder->setContainer(kHeader, newLogContainer(kind));
        const auto header = holder->getContainer(kHeader);
        header->setString("DateTime", dateTime);

        const auto data = newLogContainer(kind);
        data->setArray(kSamples, newLogArray(kind));
        // A view into data: samples appended to it land there directly.
        const auto converted = data->getArray(kSamples);
        const std::string source = "kelvor-" + mSerial;
        forEachElement(*samples, [&](const std::shared_ptr<LogContainer>& sample) {
            const auto out = newLogContainer(kind);
            // A sample with R-R stands directly under the attribute, any other one level deeper,
            // under Sample.
            const char* place =
                has(*sample, "R-R") ? "Attributes.kelvor/kfl" : "Attributes.kelvor/kfl.Sample";
            out->setContainer(place, sample);
            const auto copy = out->getContainer(place);
            // fixEventStructure goes first, because processEvents reads Events as a list. Samples
            // with events reach the window manager as events, the others as plain samples.
            if (has(*copy, kEvents)) {
                fixEventStructure(copy);
                if (mBuildWindows) processEvents(copy);
            } else if (mBuildWindows) {
                mWindowManager.processNewSample(copy);
            }
            // The stamp needs Time, and the window manager has already been given the copy with
            // it, so the three members are erased only after this.
            out->setString("TimeISO8601", timeText(start, readTime(*copy)));
            copy->erase(kTime);
            copy->erase(kUtc);
            copy->erase("SampleType");
            out->setString("Source", source);
            appendMoved(*converted, *out, "Sample");
            return true;
        });

        if (mBuildWindows) {
            // finalize is handed the header, so it runs before the header's fields are read below
            // and before the windows are collected.
            mWindowManager.finalize(end, header);
            // Waits until the window manager has seen the pauses, since the first and the last of
            // them become laps here.
            fixStartStopEvents(converted);
        }
        // A Diving member overrides the activity type in the header: 52 for the dive mode Free, 51
        // for any other or an unreadable one.
        if (header->hasProperty("Diving")) {
            bool free = false;
            try {
                free = header->getString("Diving.DiveMode") == "Free";
            } catch (...) {
                // No readable dive mode is no free dive.
            }
            header->setInt("ActivityType", free ? kFreeDivingActivity : kScubaDivingActivity);
        }
        // The type is tested after the diving rule above, so a dive never gets lengths. A Distance
        // of 1000 with a PoolLength of 25 gives PoolLengths 40.
        if (mBuildWindows && header->hasProperty("ActivityType") &&
            header->getDouble("ActivityType") == kSwimmingActivity &&
            header->hasProperty("PoolLength") && header->hasProperty("Distance")) {
            // A pool of no length has no count of lengths.
            const double poolLength = header->getDouble("PoolLength");
            if (poolLength != 0)
                header->setDouble("PoolLengths", header->getDouble("Distance") / poolLength);
        }
        // A top-level Device takes the place of Header.Device, including what fixDeviceInfo wrote
        // there.
        if (mLog->hasProperty("Device"))
            header->setContainer("Device", mLog->getContainer("Device"));

        const auto headerSample = newLogContainer(kind);
        // The header has to be complete by now, as nothing is added to it after this.
        headerSample->setContainer("Attributes.kelvor/kfl.Header", header);
        headerSample->setString("Source", source);
        headerSample->setString("TimeISO8601", headerStamp);
        const auto summary = newLogContainer(kind);
        // The windows come first and the header sample is appended behind them; without windows it
        // is the only entry.
        summary->setArray(
            kSamples, mBuildWindows ? mWindowManager.getWindows(kind, mSerial) : newLogArray(kind));
        appendMoved(*summary->getArray(kSamples), *headerSample, "");

        mLog->erase(kHeader);
        mLog->erase("Device");
        setMoved(*mLog, "Data", *data);
        // samples is a view into this member and must not be used after the erase.
        mLog->erase(kSamples);
        setMoved(*mLog, "Summary", *summary);
    });
}

void MoveFormatter::fixEventStructure(const std::shared_ptr<LogContainer>& sample) {
    guarded("fixEventStructure", [&] {
        if (!sample->hasContainer(kEvents)) return;
        const auto events = sample->getContainer(kEvents);
        // Events that already form a list have the wanted shape and are left alone.
        if (!isObject(*events)) return;
        const auto kind = sample->getContainerType();
        const auto list = newLogArray(kind);
        // With windows the object stays whole as a single item: { "Lap": a, "Pause": b } gives [ {
        // "Lap": a, "Pause": b } ].
        if (mBuildWindows) {
            list->push_back(events.get(), "");
        } else {
            // One event per item: { "Lap": [a, b], "Pause": c } gives
            // [ { "Lap": a }, { "Lap": b }, { "Pause": c } ].
            forEachMember(*events, mEventMembersVisited,
                          [&](const std::string& name, const std::shared_ptr<LogContainer>& child,
                              const std::shared_ptr<LogArray>& items) {
                              const auto one = newLogContainer(kind);
                              if (items) {
                                  forEachElement(
                                      *items, [&](const std::shared_ptr<LogContainer>& item) {
                                          one->clear();
                                          one->setContainer(name, item);
                                          list->push_back(one.get(), "");
                                          return true;
                                      });
                              } else {
                                  one->setContainer(name, child);
                                  list->push_back(one.get(), "");
                              }
                          });
        }
        // Comes last, because events and the views taken from it point into the value that is
        // replaced here.
        sample->setArray(kEvents, list);
    });
}

void MoveFormatter::processEvents(const std::shared_ptr<LogContainer>& sample) {
    guarded("processEvents", [&] {
        // Only the first item is examined; where fixEventStructure wrapped an object, that item is
        // the whole of it.
        const auto first = sample->getArray(kEvents)->getContainer(0);
        std::string kind;
        // kind receives the name of the event's first member. When no member comes back, the
        // rewriting is skipped but the event still goes to the window manager.
        if (const auto data = first->getContainer(0, kind)) {
            if (kind == "Activity" && has(*data, "CustomModeId")) {
                integerToText(*data, "CustomModeId");
            } else if (kind == "Swimming" && has(*data, "ClassificationVector")) {
                const auto vector = data->getArray("ClassificationVector");
                // Bare integers become objects: [1, 4] gives [ { "Item": 1 }, { "Item": 4 } ]. The
                // new list is built in full before it is set, since vector still reads from the
                // old one.
                const auto items = newLogArray(data->getContainerType());
                const auto item = newLogContainer(data->getContainerType());
                forEachInt(*vector, [&](int32_t value) {
                    item->setInt("Item", value);
                    items->push_back(item.get(), "");
                });
                data->setArray("ClassificationVector", items);
            }
        }
        // Follows the rewriting, so that the window manager gets the event in its final form.
        mWindowManager.processNewEvent(sample);
    });
}

// Turns the first pause into a Start lap and the last remaining one into a Stop lap. The first is
// replaced before the search from the back, so pauses in samples 0, 5 and 9 give Start, Pause and
// Stop, while a lone pause gives only Start.
void MoveFormatter::fixStartStopEvents(const std::shared_ptr<LogArray>& samples) {
    std::shared_ptr<LogContainer> found;
    const auto findPause = [&found](const std::shared_ptr<LogContainer>& sample) {
        if (firstEventKind(*sample) != "Pause") return true;
        found = sample;
        return false;
    };
    forEachElement(*samples, findPause);
    if (!found) return;
    replaceWithLap(*found, "Start");
    // Emptied so that a second search without a result does not leave the first sample in place to
    // be overwritten as Stop.
    found.reset();
    forEachElementBackwards(*samples, findPause);
    if (found) replaceWithLap(*found, "Stop");
}

}  // namespace Vellum
