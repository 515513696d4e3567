#pragma once

#include <cstdint>

class DiveAbs;
class DiveLog;

// The log header of the Q24z: one layout, eight mixtures, nitrogen and helium tissues.
class Q24zLogHeader {
public:
    static constexpr std::uint32_t kTag = 0x1871c062;
    static constexpr std::uint16_t kSize = 184;

    static std::uint16_t ParseLogHeader(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                                        DiveLog& log);
};
