/*
 * Reads the 133-byte header of a model that tracks nitrogen and helium and stores eight mixtures.
 * ParseLogHeader checks length and tag, then passes its table, byte positions and decode() to
 * LogHeaderPipeline::parse. That function settles the common fields first and calls decode() with
 * the dive mode already translated, which decides whether tissues, gases or a gas switch are
 * written.
 */
#include "legacy/dive/headers/NereidLogHeader.h"

#include <iterator>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/dive/headers/LogHeaderPipeline.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/containers/LogModelKinds.h"

using Parley::Serialization::StructMap;
namespace S = Parley::Serialization;

namespace {

// Offsets count from the tag. Duration and the depths stay as the table reads them, while date,
// dive mode, conservatism, altitude and surface time are written again by the pipeline.
const StructMap logHeader[] = {
    {"time.start.year", 25, S::UInt16, 2, Unit::None},
    {"time.start.month", 27, S::UInt8, 1, Unit::None},
    {"time.start.day", 28, S::UInt8, 1, Unit::None},
    {"time.start.hour", 22, S::UInt8, 1, Unit::None},
    {"time.start.minute", 23, S::UInt8, 1, Unit::None},
    {"time.start.second", 24, S::UInt8, 1, Unit::None},
    {"DateTime", 25, S::UInt16, 2, Unit::None},
    {"Duration", 12, S::UInt16, 2, Unit::Minute},
    {"Depth.Max", 8, S::UInt16, 2, Unit::Centimeter},
    {"Depth.Avg", 10, S::UInt16, 2, Unit::Centimeter},
    {"Diving.DiveMode", 30, S::UInt8, 1, Unit::None},
    {"Diving.Conservatism", 34, S::UInt8, 1, Unit::None},
    {"Diving.Altitude", 35, S::UInt8, 1, Unit::None},
    {"Diving.SurfaceTime", 33, S::UInt16, 2, Unit::Minute},
    {"Diving.NumberInSeries", 31, S::UInt8, 1, Unit::None},
    {"SampleInterval", 29, S::UInt8, 1, Unit::None},
    {nullptr, 0, S::End, 0, Unit::None},
};

// Air, nitrox, gauge, free, mixed.
const std::uint8_t kModes[] = {3, 4, 1, 2, 6};

// Indexed by a mixture's state byte.
const char* const mixtureStates[] = {"Off", "Primary", "Secondary"};

constexpr std::size_t kUsedPressure = 14;
constexpr std::size_t kStartGas = 37;
// Nine pairs of four bytes fill 47 to 82, so the mixtures begin at 83; eight of six bytes end at
// 130, just before the record count at 131.
constexpr std::size_t kStartTissues = 47;  // nitrogen and helium words in turn
constexpr std::size_t kMixtures = 83;
// The word that stands for 1.0: 12800 gives a CNS of 0.5 and, times 300, an OTU of 150.
constexpr double kTissueScale = 25600.0;

void decode(LogHeaderPipeline::Parts& p) {
    // True for air, nitrox and mixed dives; gauge, free and unknown ones get neither tissues nor
    // an algorithm name.
    if (p.modeIndex >= 3) {
        p.header->setString("Diving.Algorithm", "Kelvor Technical RGBM");
        p.setPressures(*p.startTissue, "Nitrogen", kStartTissues, 9, 4);
        // Helium starts one word after nitrogen, and the stride of 4 skips the other gas.
        p.setPressures(*p.startTissue, "Helium", kStartTissues + 2, 9, 4);
        p.endTissue->setDouble("OLF", p.bytes[16] / 100.0);
        p.endTissue->setDouble("CNS", p.word(17) / kTissueScale);
        p.endTissue->setDouble("OTU", p.word(19) / kTissueScale * 300.0);
        // A full word, 65535, becomes 1.0.
        p.endTissue->setDouble("RgbmNitrogen", p.word(39) / 65535.0);
        p.endTissue->setDouble("RgbmHelium", p.word(41) / 65535.0);
    }
    switch (p.modeIndex) {
        case 1:  // gauge
            p.entry->setString("State", "Off");
            p.appendEntry();
            break;
        case 3:  // air; the used pressure is written also when it was not measured
            p.entry->setString("State", "Air");
            p.entry->setDouble("Oxygen", 0.21);
            p.entry->setInt("UsedPressure", p.word(kUsedPressure) * 10000);
            p.appendEntry();
            break;
        case 4:    // nitrox
        case 6: {  // mixed
            const auto event = Vellum::newLogContainer(p.log.getContainerType());
            // The stored number counts from 0 and the event's from 1, so byte 0 names gas 1.
            event->setInt("GasNumber", p.bytes[kStartGas] + 1);
            p.log.addEvent(0, "GasSwitch", event);
            for (std::size_t i = 0; i < 8; ++i) {
                const std::uint8_t* record = p.bytes + kMixtures + 6 * i;
                // Guards the lookup in mixtureStates: a state of 3 or more is skipped. State 0 is
                // kept as an "Off" gas together with its oxygen and helium.
                if (record[0] >= std::size(mixtureStates)) continue;
                // The entry is shared by all eight rounds, so it is emptied before each mixture
                // kept.
                p.entry->clear();
                p.entry->setString("State", mixtureStates[record[0]]);
                p.entry->setDouble("Oxygen", record[1] / 100.0);
                p.entry->setDouble("Helium", record[2] / 100.0);
                p.appendEntry();
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

std::uint16_t NereidLogHeader::ParseLogHeader(DiveAbs& device, std::uint16_t offset,
                                              std::uint16_t length, DiveLog& log) {
    if (length < kSize) return 0;
    const std::uint32_t tag = LogHeaderPipeline::readTag(device, offset);
    if (tag != kTag) {
        LogHeaderPipeline::logInvalidTag(tag, kTag);
        return 0;
    }
    // Fields not set here keep the Layout defaults, among them a conservatism offset of 2 and the
    // conversion of altitude classes.
    LogHeaderPipeline::Layout layout{};
    layout.size = layout.readSize = kSize;
    layout.table = logHeader;
    layout.startDate = 25;
    layout.startTime = 22;
    layout.surfaceHours = 32;
    layout.diveMode = 30;
    layout.conservatism = 34;
    layout.altitude = 35;
    layout.surfacePressureField = false;
    layout.alarmFlags = 43;
    // Flag bytes 43 to 45 end right before the start state at 46.
    layout.alarmFlagCount = 3;
    layout.startState = 46;
    layout.recordCount = 131;
    layout.sampleInterval = 29;
    layout.modeIndexes = kModes;
    layout.modeCount = std::size(kModes);
    return LogHeaderPipeline::parse(device, offset, length, log, layout, decode);
}
