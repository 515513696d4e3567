/*
 * Frames ACW commands for the layer below and rebuilds replies from the received bytes.
 * receivePacket feeds a state machine from command through header and data to checksum; its state
 * lives in members, so a reply may arrive split over several calls. replyComplete checks the sum
 * and queues a good packet for getReceivedPacket. It also records the time in mLastReply, from
 * which transmitPacket works out how long to hold back the next command.
 */
#include "legacy/parley/protocols/AcwProtocol.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/base/ProtocolPacket.h"

#include <thread>

namespace Parley {

namespace {
constexpr uint8_t kAcknowledge = 0xA5;
constexpr unsigned kDataArea = sizeof(AcwPacket::data);
}  // namespace

AcwProtocol::AcwProtocol() : ProtocolBase(kCatalogueName) {}

int AcwProtocol::transmitPacket(ProtocolPacket*) { return -1; }

int AcwProtocol::transmitPacket(const AcwPacket& packet) {
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    const auto pauseEnd =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(mLastReply)) +
        std::chrono::milliseconds(mReplyPauseMs);
    const auto now = std::chrono::steady_clock::now();
    // With a pause of 200 ms and a reply that ended 50 ms ago, this sleeps for the remaining 150
    // ms.
    if (pauseEnd > now) std::this_thread::sleep_for(pauseEnd - now);
    // Room for the largest frame: 4 header bytes, 34 data bytes and the checksum, 39 in all.
    uint8_t bytes[4 + kDataArea + 1] = {packet.command, packet.addressHigh, packet.addressLow,
                                        packet.length};
    unsigned count = 0;
    switch (packet.command) {
        case 8:
        case 9:
            bytes[1] = kAcknowledge;
            // count stays at 2, so the checksum stored after the switch lands on this byte and the
            // frame is three bytes long.
            bytes[2] = packet.command ^ kAcknowledge;
            count = 2;
            break;
        case 7:
            bytes[1] = kAcknowledge;
            count = 2;
            break;
        case 6:
            if (packet.length > kDataArea) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "AcwProtocol: write of %d bytes too long", packet.length);
                return -1;
            }
            std::copy(packet.data, packet.data + packet.length, bytes + 4);
            count = packet.length + 4u;
            break;
        case 5:
            count = 4;
            break;
        default:
            break;
    }
    bytes[count] = xorChecksum(bytes, count);
    ProtocolPacket frame(bytes, count + 1);
    return lower->transmitPacket(&frame);
}

void AcwProtocol::addData(uint8_t byte) {
    // Bytes past the data area are not stored but still counted. A reply announcing 50 bytes is
    // therefore consumed to its end, and the next command byte is looked for in the right place.
    if (mAtData && mCount > kDataArea - 1) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%d: AcwProtocol - Serial port errors !",
                     mCount);
    } else if (mAtData) {
        mPacket.data[mCount] = byte;
    } else {
        uint8_t* header[4] = {&mPacket.command, &mPacket.addressHigh, &mPacket.addressLow,
                              &mPacket.length};
        *header[mCount] = byte;
    }
    ++mCount;
}

int AcwProtocol::receivePacket(ProtocolPacket* packet) {
    while (packet->hasData()) {
        const uint8_t byte = packet->get();
        switch (mState) {
            case WaitCommand:
                if (byte == 7 || byte == 8 || byte == 9) {
                    mTwoByteHeader = true;
                } else if (byte == 0 || byte == 5 || byte == 6) {
                    mTwoByteHeader = false;
                } else {
                    break;  // not a reply: the next byte is tried
                }
                mAtData = false;
                mCount = 0;
                addData(byte);
                mState = Header;
                break;
            case Header:
                if (mTwoByteHeader) {
                    // The short header has no address, so zeros fill both address fields and the
                    // received byte becomes the length, bringing mCount to 4.
                    addData(0);
                    addData(0);
                }
                addData(byte);
                if (mCount == 4) {
                    mAtData = true;
                    mCount = 0;
                    // An empty reply must skip the Data state, which counts a byte before
                    // comparing and would never meet a length of 0.
                    mState = mPacket.length == 0 ? Checksum : Data;
                    // Here the byte is an acknowledgement, not a length. It moves to addressLow,
                    // where the checksum still covers it: 7, 0xA5 becomes command 7, addressLow
                    // 0xA5, length 0.
                    if (mPacket.length == kAcknowledge) {
                        mPacket.addressLow = kAcknowledge;
                        mPacket.length = 0;
                        mState = Checksum;
                    }
                    if (mPacket.command == 6) {
                        // A write reply echoes the count, which also counts as its first data byte.
                        addData(byte);
                        mState = Checksum;
                    }
                }
                break;
            case Data:
                addData(byte);
                if (mCount == mPacket.length) mState = Checksum;
                break;
            case Checksum:
                addData(byte);
                replyComplete(byte);
                mState = WaitCommand;
                break;
        }
    }
    return 0;
}

void AcwProtocol::replyComplete(uint8_t checksum) {
    // The checksum would cover bytes beyond the data area that were never stored.
    if (mPacket.command != 6 && mPacket.length > kDataArea) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "AcwProtocol: reply announces %d data bytes, dropping", mPacket.length);
    } else {
        // A write reply carries just its header, whatever count it echoes, so 4 bytes are summed.
        // Another reply with length 3 sums 4 + 3 = 7.
        const unsigned n = mPacket.command == 6 ? 4u : (mPacket.length + 4u) % 256u;
        const uint8_t header[4] = {mPacket.command, mPacket.addressHigh, mPacket.addressLow,
                                   mPacket.length};
        const unsigned headerBytes = n < 4 ? n : 4;
        const uint8_t sum =
            xorChecksum(xorChecksum(header, headerBytes), mPacket.data, n - headerBytes);
        if (sum == checksum) processPacket(mPacket);
    }
    // Set for dropped replies and bad checksums too, so the pause follows them as well.
    mLastReply = std::chrono::steady_clock::now().time_since_epoch().count();
}

void AcwProtocol::processPacket(const AcwPacket& packet) {
    // A refused push makes overflowed true, which AcwHost::poll turns into -3.
    if (!mReceived.push(packet))
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "AcwProtocol: received replies wait unread past the bound, the port fails");
}

bool AcwProtocol::getReceivedPacket(AcwPacket& packet) {
    return mReceived.pop(packet);
}

}  // namespace Parley
