#pragma once

#include <cstdint>

class DiveAbs;
class DiveLog;

// The log headers of the Q22n (and the models built on it): one mixture, nitrogen tissues, two
// layouts.
class Q22nLogHeader {
public:
    static constexpr std::uint32_t kTagV1 = 0x1871c062;
    static constexpr std::uint32_t kTagV2 = 0x18724062;
    static constexpr std::uint16_t kSizeV1 = 102;
    static constexpr std::uint16_t kSizeV2 = 110;

    static std::uint16_t ParseLogHeader(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                                        DiveLog& log);
    static std::uint16_t ParseLogHeaderV1(DiveAbs& device, std::uint16_t offset,
                                          std::uint16_t length, DiveLog& log);
    static std::uint16_t ParseLogHeaderV2(DiveAbs& device, std::uint16_t offset,
                                          std::uint16_t length, DiveLog& log);
};
