/*
 * Splits an outgoing packet into chunks that go down one after another, and hands incoming chunks
 * straight up. Chunks carry no header or number, so the layers above must find the packet's
 * borders themselves. No receive state is held here; a reset just travels on down.
 */
#include "legacy/parley/frames/BleFrameProtocol.h"

#include "core/common/AssertException.h"
#include "legacy/parley/base/ProtocolPacket.h"

#include <vector>

namespace Parley {

BleFrameProtocol::BleFrameProtocol(unsigned maxFrameSize)
    : ProtocolBase(kCatalogueName), mMaxFrameSize(maxFrameSize) {}

int BleFrameProtocol::transmitPacket(ProtocolPacket* packet) {
    if (!(mMaxFrameSize < 1024))
        throw AssertException("Parley/BleFrameProtocol", 23, "mMaxFrameSize < 1024");
    // A chunk size of 0 would never use the packet up.
    if (!(mMaxFrameSize > 0))
        throw AssertException("Parley/BleFrameProtocol", 24, "mMaxFrameSize > 0");
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    packet->resetRead();
    std::vector<uint8_t> chunk(mMaxFrameSize);
    // With a size of 20, a 45-byte packet goes down as 20, 20 and 5 bytes; an empty one sends
    // nothing and returns 0.
    while (packet->hasData()) {
        const uint32_t n = packet->getData(chunk.data(), mMaxFrameSize);
        ProtocolPacket frame(chunk.data(), n);
        const int result = lower->transmitPacket(&frame);
        // Chunks already sent stay sent when a later one fails.
        if (result != 0) return result;
    }
    return 0;
}

int BleFrameProtocol::receivePacket(ProtocolPacket* packet) {
    const std::shared_ptr<ProtocolBase> upper = getUpperLayer();
    if (!upper) return missingUpperLayer();
    return upper->receivePacket(packet);
}

void BleFrameProtocol::resetReceive() {
    if (const std::shared_ptr<ProtocolBase> lower = getLowerLayer()) lower->resetReceive();
}

}  // namespace Parley
