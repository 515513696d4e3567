/*
 * Builds adapter frames for sending and takes received ones apart with a state machine fed byte by
 * byte. The states run from the start byte through the header to the data, or to skipping it, and
 * then back to the start.
 */
#include "legacy/device/fap/FapFrameReceiver.h"

#include "core/common/DebugLog.h"

#include <algorithm>

std::vector<std::uint8_t> makeFapFrame(std::uint8_t command, const std::uint8_t* data,
                                       std::size_t length) {
    // The length field has 16 bits, low byte first: 300 bytes are announced as 0x2C, 0x01.
    const std::size_t n = std::min<std::size_t>(length, 0xFFFF);
    // Sized once and filled in place: the header, then the data.
    std::vector<std::uint8_t> frame(4 + n);
    frame[0] = FapFrameReceiver::kFrameStart;
    frame[1] = command;
    frame[2] = static_cast<std::uint8_t>(n & 0xFF);
    frame[3] = static_cast<std::uint8_t>(n >> 8);
    if (n > 0) std::copy(data, data + n, frame.begin() + 4);
    return frame;
}

void FapFrameReceiver::reset() {
    mState = kWaitStart;
    mReceivePos = 0;
    mLength = 0;
}

bool FapFrameReceiver::complete(FapFrame& frame) {
    frame.command = mReceived[1];
    frame.data.assign(mReceived.begin() + kHeaderSize,
                      mReceived.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + mLength));
    // Comes after the copy, which still needs mLength.
    reset();
    return true;
}

// For 11 03 02 00 AA BB (hex) the header gives length 2, and BB completes command 3. A 0x11 inside
// header or data counts as an ordinary byte.
bool FapFrameReceiver::feed(std::uint8_t byte, FapFrame& frame) {
    switch (mState) {
        case kWaitStart:
            if (byte != kFrameStart) return false;
            mReceived[0] = byte;
            mReceivePos = 1;
            mState = kHeader;
            return false;
        case kHeader:
            mReceived[mReceivePos++] = byte;
            if (mReceivePos < kHeaderSize) return false;
            mLength = static_cast<std::size_t>(mReceived[2]) |
                      (static_cast<std::size_t>(mReceived[3]) << 8);
            // From here on the position counts data bytes only.
            mReceivePos = 0;
            if (mLength == 0) return complete(frame);
            if (mLength > kMaxData) {
                ++mSkippedFrames;
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "FAP: frame of %u data bytes too long, skipped",
                             static_cast<unsigned>(mLength));
                mState = kSkip;
                return false;
            }
            mState = kData;
            return false;
        case kData:
            mReceived[kHeaderSize + mReceivePos++] = byte;
            if (mReceivePos < mLength) return false;
            return complete(frame);
        case kSkip:
            // Skipped bytes are counted but not stored: an announced length of 2000 discards 2000
            // bytes before the next start byte is looked for.
            if (++mReceivePos >= mLength) reset();
            return false;
    }
    return false;
}
