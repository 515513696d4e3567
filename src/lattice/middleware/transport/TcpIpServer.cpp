#include "lattice/middleware/transport/TcpIpServer.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace lattice {

namespace {

// The accept call reports the peer's port as the socket layer has it (network byte order);
// routes keep ports in host byte order.
std::uint16_t hostPort(std::uint16_t networkPort) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&networkPort);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}
}  // namespace

const CommAdapter::Traits TcpIpServer::ConnectedClient::kTraits{1000, 1000, 0, 0, "TcpIpRmCl"};

struct TcpIpServer::Connections {
    std::mutex mutex;
    std::vector<ConnectedClient*> open;
};

TcpIpServer::ConnectedClient::ConnectedClient(ICommAdapterContext* communication,
                                              LtTcpSocket* socket, const CommAddress& peer,
                                              std::shared_ptr<Connections> connections)
    : TcpIpAdapter(kTraits, communication, socket, peer), mConnections(std::move(connections)) {
    if (mConnections) {
        std::lock_guard<std::mutex> lock(mConnections->mutex);
        mConnections->open.push_back(this);
    }
}

TcpIpServer::ConnectedClient::~ConnectedClient() {
    if (mConnections) {
        std::lock_guard<std::mutex> lock(mConnections->mutex);
        auto& open = mConnections->open;
        open.erase(std::remove(open.begin(), open.end(), this), open.end());
    }
}

TcpIpServer::ConnectedClient* TcpIpServer::ConnectedClient::create(
    LtTcpSocket* socket, const CommAddress& peer, ICommAdapterContext* communication) {
    return accept(socket, peer, communication, nullptr);
}

TcpIpServer::ConnectedClient* TcpIpServer::ConnectedClient::accept(
    LtTcpSocket* socket, const CommAddress& peer, ICommAdapterContext* communication,
    std::shared_ptr<Connections> connections) {
    std::unique_ptr<ConnectedClient> client(
        new (std::nothrow) ConnectedClient(communication, socket, peer, std::move(connections)));
    if (!client) {
        LtIPv4TcpCloseSocket(socket);
        return nullptr;
    }
    if (!client->startWatching()) {
        return nullptr;  // the destructor closes the socket
    }
    // Enabled before its route is added, so that the route waits the connect time-out for the
    // peer's hello; a route enabled afterwards would be due at once and time out before any
    // hello could arrive.
    if (client->enable() != kOk) {
        return nullptr;
    }
    RoutingTableEntryHandle route = client->CommAdapter::addRoute(KelvorSerial(), peer, 0, false);
    if (!route.isValid()) {
        return nullptr;
    }
    return client.release();
}

Result TcpIpServer::ConnectedClient::endLink() {
    // The receiver thread, LT_COMM and the server may end the link at the same time: only the
    // first may drop the own reference.
    if (mLinkEnded.exchange(true)) {
        return kGone;
    }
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
    : mSocket(socket),
      mCommunication(communication),
      mConnections(std::make_shared<Connections>()) {}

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
    return server.release();
}

TcpIpServer::~TcpIpServer() {
    disable();
    // The listener goes first: a peer that reconnects as soon as its link ends is refused, and
    // tries again later, instead of landing in a backlog that nobody accepts and that is reset
    // a moment later (a reset link is an adapter error on the peer's side).
    LtIPv4TcpCloseSocket(mSocket);
    mSocket = nullptr;
    closeConnections();
}

void TcpIpServer::closeConnections() {
    // A connection whose last reference is gone already is being destroyed on another thread
    // and unlinks itself; every other one is held while its link is ended here.
    std::vector<ConnectedClient*> open;
    {
        std::lock_guard<std::mutex> lock(mConnections->mutex);
        for (ConnectedClient* client : mConnections->open) {
            if (client->tryAddReference()) {
                open.push_back(client);
            }
        }
    }
    for (ConnectedClient* client : open) {
        client->endLink();  // a link ending concurrently is ended only once
        client->releaseReference();
    }
}

Result TcpIpServer::enable() { return mWatch.start() ? kOk : kNoRoom; }

Result TcpIpServer::disable() { return mWatch.stop() ? kOk : kForbidden; }

void TcpIpServer::error() { disable(); }

bool TcpIpServer::receive() {
    LtIPv4SocketAddress peer{};
    LtTcpSocket* socket = LtIPv4TcpAccept(mSocket, peer);
    if (socket != nullptr) {
        peer.port = hostPort(peer.port);
        ConnectedClient::accept(socket, TcpIpAdapter::makeIpAddress(peer), mCommunication,
                                mConnections);
    }
    return true;
}

}  // namespace lattice
