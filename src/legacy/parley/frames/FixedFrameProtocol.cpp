/*
 * Cuts packets into checksummed frames on the way down and finds them again byte by byte on the
 * way up. Each valid frame with data goes up as a packet of its own; the pieces of a cut packet
 * are not joined here. The receive state lives in the members, so a frame may be spread over
 * several receivePacket calls and one call may complete several frames.
 */
#include "legacy/parley/frames/FixedFrameProtocol.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/base/ProtocolPacket.h"

namespace Parley {

namespace {
constexpr uint8_t kMarker = 0x7A;
}

FixedFrameProtocol::FixedFrameProtocol(unsigned bufferSize) : ProtocolBase(kCatalogueName) {
    // Only reserves room: a longer frame still fits, as the vector grows.
    mAssembly.reserve(bufferSize);
}

int FixedFrameProtocol::transmitPacket(ProtocolPacket* packet) {
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    packet->resetRead();
    uint8_t data[kMaxFrameData];
    while (packet->hasData()) {
        const uint32_t n = packet->getData(data, kMaxFrameData);
        const uint8_t length = static_cast<uint8_t>(n);
        // The CRC takes in the length byte but not the marker. A 130-byte packet becomes frames of
        // 60, 60 and 10 data bytes.
        const uint16_t crc = crc16(crc16(0xFFFF, length), data, n);
        ProtocolPacket frame(n + 4);
        frame.put(kMarker);
        frame.put(length);
        frame.put(data, n);
        frame.put(static_cast<uint8_t>(crc));
        frame.put(static_cast<uint8_t>(crc >> 8));
        // Each frame stands alone; a lost one is repaired by the requester's retry.
        lower->transmitPacket(&frame);
    }
    return 0;
}

int FixedFrameProtocol::receivePacket(ProtocolPacket* packet) {
    while (packet->hasData()) {
        const uint8_t byte = packet->get();
        switch (mState) {
            case State::Wait:
                if (byte == kMarker) mState = State::Length;
                break;
            case State::Length:
                mLength = byte;
                mCrc = crc16(0xFFFF, byte);
                mAssembly.clear();
                mCount = 0;
                // An empty frame must skip Data, where the count is compared only after a byte was
                // added and so would not match a length of 0.
                mState = mLength == 0 ? State::Checksum : State::Data;
                break;
            case State::Data:
                mAssembly.push_back(byte);
                mCrc = crc16(mCrc, byte);
                if (++mCount == mLength) {
                    mCount = 0;
                    mState = State::Checksum;
                }
                break;
            case State::Checksum:
                mTrailer[mCount++] = byte;
                if (mCount == sizeof mTrailer) frameComplete();
                break;
        }
    }
    // Rejected frames and the upper layer's results do not show in the return value.
    return 0;
}

void FixedFrameProtocol::frameComplete() {
    // Set first, so each way out of here leaves the receiver looking for the next marker; the
    // bytes of a rejected frame are not searched again.
    mState = State::Wait;
    const uint16_t received = static_cast<uint16_t>(mTrailer[0] | (mTrailer[1] << 8));
    if (received != mCrc) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FixedFrameProtocol: invalid checksum received %04x != %04x", received, mCrc);
        return;
    }
    const std::shared_ptr<ProtocolBase> upper = getUpperLayer();
    // An empty frame carries nothing to hand up; without a layer above the frame is dropped.
    if (!upper || mAssembly.empty()) return;
    ProtocolPacket frame(mAssembly.data(), static_cast<uint32_t>(mAssembly.size()));
    upper->receivePacket(&frame);
}

}  // namespace Parley
