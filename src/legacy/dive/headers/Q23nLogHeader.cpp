/*
 * Decodes the log header of a dive and its gas-change blocks. The four-byte tag picks the version;
 * parseVersion then completes a layout from QmTechnicalHeader and hands it to
 * LogHeaderPipeline::parse, with a callback that decodes the body and lists the mixtures. The
 * header has to be parsed before the gas changes of its log, because it sets the version flag they
 * are read by. A header too short for a tag, or with an unknown one, returns 0.
 */
#include "legacy/dive/headers/Q23nLogHeader.h"

#include <iterator>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/dive/headers/LogHeaderPipeline.h"
#include "legacy/dive/headers/QmTechnicalHeader.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/containers/LogModelKinds.h"

namespace {

const char* const mixtureStates[] = {"Off", "Primary", "Secondary", "Diluent", "Air"};

void addMixtures(LogHeaderPipeline::Parts& p, std::size_t at, int count) {
    const std::uint8_t* slots = p.bytes + at;
    const std::uint16_t used = QmTechnicalHeader::usedPressure(p);
    // The listed mixture in use with the most helium (the first of equals) carries the used
    // pressure.
    const int selected = LogHeaderPipeline::usedPressureMixture(
        slots, count, 2, 0, QmTechnicalHeader::measured(used));
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* slot = slots + 6 * i;
        // A state above 2 adds no entry at all, while Off (0) adds one without gas values.
        if (slot[0] > 2) continue;
        p.entry->clear();
        p.entry->setString("State", mixtureStates[slot[0]]);
        if (slot[0] != 0) {
            // Percent to fraction: a byte of 32 becomes 0.32.
            p.entry->setDouble("Oxygen", slot[1] / 100.0);
            p.entry->setDouble("Helium", slot[2] / 100.0);
            p.entry->setInt("PO2", slot[3] * 10000);
            if (i == selected && QmTechnicalHeader::measured(used))
                p.entry->setInt("UsedPressure", used * 10000);
        }
        p.appendEntry();
    }
}

std::uint16_t parseVersion(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                           DiveLog& log, bool version2) {
    // The shared layout leaves the sizes and the record count at zero, so both branches below have
    // to set them.
    LogHeaderPipeline::Layout layout = QmTechnicalHeader::layout(
        version2, QmTechnicalHeader::kModes, std::size(QmTechnicalHeader::kModes));
    int mixtures = 3;
    if (version2) {
        layout.size = layout.readSize = Q23nLogHeader::kSizeV2;
        layout.recordCount = 120;
    } else {
        // The two-mixture header is six bytes shorter: it needs only its own bytes in the
        // log, so that a short last log whose header is whole is kept.
        mixtures = LogHeaderPipeline::readTag(device, offset) == Q23nLogHeader::kTagV1 ? 2 : 3;
        // The slots start at 94 and take six bytes each, with the record count in the two bytes
        // after them: two mixtures give a size of 108 and a count at 106, three give 114 and 112.
        layout.size = static_cast<std::uint16_t>(96 + 6 * mixtures);
        layout.readSize = layout.size;
        layout.recordCount = static_cast<std::uint16_t>(94 + 6 * mixtures);
    }
    const std::size_t shift = version2 ? 8 : 0;
    // Nine two-byte nitrogen pressures run from 50 to 67, so the RGBM word follows at 68; the end
    // tissue repeats the pattern from 70 on. Version 2 moves it all up by eight.
    const QmTechnicalHeader::Tissues tissues{50 + shift, 68 + shift, 70 + shift,
                                             74 + shift, 92 + shift, false};
    return LogHeaderPipeline::parse(
        device, offset, length, log, layout, [&](LogHeaderPipeline::Parts& p) {
            QmTechnicalHeader::decodeBody(p, version2, tissues, [&](LogHeaderPipeline::Parts& q) {
                addMixtures(q, 94 + shift, mixtures);
            });
        });
}

}  // namespace

std::uint16_t Q23nLogHeader::ParseLogHeader(DiveAbs& device, bool& version2, std::uint16_t offset,
                                            std::uint16_t length, DiveLog& log) {
    if (length < 4) return 0;
    const std::uint32_t tag = LogHeaderPipeline::readTag(device, offset);
    if (tag == kTagV1 || tag == kTagV1Three) {
        version2 = false;
        return ParseLogHeaderV1(device, offset, length, log);
    }
    if (tag == kTagV2) {
        version2 = true;
        return ParseLogHeaderV2(device, offset, length, log);
    }
    LogHeaderPipeline::logInvalidTag(tag, kTagV1Three);
    return 0;
}

std::uint16_t Q23nLogHeader::ParseLogHeaderV1(DiveAbs& device, std::uint16_t offset,
                                              std::uint16_t length, DiveLog& log) {
    return parseVersion(device, offset, length, log, false);
}

std::uint16_t Q23nLogHeader::ParseLogHeaderV2(DiveAbs& device, std::uint16_t offset,
                                              std::uint16_t length, DiveLog& log) {
    return parseVersion(device, offset, length, log, true);
}

std::uint16_t Q23nLogHeader::ParseGasChange(const DiveAbs& device, bool version2,
                                            std::uint16_t offset, std::uint16_t length,
                                            DiveLog& log) {
    // The qualified name calls the base form directly, without virtual dispatch, so a driver
    // override that forwards here is not entered again.
    if (length < 5 || !version2) return device.DiveAbs::ParseGasChange(offset, length, log);
    std::uint8_t raw[5];
    device.ReadLog(raw, offset, 5);
    const auto event = Vellum::newLogContainer(log.getContainerType());
    // The low four bits count mixtures from 0, while gas numbers start at 1: 0x12 gives gas 3.
    event->setInt("GasNumber", (raw[0] & 0x0F) + 1);
    log.addEvent(device.getSampleTime() + raw[4], "GasSwitch", event);
    return 5;
}
