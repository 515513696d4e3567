/*
 * Binds a CSP host to a port and brings the stack's received packets to their handlers.
 * initForPort finds the top layer of the port's stack, and poll reads the port, drains that
 * layer's queue and routes each packet. The layer pointer is shared between threads and is touched
 * only under mCspLock.
 */
#include "legacy/parley/protocols/CspHost.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "legacy/parley/base/IPort.h"

namespace Parley {

void CspHost::initForPort(std::shared_ptr<IPort> port) {
    ProtocolHost::initForPort(port);
    std::shared_ptr<CspProtocol> csp;
    if (port) {
        std::shared_ptr<ProtocolBase> top = port;
        while (std::shared_ptr<ProtocolBase> up = top->getUpperLayer()) top = up;
        // Null when the top layer is of another type; poll then reads the port but routes nothing.
        csp = std::dynamic_pointer_cast<CspProtocol>(top);
    }
    {
        std::lock_guard<std::mutex> lock(mCspLock);
        mCsp = std::move(csp);
    }
    if (!port) return;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "CspHost: initialized for port %p",
                 static_cast<void*>(port.get()));
}

void CspHost::releasePort() {
    {
        std::lock_guard<std::mutex> lock(mCspLock);
        mCsp.reset();
    }
    ProtocolHost::releasePort();
}

std::shared_ptr<CspProtocol> CspHost::getCspLayer() const {
    std::lock_guard<std::mutex> lock(mCspLock);
    return mCsp;
}

int CspHost::poll(unsigned) {
    const std::shared_ptr<IPort> port = getPort();
    if (!port) return -3;
    const std::shared_ptr<CspProtocol> csp = getCspLayer();
    if (!port->poll()) return -3;
    if (csp) {
        CspPacket packet;
        while (csp->getReceivedPacket(packet)) routePacket(packet);
        // Asked after the drain, so packets that can still be read are routed before the port is
        // reported as failed.
        if (csp->overflowed()) return -3;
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
