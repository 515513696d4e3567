#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/dive/headers/LogHeaderPipeline.h"

// What the headers of the Q22n, Q23n and Q24z share: the leading fields of their two layouts
// (the Q24z has the first), the tissue values scaled by 25600, the air entry and the opening gas
// switch. The models add their tissue positions and their mixtures.
class QmTechnicalHeader {
public:
    // Dive mode codes of the Q22n and Q23n, and of the Q24z (which adds "Mixed").
    static const std::uint8_t kModes[4];
    static const std::uint8_t kModesMixed[5];

    // Where the tissue fields lie; the helium words, when there are any, follow each nitrogen
    // word (and each RGBM nitrogen value).
    struct Tissues {
        std::size_t startPressures;
        std::size_t startRgbm;
        std::size_t endCns;  // the end OTU follows
        std::size_t endPressures;
        std::size_t endRgbm;
        bool helium;
    };

    // The layout of the leading fields; the caller sets size, read size and record count.
    static LogHeaderPipeline::Layout layout(bool version2, const std::uint8_t* modes,
                                            std::size_t modeCount);
    // The first table (also the Q24z's) and the version-2 table.
    static const Parley::Serialization::StructMap* tableV1();
    static const Parley::Serialization::StructMap* tableV2();

    // Steps 10 and 11 of the pipeline: the version-2 keys, then algorithm and tissues (mode
    // index 3 on) or the gauge's single entry.
    static void decodeCommon(LogHeaderPipeline::Parts& parts, bool version2,
                             const Tissues& tissues);
    // The used-pressure word, and whether it was measured.
    static std::uint16_t usedPressure(const LogHeaderPipeline::Parts& parts);
    static bool measured(std::uint16_t usedPressure) { return usedPressure != 0xFFFF; }
    // Mode index 3: the air entry. Mode index 4 on: the opening switch to the starting mixture.
    static void addAir(LogHeaderPipeline::Parts& parts);
    static void addStartingGas(LogHeaderPipeline::Parts& parts, bool version2);
    // A model's header body: the common fields, then the air entry (mode index 3), or the
    // opening switch and the model's own mixtures (mode index 4 on).
    template <typename AddMixtures>
    static void decodeBody(LogHeaderPipeline::Parts& parts, bool version2, const Tissues& tissues,
                           AddMixtures addMixtures) {
        decodeCommon(parts, version2, tissues);
        if (parts.modeIndex == 3) addAir(parts);
        if (parts.modeIndex < 4) return;
        addStartingGas(parts, version2);
        addMixtures(parts);
    }
};
