#include "legacy/parley/base/IPort.h"

#include "legacy/parley/base/PortInfo.h"
#include "legacy/parley/base/ProtocolPacket.h"

namespace Parley {

IPort::IPort(const PortInfo* info)
    : ProtocolBase("IPort"),
      mMatchedPort(info ? info->getMatchedPort() : nullptr),
      mPortType(info ? info->getPortType() : PORT_TYPE_UNKNOWN) {}

bool IPort::poll() {
    uint8_t buffer[1024];
    unsigned received = 0;
    bool ok = read(buffer, sizeof buffer, &received);
    while (ok && received > 0) {
        // A port that reports more than it was asked for is not believed beyond the buffer.
        ProtocolPacket packet(buffer, received < sizeof buffer ? received : sizeof buffer);
        receivePacket(&packet);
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
