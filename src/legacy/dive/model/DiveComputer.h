#pragma once

#include <cstdint>

#include "legacy/dive/model/DiveTime.h"

namespace Kelvor {

// The scope of the records a driver fills from a dive computer's settings and history. No
// object of it is made.
class DiveComputer {
public:
    DiveComputer() = delete;

    // The owner's text as the computer stores it: at most 39 bytes and a zero byte.
    struct PersonalInfo {
        static constexpr unsigned kSize = 40;

        // At most 39 characters of `text`, cut at its first 0xFF byte (an erased area). The
        // bytes behind the text are zero.
        explicit PersonalInfo(const char* source);

        char text[kSize];
    };

    struct DiveHistory {
        double maxDepth = 0;  // in the filling driver's unit
        std::int32_t totalDiveTime = 0;
        std::int32_t numberOfDives = 0;
        double secondDepth = 0;
        std::int32_t secondTime = 0;
        std::int32_t reserved = 0;
    };

    struct FreeDiveHistory {
        double deepestDiveDepth = 0;       // metres
        std::int32_t deepestDiveTime = 0;  // seconds
        double longestDiveDepth = 0;
        std::int32_t longestDiveTime = 0;
        std::int32_t totalDiveTime = 0;  // as the device counts it
        std::int32_t numberOfDives = 0;
    };

#pragma pack(push, 1)
    struct AlarmData {
        bool enabled = false;
        std::int32_t value = 0;  // centimetres for a depth alarm, minutes for a time alarm
    };

    struct SetPoint {
        std::int32_t lowSetPoint = 0;  // tenths of a bar
        std::int32_t highSetPoint = 0;
        bool switchLowEnabled = false;
        bool switchHighEnabled = false;
        std::int32_t switchLowDepth = 0;  // centimetres
        std::int32_t switchHighDepth = 0;
    };
#pragma pack(pop)

    struct TissueCalcSetting {
        std::int32_t conservatism = 0;  // the device's value minus 2
        std::int32_t altitude = 0;      // the altitude class
    };

    struct ProfileInfo {
        DiveTime time;
        std::int32_t diveNumber = 0;
    };
};

}  // namespace Kelvor
