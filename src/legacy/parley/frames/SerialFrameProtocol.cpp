/*
 * Wraps each outgoing packet in flag bytes, escaping any flag or escape byte inside, and undoes
 * this for the incoming byte stream. The unfinished frame and the state stay in members between
 * receivePacket calls, so a frame may arrive in pieces. A flag both ends the current frame and
 * resets the receiver, which is how it finds its place again after lost bytes.
 */
#include "legacy/parley/frames/SerialFrameProtocol.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/base/ProtocolPacket.h"

namespace Parley {

namespace {
constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
}  // namespace

SerialFrameProtocol::SerialFrameProtocol(unsigned bufferSize)
    : ProtocolBase(kCatalogueName) {
    mAssembly.reserve(bufferSize);
}

int SerialFrameProtocol::transmitPacket(ProtocolPacket* packet) {
    packet->resetRead();
    if (!packet->hasData()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: empty packet",
                     getLayerName().c_str());
        return -1;
    }
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    // Room for the worst case: an escape for every byte, plus the two flags.
    ProtocolPacket frame(2 * packet->getDataAvailable() + 2);
    frame.put(kFlag);
    while (packet->hasData()) {
        const uint8_t byte = packet->get();
        // The data 01 7E 02 goes out as 7E 01 7D 5E 02 7E, so a flag value in the data cannot end
        // the frame.
        if (byte == kFlag || byte == kEscape) {
            frame.put(kEscape);
            frame.put(byte ^ 0x20);
        } else {
            frame.put(byte);
        }
    }
    frame.put(kFlag);
    const int result = lower->transmitPacket(&frame);
    if (result != 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: lower layer returned %d",
                     getLayerName().c_str(), result);
        return -1;
    }
    return 0;
}

int SerialFrameProtocol::receivePacket(ProtocolPacket* packet) {
    if (!packet->hasData()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: empty packet",
                     getLayerName().c_str());
        return -1;
    }
    int result = 0;
    while (packet->hasData()) {
        const uint8_t byte = packet->get();
        // Tested before the escape state: a raw flag is never data, so one right after an escape
        // byte drops the frame.
        if (byte == kFlag) {
            if (mState == State::InFrame && !mAssembly.empty()) {
                ProtocolPacket frame(mAssembly.data(), static_cast<uint32_t>(mAssembly.size()));
                const std::shared_ptr<ProtocolBase> upper = getUpperLayer();
                if (upper) {
                    // The upper layer's result is not passed on; only a missing layer changes the
                    // return value.
                    upper->receivePacket(&frame);
                } else {
                    result = missingUpperLayer();
                }
            } else if (mState == State::Escape) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s: Discarding incomplete packet",
                             getLayerName().c_str());
            }
            mAssembly.clear();
            // Another flag straight after this one finds nothing collected, so a closing flag
            // followed by an opening one delivers no empty frame.
            mState = State::Between;
            continue;
        }
        if (mState == State::Between) {
            // The opening flag may be missing.
            mAssembly.clear();
            // The byte is not used up here: it runs on into the tests below, as it may be data or
            // an escape.
            mState = State::InFrame;
        }
        if (mState == State::Escape) {
            mAssembly.push_back(byte ^ 0x20);
            mState = State::InFrame;
        } else if (byte == kEscape) {
            mState = State::Escape;
        } else {
            mAssembly.push_back(byte);
        }
    }
    return result;
}

}  // namespace Parley
