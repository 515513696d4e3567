/*
 * Reads a log header that comes in two layouts, told apart by the tag. ParseLogHeader picks the
 * version, and both versions meet in parseVersion(), which adjusts the byte positions and runs
 * LogHeaderPipeline::parse. The pipeline calls back into QmTechnicalHeader::decodeBody, which in
 * turn is given addMixture() for this model's single mixture slot.
 */
#include "legacy/dive/headers/Q22nLogHeader.h"

#include <iterator>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/headers/LogHeaderPipeline.h"
#include "legacy/dive/headers/QmTechnicalHeader.h"
#include "legacy/model/containers/LogContainer.h"

namespace {

const char* const mixtureStates[] = {"Off", "Primary", "Secondary", "CCR", "Air"};

void addMixture(LogHeaderPipeline::Parts& p, std::size_t at, bool version2) {
    const std::uint8_t* slot = p.bytes + at;
    // A slot in any other state adds no gas at all.
    if (slot[0] > 2) return;
    p.entry->clear();
    p.entry->setString("State", mixtureStates[slot[0]]);
    // The first layout writes an unused mixture's values as well.
    if (!version2 || slot[0] != 0) {
        p.entry->setDouble("Oxygen", slot[1] / 100.0);
        p.entry->setDouble("Helium", slot[2] / 100.0);
        p.entry->setInt("PO2", slot[3] * 10000);
        const std::uint16_t used = QmTechnicalHeader::usedPressure(p);
        // The pressure belongs to the header, not to the slot, and is left out when it was not
        // measured.
        if (QmTechnicalHeader::measured(used)) p.entry->setInt("UsedPressure", used * 10000);
    }
    p.appendEntry();
}

std::uint16_t parseVersion(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                           DiveLog& log, bool version2) {
    LogHeaderPipeline::Layout layout = QmTechnicalHeader::layout(
        version2, QmTechnicalHeader::kModes, std::size(QmTechnicalHeader::kModes));
    layout.size = layout.readSize = version2 ? Q22nLogHeader::kSizeV2 : Q22nLogHeader::kSizeV1;
    layout.recordCount = version2 ? 108 : 100;
    // The second layout has eight more bytes ahead of the tissues, so the later positions move
    // together: the mixture from 94 to 102, the record count from 100 to 108. A change to one must
    // keep the others in step.
    const std::size_t shift = version2 ? 8 : 0;
    const QmTechnicalHeader::Tissues tissues{50 + shift, 68 + shift, 70 + shift,
                                             74 + shift, 92 + shift, false};
    return LogHeaderPipeline::parse(
        device, offset, length, log, layout, [&](LogHeaderPipeline::Parts& p) {
            QmTechnicalHeader::decodeBody(p, version2, tissues, [&](LogHeaderPipeline::Parts& q) {
                addMixture(q, 94 + shift, version2);
            });
        });
}

}  // namespace

std::uint16_t Q22nLogHeader::ParseLogHeader(DiveAbs& device, std::uint16_t offset,
                                            std::uint16_t length, DiveLog& log) {
    // Four bytes are enough to read the tag; parse() checks the full size of the chosen layout.
    if (length < 4) return 0;
    const std::uint32_t tag = LogHeaderPipeline::readTag(device, offset);
    if (tag == kTagV2) return ParseLogHeaderV2(device, offset, length, log);
    if (tag == kTagV1) return ParseLogHeaderV1(device, offset, length, log);
    LogHeaderPipeline::logInvalidTag(tag, kTagV1);
    return 0;
}

std::uint16_t Q22nLogHeader::ParseLogHeaderV1(DiveAbs& device, std::uint16_t offset,
                                              std::uint16_t length, DiveLog& log) {
    return parseVersion(device, offset, length, log, false);
}

std::uint16_t Q22nLogHeader::ParseLogHeaderV2(DiveAbs& device, std::uint16_t offset,
                                              std::uint16_t length, DiveLog& log) {
    return parseVersion(device, offset, length, log, true);
}
