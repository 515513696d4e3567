#pragma once

#include <cstdint>

class DiveAbs;
class DiveLog;

// The log headers and alarm blocks of the first- and second-generation dive computers: the
// Q22's own 60-byte header, the 59-byte header of the other first-generation models and of the
// second generation, and the 2-byte alarm blocks of both generations. Tissues are the old
// nitrogen pressures; the gases come from up to three oxygen bytes.
class FirstGenLogHeader {
public:
    enum class Kind { Q22, FirstGen, SecondGen };

    static constexpr std::uint32_t kTagQ22 = 0x1662A061;
    static constexpr std::uint32_t kTag = 0x16629061;
    static constexpr std::uint16_t kSizeQ22 = 60;
    static constexpr std::uint16_t kSize = 59;

    static std::uint16_t ParseLogHeader(DiveAbs& device, Kind kind, std::uint16_t offset,
                                        std::uint16_t length, DiveLog& log);
    // Block 3: an alarm code (bit 7: the alarm ends) and the seconds after the last sample.
    static std::uint16_t ParseAlarm(const DiveAbs& device, Kind kind, std::uint16_t offset,
                                    std::uint16_t length, DiveLog& log);
};
