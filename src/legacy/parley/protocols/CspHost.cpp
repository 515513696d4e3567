#include "legacy/parley/protocols/CspHost.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "legacy/parley/base/IPort.h"

namespace Parley {

void CspHost::initForPort(std::shared_ptr<IPort> port) {
    ProtocolHost::initForPort(port);
    mCsp.reset();
    if (!port) return;
    std::shared_ptr<ProtocolBase> top = port;
    while (std::shared_ptr<ProtocolBase> up = top->getUpperLayer()) top = up;
    mCsp = std::dynamic_pointer_cast<CspProtocol>(top);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "CspHost: initialized for port %p",
                 static_cast<void*>(port.get()));
}

void CspHost::releasePort() {
    mCsp.reset();
    ProtocolHost::releasePort();
}

int CspHost::poll(unsigned) {
    const std::shared_ptr<IPort> port = mPort;
    if (!port) return -3;
    if (port->poll() && mCsp) {
        CspPacket packet;
        while (mCsp->getReceivedPacket(packet)) routePacket(packet);
    }
    mActivityTimer.restart();
    return 0;
}

bool CspHost::routePacket(CspPacket& packet) {
    return mHandlers.route(packet.id, packet, weak_from_this().lock(), "CspHost");
}

void CspHost::addHandler(CspMsgId id, Handler handler, void* userData) {
    mHandlers.add(id, std::move(handler), userData);
}

void CspHost::removeHandler(CspMsgId id) { mHandlers.remove(id); }

}  // namespace Parley
