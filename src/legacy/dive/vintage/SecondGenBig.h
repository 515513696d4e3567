#pragma once

#include <cstdint>

#include "legacy/dive/base/DiveAbs.h"

// The base of the second-generation dive computers: the 59-byte log header without free
// diving, algorithm or end tissues, and the generation's alarm blocks.
class SecondGenBig : public DiveAbs {
public:
    using DiveAbs::DiveAbs;
    ~SecondGenBig() override;

    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                 DiveLog& log) override;
    std::uint16_t ParseAlarm(std::uint16_t offset, std::uint16_t remaining,
                             DiveLog& log) const override;
};
