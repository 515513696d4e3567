/*
 * Joins a port to the stack above it: an outgoing packet is flattened into one buffer for a single
 * write, and an arriving one is rewound and handed to the upper layer.
 */
#include "legacy/parley/base/PortBase.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/base/ProtocolPacket.h"

#include <vector>

namespace Parley {

int PortBase::transmitPacket(ProtocolPacket* packet) {
    std::vector<uint8_t> buffer(packet->getSize());
    // Rewinding first sends the whole packet even if part of it was already read.
    packet->resetRead();
    const uint32_t length = packet->getData(buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (length == 0) return 0;
    return write(buffer.data(), length, nullptr) ? 0 : -1;
}

int PortBase::receivePacket(ProtocolPacket* packet) {
    // This local owner keeps the layer alive during the call even if another thread cuts the
    // links.
    const std::shared_ptr<ProtocolBase> upper = getUpperLayer();
    if (!upper) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: missing upper layer", getName());
        return -1;
    }
    packet->resetRead();
    return upper->receivePacket(packet);
}

void PortBase::setDataAvailableCallback(DataAvailableCallback callback, void* context) {
    mDataAvailableCallback = callback;
    mDataAvailableContext = context;
}

}  // namespace Parley
