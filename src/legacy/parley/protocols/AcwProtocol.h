#pragma once

#include "legacy/parley/protocols/AcwPacket.h"
#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"
#include "legacy/parley/base/ReceivedPackets.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace Parley {

// The top layer of an ACW stack. Reply layouts depend on the command byte; a pause after each
// complete reply paces the slow device: the next command goes no sooner. The pause is taken by
// the sender, never while the received bytes are read, so a line full of short replies cannot
// hold a poll.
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
    // Waits out what is left of the pause after the last complete reply (at most the pause),
    // then sends.
    int transmitPacket(const AcwPacket& packet);
    void addData(uint8_t byte);
    void processPacket(const AcwPacket& packet);
    bool getReceivedPacket(AcwPacket& packet);
    // The received packets waiting held their bound and one was dropped: the port has failed.
    bool overflowed() const { return mReceived.overflowed(); }
    std::size_t queuedBytes() { return mReceived.bytes(); }

    // Tests and fuzzing shorten the pause after each reply.
    void setReplyPause(std::chrono::milliseconds pause) { mReplyPauseMs = pause.count(); }

private:
    enum State { WaitCommand = 0, Header = 1, Data = 2, Checksum = 3 };

    void replyComplete(uint8_t checksum);

    int mState = WaitCommand;
    bool mTwoByteHeader = false;
    AcwPacket mPacket;
    bool mAtData = false;
    unsigned mCount = 0;
    std::atomic<std::chrono::milliseconds::rep> mReplyPauseMs{kReplyPause.count()};
    // When the last complete reply came (steady clock ticks); none yet: the epoch.
    std::atomic<std::chrono::steady_clock::rep> mLastReply{0};
    ReceivedPackets<AcwPacket> mReceived;
};

}  // namespace Parley
