/*
 * Accepts TCP connections and turns each into a routed adapter. The server adds itself to the
 * IpReceiver, whose socket sets it joins through addTo(); receive() then accepts a peer and passes
 * the socket to ConnectedClient::create(), which adds the client to the same receiver, gives it a
 * route and enables it. A client ends through endLink(), whether by a disconnect or an error.
 */
#include "lattice/middleware/TcpIpServer.h"

#include <memory>
#include <new>

namespace lattice {

namespace {
constexpr Result kOk = 200;
constexpr Result kForbidden = 403;
constexpr Result kNoRoom = 507;

// The accept call reports the peer's port as the socket layer has it (network byte order);
// routes keep ports in host byte order.
std::uint16_t hostPort(std::uint16_t networkPort) {
    // Reads the bytes in memory order, so the result is the same on little- and big-endian hosts:
    // port 8080 arrives as 0x1F 0x90 and gives 0x1F << 8 | 0x90 = 8080.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&networkPort);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}
}  // namespace

const CommAdapter::Traits TcpIpServer::ConnectedClient::kTraits{1000, 1000, 0, 0};

TcpIpServer::ConnectedClient::ConnectedClient(ICommAdapterContext* communication,
                                              LtTcpSocket* socket, const CommAddress& peer)
    : TcpIpAdapter(kTraits, communication, socket, peer) {}

TcpIpServer::ConnectedClient* TcpIpServer::ConnectedClient::create(
    LtTcpSocket* socket, const CommAddress& peer, ICommAdapterContext* communication) {
    std::unique_ptr<ConnectedClient> client(new (std::nothrow)
                                                ConnectedClient(communication, socket, peer));
    if (!client) {
        // No client was constructed, so nobody else owns the socket yet. Once construction has
        // succeeded the client closes it.
        LtIPv4TcpCloseSocket(socket);
        return nullptr;
    }
    IpReceiver* receiver = IpReceiver::getInstance();
    if (receiver == nullptr || !receiver->add(*client)) {
        return nullptr;  // the destructor closes the socket
    }
    RoutingTableEntryHandle route = client->CommAdapter::addRoute(KelvorSerial(), peer, 0, false);
    if (!route.isValid() || client->enable() != kOk) {
        if (route.isValid()) {
            // The route refers to this adapter, which is destroyed on return, so it must not stay
            // behind.
            client->removeRoute(route);
        }
        return nullptr;
    }
    // From here on the reference count governs the client's life; endLink() gives the reference
    // up.
    return client.release();
}

// Routes and reference are given up only if closeConnection() succeeded, so a call that fails to
// close does not release the client. releaseReference() has to come last because it may delete
// this object; after it only the local result is used.
Result TcpIpServer::ConnectedClient::endLink() {
    Result result = closeConnection();
    if (result == kOk) {
        disable(true);
        releaseReference();
    }
    return result;
}

Result TcpIpServer::ConnectedClient::disconnect(const CommAddress&) { return endLink(); }

void TcpIpServer::ConnectedClient::error() { endLink(); }

TcpIpServer::TcpIpServer(LtTcpSocket* socket, ICommAdapterContext* communication)
    : mSocket(socket), mCommunication(communication) {}

// Returns null when the IP stack is not up, the socket cannot be made or memory runs out. The new
// server accepts nobody until enable() has added it to the receiver.
TcpIpServer* TcpIpServer::create(std::uint32_t address, std::uint16_t port,
                                 ICommAdapterContext* communication) {
    if (!LtIsIpStackInitialized()) {
        return nullptr;
    }
    LtTcpSocket* socket = LtIPv4TcpCreateServerSocket(address, port);
    if (socket == nullptr) {
        return nullptr;
    }
    std::unique_ptr<TcpIpServer> server(new (std::nothrow) TcpIpServer(socket, communication));
    if (!server) {
        LtIPv4TcpCloseSocket(socket);
    }
    // With a failed allocation the pointer is empty and release() yields null.
    return server.release();
}

TcpIpServer::~TcpIpServer() {
    // Leaves the receiver before the socket is closed, so that the receiver does not go on
    // watching a closed socket. The result does not matter here: a server that was never enabled
    // is simply not found.
    disable();
    LtIPv4TcpCloseSocket(mSocket);
}

Result TcpIpServer::enable() {
    IpReceiver* receiver = IpReceiver::getInstance();
    return receiver != nullptr && receiver->add(*this) ? kOk : kNoRoom;
}

Result TcpIpServer::disable() {
    IpReceiver* receiver = IpReceiver::getInstance();
    return receiver != nullptr && receiver->remove(*this) ? kOk : kForbidden;
}

void TcpIpServer::addTo(LtIpSocketSet& set) { set.addIPv4TcpSocket(mSocket); }

void TcpIpServer::removeFrom(LtIpSocketSet& set) { set.removeIPv4TcpSocket(mSocket); }

bool TcpIpServer::checkError(const LtIpSocketSet& set) {
    return set.hasErrorIPv4TcpSocket(mSocket);
}

void TcpIpServer::error() { disable(); }

bool TcpIpServer::checkData(const LtIpSocketSet& set) { return set.hasDataIPv4TcpSocket(mSocket); }

bool TcpIpServer::receive() {
    LtIPv4SocketAddress peer{};
    LtTcpSocket* socket = LtIPv4TcpAccept(mSocket, peer);
    if (socket != nullptr) {
        peer.port = hostPort(peer.port);
        // The returned pointer is not kept: a client that was set up is reached through the
        // receiver and its route, and one that failed has already been cleaned up.
        ConnectedClient::create(socket, TcpIpAdapter::makeIpAddress(peer), mCommunication);
    }
    return true;
}

}  // namespace lattice
