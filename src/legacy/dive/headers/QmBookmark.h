#pragma once

#include <cstdint>

class DiveAbs;
class DiveLog;

// The bookmark block of the QM-upgrade family (block 4): the heading in whole degrees, where
// the base form reads half degrees.
class QmBookmark {
public:
    static std::uint16_t ParseBookmark(const DiveAbs& device, std::uint16_t offset,
                                       std::uint16_t length, DiveLog& log);
};
