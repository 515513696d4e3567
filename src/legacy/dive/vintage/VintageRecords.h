#pragma once

#include <cstdint>

#include "legacy/dive/records/CspDiveRecords.h"

// Where the first-generation, second-generation and trimix models keep their records in the
// EEPROM: the owner's text, the dive history (its check byte is the XOR of the six bytes
// before it, on the second generation and the trimix model XORed with 6 too), and the Q22's
// free-dive history, which has no check byte.
class VintageRecords {
public:
    static constexpr std::uint32_t kPersonalInfoAddress = 350;
    static constexpr std::uint32_t kDiveHistoryAddress = 390;
    static constexpr std::uint32_t kDiveHistorySize = 8;
    static constexpr std::uint32_t kFreeDiveHistoryAddress = 150;
    static constexpr std::uint32_t kFreeDiveHistorySize = 17;

    static CspDiveRecords::Layout layout(std::uint8_t checkXor,
                                         const CspDiveRecords::FreeDiveLayout* freeDive);
    static const CspDiveRecords::FreeDiveLayout* q22FreeDive();
};
