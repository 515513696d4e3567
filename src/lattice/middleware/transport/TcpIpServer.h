#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/transport/IpSocketWatch.h"
#include "lattice/middleware/transport/TcpIpAdapter.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

class ICommAdapterContext;

// A listening link end that makes adapters for the links it accepts.
class ICommServer {
public:
    virtual ~ICommServer() = default;
    virtual const char* getName() const = 0;
    virtual Result enable() = 0;
    virtual Result disable() = 0;
};

// Listens for TCP connections ("TcpIpSrv"); each accepted one becomes a ConnectedClient with a
// route of its own that learns the peer's serial from its hello. Connections still open when the
// server goes are closed with it.
class TcpIpServer final : public ICommServer, private IpSocketWatch<LtTcpSocket>::IOwner {
    struct Connections;

public:
    // One accepted connection ("TcpIpRmCl"). It owns itself: when its link ends (peer close,
    // read error, disconnect) its route is removed and it is destroyed.
    class ConnectedClient final : public TcpIpAdapter {
    public:
        static const Traits kTraits;

        // Takes the socket over (closed on failure). Null when any step fails.
        static ConnectedClient* create(LtTcpSocket* socket, const CommAddress& peer,
                                       ICommAdapterContext* communication = nullptr);

        ~ConnectedClient() override;

        Result disconnect(const CommAddress& address) override;
        void error() override;

    private:
        friend class TcpIpServer;

        ConnectedClient(ICommAdapterContext* communication, LtTcpSocket* socket,
                        const CommAddress& peer, std::shared_ptr<Connections> connections);
        static ConnectedClient* accept(LtTcpSocket* socket, const CommAddress& peer,
                                       ICommAdapterContext* communication,
                                       std::shared_ptr<Connections> connections);
        // Closes the link, removes the route and drops the own reference.
        Result endLink();

        // The server's record of its open connections; shared so that a connection may outlive
        // the server while it unlinks itself.
        std::shared_ptr<Connections> mConnections;
        std::atomic<bool> mLinkEnded{false};
    };

    // address in network byte order. Null when the IP stack is not up or the socket cannot be
    // bound.
    static TcpIpServer* create(std::uint32_t address, std::uint16_t port,
                               ICommAdapterContext* communication = nullptr);
    ~TcpIpServer() override;

    const char* getName() const override { return "TcpIpSrv"; }
    // 200, or 507 when the receiver cannot watch the socket.
    Result enable() override;
    // 200, or 403 when it was not watched.
    Result disable() override;

private:
    TcpIpServer(LtTcpSocket* socket, ICommAdapterContext* communication);
    void closeConnections();

    // Called by the IP receiver through the watch of the socket.
    void error() override;
    bool receive() override;

    LtTcpSocket* mSocket;
    ICommAdapterContext* mCommunication;
    std::shared_ptr<Connections> mConnections;
    IpSocketWatch<LtTcpSocket> mWatch{*this, mSocket};
};

}  // namespace lattice
