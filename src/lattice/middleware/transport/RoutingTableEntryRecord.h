#pragma once

#include <cstdint>

namespace lattice::LT_RES {

// A middleware's version in the form peers exchange in metadata records.
struct CompactLtVersion {
    std::uint8_t majorVersion = 0;
    std::uint8_t minorVersion = 0;
    std::uint8_t patchVersion = 0;
};

// One route as peers read it (/Net/Info): the routing table's entry with its times made
// relative to now.
struct RoutingTableEntry {
    const char* serialNumber = "";
    std::uint8_t entryVersion = 0;
    std::uint8_t sequenceNumber = 0;
    std::uint8_t numberOfHops = 0;
    std::uint8_t routeState = 0;
    std::int32_t routeStateTimeout = 0;  // ms until the state's deadline
    std::int32_t lastMessageSent = 0;    // ms since
    std::int32_t lifetime = 0;           // ms until the route expires
    std::uint8_t protocolVersion = 0;
    CompactLtVersion ltVersion;
    std::uint8_t remoteLatticeIdInLocalScope = 0;
    std::uint8_t localLatticeIdInRemoteScope = 0;
};

}  // namespace lattice::LT_RES
