/*
 * Exercises the TCP, UDP and socket-set functions over the loopback interface with real sockets.
 * Most TCP tests start from a TcpPair, a listener with one connected client and its accepted end,
 * which closes whatever it still holds. Plain system calls are used where a test needs a listener
 * or descriptors in a special state. Time limits are checked with a steady clock and generous
 * margins, so that a slow machine does not fail them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ltport/LtPort.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Addresses are passed in network byte order, but ports in host order.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A port that was free a moment ago.
uint16_t freePort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof sa;
    // sin_port is still 0, so the kernel picks a free port and getsockname() reports it. After the
    // close another program could take it, so callers should bind it soon.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    close(fd);
    return ntohs(sa.sin_port);
}

// One thread can do all three steps, because the kernel completes the handshake for a listening
// socket before accept is called. A step that fails leaves its pointer null, and ok() needs to
// look only at the last one. A test that closes a member itself must set it to null, or the
// destructor would close it again.
struct TcpPair {
    TcpPair() {
        uint16_t port = freePort(SOCK_STREAM);
        server = LtIPv4TcpCreateServerSocket(kLoopback, port);
        LtIPv4SocketAddress address;
        LtIPv4TcpMakeSocketAddress(address, kLoopback, port);
        client = LtIPv4TcpConnect(address);
        if (server != nullptr && client != nullptr) {
            accepted = LtIPv4TcpAccept(server, peer);
        }
    }
    ~TcpPair() {
        LtIPv4TcpCloseSocket(accepted);
        LtIPv4TcpCloseSocket(client);
        LtIPv4TcpCloseSocket(server);
    }
    bool ok() const { return accepted != nullptr; }

    LtTcpSocket* server = nullptr;
    LtTcpSocket* client = nullptr;
    LtTcpSocket* accepted = nullptr;
    LtIPv4SocketAddress peer{};
};

TEST(LtAddressTest, ResolvesAndFormatsIPv4Addresses) {
    uint32_t address = 0;
    ASSERT_TRUE(LtIPv4ResolveAddress("127.0.0.1", address));
    EXPECT_EQ(kLoopback, address);
    EXPECT_FALSE(LtIPv4ResolveAddress("", address));
    EXPECT_FALSE(LtIPv4ResolveAddress(nullptr, address));

    LtIPv4SocketAddress socketAddress;
    // The 0xFF fill proves that reserved is written as 0 and not just found so.
    std::memset(&socketAddress, 0xFF, sizeof socketAddress);
    LtIPv4UdpMakeSocketAddress(socketAddress, htonl(0xC0A80A01), 4711);
    EXPECT_EQ(4711, socketAddress.port);
    EXPECT_EQ(0, socketAddress.reserved);
    char text[16];
    ASSERT_TRUE(LtIPv4FormatSocketAddress(socketAddress, sizeof text, text));
    EXPECT_STREQ("192.168.10.1", text);
    EXPECT_TRUE(LtIPv4FormatSocketAddress(socketAddress, 13, text));
    EXPECT_FALSE(LtIPv4FormatSocketAddress(socketAddress, 12, text));
}

TEST(LtTcpTest, AcceptReportsThePeerAndBytesFlowBothWays) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(kLoopback, pair.peer.address);
    EXPECT_NE(0, pair.peer.port);

    ASSERT_TRUE(LtIPv4TcpSend(pair.client, "hello", 5));
    char buffer[16];
    uint32_t length = sizeof buffer;
    ASSERT_TRUE(LtIPv4TcpRecv(pair.accepted, buffer, length));
    EXPECT_EQ("hello", std::string(buffer, length));

    LtIPv4TcpCloseSocket(pair.client);
    pair.client = nullptr;
    length = sizeof buffer;
    // An orderly close is a successful receive of 0 bytes, so a read loop has to check the length
    // as well as the result.
    ASSERT_TRUE(LtIPv4TcpRecv(pair.accepted, buffer, length));
    EXPECT_EQ(0u, length);  // the peer closed
}

TEST(LtTcpTest, ConnectToAClosedPortFails) {
    LtIPv4SocketAddress address;
    LtIPv4TcpMakeSocketAddress(address, kLoopback, freePort(SOCK_STREAM));
    EXPECT_EQ(nullptr, LtIPv4TcpConnect(address));
}

// A listener whose accept queue is full drops the next handshake's first packet, so that
// connect never completes: it has to fail at its deadline, not after the handshake's retries.
// Once the queue is drained, the same address connects.
TEST(LtTcpTest, ConnectWhoseHandshakeNeverCompletesFailsAtItsDeadline) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof sa;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length));
    // Even a backlog of 0 lets some connection in, and how many is up to the kernel, so the loop
    // below connects until one attempt stalls.
    ASSERT_EQ(0, listen(listener, 0));
    LtIPv4SocketAddress address;
    LtIPv4TcpMakeSocketAddress(address, kLoopback, ntohs(sa.sin_port));

    std::vector<LtTcpSocket*> queued;
    LtTcpSocket* stalled = nullptr;
    for (int i = 0; i < 8; ++i) {
        const auto start = Clock::now();
        stalled = LtIPv4TcpConnect(address, 100);
        if (stalled == nullptr) {
            // The deadline is 100 ms; 2 s leaves room for a slow machine but is far less than a
            // full round of handshake retries.
            EXPECT_LT(Clock::now() - start, 2s);
            break;
        }
        queued.push_back(stalled);
    }
    EXPECT_EQ(nullptr, stalled);
    // At least one connection got through, so the later failure comes from the full queue and not
    // from a wrong address.
    EXPECT_FALSE(queued.empty());

    // One accept for each connection made: the listener blocks, so an accept too many could hang
    // the test.
    for (size_t i = 0; i < queued.size(); ++i) close(accept(listener, nullptr, nullptr));
    LtTcpSocket* again = LtIPv4TcpConnect(address, 5000);
    EXPECT_NE(nullptr, again);
    if (again != nullptr) {
        EXPECT_TRUE(LtIPv4TcpSend(again, "ping", 4));
        const int accepted = accept(listener, nullptr, nullptr);
        char buffer[4];
        // MSG_WAITALL waits for all four bytes even if they arrive in pieces.
        EXPECT_EQ(4, recv(accepted, buffer, sizeof buffer, MSG_WAITALL));
        close(accepted);
    }
    LtIPv4TcpCloseSocket(again);
    for (LtTcpSocket* socket : queued) LtIPv4TcpCloseSocket(socket);
    close(listener);
}

// Far more than the socket buffers take: the send has to be repeated until all is written.
TEST(LtTcpTest, LargeSendsArriveWhole) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<unsigned char> frame(16 * 1024 * 1024);
    // The values start 7, 38, 69 and repeat only after 256 bytes, so most lost, doubled or swapped
    // pieces show in the comparison.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 31 + 7);
    std::vector<unsigned char> received;
    // The reader needs its own thread: once the socket buffers are full, the send can go on only
    // while someone reads.
    std::thread reader([&] {
        std::vector<unsigned char> buffer(65536);
        while (received.size() < frame.size()) {
            uint32_t length = static_cast<uint32_t>(buffer.size());
            // Stopping on a failure or a closed peer leaves received short, and the comparison
            // then fails.
            if (!LtIPv4TcpRecv(pair.accepted, buffer.data(), length) || length == 0) break;
            received.insert(received.end(), buffer.begin(), buffer.begin() + length);
        }
    });
    EXPECT_TRUE(LtIPv4TcpSend(pair.client, frame.data(), static_cast<uint32_t>(frame.size())));
    reader.join();
    // Compared inside EXPECT_TRUE so that a mismatch does not print the vectors' contents.
    EXPECT_TRUE(received == frame);
}

TEST(LtTcpTest, SendingToAPeerThatStoppedReadingFailsWithinTheTimeOut) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(LtIPv4TcpSetSendTimeout(pair.client, 50));
    // Nothing reads from pair.accepted, so 64 MiB fill the buffers of both ends and the send gets
    // stuck.
    std::vector<unsigned char> frame(64 * 1024 * 1024);
    auto start = Clock::now();
    EXPECT_FALSE(LtIPv4TcpSend(pair.client, frame.data(), static_cast<uint32_t>(frame.size())));
    EXPECT_LT(Clock::now() - start, 2s);
}

// Without MSG_NOSIGNAL the second send would raise SIGPIPE and end this test process.
TEST(LtTcpTest, SendingToAGonePeerFailsWithoutASignal) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    LtIPv4TcpCloseSocket(pair.accepted);
    pair.accepted = nullptr;
    std::this_thread::sleep_for(10ms);
    bool failed = false;
    // The first send may still succeed, as the kernel only queues the bytes. The gone peer answers
    // with a reset, and a later send then fails; the pauses give that reset time to arrive.
    for (int i = 0; i < 20 && !failed; ++i) {
        failed = !LtIPv4TcpSend(pair.client, "ping", 4);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(failed);
}

TEST(LtUdpTest, ReceiveReportsTheSenderInHostPortOrder) {
    uint16_t portA = freePort(SOCK_DGRAM);
    LtUdpSocket* a = LtIPv4UdpCreateSocket(kLoopback, portA);
    // Port B is picked only after A is bound, so the two cannot be the same.
    uint16_t portB = freePort(SOCK_DGRAM);
    LtUdpSocket* b = LtIPv4UdpCreateSocket(kLoopback, portB);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    LtIPv4SocketAddress toB;
    LtIPv4UdpMakeSocketAddress(toB, kLoopback, portB);
    ASSERT_TRUE(LtIPv4UdpSendTo(a, toB, "one", 3));
    ASSERT_TRUE(LtIPv4UdpSendTo(a, toB, "datagram", 8));

    // The buffer could hold both datagrams (3 + 8 bytes), but each receive must return exactly
    // one.
    for (const std::string expected : {"one", "datagram"}) {
        char buffer[32];
        uint32_t length = sizeof buffer;
        LtIPv4SocketAddress from;
        // memcmp below compares every byte of the address, so the receive has to overwrite the
        // whole 0xFF fill, reserved field included.
        std::memset(&from, 0xFF, sizeof from);
        ASSERT_TRUE(LtIPv4UdpRecvFrom(b, from, buffer, length));
        EXPECT_EQ(expected, std::string(buffer, length));
        LtIPv4SocketAddress expectedFrom;
        LtIPv4UdpMakeSocketAddress(expectedFrom, kLoopback, portA);
        EXPECT_EQ(0, std::memcmp(&expectedFrom, &from, sizeof from));
    }
    EXPECT_EQ(nullptr, LtIPv4UdpCreateSocket(kLoopback, portA));  // in use
    LtIPv4UdpCloseSocket(a);
    LtIPv4UdpCloseSocket(b);
    LtIPv4UdpCloseSocket(nullptr);
}

TEST(LtSocketSetTest, EmptySetSleepsTheWholeTimeOut) {
    LtIpSocketSet set;
    auto start = Clock::now();
    EXPECT_EQ(0u, set.select(30));
    // 29 instead of 30 ms allows for rounding in the timer.
    EXPECT_GE(Clock::now() - start, 29ms);
}

// Descriptors from 1024 up broke the old fixed-size sets.
TEST(LtSocketSetTest, ReportsReadySocketsAlsoAboveDescriptor1024) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The test needs descriptor numbers up to about 1100 and some more for its sockets.
    if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
    limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    std::vector<int> filler;
    // An open takes the lowest free number, so once those below 1100 are used up, the sockets
    // created next lie above 1024.
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100;
         fd = open("/dev/null", O_RDONLY)) {
        filler.push_back(fd);
    }

    uint16_t portQuiet = freePort(SOCK_DGRAM);
    uint16_t portBusy = freePort(SOCK_DGRAM);
    LtUdpSocket* quiet = LtIPv4UdpCreateSocket(kLoopback, portQuiet);
    LtUdpSocket* busy = LtIPv4UdpCreateSocket(kLoopback, portBusy);
    ASSERT_NE(nullptr, quiet);
    ASSERT_NE(nullptr, busy);
    TcpPair pair;
    ASSERT_TRUE(pair.ok());

    LtIpSocketSet set;
    EXPECT_TRUE(set.addIPv4UdpSocket(quiet));
    EXPECT_TRUE(set.addIPv4UdpSocket(busy));
    EXPECT_TRUE(set.addIPv4TcpSocket(pair.accepted));
    // Nothing has been sent yet, so the select must run into its time-out.
    EXPECT_EQ(0u, set.select(10));

    LtIPv4SocketAddress toBusy;
    LtIPv4UdpMakeSocketAddress(toBusy, kLoopback, portBusy);
    ASSERT_TRUE(LtIPv4UdpSendTo(quiet, toBusy, "x", 1));
    ASSERT_TRUE(LtIPv4TcpSend(pair.client, "y", 1));
    // A select answers as soon as one socket is ready; the other may follow a moment later.
    const auto deadline = Clock::now() + 5s;
    uint32_t ready = 0;
    // select() does not consume data, so a socket that was ready in one round counts again in the
    // next, and ready reaches 2 once both have data.
    while ((ready = set.select(100)) < 2u && Clock::now() < deadline) {
    }
    EXPECT_EQ(2u, ready);
    EXPECT_TRUE(set.hasDataIPv4UdpSocket(busy));
    EXPECT_FALSE(set.hasDataIPv4UdpSocket(quiet));
    EXPECT_TRUE(set.hasDataIPv4TcpSocket(pair.accepted));
    EXPECT_FALSE(set.hasErrorIPv4UdpSocket(busy));
    EXPECT_FALSE(set.hasErrorIPv4TcpSocket(pair.accepted));

    EXPECT_TRUE(set.removeIPv4UdpSocket(busy));
    EXPECT_TRUE(set.removeIPv4TcpSocket(pair.accepted));
    // The data is still unread, so 0 shows that removed sockets are no longer watched; only quiet
    // is left in the set.
    EXPECT_EQ(0u, set.select(10));
    EXPECT_FALSE(set.hasDataIPv4UdpSocket(busy));

    LtIPv4UdpCloseSocket(quiet);
    LtIPv4UdpCloseSocket(busy);
    for (int fd : filler) close(fd);
}

}  // namespace
