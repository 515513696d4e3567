/*
 * Connects a port's ACW layer to handlers registered by command. initForPort finds the layer, poll
 * lets the port read and then routes each packet the layer has queued, and releasePort lets the
 * layer go.
 */
#include "legacy/parley/protocols/AcwHost.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/base/IPort.h"

namespace Parley {

void AcwHost::initForPort(std::shared_ptr<IPort> port) {
    ProtocolHost::initForPort(port);
    std::shared_ptr<AcwProtocol> acw;
    if (port) {
        std::shared_ptr<ProtocolBase> top = port;
        while (std::shared_ptr<ProtocolBase> up = top->getUpperLayer()) top = up;
        // Null when the topmost layer is of another type; poll then still polls the port but
        // routes nothing.
        acw = std::dynamic_pointer_cast<AcwProtocol>(top);
    }
    {
        std::lock_guard<std::mutex> lock(mAcwLock);
        mAcw = std::move(acw);
    }
    if (!port) return;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "AcwHost: initialized for port %p",
                 static_cast<void*>(port.get()));
}

void AcwHost::releasePort() {
    {
        std::lock_guard<std::mutex> lock(mAcwLock);
        mAcw.reset();
    }
    ProtocolHost::releasePort();
}

std::shared_ptr<AcwProtocol> AcwHost::getAcwLayer() const {
    std::lock_guard<std::mutex> lock(mAcwLock);
    return mAcw;
}

int AcwHost::poll(unsigned) {
    const std::shared_ptr<IPort> port = getPort();
    if (!port) return -3;
    const std::shared_ptr<AcwProtocol> acw = getAcwLayer();
    if (!port->poll()) return -3;
    if (acw) {
        AcwPacket packet;
        bool routed = false;
        while (acw->getReceivedPacket(packet)) {
            routePacket(packet);
            routed = true;
        }
        if (routed) {
            // Marks the end of the burst with length 0 and the command repeated as first data
            // byte. Three waiting packets thus cause four routePacket calls.
            packet.length = 0;
            packet.data[0] = packet.command;
            routePacket(packet);
        }
        // Tested after the loop, so packets still queued reach their handlers before the failure
        // is reported. A failed poll does not restart the activity timer.
        if (acw->overflowed()) return -3;
    }
    mActivityTimer.restart();
    return 0;
}

bool AcwHost::routePacket(AcwPacket& packet) {
    // weak_from_this().lock() yields null rather than throwing when no shared_ptr owns the host.
    return mHandlers.route(packet.command, packet, weak_from_this().lock(), "AcwHost");
}

void AcwHost::addHandler(AcwMsgId command, Handler handler, void* userData) {
    mHandlers.add(command, std::move(handler), userData);
}

void AcwHost::removeHandler(AcwMsgId command) { mHandlers.remove(command); }

}  // namespace Parley
