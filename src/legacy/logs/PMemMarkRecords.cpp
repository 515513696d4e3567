// The firmware-version record and the interval, performance, shot and catch marks.
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/logs/CatchType.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/base/Utf8Text.h"

namespace Logging {

namespace {

// Smallest accepted record lengths in bytes. The fixed-offset reads below rely on hasDataSize
// having checked them first, so a read at a higher offset needs a larger minimum.
constexpr unsigned kFwVersionSize = 12;
constexpr unsigned kIntervalMarkSize = 82;
constexpr unsigned kPerformanceMarkSize = 16;
constexpr unsigned kShotMarkSize = 8;
constexpr unsigned kCatchMarkSize = 16;
// Type and count take the first 4 bytes of a catch mark. The 8-byte location starts here and ends
// at byte 16, exactly the minimum size.
constexpr unsigned kCatchLocation = 8;
constexpr unsigned kIntervalText = 22;

// The code is the index into the table, so the order of the names is part of the record format.
// Codes from 8 up give nullptr, which the caller logs.
const char* intervalTypeName(unsigned code) {
    static const char* const names[] = {"Warmup",   "Interval",    "Recovery",  "Rest",
                                        "Cooldown", "RepeatStart", "RepeatEnd", "Finished"};
    return code < 8 ? names[code] : nullptr;
}

// These codes have a gap before 69, hence a switch instead of a table. The same number can mean
// something else as a duration: each field has its own mapping.
const char* targetTypeName(unsigned code) {
    switch (code) {
        case 0:
            return "HR";
        case 1:
            return "Speed";
        case 2:
            return "Pace";
        case 3:
            return "Cadence";
        case 69:
            return "Power";
    }
    return nullptr;
}

const char* durationTypeName(unsigned code) {
    switch (code) {
        case 0:
            return "HR";
        case 10:
            return "Distance";
        case 11:
            return "Time";
        case 12:
            return "Energy";
        case 25:
            return "Manual";
    }
    return nullptr;
}

// Assembles the bits from little-endian bytes, then copies them, so neither the alignment of p nor
// the host's byte order matters. Bytes 00 00 20 41 become 0x41200000, which is 10.0.
float f32At(const std::uint8_t* p) {
    const std::uint32_t bits = u32At(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// Unlike the marks below, this writes straight into the log's device fields and adds no sample, so
// it needs no time.
void PMemExerciseParser::processEpisodicFwVersion(const std::uint8_t* data, unsigned length) {
    if (!hasDataSize("processEpisodicFwVersion", length, kFwVersionSize)) return;
    mLog->setString("Device.Info.SW", Util::Format("%u.%u.%u", data[0], data[1], data[2]));
    // The year is a little-endian u16: bytes E8 07 give 2024. Followed by 3, 5, 9, 7 the text is
    // "2024-03-05T09:07:00". The record supplies no seconds here, so they are fixed at 00.
    mLog->setString("Device.Info.SWBuildDateTime",
                    Util::Format("%04u-%02u-%02uT%02u:%02u:00", unsigned{u16At(data + 4)}, data[6],
                                 data[7], data[8], data[9]));
}

// Layout as read: floats at 0 and 4, four u16 codes from 12 to 19, text from 22. An unknown code
// only costs its own key: it is logged and the event still goes out with the rest.
void PMemExerciseParser::processEpisodicAppRuleIntervalMark(std::uint32_t time,
                                                            const std::uint8_t* data,
                                                            unsigned length) {
    const char* function = "processEpisodicAppRuleIntervalMark";
    if (!hasDataSize(function, length, kIntervalMarkSize)) return;
    auto content = newEventContainer();
    auto sample = newEventContainer();
    if (!content || !sample) return;
    const char* device = mDeviceName.c_str();
    const unsigned durationValueType = u16At(data + 12);
    const unsigned intervalType = u16At(data + 14);
    const unsigned targetType = u16At(data + 16);
    const unsigned durationType = u16At(data + 18);

    if (const char* name = intervalTypeName(intervalType))
        content->setString("Type", name);
    else
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: Unknown interval type %d", device, function,
                     static_cast<int>(intervalType));
    if (const char* name = targetTypeName(targetType))
        content->setString("Target", name);
    else
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: Unknown target type %d", device, function,
                     static_cast<int>(targetType));
    if (const char* name = durationTypeName(durationType))
        content->setString("Duration", name);
    else
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: Unknown duration type %d", device, function,
                     static_cast<int>(durationType));
    // The value type is never stored. It only triggers this message for heart rate durations, and
    // the minimum and maximum are written unchanged either way.
    if (durationType == 0 && durationValueType >= 2)
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: Not supported duration value type %d", device,
                     function, static_cast<int>(durationValueType));

    content->setDouble("MinValue", f32At(data));
    content->setDouble("MaxValue", f32At(data + 4));
    // The text may fill the record without a terminating zero, so strnlen stops at the record's
    // end. With the minimum length of 82 that is at most 60 bytes, and the size check above keeps
    // the subtraction from wrapping.
    const char* text = reinterpret_cast<const char*>(data + kIntervalText);
    // The watch's bytes go out as JSON text: only their valid UTF-8 head.
    content->setString("TextValue", Vellum::sanitizeUtf8(
                                        std::string(text, strnlen(text, length - kIntervalText))));
    emitEvent("Events.Interval", content, sample, time, data, length);
}

void PMemExerciseParser::processEpisodicPerformanceSportMark(std::uint32_t time,
                                                             const std::uint8_t* data,
                                                             unsigned length) {
    if (!hasDataSize("processEpisodicPerformanceSportMark", length, kPerformanceMarkSize)) return;
    auto content = newEventContainer();
    auto sample = newEventContainer();
    if (!content || !sample) return;
    const std::uint32_t level = u32At(data);
    // All bits set means no level, and the key is left out. Otherwise the value is 16.16 fixed
    // point scaled by 3.5: 0x000A0000 is 10.0 and gives 35.0.
    if (level != 0xFFFFFFFFu) content->setDouble("PerformanceLevel", level / 65536.0 * 3.5);
    const auto average = static_cast<std::int8_t>(data[13]);
    // The signed byte is an offset in hundredths from 1.00, so -5 gives "0.95" and 5 gives "1.05".
    // The value -127 means absent.
    if (average != -127) {
        std::ostringstream text;
        // The classic locale keeps the decimal separator a point, whatever global locale the
        // application has set.
        text.imbue(std::locale::classic());
        text << std::fixed << std::setprecision(2) << (average + 100) / 100.0f;
        content->setString("AvgPerformanceLevel", text.str());
    }
    content->setString("Algorithm", "FirstBeat");
    content->setString("Activity", "Run");
    emitEvent("Events.ActivityPerformanceEstimated", content, sample, time, data, length);
}

void PMemExerciseParser::processEpisodicShotMark(std::uint32_t time, const std::uint8_t* data,
                                                 unsigned length) {
    if (!hasDataSize("processEpisodicShotMark", length, kShotMarkSize)) return;
    // A shot mark carries nothing before its location, so the offset is 0.
    processLocationMark("processEpisodicShotMark", ShotMark, "Events.Shot", time, data, length, 0);
}

void PMemExerciseParser::processEpisodicCatchMark(std::uint32_t time, const std::uint8_t* data,
                                                  unsigned length) {
    if (!hasDataSize("processEpisodicCatchMark", length, kCatchMarkSize)) return;
    processLocationMark("processEpisodicCatchMark", CatchMark, "Events.Catch", time, data, length,
                        kCatchLocation);
}

// Shared tail of the shot and catch marks. The caller must have checked the length already, since
// nothing here compares it with locationOffset.
void PMemExerciseParser::processLocationMark(const char* function, EpisodicDataId id,
                                             const char* eventKey, std::uint32_t time,
                                             const std::uint8_t* data, unsigned length,
                                             unsigned locationOffset) {
    auto content = newEventContainer();
    auto sample = newEventContainer();
    if (!content || !sample) return;
    const boost::property_tree::ptree* definition = getEpisodicSampleDescriptor(id);
    // Without a descriptor the location can't be decoded, and the whole event is dropped,
    // including a catch's type and count.
    if (!definition) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: no descriptor found for episodic data id %d",
                     mDeviceName.c_str(), function, static_cast<int>(id));
        return;
    }
    if (id == CatchMark) {
        const auto type = static_cast<std::int16_t>(u16At(data));
        content->setInt("Type", type);
        std::ostringstream description;
        // The catch type's stream operator supplies the text. If it prints nothing, only the
        // numeric type is kept.
        description << static_cast<Parley::Wren::CatchType>(type);
        if (!description.str().empty()) content->setString("Description", description.str());
        content->setInt("Count", static_cast<std::int16_t>(u16At(data + 2)));
    }
    // The location needs 8 bytes; both marks' minimum sizes leave them.
    try {
        // A failure here is logged but doesn't stop the event: it is still emitted below, so a
        // catch keeps its type and count.
        parseEpisodicLocation(definition, data + locationOffset, content);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: parseEpisodicLocation threw exception (%s)",
                     mDeviceName.c_str(), function, e.what());
    }
    emitEvent(eventKey, content, sample, time, data, length);
}

}  // namespace Logging
