/*
 * Decodes the log headers and two-byte alarm blocks of three kinds of device. ParseLogHeader
 * checks length and tag, describes the kind's byte positions in a Layout and leaves the common
 * work to LogHeaderPipeline::parse, which calls decode() back for tissues and gases once the dive
 * mode is known. ParseAlarm is independent of that path: it looks a code up in the alarm tables
 * and adds an event to the log. Both answer 0 when the input is too short, and ParseLogHeader also
 * when the tag is wrong.
 */
#include "legacy/dive/headers/FirstGenLogHeader.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

#include "core/common/DebugLog.h"
#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/dive/headers/LogHeaderPipeline.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/containers/LogModelKinds.h"

using Parley::Serialization::StructMap;
namespace S = Parley::Serialization;
using Kind = FirstGenLogHeader::Kind;

namespace {

// Offsets count from the tag, and the End row closes the table. The pipeline later overwrites some
// of these keys, such as DateTime and Diving.SurfaceTime, with converted values. The order of the
// rows matters, because logHeader() changes one by its index.
const StructMap logHeaderQ22[] = {
    {"time.start.year", 19, S::UInt16, 2, Unit::None},
    {"time.start.month", 21, S::UInt8, 1, Unit::None},
    {"time.start.day", 22, S::UInt8, 1, Unit::None},
    {"time.start.hour", 16, S::UInt8, 1, Unit::None},
    {"time.start.minute", 17, S::UInt8, 1, Unit::None},
    {"time.start.second", 18, S::UInt8, 1, Unit::None},
    {"DateTime", 19, S::UInt16, 2, Unit::None},
    {"Duration", 10, S::UInt16, 2, Unit::Second},
    {"Depth.Max", 8, S::UInt16, 2, Unit::Centimeter},
    {"Diving.DiveMode", 24, S::UInt8, 1, Unit::None},
    {"Diving.Conservatism", 29, S::UInt8, 1, Unit::None},
    {"Diving.Altitude", 30, S::UInt8, 1, Unit::None},
    {"Diving.SurfaceTime", 27, S::UInt16, 2, Unit::Minute},
    {"Diving.NumberInSeries", 25, S::UInt8, 1, Unit::None},
    {"SampleInterval", 23, S::UInt8, 1, Unit::None},
    {nullptr, 0, S::End, 0, Unit::None},
};

// The same rows, but the others count their dive time in minutes.
const StructMap* logHeader() {
    static const auto table = [] {
        std::array<StructMap, std::size(logHeaderQ22)> rows;
        std::copy(std::begin(logHeaderQ22), std::end(logHeaderQ22), rows.begin());
        // Row 7, counted from 0, is Duration; a row inserted before it would move this change to
        // another field.
        rows[7].unit = Unit::Minute;
        return rows;
    }();
    return table.data();
}

// Dive mode code -> index of DiveModes: air, nitrox, gauge, free; the second generation has
// no free diving.
const std::uint8_t kModes[] = {3, 4, 1, 2};
// Code 3 lies past this table, so the pipeline gives it index 0.
const std::uint8_t kModesSecondGen[] = {3, 4, 1};

constexpr std::size_t kUsedPressure = 12;
constexpr std::uint16_t kNotMeasured = 0xFFFF;
constexpr std::size_t kEndOlf = 14;
constexpr std::size_t kGaugeFlag = 31;
constexpr std::size_t kOxygen = 32;
// Nine words, bytes 36 to 53, directly before the alarm flags at 54.
constexpr std::size_t kStartTissues = 36;

// A row's position is its alarm code, so the tables must not be reordered.
struct AlarmRow {
    bool onAndOff;  // otherwise only the start is reported
    EventTypes type;
    const char* name;
};

// Rows 0 to 12 are the same in both generations.
const AlarmRow kFirstGenAlarms[] = {
    {true, EVENT_TYPE_NOTIFY, "Safety Stop"},
    {true, EVENT_TYPE_WARNING, "Mandatory Safety Stop"},
    {true, EVENT_TYPE_NOTIFY, "Deep Stop"},
    {true, EVENT_TYPE_NOTIFY, "Deco"},
    {true, EVENT_TYPE_ALARM, "Ascent Speed"},
    {true, EVENT_TYPE_ALARM, "Ceiling Broken"},
    {true, EVENT_TYPE_ALARM, "Mandatory Safety Stop Broken"},
    {true, EVENT_TYPE_NOTIFY, "Below Floor"},
    {false, EVENT_TYPE_NOTIFY, "Dive Time"},
    {true, EVENT_TYPE_WARNING, "Max.Depth"},
    {false, EVENT_TYPE_WARNING, "OLF80%"},
    {false, EVENT_TYPE_WARNING, "OLF100%"},
    {true, EVENT_TYPE_ALARM, "PO2 High"},
    {true, EVENT_TYPE_WARNING, "Air Time"},
    {false, EVENT_TYPE_NOTIFY, "RGBM Dive"},
    {false, EVENT_TYPE_NOTIFY, "Dive Time"},
    {true, EVENT_TYPE_WARNING, "Max.Depth"},
    {false, EVENT_TYPE_NOTIFY, "Depth"},
    {false, EVENT_TYPE_NOTIFY, "Surface Time"},
};

// Continues the shared rows for the second generation: code 13 is "Tank Pressure", code 15 is
// "Depth", and code 16 has no row.
const AlarmRow kSecondGenTail[] = {
    {true, EVENT_TYPE_WARNING, "Tank Pressure"},
    {true, EVENT_TYPE_WARNING, "Max.Depth"},
    {false, EVENT_TYPE_NOTIFY, "Depth"},
};

constexpr std::size_t kSharedRows = 13;

const AlarmRow* alarmRow(Kind kind, int id) {
    if (id < 0) return nullptr;
    const auto row = static_cast<std::size_t>(id);
    if (kind != Kind::SecondGen)
        return row < std::size(kFirstGenAlarms) ? &kFirstGenAlarms[row] : nullptr;
    if (row < kSharedRows) return &kFirstGenAlarms[row];
    return row - kSharedRows < std::size(kSecondGenTail) ? &kSecondGenTail[row - kSharedRows]
                                                         : nullptr;
}

void addUsedPressure(LogHeaderPipeline::Parts& p) {
    const std::uint16_t used = p.word(kUsedPressure);
    // The largest value left, 65534, gives 655340000, which still fits a 32-bit int. An unmeasured
    // pressure adds no key at all.
    if (used != kNotMeasured) p.entry->setInt("UsedPressure", used * 10000);
}

void decode(DiveAbs& device, Kind kind, LogHeaderPipeline::Parts& p) {
    // Of the indexes these models use, only air (3) and nitrox (4) pass; gauge, free and unknown
    // dives get no tissue values.
    if (p.modeIndex >= 3) {
        std::uint16_t raw[9];
        for (std::size_t i = 0; i < 9; ++i) raw[i] = p.word(kStartTissues + 2 * i);
        device.SetOldTissuePressures(raw, p.startTissue);
        if (kind != Kind::SecondGen) {
            p.header->setString("Diving.Algorithm", "Kelvor RGBM");
            // The byte is a percentage: 45 is stored as 0.45.
            p.endTissue->setDouble("OLF", p.bytes[kEndOlf] / 100.0);
        }
    }
    switch (p.modeIndex) {
        case 1:  // gauge
            p.entry->setString("State", "Off");
            // Byte 31 decides whether a gauge dive reports a tank pressure; the Q22 does not
            // report one here.
            if (kind != Kind::SecondGen && p.bytes[kGaugeFlag] != 0) addUsedPressure(p);
            p.appendEntry();
            break;
        case 3:  // air
            p.entry->setString("State", "Air");
            p.entry->setDouble("Oxygen", 0.21);
            if (kind != Kind::Q22) addUsedPressure(p);
            p.appendEntry();
            break;
        case 4: {  // nitrox
            const auto event = Vellum::newLogContainer(p.log.getContainerType());
            event->setInt("GasNumber", 1);
            // Added before any oxygen byte is looked at, so a nitrox dive has this event even when
            // no gas follows.
            p.log.addEvent(0, "GasSwitch", event);
            if (kind == Kind::Q22) {
                const std::uint8_t oxygen = p.bytes[kOxygen];
                // Leaves the switch with no gas appended, so the header gets no "Diving.Gases".
                if (oxygen == 0) break;
                // An oxygen byte past 100 % is kept as it is, on a gas that is off.
                p.entry->setString("State", oxygen > 99 ? "Off" : "Primary");
                p.entry->setDouble("Oxygen", oxygen / 100.0);
                p.appendEntry();
                break;
            }
            for (std::size_t gas = 0; gas < 3; ++gas) {
                const std::uint8_t oxygen = p.bytes[kOxygen + gas];
                if (oxygen == 0) continue;
                // The entry is reused, so without this an "Off" gas would keep the oxygen and
                // pressure of the one before. Oxygen bytes 32, 100, 0 give a primary gas of 0.32,
                // an "Off" gas without oxygen, and nothing for the third.
                p.entry->clear();
                if (oxygen > 99) {
                    p.entry->setString("State", "Off");
                } else {
                    // The role follows the slot, not the order of the gases found: if slot 0 is
                    // empty, slot 1 is still "Secondary".
                    p.entry->setString("State", gas == 0 ? "Primary" : "Secondary");
                    p.entry->setDouble("Oxygen", oxygen / 100.0);
                    addUsedPressure(p);
                }
                p.appendEntry();
            }
            break;
        }
        default:  // unknown, free
            break;
    }
}

}  // namespace

// Returns the bytes used by the header and the record configurations behind it, or 0 if it is
// refused. The length is checked before the tag is read.
std::uint16_t FirstGenLogHeader::ParseLogHeader(DiveAbs& device, Kind kind, std::uint16_t offset,
                                                std::uint16_t length, DiveLog& log) {
    const bool q22 = kind == Kind::Q22;
    const std::uint16_t size = q22 ? kSizeQ22 : kSize;
    if (length < size) return 0;
    const std::uint32_t expected = q22 ? kTagQ22 : kTag;
    const std::uint32_t tag = LogHeaderPipeline::readTag(device, offset);
    if (tag != expected) {
        LogHeaderPipeline::logInvalidTag(tag, expected);
        return 0;
    }
    const bool secondGen = kind == Kind::SecondGen;
    LogHeaderPipeline::Layout layout{};
    layout.size = layout.readSize = size;
    layout.table = q22 ? logHeaderQ22 : logHeader();
    layout.startDate = 19;
    layout.startTime = 16;
    layout.surfaceHours = 26;
    layout.diveMode = 24;
    layout.conservatism = 29;
    // The Q22 stores conservatism raised by 2, so a stored 2 means 0; the other kinds store it
    // directly.
    layout.conservatismOffset = q22 ? 2 : 0;
    layout.altitude = 30;
    // Keeps the altitude value that the table has already put into the header.
    layout.altitudeClasses = false;
    layout.surfacePressureField = false;
    layout.alarmFlags = 54;
    // The Q22's third flag byte pushes the start state and the record count back by one, from 56
    // and 57 to 57 and 58.
    layout.alarmFlagCount = q22 ? 3 : 2;
    layout.startState = q22 ? 57 : 56;
    layout.recordCount = q22 ? 58 : 57;
    layout.sampleInterval = 23;
    layout.modeIndexes = secondGen ? kModesSecondGen : kModes;
    layout.modeCount = secondGen ? std::size(kModesSecondGen) : std::size(kModes);
    // The lambda may capture by reference because parse() runs it before returning.
    return LogHeaderPipeline::parse(device, offset, length, log, layout,
                                    [&](LogHeaderPipeline::Parts& p) { decode(device, kind, p); });
}

// Byte 0 holds the code and the end bit, byte 1 the delay. With 0x84 and 3, code 4 "Ascent Speed"
// ends three seconds after the current sample time, so "Active" is false.
std::uint16_t FirstGenLogHeader::ParseAlarm(const DiveAbs& device, Kind kind, std::uint16_t offset,
                                            std::uint16_t length, DiveLog& log) {
    if (length < 2) return 0;
    std::uint8_t raw[2];
    device.ReadLog(raw, offset, 2);
    const int id = raw[0] & 0x7F;
    const bool off = (raw[0] & 0x80) != 0;
    const AlarmRow* row = alarmRow(kind, id);
    if (!row) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Unknow alarm ID: %d", id);
        // An unknown code still counts as two bytes read, unlike the 0 of a block that is too
        // short.
        return 2;
    }
    // Alarms that report only their start have no end event, so the block is consumed silently.
    if (off && !row->onAndOff) return 2;
    const auto event = Vellum::newLogContainer(log.getContainerType());
    event->setString("Type", row->name);
    if (row->onAndOff) event->setBool("Active", !off);
    log.addEvent(device.getSampleTime() + raw[1], row->type, event);
    return 2;
}
