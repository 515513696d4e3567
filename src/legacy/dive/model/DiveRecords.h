#pragma once

#include <cstdint>

// The records of a dive profile's lists that stand outside the profile's own scope.
namespace Kelvor {

struct GasRecord {
    std::int32_t oxygen = 0;  // per cent
    std::int32_t time = 0;    // seconds from the start
    std::int32_t reserved1 = 0;
    std::int32_t reserved2 = 0;
    std::int32_t reserved3 = 0;
};

#pragma pack(push, 1)
struct BookMarkRecord {
    std::int32_t number = 0;  // 1 for the profile's first bookmark
    double value = 0;
    std::int32_t time = 0;  // seconds
};
#pragma pack(pop)

struct DeviceData {
    std::int32_t type = 0;
    std::int32_t value = 0;
    std::int32_t time = 0;  // seconds
};

}  // namespace Kelvor
