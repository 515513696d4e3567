#pragma once

#include <cstdint>

class DiveAbs;
class DiveLog;

// The log headers of the Q23n: two or three mixtures in version 1 (by the tag), three in
// version 2, nitrogen tissues. Its gas-change block depends on the version of the log's header,
// which the driver keeps: ParseLogHeader sets `version2`, ParseGasChange reads it.
class Q23nLogHeader {
public:
    static constexpr std::uint32_t kTagV1 = 0x1871c062;       // two mixtures
    static constexpr std::uint32_t kTagV1Three = 0x1871c063;  // three mixtures
    static constexpr std::uint32_t kTagV2 = 0x18724062;
    static constexpr std::uint16_t kReadSizeV1 = 114;
    static constexpr std::uint16_t kSizeV2 = 122;

    static std::uint16_t ParseLogHeader(DiveAbs& device, bool& version2, std::uint16_t offset,
                                        std::uint16_t length, DiveLog& log);
    static std::uint16_t ParseLogHeaderV1(DiveAbs& device, std::uint16_t offset,
                                          std::uint16_t length, DiveLog& log);
    static std::uint16_t ParseLogHeaderV2(DiveAbs& device, std::uint16_t offset,
                                          std::uint16_t length, DiveLog& log);
    // Block 6: five bytes after a version-2 header, the base form's four otherwise.
    static std::uint16_t ParseGasChange(const DiveAbs& device, bool version2, std::uint16_t offset,
                                        std::uint16_t length, DiveLog& log);
};
