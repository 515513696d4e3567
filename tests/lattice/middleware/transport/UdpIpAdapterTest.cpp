/*
 * Tests the UDP adapter against a plain UDP socket on loopback, and the bind address setting that
 * decides whether other hosts can be reached. The fixture gives adapter and peer a port each;
 * datagrams go from one to the other, and received ones show up as frames in the shared context.
 * The adapter starts out disabled, so a test that expects frames has to enable it first. The bind
 * address is process-wide state, which its test puts back to the default at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/IpTestSupport.h"
#include "lattice/middleware/transport/TcpIpAdapter.h"
#include "lattice/middleware/transport/UdpIpAdapter.h"

namespace lattice::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class UdpLinkTest : public IpTest {
protected:
    void SetUp() override {
        IpTest::SetUp();
        adapter = onFreePort(
            [&](std::uint16_t p) { return UdpIpAdapter::create(loopback(), p, &context); },
            adapterPort);
        ASSERT_NE(adapter, nullptr);
        peer = onFreePort([](std::uint16_t p) { return LtIPv4UdpCreateSocket(loopback(), p); },
                          peerPort);
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override {
        // The fixture holds the adapter by raw pointer, so the reference from create() is given
        // back here by hand.
        adapter->releaseReference();
        LtIPv4UdpCloseSocket(peer);
        IpTest::TearDown();
    }
    CommAddress peerAddress() {
        CommAddress address;
        EXPECT_EQ(adapter->parseAddress(("127.0.0.1:" + std::to_string(peerPort)).c_str(), address),
                  200u);
        return address;
    }

    FakeCommContext context;
    UdpIpAdapter* adapter = nullptr;
    std::uint16_t adapterPort = 0;
    LtUdpSocket* peer = nullptr;
    std::uint16_t peerPort = 0;
};

TEST_F(UdpLinkTest, DatagramsCarryOneFrameEachWhileEnabled) {
    LtIPv4SocketAddress to{};
    LtIPv4UdpMakeSocketAddress(to, loopback(), adapterPort);
    Bytes ignored = makeFrame(20, 0, 0);
    // The socket is already bound, so the system queues this datagram although the adapter is not
    // reading yet.
    ASSERT_TRUE(LtIPv4UdpSendTo(peer, to, ignored.data(), 6));  // waits until enabled

    ASSERT_EQ(adapter->enable(), 200u);
    Bytes frame = makeFrame(13, 9, 30);
    ASSERT_TRUE(LtIPv4UdpSendTo(peer, to, frame.data(), static_cast<std::uint32_t>(frame.size())));
    // The datagram queued before enable() counts as the first frame, which puts the new one at
    // index 1.
    auto frames = context.waitForFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].bytes, frame);
    // The sender's address equals the address of a route made for that peer.
    EXPECT_EQ(frames[1].address, peerAddress());

    // An oversized datagram is cut to 512 bytes for the frame check to refuse.
    Bytes big(700, 0xA5);
    ASSERT_TRUE(LtIPv4UdpSendTo(peer, to, big.data(), static_cast<std::uint32_t>(big.size())));
    frames = context.waitForFrames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].bytes.size(), 512u);

    Buffer* buffer = frameBuffer(context.getBufferPool(), frame);
    ASSERT_EQ(adapter->send(peerAddress(), buffer), 200u);
    context.getBufferPool().free(buffer);
    // The 600 bytes leave more room than the frame needs, so surplus bytes in the datagram would
    // show up in the comparison.
    Bytes received(600);
    LtIPv4SocketAddress from{};
    std::uint32_t length = static_cast<std::uint32_t>(received.size());
    ASSERT_TRUE(LtIPv4UdpRecvFrom(peer, from, received.data(), length));
    received.resize(length);
    EXPECT_EQ(received, frame);
    // The adapter sends from the port it receives on, so a peer can answer to the source address.
    EXPECT_EQ(from.port, adapterPort);

    EXPECT_EQ(adapter->disable(false), 200u);
    EXPECT_EQ(adapter->disableAdapter(), 403u);
}

TEST_F(UdpLinkTest, FixedAnswersAndDefaultPort) {
    EXPECT_STREQ(adapter->getName(), "UdpIp");
    // UDP has no link to open or close, so both calls succeed even with no address, where the TCP
    // client answers 410 to a disconnect without a link.
    EXPECT_EQ(adapter->connect(NULL_ADDRESS), 200u);
    EXPECT_EQ(adapter->disconnect(NULL_ADDRESS), 200u);
    EXPECT_EQ(adapter->cancelConnect(NULL_ADDRESS, 504), 400u);
    EXPECT_EQ(adapter->cancelSend(nullptr, 408), 501u);
    EXPECT_EQ(adapter->getTraits().flags, CommAdapter::Traits::kInitiator);
    CommAddress address;
    ASSERT_EQ(adapter->parseAddress("localhost", address), 200u);
    // An address without a port gets 7808, the port assumed for the remote side; the adapter's own
    // default is the separate 7805.
    EXPECT_EQ(TcpIpAdapter::toSocketAddress(address).port, 7808u);
    EXPECT_EQ(UdpIpAdapter::kLocalPort, 7805u);
}

TEST_F(UdpLinkTest, RouteToAnotherHostFromLoopbackIsReported) {
    DebugCapture capture;
    RoutingTableEntryHandle handle;
    ASSERT_EQ(adapter->addRoute("127.0.0.1:9000", "LOCAL1", 0, false, handle), 200u);
    EXPECT_TRUE(capture.take().empty());
    // A socket bound to loopback cannot reach 10.1.2.3. The route is still added with 200, and the
    // one sign of trouble is the logged line.
    ASSERT_EQ(adapter->addRoute("10.1.2.3:9000", "REMOTE1", 0, false, handle), 200u);
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("LTCOMM ERR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("latticeBindAddress"), std::string::npos) << lines[0];
}

TEST(CommunicationTest, BindAddressDefaultsToLoopback) {
    LtPortInit();
    struct Case {
        const char* text;
        bool loopback;
        bool reported;
    };
    const Case cases[] = {
        {nullptr, true, false},    {"", true, false},     {"0.0.0.0", false, false},
        {"localhost", true, true}, {"1.2.3", true, true}, {"127.0.0.2", true, false},
        {"300.1.1.1", true, true},
    };
    for (const Case& c : cases) {
        DebugCapture capture;
        // Starts each case from an address that is not loopback, so a fallback is visible as a
        // change and cannot be a leftover of the case before.
        Communication::setBindAddress("10.0.0.1");
        Communication::setBindAddress(c.text);
        EXPECT_EQ(Communication::isBoundToLoopback(), c.loopback) << (c.text ? c.text : "null");
        auto lines = capture.take();
        bool reported = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("latticeBindAddress") != std::string::npos;
        });
        EXPECT_EQ(reported, c.reported) << (c.text ? c.text : "null");
    }
    Communication::setBindAddress(Config{}.mBindAddress);
    EXPECT_EQ(Communication::getBindAddress(), loopback());
}

}  // namespace
}  // namespace lattice::test
