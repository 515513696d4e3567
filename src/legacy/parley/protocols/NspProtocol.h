#pragma once

#include "legacy/parley/protocols/NspPacket.h"
#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Parley {

// The top layer of an NSP stack: assembles packets from the bytes coming up into a queue
// that the host drains, and stamps and sends the packets of the host and its tasks.
class NspProtocol : public ProtocolBase {
public:
    static constexpr const char* kCatalogueName = "NSP";
    static constexpr ProtocolType kProtocolType = PROTOCOL_TYPE_NSP;
    static std::unique_ptr<ProtocolBase> create() { return std::make_unique<NspProtocol>(); }

    NspProtocol();

    // Always 0: every byte goes to the assembler.
    int receivePacket(ProtocolPacket* packet) override;
    // NSP takes no byte packets from above: always -1.
    int transmitPacket(ProtocolPacket* packet) override;
    // Stamps connection id, the computer's flag and (with newNumber) the next packet number
    // into `packet`, then sends it.
    int transmitPacket(NspPacket* packet, bool newNumber);
    // Sends the packet as it is.
    int transmitRawPacket(NspPacket* packet);
    int transmitAckFor(const NspPacket* received);
    int transmitErrorFor(const NspPacket* received, uint8_t errorFlags);

    // The bytes (headers and data) that the queue of received packets may hold: far above
    // what one poll round brings, which the host takes before the next.
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

    bool hasReceivedPackets();
    // Moves the oldest queued packet into `packet`; false (and `packet` untouched) when none.
    bool getReceivedPacket(NspPacket& packet);
    // The queued packets' headers and data, as they came.
    std::size_t queuedBytes();
    // A packet came while the queue held its bound: the packet was dropped, and the port has
    // to be failed (a queue that silently lost packets would break its tasks' exchanges).
    bool overflowed() const { return mOverflowed; }
    // Drops a partly assembled packet, here and below.
    void resetReceive() override;
    bool discardRxPacket(const uint16_t& packetNumber) {
        (void)packetNumber;
        return false;
    }
    bool discardTxPacket(const uint16_t& packetNumber) {
        (void)packetNumber;
        return false;
    }
    static void copyHeader(const NspHeader* source, NspHeader* destination) {
        *destination = *source;
    }
    // The wire order is little-endian and fields are written one by one: nothing to swap.
    static void convertEndian(NspHeader&) {}
    void addDataToPacket(uint8_t byte);
    void processPacket(NspPacket& packet);
    static void debugHeader(const NspHeader& header);

    uint16_t getConnectionId() const { return mConnectionId; }
    void setConnectionId(uint16_t id) { mConnectionId = id; }
    // The origin bits that mark this side's own packets.
    uint8_t getOriginFlag() const { return mOriginFlag; }
    void setOriginFlag(uint8_t flag) { mOriginFlag = flag; }

private:
    enum class State { Waiting, Header, Data };

    int send(const NspPacket& packet, ProtocolBase& lower);

    std::recursive_mutex mReceiveMutex;
    std::mutex mTransmitMutex;
    State mState = State::Waiting;
    unsigned mCount = 0;
    uint8_t mHeaderBytes[kNspHeaderSize] = {};
    NspPacket mRxPacket;
    // Each queued packet is kept at its own size: the header and its dataSize bytes.
    struct Queued {
        NspHeader header;
        std::vector<uint8_t> data;
    };
    std::deque<Queued> mReceived;
    std::size_t mQueuedBytes = 0;
    std::atomic<bool> mOverflowed{false};
    uint16_t mNextPacketNumber = 0;
    std::atomic<uint16_t> mConnectionId{0};
    std::atomic<uint8_t> mOriginFlag{NSP_FLAG_PC};
};

}  // namespace Parley
