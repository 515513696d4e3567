/*
 * Decodes the log headers and gas-change blocks of a dive computer that also records
 * closed-circuit dives. The header's tag picks one of two layouts, the shared pipeline reads the
 * common fields by table, and decodeTail adds what depends on the dive mode: tissues, starting
 * events and the gas list. GasNumber ties the two kinds of block together, since its numbers are
 * positions in the list that decodeTail builds. ParseGasChange takes the dive mode from the log's
 * header, so the header has to be decoded first.
 */
#include "legacy/dive/headers/Q26LogHeader.h"

#include <algorithm>

#include "core/common/DebugLog.h"
#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/dive/headers/LogHeaderPipeline.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogModelKinds.h"

using Parley::Serialization::StructMap;
using Vellum::LogContainer;
namespace S = Parley::Serialization;

namespace {

// Both layouts share the fields the table reads (they differ from offset 50 on).
const StructMap logHeaderV1[] = {
    {"time.start.year", 22, S::UInt16, 2, Unit::None},
    {"time.start.month", 24, S::UInt8, 1, Unit::None},
    {"time.start.day", 25, S::UInt8, 1, Unit::None},
    {"time.start.hour", 26, S::UInt8, 1, Unit::None},
    {"time.start.minute", 27, S::UInt8, 1, Unit::None},
    {"time.start.second", 28, S::UInt8, 1, Unit::None},
    {"Battery", 44, S::UInt16, 2, Unit::MilliVolt},
    {"DateTime", 22, S::UInt16, 2, Unit::None},
    {"Duration", 12, S::UInt16, 2, Unit::Second},
    {"Depth.Max", 8, S::UInt16, 2, Unit::Centimeter},
    {"Depth.Avg", 10, S::UInt16, 2, Unit::Centimeter},
    {"Diving.DiveMode", 32, S::UInt8, 1, Unit::None},
    {"Diving.Conservatism", 36, S::UInt8, 1, Unit::None},
    {"Diving.Altitude", 37, S::UInt8, 1, Unit::None},
    {"Diving.AlgorithmTransitionDepth", 29, S::UInt8, 1, Unit::None},
    {"Diving.SurfaceTime", 31, S::UInt16, 2, Unit::Minute},
    {"Diving.DaysInSeries", 40, S::UInt8, 1, Unit::None},
    {"Diving.PreviousDiveDepth", 38, S::UInt16, 2, Unit::Centimeter},
    {"Diving.NumberInSeries", 34, S::UInt16, 2, Unit::None},
    {"Diving.SurfacePressure", 42, S::UInt16, 2, Unit::None},
    {"Diving.AlgorithmBottomTime", 14, S::UInt16, 2, Unit::Minute},
    {"Diving.AlgorithmAscentTime", 16, S::UInt16, 2, Unit::Minute},
    {"SampleInterval", 33, S::UInt8, 1, Unit::None},
    {nullptr, 0, S::End, 0, Unit::None},
};
const StructMap* const logHeaderV2 = logHeaderV1;

const char* const mixtureStates[] = {"Off", "Primary", "Secondary", "Diluent", "Air"};

// Dive mode code -> DiveModes index.
constexpr std::uint8_t kModes[] = {3, 4, 1, 2, 6, 8};

// This is an index into DiveModes, not the code stored in the header: the stored code 5 maps to it
// through kModes.
constexpr std::uint8_t kCcr = 8;
// A used-pressure word with this value leaves the UsedPressure property out.
constexpr std::uint16_t kNotMeasured = 0xFFFF;

// Offsets of the fields from 50 on: version 2 moves them up by two.
struct Tail {
    // 0 for version 1, 2 for version 2.
    std::size_t shift;
    // Takes the version-1 offset, so at(56) is 58 in version 2. Use it only for offsets from 50
    // on; the fields before that, such as the gas byte at 48, do not move.
    std::size_t at(std::size_t v1) const { return v1 + shift; }
};

// Fills one tissue container from the offsets of its parts. The 15 compartments hold a nitrogen
// and a helium word each, hence the stride of 4 and the helium start two bytes later; they take 60
// bytes, which puts the RGBM words right behind them (60 + 60 = 120, 128 + 60 = 188).
void setTissue(LogHeaderPipeline::Parts& p, LogContainer& tissue, std::size_t cns, std::size_t otu,
               std::size_t pressures, std::size_t rgbm, bool end) {
    const std::uint16_t cnsWord = p.word(cns);
    const std::uint16_t otuWord = p.word(otu);
    tissue.setDouble("CNS", cnsWord / 100.0);
    tissue.setDouble("OTU", static_cast<double>(otuWord));
    // The larger of CNS and OTU / 300, brought to one denominator. With a CNS word of 80 and an
    // OTU word of 150 it compares 240 with 150 and gives 0.8. Both operands are unsigned 32-bit
    // because std::max needs equal types and the tripled word can exceed 16 bits.
    if (end) tissue.setDouble("OLF", std::max(3u * cnsWord, std::uint32_t{otuWord}) / 300.0);
    p.setPressures(tissue, "Nitrogen", pressures, 15, 4);
    p.setPressures(tissue, "Helium", pressures + 2, 15, 4);
    tissue.setDouble("RgbmNitrogen", p.word(rgbm) / 65535.0);
    tissue.setDouble("RgbmHelium", p.word(rgbm + 2) / 65535.0);
}

void decodeTail(LogHeaderPipeline::Parts& p, const Tail& t, bool version2) {
    LogContainer& header = *p.header;
    if (version2) {
        // Version 2 puts this word in at 50, which is what shifts the rest of the tail by two.
        const std::uint16_t fromReset = p.word(50);
        // Minutes are stored as seconds. From 2880 minutes (48 hours) on, the property is left
        // out.
        if (fromReset <= 2879) header.setInt("Diving.TimeFromReset", fromReset * 60);
    }
    const std::uint8_t transition = p.bytes[29];
    // Codes 17, 18 and 19 stand for 10, 20 and 30. The table maps the same byte under this name,
    // so the raw code has to be replaced or, for other values, erased.
    if (transition >= 17 && transition <= 19)
        header.setInt("Diving.AlgorithmTransitionDepth", transition * 10 - 160);
    else
        header.getContainer("Diving")->erase("AlgorithmTransitionDepth");

    // Only mode indexes from 3 up get an algorithm name and tissues. Index 1 gets a single Off
    // entry and loses the two algorithm times that the table maps.
    if (p.modeIndex >= 3) {
        header.setString("Diving.Algorithm", "Kelvor Blended RGBM");
        setTissue(p, *p.startTissue, t.at(56), t.at(58), t.at(60), t.at(120), false);
        setTissue(p, *p.endTissue, t.at(124), t.at(126), t.at(128), t.at(188), true);
    } else if (p.modeIndex == 1) {
        p.entry->setString("State", "Off");
        p.appendEntry();
        const std::shared_ptr<LogContainer> diving = header.getContainer("Diving");
        diving->erase("AlgorithmBottomTime");
        diving->erase("AlgorithmAscentTime");
    }

    const std::uint16_t used = p.word(18);
    // Index 3 lists air as its one gas and stops, so the gas byte and the mixture slots are not
    // read for it.
    if (p.modeIndex == 3) {
        p.entry->setString("State", "Air");
        p.entry->setDouble("Oxygen", 0.21);
        if (used != kNotMeasured) p.entry->setInt("UsedPressure", used * 10000);
        p.appendEntry();
        return;
    }
    if (p.modeIndex < 4) return;

    // The top bit marks a diluent and the low seven bits hold the mixture counted from 0. In CCR
    // mode 0x81 gives gas 3 and 0x01 gives gas 6.
    const std::uint8_t gas = p.bytes[48];
    const bool diluent = (gas & 0x80) != 0;
    const auto switchTo = Vellum::newLogContainer(p.log.getContainerType());
    switchTo->setInt("GasNumber", Q26LogHeader::GasNumber(gas & 0x7F, diluent, p.modeIndex));
    // Time 0 puts the gas in use at the start of the dive ahead of later switches.
    p.log.addEvent(0, "GasSwitch", switchTo);
    if (diluent) {
        const auto setPoint = Vellum::newLogContainer(p.log.getContainerType());
        setPoint->setString("Type", "Low");
        setPoint->setInt("PO2", p.bytes[49] * 10000);
        p.log.addEvent(0, "SetPoint", setPoint);
    }

    int selection = 0;
    // The order of entries matters here: oxygen, three diluents, then the mixtures, as GasNumber
    // counts them. A diluent slot in another state still adds an Off entry, so that the numbers
    // behind it hold.
    if (p.modeIndex == kCcr) {
        p.entry->setString("State", "Oxygen");
        p.entry->setDouble("Oxygen", 1.0);
        p.appendEntry();
        // The loop clears the entry after each append, not before filling it, so the oxygen values
        // have to go first.
        p.entry->clear();
        for (int i = 0; i < 3; ++i) {
            const std::uint8_t* slot = p.bytes + t.at(192) + 6 * i;
            if (slot[0] == 3) {
                p.entry->setString("State", "Diluent");
                p.entry->setDouble("Oxygen", slot[1] / 100.0);
                p.entry->setDouble("Helium", slot[2] / 100.0);
            } else {
                p.entry->setString("State", "Off");
            }
            p.appendEntry();
            p.entry->clear();
        }
        selection = 100;
    }

    const std::uint8_t* mixtures = p.bytes + t.at(210);
    // The listed mixture in use with the most helium (the first of equals) carries the used
    // pressure; in CCR mode the first of them unless another holds more than all helium.
    const int selected =
        LogHeaderPipeline::usedPressureMixture(mixtures, 8, 2, selection, used != kNotMeasured);
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t* slot = mixtures + 6 * i;
        // Only Off, Primary and Secondary are listed from these slots; diluents come from their
        // own slots above.
        if (slot[0] > 2) continue;
        p.entry->clear();
        p.entry->setString("State", mixtureStates[slot[0]]);
        if (slot[0] != 0) {
            p.entry->setDouble("Oxygen", slot[1] / 100.0);
            if (slot[2] != 0) p.entry->setDouble("Helium", slot[2] / 100.0);
            // The byte is scaled by 10000, so 14 becomes 140000.
            p.entry->setInt("PO2", slot[3] * 10000);
            if (i == selected && used != kNotMeasured)
                p.entry->setInt("UsedPressure", used * 10000);
        }
        p.appendEntry();
    }
}

// The values are positional and have to keep the member order of Layout. Only the three offsets
// from 50 on go through at(); the last of them, 258, is the record count in the header's final two
// bytes, so it grows with the size from 260 to 262.
LogHeaderPipeline::Layout layout(bool version2) {
    const Tail t{version2 ? 2u : 0u};
    return LogHeaderPipeline::Layout{version2 ? Q26LogHeader::kSizeV2 : Q26LogHeader::kSizeV1,
                                     version2 ? Q26LogHeader::kSizeV2 : Q26LogHeader::kSizeV1,
                                     version2 ? logHeaderV2 : logHeaderV1,
                                     22,
                                     30,
                                     32,
                                     36,
                                     37,
                                     42,
                                     static_cast<std::uint16_t>(t.at(50)),
                                     static_cast<std::uint16_t>(t.at(54)),
                                     static_cast<std::uint16_t>(t.at(258)),
                                     33,
                                     kModes,
                                     std::size(kModes)};
}

std::uint16_t parseVersion(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                           DiveLog& log, bool version2) {
    const Tail t{version2 ? 2u : 0u};
    return LogHeaderPipeline::parse(
        device, offset, length, log, layout(version2),
        [&](LogHeaderPipeline::Parts& p) { decodeTail(p, t, version2); });
}

}  // namespace

std::uint16_t Q26LogHeader::ParseLogHeader(DiveAbs& device, std::uint16_t offset,
                                           std::uint16_t length, DiveLog& log) {
    // The tag takes four bytes.
    if (length < 4) return 0;
    const std::uint32_t tag = LogHeaderPipeline::readTag(device, offset);
    if (tag == kTagV2) return ParseLogHeaderV2(device, offset, length, log);
    if (tag == kTagV1) return ParseLogHeaderV1(device, offset, length, log);
    LogHeaderPipeline::logInvalidTag(tag, kTagV1);
    return 0;
}

std::uint16_t Q26LogHeader::ParseLogHeaderV1(DiveAbs& device, std::uint16_t offset,
                                             std::uint16_t length, DiveLog& log) {
    return parseVersion(device, offset, length, log, false);
}

std::uint16_t Q26LogHeader::ParseLogHeaderV2(DiveAbs& device, std::uint16_t offset,
                                             std::uint16_t length, DiveLog& log) {
    return parseVersion(device, offset, length, log, true);
}

// The offsets follow the order of the gas list. In CCR mode mixture 0 is gas 2 as a diluent and
// gas 5 otherwise; in the other modes the diluent flag has no effect and mixture 0 is gas 1.
int Q26LogHeader::GasNumber(int mixture, bool diluent, std::uint8_t modeIndex) {
    if (modeIndex == kCcr) return mixture + (diluent ? 2 : 5);
    return mixture + 1;
}

// Turns one block into a gas switch, a set point or both. The first byte packs the mixture (bits 0
// to 3), the set point type (4 and 5), the automatic flag (6) and the CCR flag (7). For example,
// 0xD1 is mixture 1, type 1, automatic and CCR: it adds a Low set point and no gas switch.
std::uint16_t Q26LogHeader::ParseGasChange(const DiveAbs& device, std::uint16_t offset,
                                           std::uint16_t length, DiveLog& log) {
    if (length < 5) return 0;
    std::uint8_t raw[5];
    device.ReadLog(raw, offset, 5);
    const int mixture = raw[0] & 0x0F;
    const int setPointType = (raw[0] >> 4) & 3;
    const bool automatic = (raw[0] & 0x40) != 0;
    const bool ccr = (raw[0] & 0x80) != 0;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "GasChange Mix: %d, Tx: %d/%d, CCR: %d, SP: %d, PO2: %d", mixture, raw[2], raw[1],
                 ccr ? 1 : 0, setPointType, raw[3]);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Seconds from previous sample %d s", raw[4]);
    // The last byte places the event in seconds after the current sample time.
    const int time = device.getSampleTime() + raw[4];

    // A non-zero type means that the block reports a set point change, so no gas switch is added.
    if (setPointType == 0) {
        const std::shared_ptr<LogContainer>& header = log.getHeader();
        // The numbering depends on the mode of the whole log, not on the block's CCR flag. Without
        // a header or a dive mode the plain numbering applies.
        const bool ccrLog = header && header->hasProperty("Diving.DiveMode") &&
                            header->getString("Diving.DiveMode") == DiveModes[kCcr];
        const auto event = Vellum::newLogContainer(log.getContainerType());
        event->setInt("GasNumber", GasNumber(mixture, ccr, ccrLog ? kCcr : 0));
        log.addEvent(time, "GasSwitch", event);
    }
    if (ccr) {
        static const char* const types[] = {"", "Low", "High", "Custom"};
        const auto event = Vellum::newLogContainer(log.getContainerType());
        // Two bits give 0 to 3, so the index stays inside the four names.
        event->setString("Type", types[setPointType]);
        // The flag counts for Low and High only; a Custom set point is reported as not automatic.
        event->setBool("Automatic", (setPointType == 1 || setPointType == 2) ? automatic : false);
        event->setInt("PO2", raw[3] * 10000);
        log.addEvent(time, "SetPoint", event);
    }
    return 5;
}
