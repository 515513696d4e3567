// The structure records of an exercise: lap marks, R-R values and the watch apps (rules)
// with their rule output slots.
#include <algorithm>
#include <string>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemEpisodicLayouts.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/base/Utf8Text.h"
#include "legacy/model/containers/LogContainerFactory.h"

namespace Logging {

namespace {

// Smallest payload each handler accepts before it reads at fixed offsets: the rule handler reads
// up to data[8], the app handler up to data[67].
constexpr unsigned kLapSize = 26;
constexpr unsigned kRuleSize = 9;
constexpr unsigned kAppDataSize = 68;
constexpr std::size_t kSlotCount = 5;
// App numbers are 8 bits wide; the apps list of the finished log orders by them.
constexpr std::size_t kMaxApps = 255;

// A NUL-padded text field; nothing but white space reads as empty. The watch's bytes go out
// as JSON text: only their valid UTF-8 head is kept.
std::string textField(const std::uint8_t* field, std::size_t width) {
    // The search for the NUL stops at `width`, so a field filled to its last byte is taken whole.
    const auto* begin = reinterpret_cast<const char*>(field);
    const std::string text =
        Vellum::sanitizeUtf8(std::string(begin, std::find(begin, begin + width, '\0')));
    const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    return blank ? std::string() : text;
}

const char* trueFalse(bool value) { return value ? "True" : "False"; }

}  // namespace

void PMemExerciseParser::processEpisodicIBI(const std::uint8_t* data, unsigned length) {
    // The bound drops an odd last byte: a length of 5 yields the values at offsets 0 and 2.
    for (unsigned i = 0; i + 2 <= length; i += 2) mIbiValues.push_back(u16At(data + i));
}

// Turns one lap record into an event sample. The type byte picks both the event key and the text
// or state stored under it; outside timeline mode the sample also gets a UTC text built from the
// record's own date and clock.
void PMemExerciseParser::processEpisodicLapMark(std::uint32_t time, const std::uint8_t* data,
                                                unsigned length) {
    const char* function = "processEpisodicLapMark";
    const char* device = mDeviceName.c_str();
    auto sample = newEventContainer();
    if (!sample) return;
    if (length < kLapSize) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: Skipping a lap because of incompatible "
                     "structs, size %d vs %lu bytes",
                     device, function, static_cast<int>(length),
                     static_cast<unsigned long>(kLapSize));
        return;
    }
    auto event = Vellum::LogContainerFactory::create(LoggedLapInformationMap, data,
                                                     mLog->getContainerType());

    if (!mTimelineMode) {
        Date date{u16At(data + 1), data[3], data[4]};
        TimeHMS clock{data[5], data[6], data[7]};
        // Date and clock are replaced separately, each as a whole: month 13 turns the date into
        // 1980-01-01 but keeps a valid clock, and hour 24 turns the clock into 01:00:00 but keeps
        // the date.
        if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 ||
            date.day < 1 || date.day > 31)
            date = Date{1980, 1, 1};
        if (clock.hour > 23 || clock.minute > 59 || clock.second > 59) clock = TimeHMS{1, 0, 0};
        std::string utc;
        Util::DateTimeToString(utc, date, clock);  // a day that does not exist: its fallback
        sample->setString("UTC", utc);
    }

    const std::uint8_t type = data[0];
    const char* eventKey = "Events.Lap";
    // Types not caught by a case that changes `eventKey` go out as Events.Lap.
    switch (type) {
        case 0:
            event->setString("Type", "Distance");
            break;
        case 1:
            event->setString("Type", "Manual");
            break;
        case 3:
        case 22:
            event->setString("Type", "Interval");
            break;
        case 20:
            event->setString("Type", "High Interval");
            break;
        case 21:
            event->setString("Type", "Low Interval");
            break;
        case 2:
        // Types 2 and 30 set the pause state to true and 31 sets it to false. Timeline mode stores
        // a boolean, the other mode the words True and False.
        case 30:
        case 31:
            eventKey = "Events.Pause";
            if (mTimelineMode)
                event->setBool("State", type != 31);
            else
                event->setString("State", type != 31 ? "True" : "False");
            break;
        case 6:
            // Leaves before newSample, so a timeline gets nothing at all for this type.
            if (mTimelineMode) return;
            eventKey = "Events.StormAlarm";
            break;
        // An unknown type is logged but still yields an Events.Lap sample, without a Type set
        // here.
        default:
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: Unknown lap type/name %d", device, function,
                         type);
    }

    // `time` counts milliseconds from the last periodic sample: 2500 after a periodic time of 120
    // gives 122.5 seconds.
    double t = mLastPeriodicTime + time / 1000.0;
    // An end of pause within the first second moves to the very start: 0.4 becomes 0.
    if (type == 31 && t < 1) t = 0;
    // A pause without duration after the first second carries nothing.
    if ((type == 2 || type == 30) && t > 1 && u32At(data + 8) == 0) return;

    sample->setContainer(eventKey, event);
    newSample(t, sample, data, length);
}

// Gives a pointer to the entry inside mApps, not to a copy, or null for an unknown id.
// mRuleSlotApps keeps such pointers, so an entry must stay in place as long as a slot refers to
// it.
PMemExerciseParser::AppData* PMemExerciseParser::getAppDataById(std::uint32_t ruleId) {
    const auto it = mApps.find(ruleId);
    return it == mApps.end() ? nullptr : &it->second;
}

// Registers an app under its rule id and returns its number, or 0 when the id is already stored or
// the numbers have run out. The number is also written into the caller's `app`, which is left
// unchanged on refusal.
std::uint8_t PMemExerciseParser::storeAppData(AppData& app) {
    const char* function = "storeAppData";
    const char* device = mDeviceName.c_str();
    if (getAppDataById(app.ruleId)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: ruleId %d is already stored!", device, function,
                     static_cast<int>(app.ruleId));
        return 0;
    }
    if (mApps.size() >= kMaxApps) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: no app number left for ruleId %d, %d apps "
                     "stored",
                     device, function, static_cast<int>(app.ruleId),
                     static_cast<int>(mApps.size()));
        return 0;
    }
    // Numbers run from 1 in order of arrival. With 254 apps stored the next gets 255, the last
    // that fits; one more would be 256 and wrap to 0, the value that means refusal, hence the
    // limit check above.
    app.appNumber = static_cast<std::uint8_t>(mApps.size() + 1);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "[%s] PMemExerciseParser::%s: adding ruleId: %d as appNumber: %d (%s)", device,
                 function, static_cast<int>(app.ruleId), app.appNumber, app.name.c_str());
    // The map takes a copy, so the number has to be set before this line.
    mApps.emplace(app.ruleId, app);
    return app.appNumber;
}

// Registers a rule as an app that is running and displayed, ties it to its output slot and emits
// an Events.AppStatus sample. Slot 0 means that the rule's output is not logged.
void PMemExerciseParser::processEpisodicRule(std::uint32_t time, const std::uint8_t* data,
                                             unsigned length) {
    const char* function = "processEpisodicRule";
    const char* device = mDeviceName.c_str();
    auto sample = newEventContainer();
    auto status = newEventContainer();
    if (!sample || !status) return;
    if (!hasDataSize(function, length, kRuleSize)) return;
    const std::uint16_t slot = u16At(data + 2);
    const std::uint32_t ruleId = u32At(data + 4);
    // The first record of a rule id wins; a later one changes neither the app nor its slot and
    // yields no sample.
    if (getAppDataById(ruleId)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: discarding subsequent episodic data for ruleId "
                     "%d",
                     device, function, static_cast<int>(ruleId));
        return;
    }
    AppData app;
    app.name = "Strata app";
    app.displayed = true;
    app.logged = slot != 0;
    app.running = true;
    app.ruleId = ruleId;
    app.format = data[8];
    if (storeAppData(app) == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: duplicate instance of ruleId %d", device,
                     function, static_cast<int>(ruleId));
        return;
    }
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "[%s] PMemExerciseParser::%s: put rule %d to slot %d app %d", device, function,
                 static_cast<int>(ruleId), slot, app.appNumber);
    // Slots count from 1 and the array from 0, so slot 3 lands in index 2. The app is looked up
    // again because the slot must point at the stored entry and not at the local `app`, which ends
    // with this call.
    if (slot >= 1 && slot <= kSlotCount) {
        mRuleSlotApps[slot - 1] = getAppDataById(ruleId);
    } else if (slot > kSlotCount) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: no rule output slot %d for ruleId %d", device,
                     function, slot, static_cast<int>(ruleId));
    }
    status->setUint("AppNumber", app.appNumber);
    status->setString("Running", "True");
    status->setString("Displayed", "True");
    status->setString("Logged", trueFalse(slot != 0));
    sample->setContainer("Events.AppStatus", status);
    newSample(time, sample, data, length);
}

// Handles both the first record of an app and its later status changes. The first one stores the
// names, format and flags; later ones leave those as they are and only affect the slot table and
// the emitted sample.
void PMemExerciseParser::processEpisodicAppData(std::uint32_t time, const std::uint8_t* data,
                                                unsigned length) {
    const char* function = "processEpisodicAppData";
    const char* device = mDeviceName.c_str();
    auto sample = newEventContainer();
    auto status = newEventContainer();
    if (!sample || !status) return;
    if (!hasDataSize(function, length, kAppDataSize)) return;
    std::uint16_t slot = u16At(data + 2);
    const std::uint32_t ruleId = u32At(data + 4);
    const std::uint8_t running = data[65];
    const std::uint8_t displayed = data[66];
    const std::uint8_t logged = data[67];

    AppData* app = getAppDataById(ruleId);
    std::uint32_t sampleTime = time;
    if (app) {
        // For an app already known, the running byte is added to the sample time: time 100 with
        // running 1 gives 101, with running 0 it stays 100.
        sampleTime = time + running;
    } else {
        AppData fresh;
        // The three texts lie back to back: 8 bytes from offset 8, 8 from 16 and 40 from 24, which
        // ends at 64, where the format byte follows.
        fresh.prefix = textField(data + 8, 8);
        fresh.postfix = textField(data + 16, 8);
        fresh.name = textField(data + 24, 40);
        fresh.format = data[64];
        fresh.running = running != 0;
        fresh.displayed = displayed != 0;
        fresh.logged = logged != 0;
        fresh.ruleId = ruleId;
        if (storeAppData(fresh) == 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: duplicate instance of ruleId %d", device,
                         function, static_cast<int>(ruleId));
            return;
        }
        // `fresh` ends with this block, so `app` has to point at the copy in the map before the
        // slot table takes it.
        app = getAppDataById(ruleId);
    }

    if (slot == 0) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: Old incompatible version detected, ruleoutputs "
                     "could be logged as wrong rules.",
                     device, function);
        // Slot 0 is treated as slot 1. Several such apps therefore share index 0, and the last
        // record decides what it holds.
        slot = 1;
    }
    if (slot <= kSlotCount) {
        // An app that is stopped or not logged empties the slot, whichever app held it before:
        // slot 2 with logged 1 and running 0 sets index 1 to null.
        mRuleSlotApps[slot - 1] = logged != 0 && running != 0 ? app : nullptr;
    } else {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: no rule output slot %d for ruleId %d", device,
                     function, slot, static_cast<int>(ruleId));
    }

    // The number comes from the stored app and so stays the same over all its records, while the
    // three flags come from this record.
    status->setUint("AppNumber", app->appNumber);
    status->setString("Running", trueFalse(running != 0));
    status->setString("Displayed", trueFalse(displayed != 0));
    status->setString("Logged", trueFalse(logged != 0));
    sample->setContainer("Events.AppStatus", status);
    newSample(sampleTime, sample, data, length);
}

}  // namespace Logging
