#include "legacy/parley/base/IPort.h"

#include "legacy/parley/base/PortInfo.h"
#include "legacy/parley/base/ProtocolPacket.h"

#include <chrono>
#include <cstddef>

namespace Parley {

IPort::IPort(const PortInfo* info)
    : ProtocolBase("IPort"),
      mMatchedPort(info ? info->getMatchedPort() : nullptr),
      mPortType(info ? info->getPortType() : PORT_TYPE_UNKNOWN) {}

bool IPort::poll() {
    // One round takes what the port holds up to a bound in bytes and in time, then returns so
    // that the host routes what came: a device that never stops sending does not hold it.
    const auto end = std::chrono::steady_clock::now() + kPollRoundTime;
    std::size_t taken = 0;
    uint8_t buffer[1024];
    unsigned received = 0;
    bool ok = read(buffer, sizeof buffer, &received);
    while (ok && received > 0) {
        // A port that reports more than it was asked for is not believed beyond the buffer.
        const unsigned count = received < sizeof buffer ? received : sizeof buffer;
        ProtocolPacket packet(buffer, count);
        receivePacket(&packet);
        taken += count;
        if (taken >= kPollRoundBytes || std::chrono::steady_clock::now() >= end) break;
        received = 0;
        ok = read(buffer, sizeof buffer, &received);
    }
    return ok;
}

void IPort::deleteProtocols() {
    std::shared_ptr<ProtocolBase> layer = getUpperLayer();
    while (layer) {
        if (std::shared_ptr<ProtocolBase> below = layer->getLowerLayer())
            below->setUpperLayer(nullptr);
        layer->setLowerLayer(nullptr);
        layer = layer->getUpperLayer();
    }
}

}  // namespace Parley
