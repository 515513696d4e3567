// Taking links down: accepted TCP connections when their server or the middleware goes, and
// adapters that outlive the middleware.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/engine/CommTestPeer.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/TcpIpServer.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {
namespace {

// This lattice's own serial, different from the PEERH serials that the scripted peers send.
constexpr const char* kOwnSerial = "SHUTDOWN1";

// True when the other end closes the socket within timeoutMs (frames before that are skipped).
bool closedByPeer(int fd, int timeoutMs = 3000) {
    // The wait is cut into 10 ms polls, so the time limit is checked again between them even when
    // nothing arrives.
    const std::uint32_t start = LtTimestampGet();
    while (LtTimestampDifferenceMs(start, LtTimestampGet()) < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) {
            continue;
        }
        std::uint8_t chunk[256];
        // Both an orderly close (0) and a reset (-1) count as closed; received bytes are thrown
        // away and the wait goes on.
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) {
            return true;
        }
    }
    return false;
}

// Each test runs with the middleware up and one enabled TCP server on loopback. Tests may take
// down either early, so mServer and mUp record what is left for TearDown.
class CommShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        LtSetSystemEventLogging(COMM, 2);
        ASSERT_EQ(lattice::initialize(kOwnSerial, Config()), 200u);
        std::uint32_t loopback = 0;
        ASSERT_TRUE(LtIPv4ResolveAddress("127.0.0.1", loopback));
        // Tries ports until one can be had, starting from the process id so that test processes
        // running side by side seldom collide. With process id 1000 the first try is 24000 + 43000
        // % 30000 = 37000, the next 37007.
        for (std::uint16_t candidate = 0; mServer == nullptr && candidate < 200; ++candidate) {
            mPort = static_cast<std::uint16_t>(24000 + (getpid() * 43 + candidate * 7) % 30000);
            mServer = Communication::createTcpIpServerInterface(loopback, mPort);
        }
        ASSERT_NE(mServer, nullptr);
        ASSERT_EQ(mServer->enable(), 200u);
    }

    // Runs even when an ASSERT in SetUp or in the test has failed. The server goes before the
    // middleware here; one test below covers the opposite order.
    void TearDown() override {
        freeServer();
        if (mUp) {
            lattice::shutdown();
        }
        LtSetSystemEventLogging(COMM, 0);
    }

    void freeServer() {
        Communication::freeTcpIpServerInterface(mServer);
        mServer = nullptr;
    }

    // A successful connect only means that the kernel completed the connection. The server may
    // accept it later, so tests wait for a route or a reply before they go on.
    PeerSocket connectPeer() {
        PeerSocket link(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopbackAddress(mPort);
        EXPECT_EQ(0, ::connect(link.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address));
        return link;
    }

    static LatticeCommunication& comm() { return *Lattice::getInstance().getCommunication(); }

    static std::size_t adapterCount() {
        std::size_t count = 0;
        char name[16];
        // Adapter names are asked for by index from 1 until one is refused: with two adapters,
        // indexes 1 and 2 answer 200, 3 does not, and the count is 2.
        while (comm().getAdapterName(static_cast<std::uint32_t>(count + 1), sizeof name, name) ==
               200) {
            ++count;
        }
        return count;
    }

    static std::size_t routeCount() {
        RoutingTable& table = comm().getRoutingTable();
        std::size_t count = 0;
        LtRecursiveMutexLock(&table.getMutex());
        // The 16-bit counter lets the loop end even for a table of 255 entries, where an 8-bit one
        // would wrap to 0. The mutex is held for the whole scan, so the count is of one moment.
        for (std::uint16_t id = 1; id <= table.getSize(); ++id) {
            count += table.getEntry(static_cast<std::uint8_t>(id)) != nullptr ? 1 : 0;
        }
        LtRecursiveMutexUnlock(&table.getMutex());
        return count;
    }

    static bool logged(DebugCapture& capture, const char* text) {
        for (const std::string& line : capture.take()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    ICommServer* mServer = nullptr;
    std::uint16_t mPort = 0;
    bool mUp = true;
};

TEST_F(CommShutdownTest, AcceptedConnectionWaitsForItsHelloWithoutARouteError) {
    DebugCapture capture;
    PeerSocket link = connectPeer();
    ASSERT_TRUE(eventually([] { return routeCount() == 1; }));
    // The state machine has run with the new route before the hello comes.
    LtThreadSleepMs(50);
    ASSERT_TRUE(link.sendAll(helloFrame(18, "PEERH1")));
    // A time-out gives an empty frame, so the size check also fails when no acknowledgement comes.
    ASSERT_EQ(38u, link.readFrameOfType(19).size());
    EXPECT_FALSE(logged(capture, "waiting hello"));
}

TEST_F(CommShutdownTest, OpenConnectionsCloseWithTheirServerAndShutdownIsQuiet) {
    PeerSocket greeted = connectPeer();
    ASSERT_TRUE(greeted.sendAll(helloFrame(18, "PEERH2")));
    ASSERT_EQ(38u, greeted.readFrameOfType(19).size());
    PeerSocket silent = connectPeer();
    // The silent peer gets no reply to wait for, so the counts show that its connection was
    // accepted too.
    ASSERT_TRUE(eventually([] { return adapterCount() == 2 && routeCount() == 2; }));

    DebugCapture capture;
    freeServer();
    // Checked without waiting: adapters and routes must be gone by the time the server has been
    // freed.
    EXPECT_EQ(adapterCount(), 0u);
    EXPECT_EQ(routeCount(), 0u);
    EXPECT_TRUE(closedByPeer(greeted.fd()));
    EXPECT_TRUE(closedByPeer(silent.fd()));
    // Shut down inside the test, while the capture still listens; mUp then keeps TearDown from
    // doing it again.
    lattice::shutdown();
    mUp = false;
    EXPECT_FALSE(logged(capture, "Route"));
}

TEST_F(CommShutdownTest, ServerFreedAfterShutdownStillClosesItsConnection) {
    PeerSocket greeted = connectPeer();
    ASSERT_TRUE(greeted.sendAll(helloFrame(18, "PEERH4")));
    ASSERT_EQ(38u, greeted.readFrameOfType(19).size());
    lattice::shutdown();
    mUp = false;
    freeServer();
    EXPECT_TRUE(closedByPeer(greeted.fd()));
}

TEST_F(CommShutdownTest, AdaptersOutlivingTheMiddlewareReachNoContext) {
    CommAdapter* adapter = Communication::createTcpIpClientInterface();
    ASSERT_NE(adapter, nullptr);
    RoutingTableEntryHandle route;
    ASSERT_EQ(adapter->addRoute("127.0.0.1:1", "PEERH3", 0, false, route), 200u);
    EXPECT_FALSE(adapter->isDetached());

    // With the server gone first, the client adapter is what remains when the middleware shuts
    // down.
    freeServer();
    lattice::shutdown();
    mUp = false;
    EXPECT_TRUE(adapter->isDetached());
    // A detached adapter still answers calls, with 404 or an invalid handle where a context would
    // be needed, and it can be disabled and freed as usual.
    EXPECT_EQ(adapter->removeRoutes(), 404u);
    EXPECT_FALSE(adapter->addRoute(KelvorSerial(), CommAddress(), 0, false).isValid());
    EXPECT_EQ(adapter->disable(true), 200u);
    Communication::freeTcpIpClientInterface(adapter);
}

}  // namespace
}  // namespace lattice::test
