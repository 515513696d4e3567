#pragma once

#include <array>
#include <cstdint>

// The kind of a waypoint: one service type (0 to 35) in trees and JSON, a device type and
// subtype on the watches, plus a type index that the watches take from the name's last digits.
namespace Parley {
namespace Wren {

struct WaypointMapEntry {
    std::uint8_t serviceType;
    std::uint8_t deviceType;
    std::uint8_t deviceSubtype;
    std::uint8_t reserved;
};

// Every service type once; the device pair (17, 0) stands for several service types, and the
// row order decides which one it reads back as.
extern const std::array<WaypointMapEntry, 36> wrenWaypointMap;

class WaypointMapping {
public:
    // 255 and 255 for a service type the table lacks.
    static void mapWaypointTypeToWren(unsigned char serviceType, unsigned char& deviceType,
                                      unsigned char& deviceSubtype);
    // 0 for a pair the table lacks.
    static void mapWaypointTypeFromWren(unsigned char deviceType, unsigned char deviceSubtype,
                                        unsigned char& serviceType);
    // The number the name ends in when it lies in 1 to `limit`, else 0.
    static unsigned char guessWaypointTypeIndex(const char* name, unsigned char limit);
    static unsigned char guessWaypointTypeIndex(const char* name);
};

}  // namespace Wren
}  // namespace Parley
