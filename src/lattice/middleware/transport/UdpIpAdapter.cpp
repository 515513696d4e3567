/*
 * Moves frames as UDP datagrams through one socket that serves every peer, so the peer address
 * travels with each call instead of being kept here. Enabling starts the socket watch; from then
 * on the IP receiver calls receive(), which reads one datagram into a pool buffer and hands it on
 * with its sender's address. Sending goes straight to the socket. Address text and the packed
 * address form are left to TcpIpAdapter's static helpers.
 */
#include "lattice/middleware/transport/UdpIpAdapter.h"

#include <memory>
#include <new>

#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/TcpIpAdapter.h"

namespace lattice {

namespace {
// About 24.8 days in milliseconds, so in practice a receive waits until a buffer comes free.
constexpr std::uint32_t kReceiveBufferWaitMs = 0x7FFFFFFF;

bool isLoopback(std::uint32_t networkAddress) {
    return reinterpret_cast<const std::uint8_t*>(&networkAddress)[0] == 127;
}
}  // namespace

const CommAdapter::Traits UdpIpAdapter::kTraits{1000, 1000, CommAdapter::Traits::kInitiator, 0,
                                             "UdpIp"};

UdpIpAdapter* UdpIpAdapter::create(std::uint32_t address, std::uint16_t port,
                                   ICommAdapterContext* communication) {
    if (!LtIsIpStackInitialized()) {
        return nullptr;
    }
    LtUdpSocket* socket = LtIPv4UdpCreateSocket(address, port);
    if (socket == nullptr) {
        return nullptr;
    }
    std::unique_ptr<UdpIpAdapter> adapter(new (std::nothrow)
                                              UdpIpAdapter(socket, address, communication));
    // Without an adapter no destructor will run, so the socket is still owned here and has to be
    // closed by hand.
    if (!adapter) {
        LtIPv4UdpCloseSocket(socket);
    }
    return adapter.release();
}

UdpIpAdapter::UdpIpAdapter(LtUdpSocket* socket, std::uint32_t boundAddress,
                           ICommAdapterContext* communication)
    : CommAdapter(kTraits, communication), mSocket(socket), mBoundAddress(boundAddress) {}

UdpIpAdapter::~UdpIpAdapter() {
    // Unwatched before it is closed, so that the receiver is not left watching a closed socket.
    mWatch.stop();
    LtIPv4UdpCloseSocket(mSocket);
}

Result UdpIpAdapter::parseAddress(const char* text, CommAddress& address) {
    return TcpIpAdapter::parseIpAddress(text, kDefaultPort, address);
}

Result UdpIpAdapter::formatAddress(const CommAddress& address, std::size_t size, char* buffer) {
    return TcpIpAdapter::formatIpAddress(address, size, buffer);
}

Result UdpIpAdapter::addRoute(const char* addressText, const char* serialText,
                              std::uint32_t lifetime, bool buddy, RoutingTableEntryHandle& handle) {
    Result result = CommAdapter::addRoute(addressText, serialText, lifetime, buddy, handle);
    CommAddress address;
    // The check only logs: the route stays added and the result is unchanged. The text is parsed a
    // second time only for a loopback-bound socket, since that may mean resolving a host name
    // again.
    if (result == kOk && isLoopback(mBoundAddress) && parseAddress(addressText, address) == kOk &&
        !isLoopback(TcpIpAdapter::toSocketAddress(address).address) &&
        gSystemEventEnabled[COMM][ERR]) {
        LtSystemEvent(COMM, ERR,
                      "UDP route to %s is not local and cannot be reached from the loopback "
                      "address; set latticeBindAddress to reach other hosts",
                      addressText);
    }
    return result;
}

Result UdpIpAdapter::connect(const CommAddress&) { return kOk; }

Result UdpIpAdapter::cancelConnect(const CommAddress&, Result) { return kBadRequest; }

Result UdpIpAdapter::disconnect(const CommAddress&) { return kOk; }

Result UdpIpAdapter::cancelSend(Buffer*, Result) { return kNotImplemented; }

Result UdpIpAdapter::send(const CommAddress& address, Buffer* buffer) {
    if (buffer == nullptr) {
        return kUnavailable;
    }
    return LtIPv4UdpSendTo(mSocket, TcpIpAdapter::toSocketAddress(address), buffer->getPayload(),
                           buffer->mLength)
               ? kOk
               : kUnavailable;
}

Result UdpIpAdapter::enableAdapter() { return mWatch.start() ? kOk : kNoRoom; }

Result UdpIpAdapter::disableAdapter() { return mWatch.stop() ? kOk : kForbidden; }

void UdpIpAdapter::error() { onError(); }

bool UdpIpAdapter::receive() {
    // Taken before reading; if none is had, the datagram stays unread in the socket.
    Buffer* buffer = getBufferPool().allocate(IBufferPool::CommReceive, 0, kMaxDatagramSize,
                                              kReceiveBufferWaitMs);
    if (buffer == nullptr) {
        return true;
    }
    LtIPv4SocketAddress from{};
    // Goes in as the room in the buffer and comes back as the bytes received, at most 512, so the
    // 16-bit cast below loses nothing.
    std::uint32_t length = kMaxDatagramSize;
    if (!LtIPv4UdpRecvFrom(mSocket, from, buffer->getPayload(), length)) {
        // The buffer is still owned here after a failed read; once given to onDataReceived() it is
        // not touched again.
        getBufferPool().free(buffer);
        return true;
    }
    buffer->mLength = static_cast<std::uint16_t>(length);
    onDataReceived(TcpIpAdapter::makeIpAddress(from), buffer);
    return true;
}

}  // namespace lattice
