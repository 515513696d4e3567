/*
 * Holds a date and time as six plain integers, zero until filled.
 */
#pragma once

#include <cstdint>

namespace Kelvor {

struct DiveTime {
    std::int32_t year = 0;
    std::int32_t month = 0;
    std::int32_t day = 0;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t second = 0;
};

}  // namespace Kelvor
