#pragma once

#include <cstdint>

#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/transport/CommAddress.h"

namespace lattice {

class CommAdapter;

enum RouteState : std::uint8_t {
    ROUTE_STATE_NOT_USED = 0,
    ROUTE_STATE_ADAPTER_DISABLED = 1,
    ROUTE_STATE_NOT_CONNECTED = 2,
    ROUTE_STATE_CONNECTING = 3,
    ROUTE_STATE_HANDSHAKING = 4,
    ROUTE_STATE_ESTABLISHED = 5,
    ROUTE_STATE_DISCONNECTING = 6,
    ROUTE_STATE_ERROR = 7,
};

// Names a route across time: entry id (index + 1) in the low byte, the entry's generation in
// the high byte. A handle kept across a removal or re-addition resolves to nothing.
class RoutingTableEntryHandle {
public:
    static const RoutingTableEntryHandle Invalid;

    constexpr RoutingTableEntryHandle() = default;
    constexpr explicit RoutingTableEntryHandle(std::uint16_t value) : mValue(value) {}
    constexpr RoutingTableEntryHandle(std::uint8_t id, std::uint8_t version)
        : mValue(static_cast<std::uint16_t>(id | version << 8)) {}

    constexpr std::uint16_t getValue() const { return mValue; }
    constexpr std::uint8_t getId() const { return static_cast<std::uint8_t>(mValue & 0xFF); }
    constexpr std::uint8_t getVersion() const { return static_cast<std::uint8_t>(mValue >> 8); }
    constexpr bool isValid() const { return mValue != 0; }

    constexpr bool operator==(RoutingTableEntryHandle other) const {
        return mValue == other.mValue;
    }
    constexpr bool operator!=(RoutingTableEntryHandle other) const {
        return mValue != other.mValue;
    }

private:
    std::uint16_t mValue = 0;
};

inline constexpr RoutingTableEntryHandle RoutingTableEntryHandle::Invalid{};

// One route to one remote lattice. Every field is guarded by the communication context's lock.
struct RoutingTableEntry {
    // flags
    static constexpr std::uint8_t kFlagKeepAlive = 0x01;       // keep-alive and liveness on
    static constexpr std::uint8_t kFlagInitiator = 0x02;       // this side opens the link
    static constexpr std::uint8_t kFlagPeerReconnects = 0x04;  // peer allows reconnection
    static constexpr std::uint8_t kFlagPeerHelloBit2 = 0x08;   // bit 2 of the peer's hello flags
    static constexpr std::uint8_t kFlagTimerArmed = 0x10;

    static constexpr std::size_t kVersionSize = 8;

    KelvorSerial serial;
    std::uint8_t entryVersion = 0;
    std::uint8_t protocolVersion = 0;
    RouteState routeState = ROUTE_STATE_NOT_USED;
    std::uint8_t flags = 0;
    std::uint32_t routeStateTimeout = 0;
    std::uint32_t lastMessageSent = 0;
    std::uint32_t lifetime = 0;  // deadline; 0 = permanent
    std::uint8_t remoteVersion[kVersionSize] = {};
    std::uint8_t remoteLatticeIdInLocalScope = 0;  // own id: index + 1
    std::uint8_t localLatticeIdInRemoteScope = 0;
    std::uint8_t sequenceNumber = 0;
    std::uint8_t numberOfHops = 0;
    std::uint8_t disablePending = 0;
    CommAdapter* adapter = nullptr;  // direct routes only
    CommAddress address;

    RoutingTableEntryHandle getHandle() const {
        return routeState == ROUTE_STATE_NOT_USED
                   ? RoutingTableEntryHandle::Invalid
                   : RoutingTableEntryHandle(remoteLatticeIdInLocalScope, entryVersion);
    }
    bool isInUse() const { return routeState != ROUTE_STATE_NOT_USED; }
    bool isDirect() const { return numberOfHops == 0; }
    bool isTimerArmed() const { return (flags & kFlagTimerArmed) != 0; }
    void armTimer(std::uint32_t deadline) {
        routeStateTimeout = deadline;
        flags |= kFlagTimerArmed;
    }
    void disarmTimer() { flags &= static_cast<std::uint8_t>(~kFlagTimerArmed); }
};

}  // namespace lattice
