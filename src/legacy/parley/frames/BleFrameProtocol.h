#pragma once

#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"

#include <memory>

namespace Parley {

// Sends a packet as consecutive chunks of at most mMaxFrameSize bytes; chunks coming up pass
// unchanged.
class BleFrameProtocol : public ProtocolBase {
public:
    static constexpr const char* kCatalogueName = "BleFrame";
    static constexpr ProtocolType kProtocolType = PROTOCOL_TYPE_BLE_FRAME;
    static std::unique_ptr<ProtocolBase> create() { return std::make_unique<BleFrameProtocol>(20); }

    explicit BleFrameProtocol(unsigned maxFrameSize);

    int transmitPacket(ProtocolPacket* packet) override;
    int receivePacket(ProtocolPacket* packet) override;
    void resetReceive() override;

private:
    unsigned mMaxFrameSize;
};

}  // namespace Parley
