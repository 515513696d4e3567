#pragma once

#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Parley {

// Frames delimited by 0x7E with 0x7D escapes; no length and no checksum of their own.
class SerialFrameProtocol : public ProtocolBase {
public:
    static constexpr const char* kCatalogueName = "SerialFrame";
    static constexpr ProtocolType kProtocolType = PROTOCOL_TYPE_SERIAL_FRAME;
    static std::unique_ptr<ProtocolBase> create() {
        return std::make_unique<SerialFrameProtocol>(1024);
    }

    explicit SerialFrameProtocol(unsigned bufferSize);

    int transmitPacket(ProtocolPacket* packet) override;
    int receivePacket(ProtocolPacket* packet) override;

private:
    enum class State { Between, InFrame, Escape };

    State mState = State::Between;
    std::vector<uint8_t> mAssembly;
};

}  // namespace Parley
