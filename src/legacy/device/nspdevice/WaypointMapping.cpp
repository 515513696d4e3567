/*
 * Translates waypoint kinds in both directions between the service type and the device pair by a
 * linear search of one shared table. The search stops at the first matching row, so the order of
 * the table is part of the behaviour. The type index does not use the table: it comes from the
 * digits at the end of a waypoint's name.
 */
#include "legacy/device/nspdevice/WaypointMapping.h"

#include <cstring>
#include <limits>

namespace Parley {
namespace Wren {

// The pair (17, 0) belongs to 26, 32, 33, 34 and 35. Row 26 stands first, so a waypoint written as
// 33 reads back as 26.
const std::array<WaypointMapEntry, 36> wrenWaypointMap{{
    {23, 5, 0, 0},  {0, 0, 0, 0},   {8, 7, 2, 0},   {4, 2, 0, 0},   {5, 2, 1, 0},   {2, 3, 0, 0},
    {31, 1, 0, 0},  {19, 12, 3, 0}, {15, 16, 3, 0}, {21, 4, 0, 0},  {24, 6, 0, 0},  {6, 7, 0, 0},
    {20, 8, 0, 0},  {25, 9, 0, 0},  {17, 12, 1, 0}, {1, 0, 1, 0},   {10, 10, 1, 0}, {11, 10, 2, 0},
    {14, 16, 2, 0}, {9, 10, 0, 0},  {30, 11, 0, 0}, {16, 12, 0, 0}, {3, 3, 1, 0},   {7, 7, 1, 0},
    {13, 16, 1, 0}, {27, 14, 0, 0}, {29, 15, 0, 0}, {22, 13, 0, 0}, {28, 14, 1, 0}, {18, 12, 2, 0},
    {12, 16, 0, 0}, {26, 17, 0, 0}, {32, 17, 0, 0}, {33, 17, 0, 0}, {34, 17, 0, 0}, {35, 17, 0, 0},
}};

void WaypointMapping::mapWaypointTypeToWren(unsigned char serviceType, unsigned char& deviceType,
                                            unsigned char& deviceSubtype) {
    deviceType = 255;
    deviceSubtype = 255;
    for (const WaypointMapEntry& row : wrenWaypointMap) {
        if (row.serviceType == serviceType) {
            deviceType = row.deviceType;
            deviceSubtype = row.deviceSubtype;
            return;
        }
    }
}

void WaypointMapping::mapWaypointTypeFromWren(unsigned char deviceType, unsigned char deviceSubtype,
                                              unsigned char& serviceType) {
    // 0 is also the type of the pair (0, 0), so the caller cannot tell that pair from an unknown
    // one.
    serviceType = 0;
    for (const WaypointMapEntry& row : wrenWaypointMap) {
        if (row.deviceType == deviceType && row.deviceSubtype == deviceSubtype) {
            serviceType = row.serviceType;
            return;
        }
    }
}

unsigned char WaypointMapping::guessWaypointTypeIndex(const char* name, unsigned char limit) {
    if (name == nullptr) return 0;
    const char* end = name + std::strlen(name);
    const char* digits = end;
    while (digits != name && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    if (digits == end) return 0;
    long long value = 0;
    for (const char* p = digits; p != end; ++p) {
        value = value * 10 + (*p - '0');
        // Tested after each digit, so a long run of digits ends here before the long long can
        // overflow.
        if (value > std::numeric_limits<int>::max()) return 0;
    }
    // With a limit of 100, "Camp 12" gives 12, "WP007" gives 7 and "A101" gives 0.
    return value >= 1 && value <= limit ? static_cast<unsigned char>(value) : 0;
}

unsigned char WaypointMapping::guessWaypointTypeIndex(const char* name) {
    return guessWaypointTypeIndex(name, 100);
}

}  // namespace Wren
}  // namespace Parley
