/*
 * Decodes a dive's log header of one fixed size. After the length and tag checks it adapts the
 * version-1 technical layout and runs the shared pipeline, whose callback decodes the body with
 * tissues of both gases and then calls addMixtures for the gas list. A short header or a wrong tag
 * returns 0 before anything is written to the log.
 */
#include "legacy/dive/headers/Q24zLogHeader.h"

#include <iterator>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/headers/LogHeaderPipeline.h"
#include "legacy/dive/headers/QmTechnicalHeader.h"
#include "legacy/model/containers/LogContainer.h"

namespace {

const char* const mixtureStates[] = {"Off", "Primary", "Secondary", "Diluent", "Air"};

// The end tissue's two RGBM words fill 130 to 133, so the slots start here; eight of six bytes end
// at 182, where the record count stands.
constexpr std::size_t kMixtures = 134;

void addMixtures(LogHeaderPipeline::Parts& p) {
    const std::uint8_t* slots = p.bytes + kMixtures;
    const std::uint16_t used = QmTechnicalHeader::usedPressure(p);
    // The listed mixture in use with the most helium (the first of equals) carries the used
    // pressure.
    const int selected = LogHeaderPipeline::usedPressureMixture(
        slots, 8, 4, 0, QmTechnicalHeader::measured(used));
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t* slot = slots + 6 * i;
        // The limit also keeps the index inside the five state names.
        if (slot[0] > 4) continue;
        p.entry->clear();
        p.entry->setString("State", mixtureStates[slot[0]]);
        if (slot[0] != 0) {
            p.entry->setDouble("Oxygen", slot[1] / 100.0);
            // A mixture without helium gets no Helium property, rather than a zero.
            if (slot[2] != 0) p.entry->setDouble("Helium", slot[2] / 100.0);
            p.entry->setInt("PO2", slot[3] * 10000);
            if (i == selected && QmTechnicalHeader::measured(used))
                p.entry->setInt("UsedPressure", used * 10000);
        }
        p.appendEntry();
    }
}

}  // namespace

std::uint16_t Q24zLogHeader::ParseLogHeader(DiveAbs& device, std::uint16_t offset,
                                            std::uint16_t length, DiveLog& log) {
    if (length < kSize) return 0;
    const std::uint32_t tag = LogHeaderPipeline::readTag(device, offset);
    if (tag != kTag) {
        LogHeaderPipeline::logInvalidTag(tag, kTag);
        return 0;
    }
    LogHeaderPipeline::Layout layout = QmTechnicalHeader::layout(
        false, QmTechnicalHeader::kModesMixed, std::size(QmTechnicalHeader::kModesMixed));
    layout.size = layout.readSize = kSize;
    layout.recordCount = 182;
    // Nitrogen and helium words alternate, so nine compartments take 36 bytes: 50 to 85 at the
    // start, 94 to 129 at the end.
    const QmTechnicalHeader::Tissues tissues{50, 86, 90, 94, 130, true};
    return LogHeaderPipeline::parse(
        device, offset, length, log, layout, [&](LogHeaderPipeline::Parts& p) {
            QmTechnicalHeader::decodeBody(p, false, tissues, addMixtures);
        });
}
