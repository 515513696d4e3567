/*
 * Offers a loopback listener as a port that serves one client at a time. createPort accepts a
 * waiting client and remembers it, getAvailablePorts checks on it and decides whether to list the
 * description, and deletePort lets it go. The host holds the socket strongly but the port weakly,
 * so it can notice that a port was dropped without keeping it alive.
 */
#include "legacy/parley/ports/NetworkServerPortHost.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/ports/NetworkPort.h"
#include "legacy/parley/ports/NetworkPortInfo.h"
#include "platform/net/TcpSocket.h"

#include <string>

namespace Parley {

namespace {

void logStepError(void*, const char* step, const std::string& error) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "NetworkServerPortHost: %s failed with %s",
                 step, error.c_str());
}

}  // namespace

// mAcceptor is declared before mPort, so the listener already exists when localPort is asked which
// port it got.
NetworkServerPortHost::NetworkServerPortHost(std::uint16_t port)
    : PortHost(PORT_TYPE_NETWORK_SERVER),
      // Only this machine may pose as a device: the loopback address, which the
      // descriptions report anyway.
      mAcceptor(std::make_unique<platform::TcpListener>(kAddress, port, 3, &logStepError, nullptr)),
      mPort(port == 0 ? mAcceptor->localPort() : port) {}

NetworkServerPortHost::~NetworkServerPortHost() {
    if (mHeldSocket) mHeldSocket->close();
}

void NetworkServerPortHost::getAvailablePorts(PortInfoArray& ports) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mHeldSocket) {
        bool alive = false;
        if (mHeldPort.expired()) {
            // The port was dropped without being closed: its client is no longer served.
            mHeldSocket->close();
        } else if (mHeldSocket->isOpen()) {
            std::size_t count = 0;
            std::string error;
            const platform::TcpSocket::Peek peek = mHeldSocket->peek(count, error);
            alive =
                peek == platform::TcpSocket::Peek::Data || peek == platform::TcpSocket::Peek::Idle;
        }
        // The client has gone but its port still exists. Leaving the description out makes
        // PortManager close the port, and deletePort then frees the slot for the next pass.
        if (!alive && !mHeldPort.expired()) return;
        if (!alive) {
            mHeldSocket.reset();
            mHeldPort.reset();
        }
    }
    ports.push_back(std::make_shared<NetworkPortInfo>(true, kAddress, mPort));
}

std::shared_ptr<IPort> NetworkServerPortHost::createPort(const PortInfo* info) {
    const auto* network = dynamic_cast<const NetworkPortInfo*>(info);
    if (!network) return nullptr;
    std::string error;
    std::shared_ptr<platform::TcpSocket> socket = mAcceptor->accept(error);
    // Without a client the port is still returned, with a null socket. Its open fails, openPort
    // discards it, and the description is offered again on the next pass.
    if (!socket)
        ____debugOut(
            LOG_LEVEL_TRACE, __FILE__, __LINE__,
            "NetworkServerPortHost::createPort: accept failed (%s), probably no connection yet",
            error.c_str());
    auto port = std::make_shared<NetworkPort>(network, socket);
    if (socket) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mHeldSocket && mHeldSocket != socket) mHeldSocket->close();
        mHeldSocket = socket;
        mHeldPort = port;
    }
    return port;
}

void NetworkServerPortHost::deletePort(std::shared_ptr<IPort> port) {
    if (!port) return;
    port->close();
    std::lock_guard<std::mutex> guard(mLock);
    // Only the port of the current client may free the slot; a port whose client was replaced must
    // not release the newer one.
    if (mHeldPort.lock() == port) {
        mHeldSocket.reset();
        mHeldPort.reset();
    }
}

}  // namespace Parley
