// Two middleware nodes in two processes: this test process and the device simulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LatticePeerNode.h"
#include "SimulatorProcess.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/TcpReadProbe.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/WireBytes.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/RoutingTable.h"
#include "platform/ltport/LtPort.h"
#include "support/WaitFor.h"

namespace lattice::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kOwnSerial = "TWONODE01";
constexpr const char* kPeerSerial = "PEER01";
constexpr const char* kPeerValue = "/net/PEER01/peer/value";
constexpr const char* kPeerLost = "/net/PEER01/peer/lost";
// Shortened route timing, the same on both nodes, so that the tests run in seconds.
constexpr long kKeepAliveMs = 300;
constexpr long kLivenessMs = 1200;
constexpr long kReconnectMs = 400;
constexpr long kAdapterTimeoutMs = 500;
constexpr milliseconds kLinkWait{5000};

std::vector<std::string> peerArguments(const std::string& transport, std::uint16_t port) {
    return {"--no-announce",
            "--serial",
            kPeerSerial,
            "--port",
            std::to_string(port),
            "--transport",
            transport,
            "--keepalive-ms",
            std::to_string(kKeepAliveMs),
            "--liveness-ms",
            std::to_string(kLivenessMs),
            "--reconnect-ms",
            std::to_string(kReconnectMs),
            "--adapter-timeout-ms",
            std::to_string(kAdapterTimeoutMs)};
}

// The test process's side of the shortened timing.
void shortenRouteTiming() {
    Lattice::getInstance().getCommunication()->setTimingForTest(kKeepAliveMs, kLivenessMs,
                                                                kReconnectMs);
}

// The state of this node's route to the peer (NOT_USED when there is none).
RouteState peerRouteState() {
    RoutingTable& table = Lattice::getInstance().getCommunication()->getRoutingTable();
    LtRecursiveMutexLock(&table.getMutex());
    const RoutingTableEntry* entry = table.getEntry(KelvorSerial(kPeerSerial));
    const RouteState state =
        entry != nullptr ? static_cast<RouteState>(entry->routeState) : ROUTE_STATE_NOT_USED;
    LtRecursiveMutexUnlock(&table.getMutex());
    return state;
}

// Blocking TCP connection to the loopback port, or -1.
int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Reads whole frames (header length field + 6) until count arrived or the time is up.
std::vector<std::vector<std::uint8_t>> readFrames(int fd, std::size_t count,
                                                  milliseconds limit = kLinkWait) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint8_t> pending;
    const auto deadline = Clock::now() + limit;
    while (frames.size() < count && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        std::uint8_t chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        pending.insert(pending.end(), chunk, chunk + n);
        while (pending.size() >= 6) {
            const std::size_t length = 6 + (pending[2] | ((pending[3] & 0x03) << 8));
            if (pending.size() < length) {
                break;
            }
            frames.emplace_back(pending.begin(), pending.begin() + length);
            pending.erase(pending.begin(), pending.begin() + length);
        }
    }
    return frames;
}

class TwoNodeTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_EQ(lattice::initialize(kOwnSerial, Config()), 200u);
        shortenRouteTiming();
        mClient = std::make_unique<RecordingClient>(kApplication);
    }

    void TearDown() override {
        if (mPeer.running()) {
            // Also what the sanitizers found in the peer (its links open at exit).
            EXPECT_EQ(mPeer.stop(), 0);
        }
        releaseOnContext(mClient);
        if (mAdapter != nullptr) {
            mAdapter->disable(true);
            if (GetParam() == "udp") {
                Communication::freeUdpIpInterface(mAdapter);
            } else {
                Communication::freeTcpIpClientInterface(mAdapter);
            }
        }
        lattice::shutdown();
    }

    bool transportIsUdp() const { return GetParam() == "udp"; }

    // Starts the peer and adds and enables this node's route to it.
    void link() {
        mPort = freePort(transportIsUdp() ? SOCK_DGRAM : SOCK_STREAM);
        ASSERT_TRUE(mPeer.start(peerArguments(GetParam(), mPort))) << mPeer.exitStatus();
        mAdapter = transportIsUdp() ? Communication::createUdpIpInterface(freePort(SOCK_DGRAM))
                                    : Communication::createTcpIpClientInterface();
        ASSERT_NE(mAdapter, nullptr);
        mAdapter->overrideTimeoutsForTest(kAdapterTimeoutMs, kAdapterTimeoutMs);
        RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
        const std::string address = "127.0.0.1:" + std::to_string(mPort);
        ASSERT_EQ(mAdapter->addRoute(address.c_str(), kPeerSerial, 0, false, handle), 200u);
        ASSERT_EQ(mAdapter->enable(), 200u);
    }

    // One request of the test client and its answer (result 0 when none came in time).
    RecordingClient::Answer ask(const char* path, std::uint64_t timeoutMs = 0) {
        const std::size_t before = mClient->answerCount();
        ResourceClient_AsyncRequestOptions options;
        options.mTimeoutMs = timeoutMs;
        Result sent = 0;
        onContext(kApplication, [&] { sent = mClient->asyncGetResource(path, options); });
        return awaitAnswer(sent, before);
    }

    template <typename... Args>
    RecordingClient::Answer ask(ResourceId resource, std::uint8_t type, const Args&... args) {
        const std::size_t before = mClient->answerCount();
        Result sent = 0;
        onContext(kApplication, [&] {
            sent = mClient->asyncRequest(resource, type, ResourceClient_AsyncRequestOptions::Empty,
                                         args...);
        });
        return awaitAnswer(sent, before);
    }

    RecordingClient::Answer awaitAnswer(Result sent, std::size_t before) {
        if (!lattice::isSuccess(sent)) {
            return {0, 0, ResourceId(), sent, -1};
        }
        if (!mClient->waitForAnswers(before + 1)) {
            return {0, 0, ResourceId(), 0, -1};
        }
        return mClient->answers()[before];
    }

    // Asks the peer all along, so that frames keep going out on the dying link.
    bool waitUntilDropped(milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (peerRouteState() == ROUTE_STATE_ESTABLISHED) {
            if (Clock::now() >= deadline) {
                return false;
            }
            ask(kPeerValue, 100);
        }
        return true;
    }

    SimulatorProcess mPeer;
    std::unique_ptr<RecordingClient> mClient;
    CommAdapter* mAdapter = nullptr;
    std::uint16_t mPort = 0;
};

TEST_P(TwoNodeTest, RemoteGetSubscriptionAndUnknownContext) {
    link();
    ASSERT_TRUE(testsupport::waitFor([] { return peerRouteState() == ROUTE_STATE_ESTABLISHED; },
                                     kLinkWait));

    const RecordingClient::Answer resolved = ask(kPeerValue);
    ASSERT_EQ(resolved.result, 200u);
    const ResourceId value = resolved.resourceId;
    EXPECT_NE(value.getLatticeId(), 0);  // the route's id in this node

    RecordingClient::Answer got = ask(value, REQUEST_GET);
    EXPECT_EQ(got.result, 200u);
    EXPECT_EQ(got.value, peer::kPeerInitialValue);

    EXPECT_EQ(ask(value, REQUEST_SUBSCRIBE).result, 200u);
    const std::int32_t stored = 41;
    got = ask(value, REQUEST_PUT, stored);
    EXPECT_EQ(got.result, 200u);
    EXPECT_EQ(got.value, stored);
    ASSERT_TRUE(mClient->waitForNotifications(1));
    EXPECT_EQ(mClient->notifications()[0], stored);
    EXPECT_EQ(ask(value, REQUEST_GET).value, stored);

    // The peer knows the path but has no context to run it in.
    const RecordingClient::Answer lost = ask(kPeerLost);
    ASSERT_EQ(lost.result, 200u);
    EXPECT_EQ(lost.resourceId.getExecutionContextId(), peer::kPeerMissingContext);
    EXPECT_EQ(ask(lost.resourceId, REQUEST_GET).result, 501u);
}

TEST_P(TwoNodeTest, KilledPeerDropsTheRouteWhileTheNodeKeepsRunning) {
    link();
    ASSERT_TRUE(testsupport::waitFor([] { return peerRouteState() == ROUTE_STATE_ESTABLISHED; },
                                     kLinkWait));

    mPeer.kill();
    const auto killed = Clock::now();
    // Requests keep flowing towards the dead peer: writes on its closed link must not raise
    // SIGPIPE here.
    ASSERT_TRUE(waitUntilDropped(milliseconds(kLivenessMs * 3)));
    if (transportIsUdp()) {
        // Nothing tells a UDP node that its peer is gone but the silence.
        EXPECT_GE(Clock::now() - killed, milliseconds(kLivenessMs / 2));
    }
    EXPECT_NE(ask(kPeerValue, 100).result, 200u);

    // Started again on the same port at once (its old connection may sit in TIME_WAIT).
    ASSERT_TRUE(mPeer.start(peerArguments(GetParam(), mPort))) << mPeer.exitStatus();
    ASSERT_TRUE(testsupport::waitFor([] { return peerRouteState() == ROUTE_STATE_ESTABLISHED; },
                                     milliseconds(kReconnectMs + kLinkWait.count())))
        << "route state " << static_cast<int>(peerRouteState());
    EXPECT_EQ(ask(kPeerValue).result, 200u);
}

// A hung peer says nothing at all, so only the liveness time-out can drop its route. It is
// then killed and started again on the same port, and the route comes back by itself.
TEST_P(TwoNodeTest, HungPeerIsDroppedOnLivenessAndReconnectedWhenRestarted) {
    link();
    ASSERT_TRUE(testsupport::waitFor([] { return peerRouteState() == ROUTE_STATE_ESTABLISHED; },
                                     kLinkWait));

    mPeer.signal(SIGSTOP);
    const auto hung = Clock::now();
    ASSERT_TRUE(waitUntilDropped(milliseconds(kLivenessMs * 3)));
    EXPECT_GE(Clock::now() - hung, milliseconds(kLivenessMs - kKeepAliveMs));
    mPeer.kill();

    ASSERT_TRUE(mPeer.start(peerArguments(GetParam(), mPort))) << mPeer.exitStatus();
    ASSERT_TRUE(testsupport::waitFor([] { return peerRouteState() == ROUTE_STATE_ESTABLISHED; },
                                     milliseconds(kReconnectMs + kLinkWait.count())))
        << "route state " << static_cast<int>(peerRouteState());
    const RecordingClient::Answer resolved = ask(kPeerValue);
    ASSERT_EQ(resolved.result, 200u);
    EXPECT_EQ(ask(resolved.resourceId, REQUEST_GET).value, peer::kPeerInitialValue);
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoNodeTest, ::testing::Values("tcp", "udp"),
                         [](const auto& info) { return info.param; });

// The wire as a raw TCP peer sees it: frames may arrive in pieces or several at once.
class TwoNodeWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lattice::initialize(kOwnSerial, Config()), 200u);
        mPort = freePort(SOCK_STREAM);
        ASSERT_TRUE(mPeer.start(peerArguments("tcp", mPort))) << mPeer.exitStatus();
    }
    void TearDown() override {
        mPeer.stop();
        lattice::shutdown();
    }

    static std::vector<std::uint8_t> hello() {
        std::uint8_t serial[KelvorSerial::kSize];
        KelvorSerial::pack(kOwnSerial, serial);
        WireBytes frame;
        frame.u8(0xA5).u8(18).u16(32).u16(0);
        frame.u8(9).u8(9).u8(1);
        for (std::uint8_t b : serial) {
            frame.u8(b);
        }
        frame.bytes({4, 1, 2, 0, 0, 0, 0, 0}).u8(0x04).zeros(8);
        return frame;
    }

    // A resource-id request as this node's protocol writes it.
    static std::vector<std::uint8_t> resourceRequest(std::uint16_t requestId, const char* path) {
        struct Capture : IMessageDispatcher::IDispatcher {
            IBufferPool& getBufferPool() override {
                return *Lattice::getInstance().getBufferPool();
            }
            std::uint32_t getPayloadOffset() override { return 0; }
            Result dispatch(std::uint8_t, Buffer* buffer, std::uint8_t,
                            IMessageDispatcher::SendOptions) override {
                bytes.assign(buffer->getPayload(), buffer->getPayload() + buffer->mLength);
                getBufferPool().free(buffer);
                return 200;
            }
            std::vector<std::uint8_t> bytes;
        } capture;
        IProtocol::getInstanceForInternalUse().getMessageDispatcher().dispatchResourceGetRequest(
            requestId, path, ClientId(1, 0, kApplication), capture, nullptr, false);
        return capture.bytes;
    }

    SimulatorProcess mPeer;
    std::uint16_t mPort = 0;
};

TEST_F(TwoNodeWireTest, SplitFramesAndFramesSharingOneWriteAreReceived) {
    const int fd = connectLoopback(mPort);
    ASSERT_GE(fd, 0);
    // The hello a byte at a time, each byte its own segment.
    for (std::uint8_t b : hello()) {
        ASSERT_TRUE(sendAll(fd, {b}));
        ASSERT_TRUE(waitUntilOtherEndHasRead(fd));
    }
    auto frames = readFrames(fd, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][1] & 0x1F, 19);  // acknowledgement
    char serial[KelvorSerial::kTextSize] = {};
    KelvorSerial::unpack(frames[0].data() + 6 + 3, serial);
    EXPECT_STREQ(serial, kPeerSerial);

    // A keep-alive and two requests in one write, the last split over a second write.
    std::vector<std::uint8_t> batch = WireBytes().u8(0xA5).u8(20).u16(0).u16(0).get();
    const std::vector<std::uint8_t> first = resourceRequest(0x55, "/peer/value");
    const std::vector<std::uint8_t> second = resourceRequest(0x56, "/peer/none");
    ASSERT_FALSE(first.empty());
    batch.insert(batch.end(), first.begin(), first.end());
    batch.insert(batch.end(), second.begin(), second.begin() + 3);
    ASSERT_TRUE(sendAll(fd, batch));
    ASSERT_TRUE(waitUntilOtherEndHasRead(fd)) << "the split request's start read alone";
    ASSERT_TRUE(sendAll(fd, std::vector<std::uint8_t>(second.begin() + 3, second.end())));
    frames = readFrames(fd, 2);
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        EXPECT_EQ(f[1] & 0x1F, 2);  // result of a resource-id request
    }
    EXPECT_EQ(frames[0][4] | (frames[0][5] << 8), 0x55);
    EXPECT_EQ(frames[1][4] | (frames[1][5] << 8), 0x56);
    ::close(fd);
}

// The peer program on its own: it serves until told to stop, and ends cleanly.
TEST(LatticePeerProgramTest, ServesUntilTerminatedAndRefusesBadArguments) {
    SimulatorProcess peer;
    const std::uint16_t port = freePort(SOCK_STREAM);
    ASSERT_TRUE(peer.start(peerArguments("tcp", port)));
    const int fd = connectLoopback(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        ::close(fd);
    }
    EXPECT_EQ(peer.stop(), 0);

    // The raw baseline of the link benchmark answers each request block with a response block.
    const std::uint16_t echoPort = freePort(SOCK_STREAM);
    ASSERT_TRUE(peer.start(
        {"--port", std::to_string(echoPort), "--transport", "echo", "--echo-sizes", "3,2"}));
    const int echo = connectLoopback(echoPort);
    ASSERT_GE(echo, 0);
    ASSERT_TRUE(sendAll(echo, {1, 2}));
    ASSERT_TRUE(sendAll(echo, {3, 4, 5, 6, 7}));
    std::uint8_t answer[8] = {};
    std::size_t got = 0;
    while (got < 4) {
        pollfd p{echo, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 2000), 0);
        const ssize_t n = ::recv(echo, answer + got, sizeof answer - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, 4u);
    pollfd p{echo, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0);  // the third request is not complete yet
    ::close(echo);
    EXPECT_EQ(peer.stop(), 0);

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--port", "7"},
          {"--serial", "P1", "--port", "70000"},
          {"--serial", "P1", "--port", "1", "--transport", "carrier-pigeon"}}) {
        EXPECT_FALSE(peer.start(bad));
        EXPECT_EQ(peer.exitStatus(), peer::kExitUsage);
    }
}

}  // namespace
}  // namespace lattice::test
