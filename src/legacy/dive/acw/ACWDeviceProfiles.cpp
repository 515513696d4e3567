// The ACW profiles: read one by one, decoded into dive profiles and log trees, and stored in
// the log library.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "core/common/FileReplace.h"
#include "legacy/dive/acw/ACWDevice.h"
#include "legacy/dive/base/DiveLogStore.h"
#include "legacy/dive/base/DiveNames.h"
#include "legacy/dive/errorlog/ErrorLogger.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/base/StructMap.h"

namespace pt = boost::property_tree;
using Kelvor::DiveProfile;

namespace {

// The head runs to p[13], the end block from the end mark to p[e + 4]: a profile shorter than
// either would be read past its end, so it fails the length check.
constexpr std::size_t kHeadSize = 14;
constexpr std::size_t kEndBlockSize = 5;
// fillProfile reports this text for each of its tests, so a profile shorter than kHeadSize, or an
// end block shorter than kEndBlockSize, shows up under it too.
constexpr const char* kProfileCheck =
    "profileLen >= sysData.m_startProfileLen + sysData.m_endProfileLen && "
    "profileData[profileLen - sysData.m_endProfileLen] == DIVE_END_MARK";

constexpr std::uint8_t kBookmark = 0x7C;
constexpr std::uint8_t kGasSwitch = 0x87;
// Two switches plus the gas the dive starts with fill the three mixtures that ParseLogHeader
// walks.
constexpr unsigned kMaxGasSwitches = 2;
constexpr double kFeet = 0.3048;

// The alarm, state and notification bytes of a profile.
struct EventByte {
    std::uint8_t byte;
    // The number stored in the profile's alarmRecords; the texts below go to the log tree only.
    std::int32_t alarm;
    // Becomes the key under "Events." in the sample, for example "Events.Alarm".
    const char* kind;
    const char* type;
    const char* active;
};
// A byte listed here is no longer read as a depth change: without its row, 0x7A would count as a
// descent of 122 feet.
const EventByte kEvents[] = {
    {0x7A, 17, "Alarm", "Ascent Speed", "true"},
    {0x7D, 18, "State", "Below Surface", "false"},
    {0x7E, 19, "Notify", "Deco", "true"},
    {0x7F, 20, "Alarm", "Ceiling Broken", "true"},
    {0x81, 21, "Alarm", "Mandatory Safety Stop Broken", "true"},
};

#pragma pack(push, 1)
// A staging record between the decoded header and the log tree: StructToTree reads it by offset
// and size. The three pressures at the end have no row in logHeader; ParseLogHeader reads them
// straight from the record when it builds the gases.
struct LogHeaderRecord {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
    std::uint16_t dateTime;
    std::uint16_t duration;
    std::uint8_t sampleInterval;
    std::uint16_t maxDepth;
    std::uint8_t oxygen;
    std::uint8_t tempAtStart;
    std::uint8_t tempAtMaxDepth;
    std::uint8_t tempAtEnd;
    std::uint16_t maxOlf;
    std::uint8_t diveMode;
    std::uint8_t conservatism;
    std::uint8_t altitude;
    std::uint16_t surfaceTime;
    std::uint8_t numberInSeries;
    std::uint16_t startPressure;
    std::uint16_t endPressure;
    std::uint16_t usedPressure;
};
#pragma pack(pop)

namespace S = Parley::Serialization;

// Offset and size both come from the named field, so a row follows the record when its layout
// changes. The type must still be matched to the field by hand.
#define ROW(key, field, type, unit) \
    { key, offsetof(LogHeaderRecord, field), S::type, sizeof(LogHeaderRecord::field), Unit::unit }
// The table is handed over without a length, so the End row has to stay last.
const S::StructMap logHeader[] = {
    ROW("time.start.year", year, UInt16, None),
    ROW("time.start.month", month, UInt8, None),
    ROW("time.start.day", day, UInt8, None),
    ROW("time.start.hour", hour, UInt8, None),
    ROW("time.start.minute", minute, UInt8, None),
    ROW("time.start.second", second, UInt8, None),
    ROW("DateTime", dateTime, UInt16, None),
    ROW("Duration", duration, UInt16, Second),
    ROW("SampleInterval", sampleInterval, UInt8, None),
    ROW("Depth.Max", maxDepth, UInt16, Centimeter),
    ROW("Diving.O2PercentageAtStart", oxygen, UInt8, None),
    ROW("Diving.TempAtStart", tempAtStart, UInt8, None),
    ROW("Diving.TempAtMaxDepth", tempAtMaxDepth, UInt8, None),
    ROW("Diving.TempAtEnd", tempAtEnd, UInt8, None),
    ROW("Diving.MaxOLF", maxOlf, UInt16, None),
    ROW("Diving.DiveMode", diveMode, UInt8, None),
    ROW("Diving.Conservatism", conservatism, UInt8, None),
    ROW("Diving.Altitude", altitude, UInt8, None),
    ROW("Diving.SurfaceTime", surfaceTime, UInt16, Minute),
    ROW("Diving.NumberInSeries", numberInSeries, UInt8, None),
    {nullptr, 0, S::End, 0, Unit::None},
};
#undef ROW

// The two-digit year turns over at 90: 89 gives 2089 and 90 gives 1990. Larger bytes run on, so
// 201 gives 2101, which ParseLogHeader then replaces with its default date.
std::int32_t yearOf(std::uint8_t raw) { return raw <= 89 ? 2000 + raw : 1900 + raw; }

// Two's complement: 0xFE gives -2. Used for depth changes and for temperatures.
std::int32_t signedByte(std::uint8_t raw) { return static_cast<std::int8_t>(raw); }

// Percent; bit 7 marks a negative value.
std::int32_t maxOlfOf(std::uint8_t raw) { return raw & 0x80 ? -2 * (raw & 0x7F) : 2 * raw; }

// 0 air, 1 nitrox, 2 gauge, 3 free.
std::int32_t diveModeOf(std::uint8_t model, std::uint8_t oxygen, std::uint8_t flags) {
    // What this bit means depends on the model: free diving on models 3, 4 and 5, gauge on the
    // others.
    const bool gaugeOrFree = (flags & 0x40) != 0;
    // An oxygen value of 0 stands for air, so on these models the flag counts only when no nitrox
    // mix is set.
    if (model == 3 || model == 4) return oxygen != 0 ? 1 : gaugeOrFree ? 3 : 0;
    // Model 5 yields gauge or free only, and its oxygen byte is ignored.
    if (model == 5) return gaugeOrFree ? 3 : 2;
    return oxygen != 0 ? 1 : gaugeOrFree ? 2 : 0;
}

}  // namespace

// Does nothing without a callback. Values outside 0 to 1 are clamped, so callers need not limit
// their sums.
void ACWDevice::reportProgress(float progress) {
    if (mProgressCB) mProgressCB(mpProgressUser, nullptr, std::clamp(progress, 0.0f, 1.0f));
}

// On a failed read sysData keeps what it held. The two profile lengths are single bytes; the words
// around them are stored high byte first, so 0x12 and 0x34 give 0x1234.
bool ACWDevice::readSysData(SysData& sysData) {
    std::uint8_t b[kSysDataSize];
    if (readEeprom(kSysDataAddress, b, kSysDataSize) != DEVICE_RESULT_OK) return false;
    sysData.firstWord = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    // A fixed value, not one read from the device; readProfiles takes the size of the profile ring
    // from it.
    sysData.ringStart = 113;
    sysData.secondWord = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
    sysData.m_startProfileLen = b[4];
    sysData.m_endProfileLen = b[5];
    sysData.thirdWord = static_cast<std::uint16_t>(b[8] << 8 | b[9]);
    return true;
}

// Appends to m_profiles and reverses the whole list at the end, so the list has to be empty on
// entry; getProfileCount sees to that by clearing it after a failure. The tree is not reversed and
// stays newest first. On an early return both hold what was decoded so far, and mProfileResult
// says why the read ended.
bool ACWDevice::readProfiles(pt::ptree& tree) {
    const std::lock_guard<std::recursive_mutex> profiles(mProfileLock);
    mProfileResult = DEVICE_RESULT_OK;
    SysData sysData;
    if (!readSysData(sysData)) {
        mProfileResult = DEVICE_RESULT_ERROR;
        return Kelvor::ErrorLogger::assert_failed("readSysData(sysData)", __FILE__, __LINE__);
    }
    reportProgress(0.02f);
    std::vector<std::uint8_t> buffer(kProfileCapacity);
    // A failed read sets the status; an empty profile with the status untouched is the
    // computer's own end of profiles.
    // The profile ring, from its start to the memory's end, holds no more profiles than fit
    // in it at the shortest length a profile can have: a computer that answers beyond that
    // count (one that never sends the empty profile) fails the read.
    const std::size_t ring = sysData.ringStart < kImageSize ? kImageSize - sysData.ringStart : 0;
    // A profile must pass both length tests of fillProfile. With a head of 14 and an end block of
    // 5 the shortest is 19 bytes; with 5 and 3 it is 14, because kHeadSize is then the larger
    // bound.
    const std::size_t shortest =
        std::max<std::size_t>(kHeadSize, std::size_t{sysData.m_startProfileLen} +
                                             std::max<std::size_t>(sysData.m_endProfileLen,
                                                                   kEndBlockSize));
    const std::size_t maxProfiles = ring / shortest;
    std::size_t profilesRead = 0;
    int status = DEVICE_RESULT_OK;
    for (std::uint16_t length = readFirstProfile(buffer.data(), status);;
         length = readNextProfile(buffer.data(), status)) {
        // The status is tested before the length, since a length of 0 means the end of the
        // profiles only when the status is still OK.
        if (status != DEVICE_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "ACWDevice: reading profile %u failed: %s",
                         static_cast<unsigned>(m_profiles.size() + 1),
                         getResultStr(status).c_str());
            mProfileResult = static_cast<DeviceResult>(status);
            return false;
        }
        if (length == 0) break;
        // Counts each profile received, including those that fillProfile rejects; otherwise a
        // device repeating a bad profile would keep the loop running forever.
        if (++profilesRead > maxProfiles) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "ACWDevice: more profiles than the memory holds (%u), the read fails",
                         static_cast<unsigned>(maxProfiles));
            mProfileResult = DEVICE_RESULT_ERROR;
            return false;
        }
        // The reported length is cut to the buffer, so that the reversal and the decoding stay
        // inside it.
        length = static_cast<std::uint16_t>(std::min<std::size_t>(length, buffer.size()));
        // The device sends the newest byte first.
        std::reverse(buffer.begin(), buffer.begin() + length);
        auto profile = std::make_shared<DiveProfile>(kFeet, 1.0, 1.0);
        pt::ptree log;
        if (fillProfile(*profile, sysData, buffer.data(), length, log)) {
            m_profiles.push_back(std::move(profile));
            tree.add_child("log", log);
        }
        // The total is not known in advance, so each kept profile counts as a hundredth, up to
        // 0.9: 37 profiles show 0.37.
        reportProgress(std::min(static_cast<float>(m_profiles.size()) / 100.0f, 0.9f));
    }
    reportProgress(1.0f);
    // The device sends the newest profile first.
    std::reverse(m_profiles.begin(), m_profiles.end());
    return true;
}

// Works in three steps: check the lengths, walk the sample bytes between head and end block, then
// fill the header from both blocks. The plausibility test of date and dive number comes last, so
// on false the profile and the log may be partly filled and the caller has to drop them.
bool ACWDevice::fillProfile(DiveProfile& profile, const SysData& sysData,
                            const std::uint8_t* profileData, std::uint16_t profileLen,
                            pt::ptree& log) {
    const std::size_t start = sysData.m_startProfileLen;
    const std::size_t endLength = sysData.m_endProfileLen;
    const std::size_t length = profileLen;
    if (!profileData || length < kHeadSize || endLength < kEndBlockSize ||
        length < start + endLength || profileData[length - endLength] != DIVE_END_MARK)
        return Kelvor::ErrorLogger::assert_failed(kProfileCheck, __FILE__, __LINE__);
    const std::uint8_t* p = profileData;
    // Index of the end mark. With 200 bytes and an end block of 5 it is 195, and p[e + 4] is the
    // last byte, 199.
    const std::size_t e = length - endLength;
    const std::int32_t interval = p[3];

    DiveProfile::ProfileHeader& h = profile.header;
    h.startTime = {yearOf(p[9]), p[10], p[11], p[12], p[13], 0};
    h.diveNumber = p[2];
    profile.depth.setActive();
    profile.depth.setConversionFactor(kFeet);
    profile.depth.setSampleRate(static_cast<unsigned>(interval));
    // The surface sample at time 0. It makes the first depth change fall at one interval and not
    // at 0.
    profile.depth.push_back(0);

    // A reference into log, so "Samples" must not be replaced while the walk below still adds to
    // it.
    pt::ptree& samples = log.put_child("Samples", pt::ptree());
    pt::ptree first;
    first.put("Time", 0);
    first.add("Depth", 0);
    samples.add_child("Sample", first);

    std::int32_t depth = 0;
    std::int32_t greatest = 0;
    std::int32_t diveTime = 0;
    std::int32_t bookmarks = 0;
    // The end mark at p[e] ends the walk at the latest, even when a gas switch takes it.
    for (std::size_t i = start; i < e; ++i) {
        const std::uint8_t b = p[i];
        // The list already holds the sample at 0, so its size times the interval is the time of
        // the next sample. With an interval of 10 the first change is at 10 s. An event does not
        // lengthen the list and so shares its time with the depth sample that follows it.
        mSampleTime = profile.depth.size() * static_cast<std::uint32_t>(interval);
        const auto time = static_cast<std::int32_t>(mSampleTime);
        // An end mark found before p[e] also ends the dive, so a change of -128 cannot occur as a
        // sample.
        if (b == DIVE_END_MARK) break;
        const char* kind = nullptr;
        pt::ptree event;
        const auto* alarm = std::find_if(std::begin(kEvents), std::end(kEvents),
                                         [b](const EventByte& ev) { return ev.byte == b; });
        if (alarm != std::end(kEvents)) {
            profile.alarmRecords.push_back({alarm->alarm, time});
            kind = alarm->kind;
            event.put("Type", alarm->type);
            event.put("Active", alarm->active);
        } else if (b == kBookmark) {
            profile.bookMarks.push_back({++bookmarks, -1.0, time});
            kind = "Bookmark";
        } else if (b == kGasSwitch) {
            // The byte after the switch is the oxygen percentage. It is consumed even when the
            // switch is one too many, or it would be added to the depth. The read stays in bounds
            // because i is below e, so at worst it takes the end mark.
            const std::uint8_t oxygen = p[++i];
            if (profile.gasRecords.size() >= kMaxGasSwitches) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "Broken log, more than 3 mixtures");
            } else {
                profile.gasRecords.push_back({oxygen, time, 0, 0, 0});
                kind = "GasSwitch";
                // Gas 1 is the one the dive starts with, so the first switch, already stored here,
                // gets number 2.
                event.put("GasNumber", profile.gasRecords.size() + 1u);
            }
        } else if (b != 0x79 && b != 0x82) {
            // Each byte is a change in feet against the sample before: 10, 5 and 0xFE give depths
            // of 10, 15 and 13. The bytes 0x79 and 0x82 never get here; they add neither a sample
            // nor an event and take no time.
            depth += signedByte(b);
            profile.depth.push_back(depth);
            greatest = std::max(greatest, depth);
            // Only intervals that end below the surface count as dive time, unlike
            // profileDuration, which counts every sample.
            if (depth > 0) diveTime += interval;
            pt::ptree sample;
            sample.put("Time", time);
            // Feet to metres: 10 gives 30480 / 10000 = 3.048.
            sample.put("Depth", static_cast<float>(depth * 3048 / 10000.0));
            samples.add_child("Sample", sample);
        }
        // An event gets a sample of its own without a depth. Time 0 is possible only with an
        // interval of 0, and then the event stays out of the tree.
        if (kind && time != 0) {
            pt::ptree sample;
            sample.put("Time", time);
            sample.put_child(pt::ptree::path_type(std::string("Events.") + kind), event);
            samples.add_child("Sample", sample);
        }
    }

    h.profileDuration = static_cast<std::int32_t>(profile.depth.size()) * interval;
    h.diveTime = diveTime;
    // Feet to whole centimetres, rounded by the added 50: 33 feet give 100634 / 100 = 1006.
    h.maxDepth = (greatest * 3048 + 50) / 100;
    h.sampleInterval = interval;
    // Hours and minutes to seconds: p[1] = 2 and p[0] = 30 give 9000.
    h.surfaceTime = p[1] * 3600 + p[0] * 60;
    h.startPressure = p[5] * 2;
    h.oxygen = p[6];
    // On models 10 and 11 a clear bit 0x10 means that p[7] is not used and 100 is taken instead.
    h.oxygen2 = (mModel == 10 || mModel == 11) && !(p[4] & 0x10) ? 100 : p[7];
    h.startTemperature = signedByte(p[8]);
    h.maxDepthTemperature = signedByte(p[e + 1]);
    h.endTemperature = signedByte(p[e + 2]);
    h.endPressure = p[e + 3] * 2;
    h.maxOlf = maxOlfOf(p[e + 4]);
    // One number from 0 to 8 holds two settings of three levels each: 5 gives altitude 2 and
    // conservatism 1. Above 8 both fall back to 0.
    const std::int32_t n = p[4] & 0x0F;
    h.altitude = n <= 8 ? n % 3 : 0;
    h.conservatism = n <= 8 ? n / 3 : 0;
    h.diveMode = diveModeOf(mModel, p[6], p[4]);

    const Kelvor::DiveTime& t = h.startTime;
    // Remains of an overwritten profile can pass the length test, so date, time and dive number
    // must be plausible too. The year is not tested here; ParseLogHeader limits it.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        h.diveNumber < 1 || h.diveNumber > 121) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Trash skipped from the last profile\n");
        return false;
    }

    // Slot 0 is the starting gas and switch k goes to slot k + 1. ParseLogHeader lists the slots
    // in this order, so a gas's position in the list matches the GasNumber of its event.
    auto& mixtures = h.mixtures.mixtures;
    mixtures[0].state = 1;
    mixtures[0].oxygen = p[6];
    for (unsigned k = 0; k < profile.gasRecords.size() && k < kMaxGasSwitches; ++k) {
        mixtures[k + 1].state = 1;
        mixtures[k + 1].oxygen = profile.gasRecords.at(k)->oxygen;
    }
    ParseLogHeader(h, log);
    return true;
}

// Fills the record, turns it into a tree by the logHeader table, then overwrites the entries that
// the integer fields cannot carry: the date text, the temperatures in kelvin, the full surface
// time and the name of the mode. These puts must therefore come after StructToTree.
int ACWDevice::ParseLogHeader(const DiveProfile::ProfileHeader& header, pt::ptree& log) {
    const Kelvor::DiveTime& t = header.startTime;
    LogHeaderRecord record{};
    record.year = static_cast<std::uint16_t>(t.year);
    record.month = static_cast<std::uint8_t>(t.month);
    record.day = static_cast<std::uint8_t>(t.day);
    record.hour = static_cast<std::uint8_t>(t.hour);
    record.minute = static_cast<std::uint8_t>(t.minute);
    record.second = static_cast<std::uint8_t>(t.second);
    // Only holds the place of "DateTime" in the tree until the text replaces it below.
    record.dateTime = record.year;
    record.duration = static_cast<std::uint16_t>(header.diveTime);
    record.sampleInterval = static_cast<std::uint8_t>(header.sampleInterval);
    record.maxDepth = static_cast<std::uint16_t>(header.maxDepth);
    record.oxygen = static_cast<std::uint8_t>(header.oxygen);
    // A temperature below zero wraps in the unsigned byte, -2 becoming 254. The entry is later
    // replaced from the header: -2 + 273.15 = 271.15.
    record.tempAtStart = static_cast<std::uint8_t>(header.startTemperature);
    record.tempAtMaxDepth = static_cast<std::uint8_t>(header.maxDepthTemperature);
    record.tempAtEnd = static_cast<std::uint8_t>(header.endTemperature);
    record.maxOlf = static_cast<std::uint16_t>(header.maxOlf);
    record.diveMode = static_cast<std::uint8_t>(header.diveMode);
    record.conservatism = static_cast<std::uint8_t>(header.conservatism);
    record.altitude = static_cast<std::uint8_t>(header.altitude);
    // 9000 s split into 2 hours and 30 minutes. The record takes the minutes alone, and the sum
    // put into the tree below restores 9000; seconds beyond a whole minute are lost.
    const std::int64_t hours = header.surfaceTime / 3600;
    const std::int64_t minutes = (header.surfaceTime - hours * 3600) / 60;
    record.surfaceTime = static_cast<std::uint16_t>(minutes);
    record.numberInSeries = static_cast<std::uint8_t>(header.diveNumber);
    record.startPressure = static_cast<std::uint16_t>(header.startPressure);
    record.endPressure = static_cast<std::uint16_t>(header.endPressure);
    // A tank that ends fuller than it started used nothing.
    record.usedPressure =
        header.startPressure > header.endPressure
            ? static_cast<std::uint16_t>(header.startPressure - header.endPressure)
            : 0;

    pt::ptree h = S::StructToTree(logHeader, &record);
    const int year = h.get<int>("time.start.year", 0);
    const int month = h.get<int>("time.start.month", 0);
    const int day = h.get<int>("time.start.day", 0);
    const int hour = h.get<int>("time.start.hour", 0);
    const int minute = h.get<int>("time.start.minute", 0);
    const int second = h.get<int>("time.start.second", 0);
    Date date{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
              static_cast<std::uint8_t>(day)};
    TimeHMS time{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                 static_cast<std::uint8_t>(second)};
    // An impossible date becomes 1 January 1980 as a whole, not part by part, and an impossible
    // time becomes 01:00:00 independently of the date.
    if (year < 1980 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31)
        date = Date{1980, 1, 1};
    if (hour > 23 || minute > 59 || second > 59) time = TimeHMS{1, 0, 0};
    std::string text;
    Util::DateTimeToString(text, date, time);
    h.put("DateTime", text);
    // The single parts served only to build the text, so they leave the tree.
    h.erase("time");

    h.put("Diving.TempAtStart", header.startTemperature + 273.15);
    h.put("Diving.TempAtMaxDepth", header.maxDepthTemperature + 273.15);
    h.put("Diving.TempAtEnd", header.endTemperature + 273.15);
    h.put("Diving.SurfaceTime", static_cast<int>(minutes * 60 + hours * 3600));

    // Translates the header's mode number into an index of DiveModes, which has another order:
    // mode 1 takes entry 4. A number outside 0 to 4 takes entry 0. The branches below compare the
    // resulting text, so a changed name in DiveModes would leave the log without its gases.
    static const int aModes[] = {3, 4, 1, 2, 0};
    const int modeIndex =
        header.diveMode >= 0 && header.diveMode <= 4 ? aModes[header.diveMode] : 0;
    const std::string mode = DiveModes[modeIndex];
    h.put("Diving.DiveMode", mode);

    pt::ptree first;
    first.put("Time", 0);
    first.put("Depth", 0);
    pt::ptree gases;
    // A pressure byte is doubled to at most 510, so the product, at most 51,000,000, fits an int.
    auto addPressures = [&record](pt::ptree& gas) {
        gas.add("UsedPressure", record.usedPressure * 100000);
        gas.add("StartPressure", record.startPressure * 100000);
        gas.add("EndPressure", record.endPressure * 100000);
    };
    if (mode == "Air" || mode == "EAN") h.put("Diving.Algorithm", "Kelvor RGBM");
    if (mode == "EAN") {
        first.put("Events.GasSwitch.GasNumber", 1);
        bool firstGas = true;
        // Unused slots have state 0 and are left out. Only the first gas carries the pressures, as
        // the header has a single pair of them.
        for (unsigned k = 0; k < 3; ++k) {
            const DiveProfile::Mixture& mixture = header.mixtures.mixtures[k];
            if (mixture.state == 0) continue;
            pt::ptree gas;
            gas.add("State", "Primary");
            gas.add("Oxygen", mixture.oxygen / 100.0);
            if (firstGas) addPressures(gas);
            firstGas = false;
            gases.add_child("Gas", gas);
        }
    } else if (mode == "Air") {
        pt::ptree gas;
        gas.add("State", "Primary");
        gas.add("Oxygen", "0.210");
        addPressures(gas);
        gases.add_child("Gas", gas);
    } else if (mode == "Gauge") {
        pt::ptree gas;
        gas.add("State", "Off");
        gases.add_child("Gas", gas);
    }
    // A mode without a branch above gets no "Diving.Gases" node at all, rather than an empty one.
    if (!gases.empty()) h.add_child("Diving.Gases", gases);
    h.put("Diving.StartTissue", "");

    log.put_child("Device", getDeviceInfoTree());
    log.put_child("header", h);
    // Replaces the first "Sample", the one fillProfile put at time 0, so that a nitrox dive starts
    // with its gas event. The samples after it are untouched.
    log.put_child("Samples.Sample", first);
    return 0;
}

// Reads the device until one read succeeds, then answers from memory and leaves the tree as it is.
// The lock is recursive because loadDevice holds it while calling this, and readProfiles takes it
// again.
unsigned ACWDevice::getProfileCount(pt::ptree& tree) {
    const std::lock_guard<std::recursive_mutex> profiles(mProfileLock);
    if (!mProfilesRead) {
        // Read into a tree of its own, so that mLogs receives just the logs of this read and not
        // what the caller's tree held before.
        pt::ptree read;
        const bool whole = readProfiles(read);
        for (const auto& child : read) tree.add_child(child.first, child.second);
        if (whole) {
            mProfilesRead = true;
            mLogs = std::move(read);
        } else {
            // The next call reads from the start again; profiles left here would then appear
            // twice.
            m_profiles.clear();
        }
    }
    return static_cast<unsigned>(m_profiles.size());
}

DeviceResult ACWDevice::profileReadResult() const {
    const std::lock_guard<std::recursive_mutex> profiles(mProfileLock);
    return mProfileResult;
}

// Reads nothing from the device: until getProfileCount has succeeded the list is empty and every
// number is refused. The same holds for the two getters below.
bool ACWDevice::getProfileTime(Kelvor::DiveTime& time, std::uint32_t profileNumber) {
    const std::lock_guard<std::recursive_mutex> profiles(mProfileLock);
    if (!KELVOR_VERIFY(profileNumber < m_profiles.size())) return false;
    time = m_profiles[profileNumber]->header.startTime;
    return true;
}

bool ACWDevice::getProfileInfo(ProfileInfo& info, std::uint32_t profileNumber) {
    const std::lock_guard<std::recursive_mutex> profiles(mProfileLock);
    if (!KELVOR_VERIFY(profileNumber < m_profiles.size())) return false;
    info.time = m_profiles[profileNumber]->header.startTime;
    info.diveNumber = m_profiles[profileNumber]->header.diveNumber;
    return true;
}

// The profile still belongs to m_profiles and the lock ends with the call. A caller that needs it
// beyond the life of the device takes the shared pointer from profiles().
DiveProfile* ACWDevice::getProfile(std::uint32_t profileNumber) {
    const std::lock_guard<std::recursive_mutex> profiles(mProfileLock);
    if (!KELVOR_VERIFY(profileNumber < m_profiles.size())) return nullptr;
    return m_profiles[profileNumber].get();
}

DeviceResult ACWDevice::loadDiveLogs() { return loadDevice(); }

// Gets the logs through getProfileCount, then stores those whose start time the library does not
// know. The lock is held throughout, so no other thread can change the profiles meanwhile.
DeviceResult ACWDevice::loadDevice() {
    const std::lock_guard<std::recursive_mutex> profiles(mProfileLock);
    try {
        const pt::ptree info = getDeviceInfoTree();
        mDeviceData.clear();
        mDeviceData.put_child("device", info);
        const std::string serial = getSerialNumber();

        // Noted before the call, which sets mProfilesRead itself. After an earlier full read the
        // call adds nothing to the local tree, and the logs come from mLogs.
        const bool readBefore = mProfilesRead;
        pt::ptree read;
        getProfileCount(read);
        const DeviceResult readResult = readBefore ? DEVICE_RESULT_OK : mProfileResult;
        // The profiles of an earlier full read: whatever of them the library lacks is stored
        // again.
        const pt::ptree& tree = readBefore ? mLogs : read;
        const std::size_t count = tree.count("log");

        Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
        // Dives are told apart by their start time as text. The set grows with each stored dive,
        // so a second log with the same time in this download is skipped as well.
        std::set<std::string> known = Vellum::storedLogTimes(*library, serial);
        std::size_t stored = 0;
        std::size_t n = 0;
        for (const auto& child : tree) {
            if (child.first != "log") continue;
            if (n % 2 == 1)
                reportProgress(static_cast<float>(n + 2) / static_cast<float>(count) + 1.0f);
            ++n;
            const pt::ptree& log = child.second;
            const std::string text = log.get<std::string>("header.DateTime");
            const boost::posix_time::ptime start = Util::StringToTime(text);
            if (known.count(text) != 0) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "LogStore: log already in store, skipping");
                continue;
            }
            Vellum::storeDiveLog(*library, log, info, serial, start, stored, "LogStore:");
            // The library keeps no log of a computer without a serial.
            if (!serial.empty()) known.insert(Util::TimeToString(start, true));
            ++stored;
        }
        // Saved before the read result is looked at, so that a download that broke off still keeps
        // its dives.
        library->save();
        if (readResult != DEVICE_RESULT_OK) {
            // The dives read before the failure stay stored; the next call reads again.
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "loadExerciseLogs: reading the profiles failed: %s",
                         getResultStr(readResult).c_str());
            return DEVICE_RESULT_ERROR;
        }
        return DEVICE_RESULT_OK;
    } catch (const DeviceException& e) {
        // Only a DeviceException becomes an error result. Other exceptions, such as the tree's
        // missing-path error for a log without "header.DateTime", go on to the caller.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "loadExerciseLogs: failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
}
