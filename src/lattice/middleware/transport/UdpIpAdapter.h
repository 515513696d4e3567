#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/IpSocketWatch.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

// Frames as UDP datagrams, one frame each ("UdpIp"). Connectionless: a route's link is open as
// soon as the adapter is enabled.
class UdpIpAdapter final : public CommAdapter, private IpSocketWatch<LtUdpSocket>::IOwner {
public:
    static constexpr std::uint16_t kDefaultPort = 7808;
    // The local port the device service binds its UDP adapter to.
    static constexpr std::uint16_t kLocalPort = 7805;
    static constexpr std::size_t kMaxDatagramSize = 512;
    static const Traits kTraits;

    // address in network byte order. Null when the IP stack is not up or the socket cannot be
    // bound.
    static UdpIpAdapter* create(std::uint32_t address, std::uint16_t port,
                                ICommAdapterContext* communication = nullptr);
    ~UdpIpAdapter() override;

    Result parseAddress(const char* text, CommAddress& address) override;
    Result formatAddress(const CommAddress& address, std::size_t size, char* buffer) override;
    // Besides adding the route, reports a peer that a socket bound to loopback cannot reach.
    Result addRoute(const char* addressText, const char* serialText, std::uint32_t lifetime,
                    bool buddy, RoutingTableEntryHandle& handle) override;
    using CommAdapter::addRoute;
    Result connect(const CommAddress& address) override;
    Result cancelConnect(const CommAddress& address, Result reason) override;
    Result disconnect(const CommAddress& address) override;
    Result send(const CommAddress& address, Buffer* buffer) override;
    Result cancelSend(Buffer* buffer, Result reason) override;
    // Receiving runs while the adapter is enabled: 507 when the receiver cannot watch the
    // socket, 403 on disabling when it was not watched.
    Result enableAdapter() override;
    Result disableAdapter() override;

private:
    UdpIpAdapter(LtUdpSocket* socket, std::uint32_t boundAddress,
                 ICommAdapterContext* communication);

    // Called by the IP receiver through the watch of the socket.
    void error() override;
    bool receive() override;

    LtUdpSocket* mSocket;
    std::uint32_t mBoundAddress;
    IpSocketWatch<LtUdpSocket> mWatch{*this, mSocket};
};

}  // namespace lattice
