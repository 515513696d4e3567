/*
 * Declares the layer's sizes and the receive state that receivePacket carries from one byte to the
 * next.
 */
#pragma once

#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Parley {

// Self-contained frames of at most 60 data bytes: 0x7A, length, data, CRC-16 of length and data.
class FixedFrameProtocol : public ProtocolBase {
public:
    static constexpr const char* kCatalogueName = "FixedFrame";
    static constexpr ProtocolType kProtocolType = PROTOCOL_TYPE_FIXED_FRAME;
    // Limits sent frames only; a received length byte may announce up to 255.
    static constexpr unsigned kMaxFrameData = 60;
    static std::unique_ptr<ProtocolBase> create() {
        return std::make_unique<FixedFrameProtocol>(64);
    }

    explicit FixedFrameProtocol(unsigned bufferSize);

    int transmitPacket(ProtocolPacket* packet) override;
    int receivePacket(ProtocolPacket* packet) override;

private:
    enum class State { Wait, Length, Data, Checksum };

    void frameComplete();

    State mState = State::Wait;
    unsigned mLength = 0;
    // Counts the data bytes, then starts again at 0 as the index into mTrailer.
    unsigned mCount = 0;
    // Runs over the length byte and the data received so far.
    uint16_t mCrc = 0xFFFF;
    uint8_t mTrailer[2] = {};
    std::vector<uint8_t> mAssembly;
};

}  // namespace Parley
