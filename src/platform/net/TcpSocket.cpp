/*
 * Opens, uses and closes IPv4 TCP connections and listeners over the system's socket calls.
 * Resolved endpoints go to startConnect, which begins a non-blocking connect; pollConnect then
 * finishes it or moves to the next endpoint, and switches the socket to blocking once connected.
 * Reading, writing and waiting hold the socket's lock shared for the whole system call, while
 * replacing or releasing the descriptor takes it exclusively. Failures come back as a result plus
 * a message text. The listener has no lock of its own and hands out accepted sockets that are
 * already connected.
 */
#include "platform/net/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::string systemMessage(int code) { return std::strerror(code); }

bool setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // Only the one bit changes, so the descriptor's other status flags are kept, and the second
    // call is skipped when the mode is already right.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

sockaddr_in toSockaddr(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The address is already in network byte order and is copied as it is; only the port is
    // converted, the reverse of what resolveTcp4 does.
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

// A non-blocking socket with a connect to the endpoint under way (or already done): the
// descriptor, or -1 with errno's message.
int beginConnect(const TcpEndpoint& endpoint, std::string& error) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program the process executes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = systemMessage(errno);
        return -1;
    }
    const sockaddr_in sa = toSockaddr(endpoint.address, endpoint.port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ||
        errno == EINPROGRESS)
        return fd;
    error = systemMessage(errno);
    ::close(fd);
    return -1;
}

}  // namespace

bool resolveTcp4(const std::string& host, const std::string& service,
                 std::vector<TcpEndpoint>& endpoints, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver may list each address once per type, which would give
    // duplicate endpoints.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A numeric address is used as it stands. AI_ADDRCONFIG does not count the loopback, so on a
    // machine whose only interface is the loopback it would refuse even "127.0.0.1"; a name is
    // asked with it first, and without it when that finds nothing ("localhost" offline).
    hints.ai_flags = AI_NUMERICHOST;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // With AI_NUMERICHOST this code means the text is not a numeric address, so only then is a
    // name lookup made.
    if (rc == EAI_NONAME) {
        hints.ai_flags = AI_ADDRCONFIG;
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_NODATA) {
            hints.ai_flags = 0;
            rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        }
    }
    // The caller's list is still untouched here, so a failed lookup leaves its earlier contents in
    // place.
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? systemMessage(errno) : ::gai_strerror(rc);
        return false;
    }
    endpoints.clear();
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        endpoints.push_back({sa->sin_addr.s_addr, ntohs(sa->sin_port), host, service});
    }
    ::freeaddrinfo(found);
    if (endpoints.empty()) {
        error = "no IPv4 address";
        return false;
    }
    return true;
}

TcpSocket::TcpSocket(int fd) : mFd(fd) {}

TcpSocket::~TcpSocket() {
    if (mFd >= 0) ::close(mFd);
}

std::shared_ptr<TcpSocket> TcpSocket::startConnect(std::vector<TcpEndpoint> endpoints,
                                                   std::string& error) {
    if (endpoints.empty()) {
        error = "no endpoint";
        return nullptr;
    }
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const int fd = beginConnect(endpoints[i], error);
        // An endpoint that fails at once is passed over; if all do, the error holds the last one's
        // message.
        if (fd < 0) continue;
        auto socket = std::make_shared<TcpSocket>(fd);
        socket->mConnecting = true;
        socket->mEndpoints = std::move(endpoints);
        // With three endpoints and the second one under way, this is 2, so pollConnect has one
        // left to fall back on.
        socket->mNextEndpoint = i + 1;
        return socket;
    }
    return nullptr;
}

std::shared_ptr<TcpSocket> TcpSocket::connect(const std::string& address, std::uint16_t port,
                                              std::chrono::milliseconds timeout,
                                              std::string& error) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        error = "not an IPv4 address";
        return nullptr;
    }
    std::shared_ptr<TcpSocket> socket =
        startConnect({{parsed.s_addr, port, address, std::to_string(port)}}, error);
    if (!socket) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const ConnectState state = socket->pollConnect(error);
        if (state == ConnectState::Connected) return socket;
        if (state == ConnectState::Failed) return nullptr;
        // Cut down to whole milliseconds, so less than 1 ms left counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "connect timed out";
            return nullptr;
        }
        // Shared, so close can still shut the socket down during the wait. It is released at the
        // end of each round, before pollConnect takes the lock exclusively.
        std::shared_lock<std::shared_mutex> guard(socket->mLock);
        pollfd p{socket->mFd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

TcpSocket::ConnectState TcpSocket::pollConnect(std::string& error) {
    std::unique_lock<std::shared_mutex> guard(mLock);
    if (mFd < 0) {
        error = "socket is closed";
        return ConnectState::Failed;
    }
    // Sockets from accept start with mConnecting false and so report Connected at once.
    if (!mConnecting) return ConnectState::Connected;
    for (;;) {
        pollfd p{mFd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready == 0) return ConnectState::Pending;
        // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR
        // tells the two apart, with 0 for success.
        int code = 0;
        socklen_t size = sizeof code;
        if (ready < 0)
            code = errno;
        else if (::getsockopt(mFd, SOL_SOCKET, SO_ERROR, &code, &size) != 0)
            code = errno;
        if (code == 0) {
            mConnecting = false;
            // Writers expect a blocking socket; reads never wait by their own flags.
            if (!setBlocking(mFd, true)) {
                error = systemMessage(errno);
                return ConnectState::Failed;
            }
            return ConnectState::Connected;
        }
        error = systemMessage(code);
        ::close(mFd);
        mFd = -1;
        // The exclusive lock is still held, so no other thread sees the gap between the old
        // descriptor and the new one. The new connect is polled at once by the outer loop and
        // normally returns Pending.
        while (mNextEndpoint < mEndpoints.size()) {
            mFd = beginConnect(mEndpoints[mNextEndpoint++], error);
            if (mFd >= 0) break;
        }
        if (mFd < 0) {
            mConnecting = false;
            return ConnectState::Failed;
        }
    }
}

bool TcpSocket::isOpen() const {
    std::shared_lock<std::shared_mutex> guard(mLock);
    return mFd >= 0;
}

bool TcpSocket::close(std::string* error) {
    {
        // Wakes a read or write blocked in another thread, which holds the shared lock.
        std::shared_lock<std::shared_mutex> guard(mLock);
        if (mFd < 0) return true;
        ::shutdown(mFd, SHUT_RDWR);
    }
    // The shared lock had to end first: asking for the exclusive one while holding it would block
    // this thread on itself.
    std::unique_lock<std::shared_mutex> guard(mLock);
    // Another thread may have closed the socket between the two locks.
    if (mFd < 0) return true;
    const int rc = ::close(mFd);
    // Cleared even when the system reports an error, so the number is not closed a second time by
    // a later call or the destructor.
    mFd = -1;
    mConnecting = false;
    if (rc != 0 && error) *error = systemMessage(errno);
    return rc == 0;
}

bool TcpSocket::writeAll(const std::uint8_t* data, std::size_t length, std::size_t& sent,
                         std::string& error) {
    sent = 0;
    std::shared_lock<std::shared_mutex> guard(mLock);
    if (mFd < 0 || mConnecting) {
        error = "socket is not connected";
        return false;
    }
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. A send may take only part: of 10000 bytes it may accept
        // 6000, and the next round offers the other 4000.
        const ssize_t n = ::send(mFd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = systemMessage(errno);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpSocket::available(std::size_t& count, std::string& error) {
    std::shared_lock<std::shared_mutex> guard(mLock);
    if (mFd < 0) {
        error = "socket is closed";
        return false;
    }
    int waiting = 0;
    if (::ioctl(mFd, FIONREAD, &waiting) != 0) {
        error = systemMessage(errno);
        return false;
    }
    // Zero does not tell an idle connection from one the peer has closed; peek does.
    count = waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
    return true;
}

bool TcpSocket::receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& received,
                        std::string& error) {
    received = 0;
    std::shared_lock<std::shared_mutex> guard(mLock);
    if (mFd < 0) {
        error = "socket is closed";
        return false;
    }
    if (capacity == 0) return true;
    const ssize_t n = ::recv(mFd, buffer, capacity, MSG_DONTWAIT);
    if (n < 0) {
        // Nothing to read is a success with received at 0. An orderly close by the peer gives the
        // same result, so callers need peek to notice it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        error = systemMessage(errno);
        return false;
    }
    received = static_cast<std::size_t>(n);
    return true;
}

TcpSocket::Peek TcpSocket::peek(std::size_t& count, std::string& error) {
    count = 0;
    std::shared_lock<std::shared_mutex> guard(mLock);
    if (mFd < 0 || mConnecting) {
        error = "socket is closed";
        return Peek::Failed;
    }
    std::uint8_t byte = 0;
    // The flags make this one call non-blocking; the socket's own mode stays as writers need.
    const ssize_t n = ::recv(mFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        // At most 1, since one byte is asked for: it says that data waits, not how much.
        count = static_cast<std::size_t>(n);
        return Peek::Data;
    }
    if (n == 0) {
        error = "end of stream";
        return Peek::Closed;
    }
    error = systemMessage(errno);
    return errno == EAGAIN || errno == EWOULDBLOCK ? Peek::Idle : Peek::Failed;
}

bool TcpSocket::waitReadable(std::chrono::milliseconds timeout) {
    std::shared_lock<std::shared_mutex> guard(mLock);
    if (mFd < 0) return false;
    pollfd p{mFd, POLLIN, 0};
    // poll also reports a hang-up or an error, so true means the next read will not wait, not that
    // bytes are there.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

TcpListener::TcpListener(const std::string& address, std::uint16_t port, int backlog,
                         StepError onError, void* context) {
    auto report = [&](const char* step) {
        if (onError) onError(context, step, systemMessage(errno));
    };
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) report("open");
    const int yes = 1;
    // Lets the port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    if (::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) report("set_option");
    if (mFd < 0 || !setBlocking(mFd, false)) report("non_blocking");
    in_addr parsed{};
    bool bound = false;
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        // inet_pton leaves errno alone for malformed text, and report reads its message from
        // errno.
        errno = EINVAL;
        report("bind");
    } else {
        const sockaddr_in sa = toSockaddr(parsed.s_addr, port);
        bound = ::bind(mFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        if (!bound) report("bind");
    }
    // Linux lets an unbound socket listen on a port it picks itself, so success also requires the
    // bind. Testing bound below keeps a failed bind from being reported again as a listen failure.
    mListening = ::listen(mFd, backlog) == 0 && bound;
    if (!mListening && bound) report("listen");
}

TcpListener::~TcpListener() {
    if (mFd >= 0) ::close(mFd);
}

std::uint16_t TcpListener::localPort() const {
    if (!mListening) return 0;
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    // Asks the system instead of keeping the constructor's port, which may have been 0.
    if (::getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) return 0;
    return ntohs(sa.sin_port);
}

std::shared_ptr<TcpSocket> TcpListener::accept(std::string& error) {
    if (!mListening) {
        error = "not listening";
        return nullptr;
    }
    // The accepted socket blocks, as writers expect, though the listener does not.
    const int fd = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    // With no client waiting, the non-blocking listener ends up here too, so null is an ordinary
    // result when polling.
    if (fd < 0) {
        error = systemMessage(errno);
        return nullptr;
    }
    return std::make_shared<TcpSocket>(fd);
}

bool TcpListener::waitAcceptable(std::chrono::milliseconds timeout) {
    if (!mListening) return false;
    pollfd p{mFd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace platform
