#pragma once

#include <cstdint>
#include <string>

#include "core/common/DateTime.h"
#include "core/common/StringConversions.h"

namespace Parley {
namespace Wren {

// The fields every Wren waypoint record keeps alike, whatever its layout: the time as minute,
// hour, day, month and a little-endian year in six bytes from `at`, and coordinates as
// little-endian signed 32-bit values (1e-7 degree).
namespace WaypointFields {

inline std::uint16_t year(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[4] | at[5] << 8);
}

inline std::string timestamp(const std::uint8_t* at) {
    const Date date{year(at), at[3], at[2]};
    const TimeHM time{at[1], at[0]};
    std::string out;
    Util::DateTimeToString(out, date, time);
    return out;
}

inline void putTimestamp(std::uint8_t* at, const std::string& text) {
    Date date{};
    TimeHM time{};
    Util::StringToDateTime(text, date, time);
    at[0] = time.minute;
    at[1] = time.hour;
    at[2] = date.day;
    at[3] = date.month;
    at[4] = static_cast<std::uint8_t>(date.year);
    at[5] = static_cast<std::uint8_t>(date.year >> 8);
}

// Below zero when time a is older than time b, zero when they name the same minute.
inline int compareTimes(const std::uint8_t* a, const std::uint8_t* b) {
    if (year(a) != year(b)) return year(a) < year(b) ? -1 : 1;
    for (const int i : {3, 2, 1, 0})
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

inline std::int32_t coordinate(const std::uint8_t* at) {
    std::uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return static_cast<std::int32_t>(raw);
}

}  // namespace WaypointFields
}  // namespace Wren
}  // namespace Parley
