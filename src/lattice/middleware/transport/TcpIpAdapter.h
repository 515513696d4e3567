#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/IpSocketWatch.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

// A TCP connection opened by this lattice ("TcpIpCl"). Frames travel back to back on the
// stream; a frame that arrives in pieces is kept until its last byte came.
class TcpIpAdapter : public CommAdapter, public IpSocketWatch<LtTcpSocket>::IOwner {
public:
    static constexpr std::uint16_t kDefaultPort = 7809;
    static constexpr std::size_t kReceiveAreaSize = 512;
    static constexpr std::size_t kMaxHostLength = 255;
    static const Traits kTraits;

    // Null when the IP stack is not up.
    static TcpIpAdapter* create(ICommAdapterContext* communication = nullptr);
    ~TcpIpAdapter() override;

    Result parseAddress(const char* text, CommAddress& address) override;
    Result formatAddress(const CommAddress& address, std::size_t size, char* buffer) override;
    Result connect(const CommAddress& address) override;
    Result cancelConnect(const CommAddress& address, Result reason) override;
    Result disconnect(const CommAddress& address) override;
    Result send(const CommAddress& address, Buffer* buffer) override;
    Result cancelSend(Buffer* buffer, Result reason) override;
    Result enableAdapter() override;
    Result disableAdapter() override;

    // Called by the IP receiver through the watch of the socket.
    void error() override;
    bool receive() override;

    // The IP form of the adapter address: IPv4 (network byte order) in bytes 0-3, the port in
    // host byte order in bytes 4-5, zeros after. Shared with the UDP adapter.
    // "host" or "host:port"; 400 port above 65535, 507 host too long, 404 not resolvable.
    static Result parseIpAddress(const char* text, std::uint16_t defaultPort, CommAddress& address);
    // The dotted IPv4 address without the port; 400 when it does not fit.
    static Result formatIpAddress(const CommAddress& address, std::size_t size, char* buffer);
    static CommAddress makeIpAddress(const LtIPv4SocketAddress& socketAddress);
    static LtIPv4SocketAddress toSocketAddress(const CommAddress& address);

protected:
    TcpIpAdapter(const Traits& traits, ICommAdapterContext* communication, LtTcpSocket* socket,
                 const CommAddress& peer);

    // Stops watching the socket and closes it; 410 when none is open.
    Result closeConnection();
    // Has the IP receiver watch the socket; false when it cannot.
    bool startWatching() { return mWatch.start(); }

private:
    bool isConnected();
    void splitFrames();
    void deliver(const std::uint8_t* frame, std::size_t length);

    std::mutex mMutex;  // guards mSocket between sending, closing and connecting
    LtTcpSocket* mSocket;
    IpSocketWatch<LtTcpSocket> mWatch{*this, mSocket};
    CommAddress mPeer;
    // Only the receiver thread touches the area: bytes of a frame still arriving stay here.
    std::uint8_t mArea[kReceiveAreaSize];
    std::size_t mFill = 0;
};

}  // namespace lattice
