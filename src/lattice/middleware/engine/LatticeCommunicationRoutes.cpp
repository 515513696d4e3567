/*
 * Moves routes through connecting, the hello handshake, keep-alive, disconnecting and then retry,
 * rest or error. LT_COMM enters through eventStateProcess, which acts on expired timers and
 * answers how long the thread may sleep; adapter threads enter with completions and hellos, change
 * the same entries under the same lock and then wake LT_COMM. Connecting, sending and
 * disconnecting are done with the lock released, so afterwards entryVersion and state are compared
 * with the values from before, and a route that has moved on is left alone. Failures go to
 * handleRouteError, which takes the link down and settles what becomes of the route.
 */
#include "lattice/middleware/engine/LatticeCommunication.h"

#include <algorithm>
#include <cstring>

#include "lattice/middleware/engine/LatticeCommunicationInternals.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/HelloMessage.h"
#include "lattice/middleware/protocol/MessageType.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "platform/ltport/LtPort.h"

// The route state machine: connecting, the hello handshake, keep-alive and liveness, errors
// and reconnecting.

namespace lattice {

using namespace communication_internal;

namespace {

// Shortest sleep asked for. An overdue timer gives a wait of 0 or less, which would otherwise make
// the thread spin.
constexpr std::uint32_t kMinimumWaitMs = 100;
// Added so that the thread wakes just after a deadline and not just before it: a timer due in 2000
// ms gives a sleep of 2010 ms.
constexpr std::uint32_t kWaitSlackMs = 10;
constexpr std::uint32_t kBleRejectLogPeriodMs = 60000;

// Both bits are needed: this side opens the link, and the peer's hello did not rule out
// reconnecting. Tests must compare with the whole mask, since a test for non-zero would pass with
// one bit.
constexpr std::uint8_t kAllowReconnect =
    RoutingTableEntry::kFlagInitiator | RoutingTableEntry::kFlagPeerReconnects;

// Failures that may pass with time, after which restRoute leaves the route able to connect again.
// With other results, kBadGateway among them, it puts the route into the error state.
bool isRecoverable(Result result) {
    return result == kUnavailable || result == kGatewayTimeout || result == kNoRoom;
}

// Renewed at each rejection, logged or not. A peer that tries every few seconds is therefore
// logged once, and again only after more than 60 s without a rejection.
std::uint32_t sBleRejectTime = 0;
bool sBleRejected = false;

}  // namespace

std::int32_t LatticeCommunication::eventStateProcess(bool) {
    const std::uint32_t now = LtTimestampGet();
    std::int32_t wait;
    {
        Lock lock(mMutex);
        processRoutes(now);
        // The clock is read again because processRoutes may have spent time in adapter calls; the
        // old time would make the sleep too long.
        wait = routeWait(LtTimestampGet());
    }
    wait = std::min(wait, processSendRequests(LtTimestampGet()));
    // Summed in 64 bits, since kNoWait plus the slack does not fit into 32 signed bits. The upper
    // clamp then keeps bit 31 free for the mark set below.
    std::int64_t ms = static_cast<std::int64_t>(wait) + kWaitSlackMs;
    ms = std::max<std::int64_t>(ms, kMinimumWaitMs);
    ms = std::min<std::int64_t>(ms, kNoWait);
    // Negative: queued events are handled at once, otherwise sleep at most that long.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms) | 0x80000000u);
}

// Walks the table by id and fetches each entry anew, because the lock is released during adapter
// calls and the table may change meanwhile. A route gets at most one action in a pass.
void LatticeCommunication::processRoutes(std::uint32_t now) {
    // Wider than the 8-bit ids on purpose: with 255 entries an 8-bit counter would wrap to 0 and
    // the loop would not end.
    for (std::uint16_t id = 1; id <= mTable.getSize(); ++id) {
        RoutingTableEntry* entry = mTable.getEntry(static_cast<std::uint8_t>(id));
        if (entry == nullptr) {
            continue;
        }
        // A deadline on the millisecond clock, with 0 for a route that does not expire. It is
        // looked at first, so an expired route is neither connected nor kept alive.
        if (entry->lifetime != 0 && remaining(entry->lifetime, now) < 1) {
            mTable.removeRoute(*entry);
            continue;
        }
        const RouteState state = entry->routeState;
        // Takes the route down once; one that is disconnecting already is left to
        // onDisconnectCompleted.
        if (entry->disablePending != 0) {
            if (state != ROUTE_STATE_DISCONNECTING) {
                handleRouteError(*entry, kGatewayTimeout, "Adapter is being disabled");
            }
            continue;
        }
        // Each route has a single timer whose meaning depends on the state: retry time, connect,
        // handshake or disconnect limit, or liveness deadline. The range test relies on the order
        // of the RouteState values.
        if (state >= ROUTE_STATE_NOT_CONNECTED && state <= ROUTE_STATE_DISCONNECTING &&
            entry->isTimerArmed() && remaining(entry->routeStateTimeout, now) < 1) {
            switch (state) {
                case ROUTE_STATE_NOT_CONNECTED:
                    // For the side that opens the link the timer says when to try again; for the
                    // other side it limits the wait for the peer's hello.
                    if ((entry->flags & RoutingTableEntry::kFlagInitiator) != 0) {
                        connectRoute(*entry);
                    } else {
                        handleRouteError(*entry, kGatewayTimeout,
                                         "Connection timeout elapsed while waiting hello");
                    }
                    break;
                case ROUTE_STATE_CONNECTING:
                    handleRouteError(*entry, kGatewayTimeout, "Connection timeouted");
                    break;
                case ROUTE_STATE_HANDSHAKING:
                    handleRouteError(*entry, kGatewayTimeout, "Handshake timeouted");
                    break;
                case ROUTE_STATE_ESTABLISHED:
                    handleRouteError(*entry, kGatewayTimeout,
                                     "Connection broken - no messages received");
                    break;
                default:
                    handleRouteError(*entry, kBadGateway, "Disconnection timeouted");
                    break;
            }
            continue;
        }
        // Counted from the last message sent, so a route that sent something 4 s ago waits another
        // 11 s with the default of 15 s.
        if (state == ROUTE_STATE_ESTABLISHED && entry->isDirect() &&
            (entry->flags & RoutingTableEntry::kFlagKeepAlive) != 0 &&
            LtTimestampDifferenceMs(entry->lastMessageSent, now) >=
                static_cast<std::int32_t>(mKeepAliveMs.load())) {
            bool changed = false;
            Result result = sendControlFrame(*entry, MESSAGE_KEEP_ALIVE, 0, nullptr, 0, changed);
            // If the route changed during the send, the failure belongs to a link that is no
            // longer current and must not take down its successor.
            if (!isSuccess(result) && !changed) {
                handleRouteError(*entry, result, "Keep-alive sending failed");
            }
        }
    }
}

// Finds the nearest keep-alive or state timer. With the last message sent 4000 ms ago and liveness
// due in 9000 ms, the candidates are 11000 and 9000, and 9000 is returned. The answer is zero or
// negative when something is overdue; eventStateProcess raises it.
std::int32_t LatticeCommunication::routeWait(std::uint32_t now) {
    std::int32_t wait = kNoWait;
    for (std::uint16_t id = 1; id <= mTable.getSize(); ++id) {
        const RoutingTableEntry* entry = mTable.getEntry(static_cast<std::uint8_t>(id));
        if (entry == nullptr) {
            continue;
        }
        if (entry->routeState == ROUTE_STATE_ESTABLISHED && entry->isDirect() &&
            (entry->flags & RoutingTableEntry::kFlagKeepAlive) != 0) {
            wait = std::min(wait, static_cast<std::int32_t>(mKeepAliveMs.load()) -
                                      LtTimestampDifferenceMs(entry->lastMessageSent, now));
        }
        if (entry->routeState != ROUTE_STATE_ADAPTER_DISABLED &&
            entry->routeState != ROUTE_STATE_ERROR && entry->isTimerArmed()) {
            wait = std::min(wait, remaining(entry->routeStateTimeout, now));
        }
    }
    return wait;
}

// Needs the lock held exactly once, since Unlock lets go of it only once. Routes that are not
// direct have no link of their own to open and go straight to the handshake.
void LatticeCommunication::connectRoute(RoutingTableEntry& entry) {
    if (entry.isDirect() && entry.adapter == nullptr) {
        handleRouteError(entry, kBadGateway, "Failed to connect");
        return;
    }
    if (entry.isDirect()) {
        const std::uint32_t now = LtTimestampGet();
        entry.armTimer(
            LtTimestampIncrementMs(now, clampMs(entry.adapter->getTraits().connectTimeoutMs)));
        // Timer and state are set before connect() because the completion may arrive on an adapter
        // thread before that call returns, and onConnectCompleted ignores a route that is not
        // CONNECTING.
        mTable.changeState(entry, ROUTE_STATE_CONNECTING);
        const std::uint8_t version = entry.entryVersion;
        const CommAddress address = entry.address;
        CommAdapter* adapter = entry.adapter;
        // The reference keeps the adapter alive while the lock is released; address and adapter
        // are copied because the entry may change in that time.
        adapter->addReference();
        Result result;
        {
            Unlock unlock(mMutex);
            result = adapter->connect(address);
            adapter->releaseReference();
        }
        // A completion, a hello or an error has taken the route over meanwhile, so the result of
        // connect() no longer counts.
        if (entry.entryVersion != version || entry.routeState != ROUTE_STATE_CONNECTING) {
            return;
        }
        // The link is still being opened and onConnectCompleted carries on. With kOk it is open
        // already, and the handshake starts below.
        if (result == kAccepted) {
            return;
        }
        if (result != kOk) {
            // Set back first so that handleRouteError goes straight to restRoute; from CONNECTING
            // it would ask the adapter to cancel a connection that never started.
            mTable.changeState(entry, ROUTE_STATE_NOT_CONNECTED);
            handleRouteError(entry, result, "Failed to connect");
            return;
        }
    }
    startHandshake(entry, "Handshake sending failed");
}

// Arms the timer and changes the state before sending, since the acknowledgement may come in while
// the lock is released for the send. Without an adapter the send fails with kBadGateway, which
// ends in the error state.
void LatticeCommunication::startHandshake(RoutingTableEntry& entry, const char* failureText) {
    const std::uint32_t now = LtTimestampGet();
    const std::uint64_t handshakeMs =
        entry.adapter != nullptr ? entry.adapter->getTraits().handshakeTimeoutMs : 0;
    entry.armTimer(LtTimestampIncrementMs(now, clampMs(handshakeMs)));
    mTable.changeState(entry, ROUTE_STATE_HANDSHAKING);
    bool changed = false;
    Result result = sendHello(entry, false, changed);
    if (!isSuccess(result) && !changed) {
        handleRouteError(entry, result, failureText);
    }
}

void LatticeCommunication::onConnectCompleted(CommAdapter& adapter, const CommAddress& address,
                                              Result result) {
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.getEntry(&adapter, address);
        // Drops a late completion, for example one that arrives after the connect time-out has
        // already moved the route to DISCONNECTING.
        if (entry == nullptr || entry->routeState != ROUTE_STATE_CONNECTING) {
            return;
        }
        if (result == kOk) {
            startHandshake(*entry, "Sending of handshake failed");
        } else {
            handleRouteError(*entry, result, "Failed to connect");
        }
    }
    wakeStateMachine();
}

// Settles a route whose disconnection the adapter finished later. It rests as disabled if its
// adapter is being disabled; otherwise it becomes NOT_CONNECTED, with the reconnect timer armed
// only when both reconnect flags are set.
void LatticeCommunication::onDisconnectCompleted(CommAdapter& adapter, const CommAddress& address,
                                                 Result result) {
    {
        Lock lock(mMutex);
        RoutingTableEntry* entry = mTable.getEntry(&adapter, address);
        if (entry == nullptr || entry->routeState != ROUTE_STATE_DISCONNECTING) {
            return;
        }
        if (result != kOk) {
            handleRouteError(*entry, result, "Failed to disconnect");
        } else if (entry->disablePending != 0) {
            entry->disablePending = 0;
            entry->disarmTimer();
            mTable.changeState(*entry, ROUTE_STATE_ADAPTER_DISABLED);
        } else {
            if ((entry->flags & kAllowReconnect) == kAllowReconnect) {
                entry->armTimer(LtTimestampIncrementMs(LtTimestampGet(), mReconnectMs.load()));
            } else {
                entry->disarmTimer();
            }
            mTable.changeState(*entry, ROUTE_STATE_NOT_CONNECTED);
        }
    }
    wakeStateMachine();
}

// Returns true when the route has come to rest and the caller may build on it. False means that
// the disconnection is still under way, that the route changed meanwhile, or that it was already
// disabled or in error. handleHello relies on this to decide whether a new connection can start at
// once.
bool LatticeCommunication::handleRouteError(RoutingTableEntry& entry, Result result,
                                            const char* text) {
    const bool recoverable = isRecoverable(result);
    if (gSystemEventEnabled[COMM][WRN]) {
        char serial[KelvorSerial::kTextSize] = {};
        entry.serial.getSerial(serial);
        LtSystemEvent(COMM, WRN, "Route %s %serror %s: %s", serial, recoverable ? "" : "FATAL ",
                      getResultString(result), text);
    }
    const RouteState state = entry.routeState;
    switch (state) {
        case ROUTE_STATE_CONNECTING:
        case ROUTE_STATE_HANDSHAKING:
        case ROUTE_STATE_ESTABLISHED:
            if (entry.isDirect() && entry.adapter != nullptr) {
                // The connect time-out also limits the disconnection, so an adapter that never
                // completes cannot hold the route in DISCONNECTING without a deadline.
                entry.armTimer(LtTimestampIncrementMs(
                    LtTimestampGet(), clampMs(entry.adapter->getTraits().connectTimeoutMs)));
                mTable.changeState(entry, ROUTE_STATE_DISCONNECTING);
                const std::uint8_t version = entry.entryVersion;
                const CommAddress address = entry.address;
                CommAdapter* adapter = entry.adapter;
                adapter->addReference();
                Result answer;
                {
                    Unlock unlock(mMutex);
                    // Uses the state saved on entry, as the route itself is DISCONNECTING by now:
                    // a connection still being made is cancelled, an open one is closed.
                    answer = state == ROUTE_STATE_CONNECTING
                                 ? adapter->cancelConnect(address, result)
                                 : adapter->disconnect(address);
                    adapter->releaseReference();
                }
                if (answer == kAccepted || entry.entryVersion != version ||
                    entry.routeState != ROUTE_STATE_DISCONNECTING) {
                    return false;
                }
                // A link the peer closed already is as good as disconnected: the route must
                // stay able to reconnect when the peer returns.
                if (answer != kOk && answer != kGone) {
                    mTable.changeState(entry, ROUTE_STATE_ERROR);
                    entry.disablePending = 0;
                    return true;
                }
            }
            break;
        case ROUTE_STATE_NOT_CONNECTED:
            break;
        // A second failure while disconnecting, be it a time-out or a failed completion, gives the
        // route up whatever the result is.
        case ROUTE_STATE_DISCONNECTING:
            mTable.changeState(entry, ROUTE_STATE_ERROR);
            entry.disablePending = 0;
            return true;
        default:
            entry.disablePending = 0;
            return false;
    }
    restRoute(entry, result);
    return true;
}

// Chooses the resting state from the result. After kGatewayTimeout a route with both reconnect
// flags tries again in 60 s by default; after kBadRequest it goes to ERROR.
void LatticeCommunication::restRoute(RoutingTableEntry& entry, Result result) {
    if (entry.disablePending != 0) {
        // Taken down because its adapter is being disabled: it waits for the adapter, as
        // when the disconnection completes later.
        entry.disablePending = 0;
        entry.disarmTimer();
        mTable.changeState(entry, ROUTE_STATE_ADAPTER_DISABLED);
        return;
    }
    if (!isRecoverable(result)) {
        mTable.changeState(entry, ROUTE_STATE_ERROR);
    } else {
        if ((entry.flags & kAllowReconnect) == kAllowReconnect) {
            entry.armTimer(LtTimestampIncrementMs(LtTimestampGet(), mReconnectMs.load()));
        } else {
            // Nothing is tried from this side; with the timer off the route stays until the peer
            // sends a hello or someone retries it.
            entry.disarmTimer();
        }
        mTable.changeState(entry, ROUTE_STATE_NOT_CONNECTED);
    }
    entry.disablePending = 0;
}

// Builds a frame without queueing it for LT_COMM and sends it from the calling thread. The lock
// must be held exactly once. On kAccepted the adapter has the buffer; otherwise it is freed here.
// Callers must look at changed before they use the entry or report an error on it.
Result LatticeCommunication::sendControlFrame(RoutingTableEntry& entry, std::uint8_t type,
                                              std::uint16_t requestId, const std::uint8_t* payload,
                                              std::uint32_t payloadLength, bool& changed) {
    changed = false;
    CommAdapter* adapter = entry.adapter;
    if (adapter == nullptr) {
        return kBadGateway;
    }
    IMessageDispatcher::RoutingInfo routing;
    routing.routed = !entry.isDirect();
    routing.destination = entry.serial;
    std::uint32_t headerLength = 0;
    // A keep-alive on a direct route is just kSize long and a don't-understand 6 bytes more; a
    // routed frame has the larger header.
    const std::uint32_t frameLength =
        static_cast<std::uint32_t>(routing.routed ? DataMessageHeader::kRoutedSize
                                                  : DataMessageHeader::kSize) +
        payloadLength;
    Buffer* buffer = IMessageDispatcher::allocateBufferAndWriteHeader(
        adapter->getBufferPool(), IBufferPool::CommInternal, adapter->getTraits().linkHeaderSize,
        frameLength, type, requestId, &routing, headerLength);
    if (buffer == nullptr) {
        return kNoRoom;
    }
    if (payloadLength != 0) {
        std::memcpy(buffer->getPayload() + headerLength, payload, payloadLength);
    }
    // Noted before the lock is released and whether or not the send succeeds, so the keep-alive
    // interval restarts with the attempt.
    entry.lastMessageSent = LtTimestampGet();
    const std::uint8_t version = entry.entryVersion;
    const RouteState state = entry.routeState;
    const CommAddress address = entry.address;
    adapter->addReference();
    Result result;
    {
        Unlock unlock(mMutex);
        result = adapter->send(address, buffer);
        adapter->releaseReference();
    }
    changed = entry.entryVersion != version || entry.routeState != state;
    if (result != kAccepted) {
        freeBuffer(buffer);
    }
    return result;
}

// A hello offers the highest version known here, whereas an acknowledgement names the agreed one,
// so handleHello must have stored protocolVersion first. The route byte is this side's id for the
// peer, which the receiver keeps as localLatticeIdInRemoteScope.
Result LatticeCommunication::sendHello(RoutingTableEntry& entry, bool acknowledgement,
                                       bool& changed) {
    HelloMessage hello;
    hello.version = acknowledgement ? entry.protocolVersion : HelloMessage::kHighestVersion;
    hello.highestVersion = HelloMessage::kHighestVersion;
    hello.routeByte = entry.remoteLatticeIdInLocalScope;
    hello.serial = KelvorSerial::ownSerial();
    std::memcpy(hello.latticeVersion, GetLatticeVersion(), kLatticeVersionSize);
    hello.linkFlags =
        HelloMessage::linkFlagsOf(entry.adapter != nullptr ? entry.adapter->getTraits().flags : 0);
    std::uint8_t body[HelloMessage::kSize];
    hello.write(body);
    return sendControlFrame(entry, acknowledgement ? MESSAGE_HELLO_ACKNOWLEDGEMENT : MESSAGE_HELLO,
                            0, body, HelloMessage::kSize, changed);
}

// Serves hellos and acknowledgements alike, with the lock held exactly once by the caller. It
// clears away an old connection, checks version and serial, fills the entry and establishes the
// route.
Result LatticeCommunication::handleHello(RoutingTableEntry* entry, CommAdapter& adapter,
                                         const CommAddress& address, const std::uint8_t* frame,
                                         std::uint32_t length) {
    const bool acknowledgement =
        DataMessageHeader::getMessageType(frame) == MESSAGE_HELLO_ACKNOWLEDGEMENT;
    const std::size_t bodyOffset = DataMessageHeader::getBodyOffset(frame);
    HelloMessage hello;
    // Outside input: a body too short for a hello is refused before it touches the route.
    if (length < bodyOffset ||
        !HelloMessage::read(frame + bodyOffset, length - bodyOffset, hello)) {
        return kBadRequest;
    }
    // A hello from an unknown address creates a route with an empty serial that is filled in
    // further down. An acknowledgement without a route answers nothing that was sent from here and
    // is refused.
    if (entry == nullptr) {
        if (acknowledgement) {
            return kBadGateway;
        }
        entry = mTable.addRoute(KelvorSerial(), &adapter, address, 0, false);
        if (entry == nullptr) {
            return kNoRoom;
        }
    }
    switch (entry->routeState) {
        case ROUTE_STATE_CONNECTING:
        case ROUTE_STATE_ESTABLISHED:
            // On this adapter a different serial at a known address does not displace the peer
            // already there; the hello is dropped and answered with kOk, so it is not reported as
            // an error.
            if (std::strcmp(adapter.getName(), "Ble") == 0 && entry->serial != hello.serial) {
                const std::uint32_t now = LtTimestampGet();
                if (gSystemEventEnabled[COMM][WRN] &&
                    (!sBleRejected || LtTimestampDifferenceMs(sBleRejectTime, now) >
                                          static_cast<std::int32_t>(kBleRejectLogPeriodMs))) {
                    char present[KelvorSerial::kTextSize] = {};
                    char rejected[KelvorSerial::kTextSize] = {};
                    entry->serial.getSerial(present);
                    hello.serial.getSerial(rejected);
                    LtSystemEvent(COMM, WRN, "RVKAPP HACK: %s present, rejected %s", present,
                                  rejected);
                }
                sBleRejectTime = now;
                sBleRejected = true;
                return kOk;
            }
            // The peer is starting over, so the old link goes first. If the adapter closes it at
            // once the hello is handled right away; if that takes longer the hello is refused and
            // the peer has to send another.
            if (!handleRouteError(*entry, kGatewayTimeout,
                                  "Dropping existing connection before reconnect")) {
                return kUnavailable;
            }
            // Lets calls still running with the lock released notice the new connection, even if
            // the state is back to the one they saw before.
            ++entry->entryVersion;
            break;
        case ROUTE_STATE_DISCONNECTING:
            return kUnavailable;
        default:
            break;
    }
    std::uint8_t protocolVersion = 0;
    // Whichever side is too old, the route fails with kVersionNotSupported; only the returned
    // result tells the two cases apart.
    const Result check = hello.check(protocolVersion);
    if (check == kVersionNotSupported) {
        handleRouteError(*entry, kVersionNotSupported, "Local Lattice needs to be upgraded");
        return kVersionNotSupported;
    }
    if (check == kUpgradeRequired) {
        handleRouteError(*entry, kVersionNotSupported, "Remote Lattice needs to be upgraded");
        return kUpgradeRequired;
    }
    // Refuses a link to ourselves too. This comes before the entry is filled, so a refused hello
    // leaves the stored serial and versions as they were.
    if (!hello.serial.isValid() || hello.serial == KelvorSerial::ownSerial()) {
        handleRouteError(*entry, kBadRequest, "Invalid serial number");
        return kBadRequest;
    }
    entry->protocolVersion = protocolVersion;
    entry->localLatticeIdInRemoteScope = hello.routeByte;
    entry->serial = hello.serial;
    std::memcpy(entry->remoteVersion, hello.latticeVersion, kLatticeVersionSize);
    entry->remoteVersion[3] = 0;
    // Clears just the bits that the peer's hello decides; the others, such as the initiator flag,
    // must survive a new handshake.
    std::uint8_t flags =
        static_cast<std::uint8_t>(entry->flags & ~(RoutingTableEntry::kFlagKeepAlive |
                                                   RoutingTableEntry::kFlagPeerReconnects |
                                                   RoutingTableEntry::kFlagPeerHelloBit2));
    // The two lowest bits are switches for off, the third for on: 0x00 gives keep-alive and
    // reconnecting, 0x03 gives neither, and 0x05 gives reconnecting and kFlagPeerHelloBit2 without
    // keep-alive.
    if ((hello.linkFlags & 0x01) == 0) {
        flags |= RoutingTableEntry::kFlagKeepAlive;
    }
    if ((hello.linkFlags & 0x02) == 0) {
        flags |= RoutingTableEntry::kFlagPeerReconnects;
    }
    if ((hello.linkFlags & 0x04) != 0) {
        flags |= RoutingTableEntry::kFlagPeerHelloBit2;
    }
    entry->flags = flags;
    if (gSystemEventEnabled[COMM][EVT]) {
        char serial[KelvorSerial::kTextSize] = {};
        hello.serial.getSerial(serial);
        LtSystemEvent(COMM, EVT, "P-%u connection made to %s",
                      static_cast<unsigned>(protocolVersion), serial);
    }
    // Replaces the handshake deadline. Without keep-alive silence is normal, and a timer left
    // armed would break the established route when it ran out.
    if ((entry->flags & RoutingTableEntry::kFlagKeepAlive) != 0) {
        entry->armTimer(LtTimestampIncrementMs(LtTimestampGet(), mLivenessMs.load()));
    } else {
        entry->disarmTimer();
    }
    // Comes before the acknowledgement is sent, because the peer may send data as soon as it has
    // that, and receiveFrame refuses data on a route that is not ESTABLISHED.
    mTable.changeState(*entry, ROUTE_STATE_ESTABLISHED);
    // An acknowledgement is not answered; otherwise the two sides would acknowledge each other
    // without end.
    if (!acknowledgement) {
        bool changed = false;
        const Result result = sendHello(*entry, true, changed);
        if (changed) {
            return result;
        }
        if (!isSuccess(result)) {
            handleRouteError(*entry, result, "Sending of handshake ack failed");
            return result;
        }
    }
    return kOk;
}

// The buffer stays with the caller whatever the answer, and result is set only when true is
// returned. The frame header must have been checked before, and unlike receiveFrame this does not
// renew the liveness timer for other frames.
bool LatticeCommunication::checkOriginAndHandleHello(RoutingTableEntry* entry, CommAdapter& adapter,
                                                     const CommAddress& address, Buffer* buffer,
                                                     Result& result) {
    const std::uint8_t* frame = buffer->getPayload();
    const std::uint8_t type = DataMessageHeader::getMessageType(frame);
    if (type == MESSAGE_HELLO || type == MESSAGE_HELLO_ACKNOWLEDGEMENT) {
        {
            Lock lock(mMutex);
            result = handleHello(entry, adapter, address, frame, buffer->mLength);
        }
        wakeStateMachine();
        return true;
    }
    if (entry == nullptr || entry->routeState != ROUTE_STATE_ESTABLISHED) {
        result = kBadGateway;
        return true;
    }
    return false;
}

}  // namespace lattice
