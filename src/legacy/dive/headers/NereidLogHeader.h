#pragma once

#include <cstdint>

class DiveAbs;
class DiveLog;

// The 133-byte log header of the trimix model: nitrogen and helium tissues, and its eight
// mixtures in the 6-byte mixture record.
class NereidLogHeader {
public:
    static constexpr std::uint32_t kTag = 0x18919062;
    static constexpr std::uint16_t kSize = 133;

    static std::uint16_t ParseLogHeader(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                                        DiveLog& log);
};
