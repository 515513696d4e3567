#pragma once

#include "legacy/parley/protocols/AcwPacket.h"
#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"
#include "legacy/parley/base/ReceivedPackets.h"

#include <chrono>
#include <memory>

namespace Parley {

// The top layer of an ACW stack. Reply layouts depend on the command byte; every complete
// reply holds the receiving thread for a pause that paces the slow device.
class AcwProtocol : public ProtocolBase {
public:
    static constexpr const char* kCatalogueName = "ACWProt";
    static constexpr ProtocolType kProtocolType = PROTOCOL_TYPE_ACW;
    static constexpr std::chrono::milliseconds kReplyPause{200};
    static std::unique_ptr<ProtocolBase> create() { return std::make_unique<AcwProtocol>(); }

    AcwProtocol();

    int receivePacket(ProtocolPacket* packet) override;
    // Nothing sits above an ACW layer: always -1.
    int transmitPacket(ProtocolPacket* packet) override;
    int transmitPacket(const AcwPacket& packet);
    void addData(uint8_t byte);
    void processPacket(const AcwPacket& packet);
    bool getReceivedPacket(AcwPacket& packet);

    // Tests and fuzzing shorten the pause after each reply.
    void setReplyPause(std::chrono::milliseconds pause) { mReplyPause = pause; }

private:
    enum State { WaitCommand = 0, Header = 1, Data = 2, Checksum = 3 };

    void replyComplete(uint8_t checksum);

    int mState = WaitCommand;
    bool mTwoByteHeader = false;
    AcwPacket mPacket;
    bool mAtData = false;
    unsigned mCount = 0;
    std::chrono::milliseconds mReplyPause = kReplyPause;
    ReceivedPackets<AcwPacket> mReceived;
};

}  // namespace Parley
