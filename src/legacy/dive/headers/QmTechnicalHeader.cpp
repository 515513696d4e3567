/*
 * Holds what the technical headers share: the field tables of both versions, the offsets for the
 * pipeline, and the decoding of tissues, reset time and starting gas. A model's parser takes a
 * layout from here, fills in its own sizes and record count, and passes its tissue offsets to the
 * body decoding that runs in the pipeline's callback. The version flag has to be the same in both
 * steps, since it selects the table as well as the offsets read directly.
 */
#include "legacy/dive/headers/QmTechnicalHeader.h"

#include <algorithm>

#include "legacy/dive/base/DiveLog.h"
#include "legacy/model/containers/LogModelKinds.h"

using Parley::Serialization::StructMap;
using Vellum::LogContainer;
namespace S = Parley::Serialization;

namespace {

// The row with the null name ends the table, so new fields go before it.
const StructMap logHeaderV1[] = {
    {"time.start.year", 18, S::UInt16, 2, Unit::None},
    {"time.start.month", 20, S::UInt8, 1, Unit::None},
    {"time.start.day", 21, S::UInt8, 1, Unit::None},
    {"time.start.hour", 22, S::UInt8, 1, Unit::None},
    {"time.start.minute", 23, S::UInt8, 1, Unit::None},
    {"time.start.second", 24, S::UInt8, 1, Unit::None},
    {"Battery", 36, S::UInt16, 2, Unit::MilliVolt},
    {"DateTime", 18, S::UInt16, 2, Unit::None},
    {"Duration", 12, S::UInt16, 2, Unit::Second},
    {"Depth.Max", 8, S::UInt16, 2, Unit::Centimeter},
    {"Depth.Avg", 10, S::UInt16, 2, Unit::Centimeter},
    {"Diving.DiveMode", 28, S::UInt8, 1, Unit::None},
    {"Diving.Conservatism", 32, S::UInt8, 1, Unit::None},
    {"Diving.Altitude", 33, S::UInt8, 1, Unit::None},
    {"Diving.SurfaceTime", 27, S::UInt16, 2, Unit::Minute},
    {"Diving.NumberInSeries", 30, S::UInt8, 1, Unit::None},
    {"Diving.SurfacePressure", 34, S::UInt16, 2, Unit::None},
    {"SampleInterval", 29, S::UInt8, 1, Unit::None},
    {nullptr, 0, S::End, 0, Unit::None},
};

// Same as version 1 up to byte 33. The previous dive's depth and the days in series then take four
// bytes, which moves the surface pressure to 38 and the battery to 40.
const StructMap logHeaderV2[] = {
    {"time.start.year", 18, S::UInt16, 2, Unit::None},
    {"time.start.month", 20, S::UInt8, 1, Unit::None},
    {"time.start.day", 21, S::UInt8, 1, Unit::None},
    {"time.start.hour", 22, S::UInt8, 1, Unit::None},
    {"time.start.minute", 23, S::UInt8, 1, Unit::None},
    {"time.start.second", 24, S::UInt8, 1, Unit::None},
    {"Battery", 40, S::UInt16, 2, Unit::MilliVolt},
    {"DateTime", 18, S::UInt16, 2, Unit::None},
    {"Duration", 12, S::UInt16, 2, Unit::Second},
    {"Depth.Max", 8, S::UInt16, 2, Unit::Centimeter},
    {"Depth.Avg", 10, S::UInt16, 2, Unit::Centimeter},
    {"Diving.DiveMode", 28, S::UInt8, 1, Unit::None},
    {"Diving.Conservatism", 32, S::UInt8, 1, Unit::None},
    {"Diving.Altitude", 33, S::UInt8, 1, Unit::None},
    {"Diving.SurfaceTime", 27, S::UInt16, 2, Unit::Minute},
    {"Diving.DaysInSeries", 36, S::UInt8, 1, Unit::None},
    {"Diving.PreviousDiveDepth", 34, S::UInt16, 2, Unit::None},
    {"Diving.NumberInSeries", 30, S::UInt8, 1, Unit::None},
    {"Diving.SurfacePressure", 38, S::UInt16, 2, Unit::None},
    {"SampleInterval", 29, S::UInt8, 1, Unit::None},
    {nullptr, 0, S::End, 0, Unit::None},
};

// The word value that counts as 1.0: a CNS word of 12800 gives 0.5, and the same OTU word gives
// 0.5 * 300 = 150.
constexpr double kTissueScale = 25600.0;

// Fills one tissue container. The OTU word has to follow the CNS word directly, as only the
// latter's offset is passed.
void setTissue(LogHeaderPipeline::Parts& p, LogContainer& tissue, std::size_t cns,
               std::size_t pressures, std::size_t rgbm, bool helium, bool end) {
    const std::uint16_t cnsWord = p.word(cns);
    const std::uint16_t otuWord = p.word(cns + 2);
    tissue.setDouble("CNS", cnsWord / kTissueScale);
    tissue.setDouble("OTU", otuWord / kTissueScale * 300.0);
    // Both words have the same scale, so the larger one can be divided as it is.
    if (end) tissue.setDouble("OLF", std::max(cnsWord, otuWord) / kTissueScale);
    // With helium the two gases alternate, four bytes per compartment and helium two bytes in;
    // without it the nitrogen words are adjacent.
    const std::size_t stride = helium ? 4 : 2;
    p.setPressures(tissue, "Nitrogen", pressures, 9, stride);
    if (helium) p.setPressures(tissue, "Helium", pressures + 2, 9, stride);
    tissue.setDouble("RgbmNitrogen", p.word(rgbm) / 65535.0);
    if (helium) tissue.setDouble("RgbmHelium", p.word(rgbm + 2) / 65535.0);
}

}  // namespace

// The position is the mode code in the header and the value is the DiveModes index, so code 2
// gives index 1. The second table adds code 4 for index 6.
const std::uint8_t QmTechnicalHeader::kModes[4] = {3, 4, 1, 2};
const std::uint8_t QmTechnicalHeader::kModesMixed[5] = {3, 4, 1, 2, 6};

const StructMap* QmTechnicalHeader::tableV1() { return logHeaderV1; }
const StructMap* QmTechnicalHeader::tableV2() { return logHeaderV2; }

LogHeaderPipeline::Layout QmTechnicalHeader::layout(bool version2, const std::uint8_t* modes,
                                                    std::size_t modeCount) {
    // Zeroes the members not set below. The sizes and the record count differ by model and stay
    // zero until the caller sets them.
    LogHeaderPipeline::Layout layout{};
    layout.table = version2 ? logHeaderV2 : logHeaderV1;
    layout.startDate = 18;
    layout.surfaceHours = 26;
    layout.diveMode = 28;
    layout.conservatism = 32;
    layout.altitude = 33;
    layout.surfacePressure = version2 ? 38 : 34;
    // Version 2 has eight more bytes before the alarm flags and the start state, but only four
    // before the surface pressure.
    layout.alarmFlags = version2 ? 48 : 40;
    layout.startState = version2 ? 52 : 44;
    layout.sampleInterval = 29;
    layout.modeIndexes = modes;
    layout.modeCount = modeCount;
    return layout;
}

// Decodes the fields that do not depend on the model's mixtures. Mode indexes from 3 up get
// tissues, index 1 gets a single Off entry, and the others get neither.
void QmTechnicalHeader::decodeCommon(LogHeaderPipeline::Parts& p, bool version2,
                                     const Tissues& tissues) {
    LogContainer& header = *p.header;
    if (version2) {
        const std::uint16_t fromReset = p.word(46);
        // Up to 47 hours 59 minutes, stored in seconds; for larger values the property is left
        // out.
        if (fromReset <= 2879) header.setInt("Diving.TimeFromReset", fromReset * 60);
        // The version-2 table maps this word without a unit, so the scaled value is set here: 1850
        // becomes 18.5.
        header.setDouble("Diving.PreviousDiveDepth", p.word(34) / 100.0);
    }
    if (p.modeIndex >= 3) {
        header.setString("Diving.Algorithm", "Kelvor Technical RGBM");
        // The CNS and OTU words sit between the start state and the start pressures, at 46 and 48
        // or, in version 2, at 54 and 56.
        const std::size_t startCns = version2 ? 54 : 46;
        setTissue(p, *p.startTissue, startCns, tissues.startPressures, tissues.startRgbm,
                  tissues.helium, false);
        setTissue(p, *p.endTissue, tissues.endCns, tissues.endPressures, tissues.endRgbm,
                  tissues.helium, true);
    } else if (p.modeIndex == 1) {
        p.entry->setString("State", "Off");
        p.appendEntry();
    }
}

// The raw word, at the same place in both versions. Check it with measured() before scaling it.
std::uint16_t QmTechnicalHeader::usedPressure(const LogHeaderPipeline::Parts& p) {
    return p.word(14);
}

// Does not clear the entry first, so values already set in it would end up in the air entry.
void QmTechnicalHeader::addAir(LogHeaderPipeline::Parts& p) {
    p.entry->setString("State", "Air");
    p.entry->setDouble("Oxygen", 0.21);
    const std::uint16_t used = usedPressure(p);
    if (measured(used)) p.entry->setInt("UsedPressure", used * 10000);
    p.appendEntry();
}

void QmTechnicalHeader::addStartingGas(LogHeaderPipeline::Parts& p, bool version2) {
    const auto event = Vellum::newLogContainer(p.log.getContainerType());
    // The stored index counts from 0 and gas numbers from 1, so a byte of 0 gives gas 1.
    event->setInt("GasNumber", p.bytes[version2 ? 44 : 39] + 1);
    p.log.addEvent(0, "GasSwitch", event);
}
