#pragma once

#include <cstdint>

class DiveAbs;
class DiveLog;

// The log headers of the QM model: two layouts (the second adds the time from reset), closed
// circuit dives with their diluents, its gas numbering and its gas-change block. The driver's
// block slots forward here.
class Q26LogHeader {
public:
    static constexpr std::uint32_t kTagV1 = 0x18922062;
    static constexpr std::uint32_t kTagV2 = 0x18924062;
    static constexpr std::uint16_t kSizeV1 = 260;
    static constexpr std::uint16_t kSizeV2 = 262;

    // Block 0: the layout by the header's tag.
    static std::uint16_t ParseLogHeader(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                                        DiveLog& log);
    static std::uint16_t ParseLogHeaderV1(DiveAbs& device, std::uint16_t offset,
                                          std::uint16_t length, DiveLog& log);
    static std::uint16_t ParseLogHeaderV2(DiveAbs& device, std::uint16_t offset,
                                          std::uint16_t length, DiveLog& log);
    // The number of a gas in the log's gas list: in CCR mode (index 8) the oxygen entry is 1,
    // the diluents 2 to 4 and the mixtures 5 to 12; otherwise the mixtures 1 to 8.
    static int GasNumber(int mixture, bool diluent, std::uint8_t modeIndex);
    // Block 6, five bytes.
    static std::uint16_t ParseGasChange(const DiveAbs& device, std::uint16_t offset,
                                        std::uint16_t length, DiveLog& log);
};
