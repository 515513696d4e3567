/*
 * Implements the port's IPv4 TCP and UDP sockets, and a set for waiting on several of them, over
 * POSIX calls. Creating, accepting or connecting yields a heap record that owns one descriptor,
 * and the matching close call releases both. LtIpSocketSet stores only descriptor numbers: sockets
 * are added, select() polls them and keeps the resulting events, and the hasData and hasError
 * queries read those events without another system call. A socket has to leave the set before it
 * is closed, because removal reads the descriptor from its record.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/ltport/LtPort.h"

struct LtTcpSocket {
    int fd = -1;
    // Mirrors the descriptor's SO_SNDTIMEO, so that LtIPv4TcpSend can bound a whole transfer and
    // not just each send() call. Zero means no limit.
    uint32_t sendTimeoutMs = kLtTcpDefaultSendTimeoutMs;
};

struct LtUdpSocket {
    int fd = -1;
};

namespace {

// Expects the address in network byte order already, as LtIPv4ResolveAddress delivers it, but the
// port in host order. Only the port is swapped here.
sockaddr_in toSockaddr(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

void closeFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Takes over `fd` in every case: it ends up in the new record or, if memory runs out, is closed.
// Callers must not close it again after a null result.
template <typename T>
T* wrap(int fd) {
    std::unique_ptr<T> record(new (std::nothrow) T());
    if (!record) {
        closeFd(fd);
        return nullptr;
    }
    record->fd = fd;
    return record.release();
}

bool applySendTimeout(int fd, uint32_t timeoutMs) {
    timeval tv{};
    // Split into whole seconds and a remainder, since tv_usec must stay below one million: 1500 ms
    // becomes 1 s and 500000 us. Zero in both fields turns the time-out off.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

LtTcpSocket* wrapTcp(int fd) {
    // A peer that stops reading must not block a sender for ever.
    applySendTimeout(fd, kLtTcpDefaultSendTimeoutMs);
    // Frames are small and go out whole: held back until the previous one is acknowledged,
    // a second frame in flight would wait for the peer's delayed acknowledgement.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return wrap<LtTcpSocket>(fd);
}

}  // namespace

bool LtIPv4ResolveAddress(const char* host, uint32_t& address) {
    if (host == nullptr) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    // Frees the whole result list on every return below. Only the first entry is used, and its
    // address stays in network byte order.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(result, &freeaddrinfo);
    if (result->ai_addr == nullptr || result->ai_addrlen < sizeof(sockaddr_in)) {
        return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    return true;
}

bool LtIPv4FormatSocketAddress(const LtIPv4SocketAddress& address, size_t bufferSize,
                               char* buffer) {
    char text[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = address.address;
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr || buffer == nullptr) {
        return false;
    }
    size_t length = std::strlen(text);
    // The terminator counts too, so a text of 15 characters needs a buffer of 16. If it does not
    // fit, the buffer is left untouched.
    if (length + 1 > bufferSize) {
        return false;
    }
    std::memcpy(buffer, text, length + 1);
    return true;
}

void LtIPv4TcpMakeSocketAddress(LtIPv4SocketAddress& out, const uint32_t& address, uint16_t port) {
    out.address = address;
    out.port = port;
    out.reserved = 0;
}

void LtIPv4UdpMakeSocketAddress(LtIPv4SocketAddress& out, const uint32_t& address, uint16_t port) {
    LtIPv4TcpMakeSocketAddress(out, address, port);
}

LtTcpSocket* LtIPv4TcpCreateServerSocket(const uint32_t& address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A restarted server must get its port back while old connections sit in TIME_WAIT.
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address reuse option above only helps if it is set before bind().
    sockaddr_in sa = toSockaddr(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
        closeFd(fd);
        return nullptr;
    }
    // The listener sends no data, so it skips wrapTcp and its send time-out; LtIPv4TcpAccept
    // applies that to each accepted connection.
    return wrap<LtTcpSocket>(fd);
}

LtTcpSocket* LtIPv4TcpAccept(LtTcpSocket* server, LtIPv4SocketAddress& peer) {
    if (server == nullptr) {
        return nullptr;
    }
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    int fd;
    // A signal can interrupt the wait before a connection arrives; that is no failure, so the call
    // is repeated.
    do {
        fd = accept4(server->fd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    if (sa.ss_family != AF_INET || length != sizeof(sockaddr_in)) {
        closeFd(fd);
        return nullptr;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    peer.address = in->sin_addr.s_addr;
    peer.port = in->sin_port;
    peer.reserved = 0;
    return wrapTcp(fd);
}

LtTcpSocket* LtIPv4TcpConnect(const LtIPv4SocketAddress& address, uint32_t timeoutMs) {
    // Non-blocking, so that a peer that never completes the handshake fails the connect at its
    // deadline rather than holding the caller through every retry of the handshake.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return nullptr;
    }
    sockaddr_in sa = toSockaddr(address.address, address.port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // With either of these errors the handshake goes on in the background, so the code waits
        // for its outcome instead of calling connect() again.
        if (errno != EINPROGRESS && errno != EINTR) {
            closeFd(fd);
            return nullptr;
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        pollfd p{fd, POLLOUT, 0};
        for (;;) {
            // Worked out afresh on each pass, so signals that interrupt poll() cannot extend the
            // total wait. With a time-out of 0, a connection not made at once fails here without
            // polling.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready > 0) {
                break;
            }
            if (ready == 0 || errno != EINTR) {
                closeFd(fd);
                return nullptr;
            }
        }
        // Writability only says that the attempt has ended, whether well or badly. SO_ERROR tells
        // which: a refused connection also gets this far.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            closeFd(fd);
            return nullptr;
        }
    }
    // Sends and receives block as they always did, bounded by their own time-outs.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        closeFd(fd);
        return nullptr;
    }
    return wrapTcp(fd);
}

bool LtIPv4TcpSetSendTimeout(LtTcpSocket* socket, uint32_t timeoutMs) {
    if (socket == nullptr || !applySendTimeout(socket->fd, timeoutMs)) {
        return false;
    }
    // Updated only after the kernel accepted the new value, so the record and the descriptor keep
    // the same limit.
    socket->sendTimeoutMs = timeoutMs;
    return true;
}

// Returns true only when all bytes have been handed to the kernel. After false, part of the data
// may already be on its way, so repeating the call could send the peer the same bytes twice.
bool LtIPv4TcpSend(LtTcpSocket* socket, const void* data, uint32_t length) {
    if (socket == nullptr || (data == nullptr && length > 0)) {
        return false;
    }
    // Each send blocks at most the socket's time-out; the whole frame gets the same bound, so
    // a peer that reads a trickle cannot stretch it. MSG_NOSIGNAL: a gone peer must not raise
    // SIGPIPE in the service.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(socket->sendTimeoutMs);
    const auto* p = static_cast<const unsigned char*>(data);
    size_t remaining = length;
    while (remaining > 0) {
        ssize_t sent = send(socket->fd, p, remaining, MSG_NOSIGNAL);
        // send() may take only part of the data. Of 1000 bytes with 600 taken, the pointer moves
        // on by 600 and the next pass offers the remaining 400.
        if (sent > 0) {
            p += sent;
            remaining -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno != EINTR) {
            return false;
        }
        // With a time-out of 0 the deadline equals the start time, so it has to be ignored or any
        // partial send would fail.
        if (remaining > 0 && socket->sendTimeoutMs > 0 &&
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
    return true;
}

bool LtIPv4TcpRecv(LtTcpSocket* socket, void* buffer, uint32_t& length) {
    if (socket == nullptr || (buffer == nullptr && length > 0)) {
        return false;
    }
    ssize_t received;
    do {
        received = recv(socket->fd, buffer, length, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return false;
    }
    // May be less than was asked for, as TCP keeps no message boundaries. For a non-empty buffer,
    // success with length 0 means the peer has closed its sending side.
    length = static_cast<uint32_t>(received);
    return true;
}

void LtIPv4TcpCloseSocket(LtTcpSocket* socket) {
    std::unique_ptr<LtTcpSocket> owned(socket);
    if (owned) {
        closeFd(owned->fd);
    }
}

LtUdpSocket* LtIPv4UdpCreateSocket(const uint32_t& address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    sockaddr_in sa = toSockaddr(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        closeFd(fd);
        return nullptr;
    }
    return wrap<LtUdpSocket>(fd);
}

bool LtIPv4UdpSendTo(LtUdpSocket* socket, const LtIPv4SocketAddress& to, const void* data,
                     uint32_t length) {
    if (socket == nullptr || (data == nullptr && length > 0)) {
        return false;
    }
    sockaddr_in sa = toSockaddr(to.address, to.port);
    ssize_t sent;
    do {
        sent = sendto(socket->fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                      sizeof sa);
    } while (sent < 0 && errno == EINTR);
    // A datagram goes out whole or not at all, so there is no remainder to send as there is with
    // TCP.
    return sent >= 0;
}

// Each call takes one datagram. What does not fit in the buffer is lost, and a length of 0 is a
// valid empty datagram rather than a closed connection.
bool LtIPv4UdpRecvFrom(LtUdpSocket* socket, LtIPv4SocketAddress& from, void* buffer,
                       uint32_t& length) {
    if (socket == nullptr || (buffer == nullptr && length > 0)) {
        return false;
    }
    sockaddr_in sa{};
    socklen_t saLength = sizeof sa;
    ssize_t received;
    do {
        received =
            recvfrom(socket->fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&sa), &saLength);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return false;
    }
    length = static_cast<uint32_t>(received);
    LtIPv4UdpMakeSocketAddress(from, sa.sin_addr.s_addr, ntohs(sa.sin_port));
    return true;
}

void LtIPv4UdpCloseSocket(LtUdpSocket* socket) {
    std::unique_ptr<LtUdpSocket> owned(socket);
    if (owned) {
        closeFd(owned->fd);
    }
}

// Registered descriptors with the events of the last wait, kept in one reused vector: poll()
// has no limit on descriptor numbers.
struct LtIpSocketSet::Block {
    std::vector<pollfd> fds;

    // Adding a descriptor twice keeps a single entry, so poll() does not count it twice. A new
    // entry has no events until the next select().
    void add(int fd) {
        for (const pollfd& p : fds) {
            if (p.fd == fd) {
                return;
            }
        }
        fds.push_back(pollfd{fd, POLLIN | POLLPRI, 0});
    }

    void remove(int fd) {
        fds.erase(
            std::remove_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; }),
            fds.end());
    }

    // Gives 0 for a descriptor that is not in the set, so the queries answer false for it.
    short events(int fd) const {
        for (const pollfd& p : fds) {
            if (p.fd == fd) {
                return p.revents;
            }
        }
        return 0;
    }
};

namespace {
// A hang-up counts as data so that the owner goes on to read and finds the end of the stream
// there.
constexpr short kDataEvents = POLLIN | POLLHUP;
// POLLERR and POLLNVAL are reported by poll() without being requested. POLLPRI has to be requested
// in add(), and puts urgent data on the error side.
constexpr short kErrorEvents = POLLERR | POLLNVAL | POLLPRI;
}  // namespace

LtIpSocketSet::LtIpSocketSet() : mBlock(std::make_unique<Block>().release()) {}

// Takes back the block that the constructor released. The sockets themselves stay open, as the set
// never owns them.
LtIpSocketSet::~LtIpSocketSet() { std::unique_ptr<Block> owned(mBlock); }

bool LtIpSocketSet::addIPv4TcpSocket(LtTcpSocket* socket) {
    if (socket != nullptr) {
        mBlock->add(socket->fd);
    }
    return true;
}

bool LtIpSocketSet::removeIPv4TcpSocket(LtTcpSocket* socket) {
    if (socket != nullptr) {
        mBlock->remove(socket->fd);
    }
    return true;
}

bool LtIpSocketSet::addIPv4UdpSocket(LtUdpSocket* socket) {
    if (socket != nullptr) {
        mBlock->add(socket->fd);
    }
    return true;
}

bool LtIpSocketSet::removeIPv4UdpSocket(LtUdpSocket* socket) {
    if (socket != nullptr) {
        mBlock->remove(socket->fd);
    }
    return true;
}

uint32_t LtIpSocketSet::select(uint32_t timeoutMs) {
    // Clears the events of the previous wait, so that a failed poll() cannot leave old ones for
    // the queries to report.
    for (pollfd& p : mBlock->fds) {
        p.revents = 0;
    }
    if (mBlock->fds.empty()) {
        LtThreadSleepMs(timeoutMs);
        return 0;
    }
    // poll() takes a signed int and waits for ever on a negative one. Without the cap, 0xFFFFFFFF
    // would turn into -1.
    int timeout = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
    int ready = poll(mBlock->fds.data(), mBlock->fds.size(), timeout);
    // Counts descriptors with any event, errors included. A time-out and a failed or interrupted
    // poll() both give 0.
    return ready > 0 ? static_cast<uint32_t>(ready) : 0;
}

bool LtIpSocketSet::hasDataIPv4TcpSocket(LtTcpSocket* socket) const {
    return socket != nullptr && (mBlock->events(socket->fd) & kDataEvents) != 0;
}

bool LtIpSocketSet::hasErrorIPv4TcpSocket(LtTcpSocket* socket) const {
    return socket != nullptr && (mBlock->events(socket->fd) & kErrorEvents) != 0;
}

bool LtIpSocketSet::hasDataIPv4UdpSocket(LtUdpSocket* socket) const {
    return socket != nullptr && (mBlock->events(socket->fd) & kDataEvents) != 0;
}

bool LtIpSocketSet::hasErrorIPv4UdpSocket(LtUdpSocket* socket) const {
    return socket != nullptr && (mBlock->events(socket->fd) & kErrorEvents) != 0;
}
