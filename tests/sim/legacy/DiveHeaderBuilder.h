#pragma once

#include "SimFraming.h"

#include <array>
#include <cstdint>

namespace legacysim {

// Log-header blocks of the QM-upgrade dive computers, written from their layout tables: the
// block id 0, the header with the layout's tag, then the record configurations. Fields a layout
// does not hold are left out; the gap bytes are 0.
class DiveHeaderBuilder {
public:
    enum class Layout {
        Q26V1,        // 260 bytes
        Q26V2,        // 262 bytes: the time from reset at 50, the rest from 50 on two later
        Q22nV1,       // 102 bytes, one mixture
        Q22nV2,       // 110 bytes
        Q23nV1,       // 108 bytes, two mixtures
        Q23nV1Three,  // 114 bytes, three mixtures
        Q23nV2,       // 122 bytes, three mixtures
        Q24z,         // 184 bytes, eight mixtures, helium tissues
    };

    struct Mixture {
        std::uint8_t state = 0;
        std::uint8_t oxygen = 21;  // %
        std::uint8_t helium = 0;   // %
        std::uint8_t po2 = 14;     // 0.1 bar
    };

    // Defaults: an air dive on 2015-06-01 at 10:20:30 with one depth record.
    struct Fields {
        std::uint32_t tag = 0;              // 0: the layout's own
        std::uint16_t maxDepth = 1850;      // cm
        std::uint16_t avgDepth = 920;       // cm
        std::uint16_t duration = 1800;      // s
        std::uint16_t bottomTime = 40;      // min, QM only
        std::uint16_t ascentTime = 3;       // min, QM only
        std::uint16_t usedPressure = 1200;  // 0.1 bar; 0xFFFF not measured
        std::uint16_t year = 2015;
        std::uint8_t month = 6;
        std::uint8_t day = 1;
        std::uint8_t hour = 10;
        std::uint8_t minute = 20;
        std::uint8_t second = 30;
        std::uint8_t transitionDepth = 18;  // QM only
        std::uint8_t surfaceHours = 1;
        std::uint8_t surfaceMinutes = 30;
        std::uint8_t diveMode = 0;  // Air
        std::uint8_t interval = 20;
        std::uint16_t numberInSeries = 2;
        std::uint8_t conservatism = 2;
        std::uint8_t altitude = 0;
        std::uint16_t previousDepth = 1250;    // cm; QM and second layouts
        std::uint8_t daysInSeries = 1;         // QM and second layouts
        std::uint16_t surfacePressure = 1013;  // hPa
        std::uint16_t battery = 3100;          // mV
        std::uint8_t startGas = 0;             // QM: index and diluent bit 7; others: mixture index
        std::uint8_t startSetPoint = 0;        // QM, 0.1 bar
        std::uint16_t timeFromReset = 120;     // min; QM V2 and second layouts
        std::array<std::uint8_t, 4> alarmFlags{};
        std::uint8_t state = 0;
        std::uint16_t startCns = 0;
        std::uint16_t startOtu = 0;
        std::uint16_t endCns = 0;
        std::uint16_t endOtu = 0;
        // 15 compartments on the QM, the first 9 elsewhere; helium on the QM and Q24z only.
        std::array<std::uint16_t, 15> startNitrogen{};
        std::array<std::uint16_t, 15> startHelium{};
        std::array<std::uint16_t, 15> endNitrogen{};
        std::array<std::uint16_t, 15> endHelium{};
        std::uint16_t startRgbmNitrogen = 0;
        std::uint16_t startRgbmHelium = 0;
        std::uint16_t endRgbmNitrogen = 0;
        std::uint16_t endRgbmHelium = 0;
        std::array<Mixture, 3> diluents{};  // QM only
        std::array<Mixture, 8> mixtures{};  // as many as the layout holds
        std::uint8_t recordCount = 1;
        Bytes records = {'d', 1, 0x19};  // depth, every sample, u16 cm
    };

    static std::uint32_t tagOf(Layout layout);
    static std::size_t sizeOf(Layout layout);
    // Block 0: the id, the header, the record configurations.
    static Bytes header(Layout layout, const Fields& fields);
    // Block 6 of the QM (and of Q23n second-layout logs): five bytes.
    static Bytes gasChange5(std::uint8_t flags, std::uint8_t setPoint, std::uint8_t seconds);
};

}  // namespace legacysim
