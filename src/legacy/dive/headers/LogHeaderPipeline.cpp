/*
 * Turns the raw bytes of a log header into a header container, steered by a Layout of byte
 * positions and a callback for what differs between models. parse() copies the header out of the
 * device, fills the container from the layout's table, then replaces raw values with converted
 * ones. The callback receives the same Parts, adds gases and tissues, and only then is the header
 * handed to the log. Last, the device is prepared for the records that follow, and their size
 * decides the result.
 */
#include "legacy/dive/headers/LogHeaderPipeline.h"

#include <algorithm>
#include <array>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/dive/base/DiveNames.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainerFactory.h"
#include "legacy/model/containers/LogModelKinds.h"

using Vellum::LogContainer;

namespace {

// The largest layout of any model fits.
constexpr std::size_t kMaxHeader = 512;

}  // namespace

std::uint16_t LogHeaderPipeline::Parts::word(std::size_t at) const {
    // Low byte first: 0x2C, 0x01 gives 300.
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void LogHeaderPipeline::Parts::appendEntry() { gases->push_back(entry.get(), "Gas"); }

// With `at` 47, `stride` 4 and `count` 9 the words at 47, 51 and so on to 79 are read; a word of
// 1013 becomes 101300.
void LogHeaderPipeline::Parts::setPressures(LogContainer& tissue, const std::string& key,
                                            std::size_t at, int count, std::size_t stride) const {
    const std::shared_ptr<Vellum::LogArray> pressures =
        Vellum::newLogArray(tissue.getContainerType());
    for (int i = 0; i < count; ++i)
        pressures->push_back(static_cast<std::int32_t>(word(at + i * stride)) * 100, "Pressure");
    tissue.setArray(key, pressures);
}

std::uint32_t LogHeaderPipeline::readTag(const DiveAbs& device, std::uint16_t offset) {
    std::uint8_t raw[4];
    device.ReadLog(raw, offset, 4);
    // Each byte is widened before its shift, so the top one cannot run into the sign bit of an
    // int. Bytes 61 A0 62 16 (hex) give 0x1662A061.
    return std::uint32_t{raw[0]} | std::uint32_t{raw[1]} << 8 | std::uint32_t{raw[2]} << 16 |
           std::uint32_t{raw[3]} << 24;
}

void LogHeaderPipeline::logInvalidTag(std::uint32_t tag, std::uint32_t expected) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Invalid log tag: %08x/%08x", tag, expected);
}

std::uint16_t LogHeaderPipeline::parse(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                                       DiveLog& log, const Layout& layout,
                                       const ModelSteps& steps) {
    // Keeps the read below inside both the log and the fixed buffer.
    if (length < layout.readSize || layout.readSize > kMaxHeader) return 0;
    std::array<std::uint8_t, kMaxHeader> bytes{};
    device.ReadLog(bytes.data(), offset, layout.readSize);

    const LogContainer::ContainerType type = log.getContainerType();
    Parts parts{bytes.data(),
                log,
                0,
                Vellum::LogContainerFactory::create(layout.table, bytes.data(), type),
                Vellum::newLogContainer(type),
                Vellum::newLogArray(type),
                Vellum::newLogContainer(type),
                Vellum::newLogContainer(type)};
    LogContainer& header = *parts.header;

    const std::size_t at = layout.startDate;
    Date date{parts.word(at), bytes[at + 2], bytes[at + 3]};
    // Without a start time of its own the time follows the date, which takes four bytes: two for
    // the year, one each for month and day.
    const std::size_t t =
        layout.startTime < 0 ? at + 4 : static_cast<std::size_t>(layout.startTime);
    TimeHMS time{bytes[t], bytes[t + 1], bytes[t + 2]};
    DiveAbs::validateDateTime(date, time);
    std::string text;
    Util::DateTimeToString(text, date, time);
    header.setString("DateTime", text);
    // The single DateTime text replaces the separate time.start values from the table.
    header.erase("time");

    // Hours and minutes become seconds: 2 and 30 give 9000.
    header.setInt("Diving.SurfaceTime",
                  (bytes[layout.surfaceHours] * 60 + bytes[layout.surfaceHours + 1]) * 60);
    const std::uint8_t code = bytes[layout.diveMode];
    parts.modeIndex = code < layout.modeCount ? layout.modeIndexes[code] : 0;
    header.setString("Diving.DiveMode", DiveModes[parts.modeIndex]);
    // Computed as int, so a stored 1 with offset 2 gives -1.
    header.setInt("Diving.Conservatism", bytes[layout.conservatism] - layout.conservatismOffset);
    const std::uint8_t altitude = bytes[layout.altitude];
    // Classes 0, 1 and 2 become 0, 1500 and 3000; a higher class counts as 0.
    if (layout.altitudeClasses)
        header.setInt("Diving.Altitude", altitude <= 2 ? altitude * 1500 : 0);
    if (layout.surfacePressureField)
        header.setInt("Diving.SurfacePressure", parts.word(layout.surfacePressure) * 100);

    // The steps branch on modeIndex, so it must be set by now; the gases they append are attached
    // just below, and an empty list leaves no key.
    steps(parts);

    if (!parts.gases->empty()) header.setArray("Diving.Gases", parts.gases);
    header.setContainer("Diving.StartTissue", parts.startTissue);
    header.setContainer("Diving.EndTissue", parts.endTissue);
    log.setHeader(parts.header);

    std::uint16_t records = offset;
    device.AddLogOffset(records, layout.size);
    // Set before ParseRecordConfig, whose arguments carry only the position and the bytes left,
    // not the count.
    device.setRecordCount(bytes[layout.recordCount]);
    const std::uint16_t recordBytes =
        device.ParseRecordConfig(records, static_cast<std::uint16_t>(length - layout.size));
    device.setSampleInterval(bytes[layout.sampleInterval]);
    device.SetStartFlags(bytes[layout.startState], bytes.data() + layout.alarmFlags,
                         layout.alarmFlagCount, log);
    // A 0 from the record configurations is passed on as failure instead of being hidden by the
    // header's size.
    return recordBytes == 0 ? 0 : static_cast<std::uint16_t>(recordBytes + layout.size);
}

int LogHeaderPipeline::usedPressureMixture(const std::uint8_t* slots, int count,
                                           std::uint8_t lastState, int floor, bool measured) {
    int selected = -1;
    int most = floor;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* slot = slots + 6 * i;
        if (slot[0] == 0 || slot[0] > lastState) continue;
        // The first active slot is taken whatever its helium; later ones must beat both the floor
        // and the highest helium so far. Active slots with helium 0, 20, 20 and floor 0 select
        // index 1; with floor 25 the choice stays at index 0.
        if (selected < 0 || slot[2] > most) selected = i;
        most = std::max<int>(most, slot[2]);
    }
    if (selected < 0 && measured)
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "Log header: no active mixture, the used pressure is left out");
    return selected;
}
