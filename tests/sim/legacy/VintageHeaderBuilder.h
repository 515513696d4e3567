#pragma once

#include "SimFraming.h"

#include <array>
#include <cstdint>

namespace legacysim {

// Log-header blocks of the first-generation (Q22; Q23 and Q24), second-generation and trimix
// dive computers, written from their layout tables: the block id 0, the header with the
// layout's tag, then the record configurations. Bytes a layout does not read are 0.
class VintageHeaderBuilder {
public:
    enum class Layout {
        Q22,        // 60 bytes, dive time in seconds, one oxygen byte, three alarm flag bytes
        FirstGen,   // 59 bytes: the Q23 and Q24
        SecondGen,  // 59 bytes: the Mamba 3 and its look-alikes
        Nereid,     // 133 bytes, eight mixtures, nitrogen and helium tissues
    };

    struct Mixture {
        std::uint8_t state = 0;
        std::uint8_t oxygen = 21;  // %
        std::uint8_t helium = 0;   // %
    };

    // Defaults: an air dive on 2012-03-04 at 11:22:33 with one depth record.
    struct Fields {
        std::uint32_t tag = 0;              // 0: the layout's own
        std::uint16_t maxDepth = 2450;      // cm
        std::uint16_t avgDepth = 1210;      // cm, trimix only
        std::uint16_t duration = 42;        // s on the Q22, min on the others
        std::uint16_t usedPressure = 1500;  // 0.1 bar; 0xFFFF not measured
        std::uint8_t endOlf = 35;           // %
        std::uint16_t endCns = 0;           // trimix only, raw
        std::uint16_t endOtu = 0;
        std::uint16_t endRgbmNitrogen = 0;
        std::uint16_t endRgbmHelium = 0;
        std::uint16_t year = 2012;
        std::uint8_t month = 3;
        std::uint8_t day = 4;
        std::uint8_t hour = 11;
        std::uint8_t minute = 22;
        std::uint8_t second = 33;
        std::uint8_t interval = 20;
        std::uint8_t diveMode = 0;  // air
        std::uint8_t numberInSeries = 1;
        std::uint8_t surfaceHours = 2;
        std::uint8_t surfaceMinutes = 15;
        std::uint8_t conservatism = 2;
        std::uint8_t altitude = 0;
        std::uint8_t gaugeFlag = 1;                       // first and second generation
        std::array<std::uint8_t, 3> oxygen = {32, 0, 0};  // %, first and second generation
        std::uint8_t startGas = 0;                        // trimix: the mixture index
        std::array<std::uint16_t, 9> startNitrogen{};
        std::array<std::uint16_t, 9> startHelium{};  // trimix only
        std::array<std::uint8_t, 3> alarmFlags{};    // two on the Q23, Q24 and second generation
        std::uint8_t state = 0;
        std::array<Mixture, 8> mixtures{};  // trimix only
        std::uint8_t recordCount = 1;
        Bytes records = {'d', 1, 0x19};  // depth, every sample, u16 cm
    };

    static std::uint32_t tagOf(Layout layout);
    static std::size_t sizeOf(Layout layout);
    // Block 0: the id, the header, the record configurations.
    static Bytes header(Layout layout, const Fields& fields);
};

}  // namespace legacysim
