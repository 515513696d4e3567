#pragma once

#include "legacy/parley/protocols/CspPacket.h"
#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"
#include "legacy/parley/base/ReceivedPackets.h"

#include <memory>

namespace Parley {

// The top layer of a CSP stack: id, spare byte, length, payload and an XOR checksum, with no
// start marker; checked packets are queued for the host.
class CspProtocol : public ProtocolBase {
public:
    static constexpr const char* kCatalogueName = "CSP";
    static constexpr ProtocolType kProtocolType = PROTOCOL_TYPE_CSP;
    static std::unique_ptr<ProtocolBase> create() { return std::make_unique<CspProtocol>(); }

    CspProtocol();

    int receivePacket(ProtocolPacket* packet) override;
    // Nothing sits above a CSP layer: always -1.
    int transmitPacket(ProtocolPacket* packet) override;
    int transmitPacket(const CspPacket& packet);
    void addData(uint8_t byte);
    void processPacket(const CspPacket& packet);
    bool getReceivedPacket(CspPacket& packet);
    // The received packets waiting held their bound and one was dropped: the port has failed.
    bool overflowed() const { return mReceived.overflowed(); }
    std::size_t queuedBytes() { return mReceived.bytes(); }

private:
    enum State { WaitId = 0, Header = 1, Payload = 2, Checksum = 3 };

    int mState = WaitId;
    CspPacket mPacket;
    bool mAtData = false;  // the write position: record start or data start
    unsigned mCount = 0;
    ReceivedPackets<CspPacket> mReceived;
};

}  // namespace Parley
