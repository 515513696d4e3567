/*
 * Runs a TCP client adapter and a TCP server against real loopback sockets, with the test itself
 * holding the far end of each link. The fixture opens a listener, and link() connects a new
 * adapter to it and accepts the matching socket, so a test writes raw bytes on one side and
 * examines the frames that the shared context collects on the other. Delivery is asynchronous, so
 * tests wait for a running total of frames instead of reading at once. The routing table is read
 * under the context's mutex. TearDown closes the sockets left in peers, so a test that closes one
 * itself has to clear that list.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lattice/middleware/transport/IpTestSupport.h"
#include "lattice/middleware/transport/TcpIpAdapter.h"
#include "lattice/middleware/transport/TcpIpServer.h"

namespace lattice::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A TCP client adapter connected to a listening socket of the test, which plays the peer.
class TcpLinkTest : public IpTest {
protected:
    void SetUp() override {
        IpTest::SetUp();
        // The lambda tries to listen on one candidate port. The number that worked is left in
        // port, from which link() builds the address to connect to.
        listener = onFreePort(
            [](std::uint16_t port) { return LtIPv4TcpCreateServerSocket(loopback(), port); }, port);
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override {
        // Closes what is still listed. A test that has closed its peer clears the list first, or
        // the same socket would be closed twice here.
        for (LtTcpSocket* peer : peers) {
            LtIPv4TcpCloseSocket(peer);
        }
        LtIPv4TcpCloseSocket(listener);
        IpTest::TearDown();
    }

    // A connected adapter and the peer's end of its link.
    std::pair<std::unique_ptr<TcpIpAdapter, void (*)(TcpIpAdapter*)>, LtTcpSocket*> link() {
        // The deleter gives back the reference obtained from create() instead of deleting the
        // adapter, which is reference counted.
        std::unique_ptr<TcpIpAdapter, void (*)(TcpIpAdapter*)> adapter(
            TcpIpAdapter::create(&context), [](TcpIpAdapter* a) { a->releaseReference(); });
        CommAddress address;
        EXPECT_EQ(adapter->parseAddress(("127.0.0.1:" + std::to_string(port)).c_str(), address),
                  200u);
        // One thread can play both ends because the listener's backlog completes the TCP
        // handshake, so connect() returns before the accept below has run.
        EXPECT_EQ(adapter->connect(address), 200u);
        LtIPv4SocketAddress from{};
        // Accept takes the oldest waiting connection. Links are therefore made one at a time,
        // which is what pairs this socket with the adapter just connected.
        LtTcpSocket* peer = LtIPv4TcpAccept(listener, from);
        peers.push_back(peer);
        return {std::move(adapter), peer};
    }

    static void write(LtTcpSocket* peer, const Bytes& bytes) {
        // A fatal assertion leaves just this helper, so the calling test carries on after a failed
        // write.
        ASSERT_TRUE(LtIPv4TcpSend(peer, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    }

    // The only route of the table, or null.
    // A copy taken under the context's lock: the entry itself belongs to the table, whose
    // threads change it.
    bool copyAnyRoute(RoutingTableEntry& copy) {
        // The lock covers both the lookup and the copy. anyRoute() takes the same mutex again,
        // which works because it is recursive.
        LtRecursiveMutexLock(&context.mutex());
        RoutingTableEntry* found = anyRoute();
        if (found != nullptr) {
            copy = *found;
        }
        LtRecursiveMutexUnlock(&context.mutex());
        return found != nullptr;
    }

    // Returns the first entry in id order, or null. The lock is released on return, so a caller
    // may compare the pointer with null, but must hold the mutex itself, as copyAnyRoute() does,
    // to read through it.
    RoutingTableEntry* anyRoute() {
        LtRecursiveMutexLock(&context.mutex());
        RoutingTableEntry* found = nullptr;
        // Ids run from 1 to getSize() inclusive. The counter has 16 bits so that it can pass 255;
        // an 8-bit one would wrap to 0 and might not end the loop.
        for (std::uint16_t id = 1; id <= context.table().getSize() && found == nullptr; ++id) {
            found = context.table().getEntry(static_cast<std::uint8_t>(id));
        }
        LtRecursiveMutexUnlock(&context.mutex());
        return found;
    }

    // Outlives the adapters and servers that tests hold as locals, all of which are given a
    // pointer to it.
    FakeCommContext context;
    LtTcpSocket* listener = nullptr;
    std::uint16_t port = 0;
    std::vector<LtTcpSocket*> peers;
};

TEST(TcpIpAddressTest, ParsesHostAndPort) {
    struct Case {
        const char* text;
        std::uint16_t defaultPort;
        Result result;
        std::uint16_t port;
    };
    // A text without a colon takes the default port, but a colon with nothing after it gives port
    // 0. 65535 is accepted and 70000 answers 400; a missing host answers 404. Accepted rows must
    // name loopback, since the loop compares each of them with it.
    const Case cases[] = {
        {"localhost", 7809, 200, 7809},
        {"localhost", 7808, 200, 7808},
        {"127.0.0.1:8000", 7809, 200, 8000},
        {"127.0.0.1:", 7809, 200, 0},
        {"127.0.0.1:65535", 7809, 200, 65535},
        {"10.0.0.2:70000", 7809, 400, 0},
        {":80", 7809, 404, 0},
    };
    for (const Case& c : cases) {
        CommAddress address;
        ASSERT_EQ(TcpIpAdapter::parseIpAddress(c.text, c.defaultPort, address), c.result) << c.text;
        if (c.result != lattice::kOk) {
            continue;
        }
        LtIPv4SocketAddress socketAddress = TcpIpAdapter::toSocketAddress(address);
        EXPECT_EQ(socketAddress.address, loopback()) << c.text;
        EXPECT_EQ(socketAddress.port, c.port) << c.text;
        // An IPv4 address and a port need four and two bytes, which leaves everything from index 6
        // on to be zero.
        for (std::size_t i = 6; i < CommAddress::kSize; ++i) {
            EXPECT_EQ(address.mData[i], 0u);
        }
        char text[16];
        ASSERT_EQ(TcpIpAdapter::formatIpAddress(address, sizeof text, text), 200u);
        EXPECT_STREQ(text, "127.0.0.1");
        EXPECT_EQ(TcpIpAdapter::formatIpAddress(address, 9, text), 400u);
    }
    CommAddress address;
    EXPECT_EQ(TcpIpAdapter::parseIpAddress(std::string(300, 'a').c_str(), 7809, address), 507u);
}

// TCP keeps no message boundaries, so the receiver has to find the frames itself, both when one is
// spread over many reads and when several share a read.
TEST_F(TcpLinkTest, FramesSplitAcrossWritesAndPackedInOneWriteArriveWhole) {
    auto [adapter, peer] = link();
    Bytes split = makeFrame(13, 1, 40, 0x21);
    Bytes first = makeFrame(5, 2, 0);
    Bytes second = makeFrame(7, 3, 100, 0x33);
    // The payload of 506 bytes and 6 bytes of framing make up the 512.
    Bytes third = makeFrame(1, 4, 506, 0x44);  // a whole 512-byte frame

    // One byte per write; the pauses keep the stack from joining them again.
    for (std::uint8_t byte : split) {
        write(peer, Bytes{byte});
        LtThreadSleepMs(1);
    }
    Bytes packed = first;
    packed.insert(packed.end(), second.begin(), second.end());
    packed.insert(packed.end(), third.begin(), third.end());
    write(peer, packed);

    auto frames = context.waitForFrames(4);
    ASSERT_EQ(frames.size(), 4u);
    // All four came over one stream, so they must be delivered in the order they were written.
    EXPECT_EQ(frames[0].bytes, split);
    EXPECT_EQ(frames[1].bytes, first);
    EXPECT_EQ(frames[2].bytes, second);
    EXPECT_EQ(frames[3].bytes, third);
    // A frame is labelled with the address its adapter was connected to, so parsing the same text
    // again must give an equal value.
    CommAddress expected;
    adapter->parseAddress(("127.0.0.1:" + std::to_string(port)).c_str(), expected);
    EXPECT_EQ(frames[0].address, expected);
    EXPECT_EQ(frames[0].adapter, adapter.get());
}

TEST_F(TcpLinkTest, IncompleteFrameDoesNotHoldUpOtherLinks) {
    auto [slow, slowPeer] = link();
    auto [fast, fastPeer] = link();
    Bytes pending = makeFrame(13, 1, 20);
    // Three bytes are less than the 6 of framing, so this link cannot complete a frame yet.
    write(slowPeer, Bytes(pending.begin(), pending.begin() + 3));
    // Lets the fragment be read before the other link's frame arrives; otherwise the test might
    // not meet the half-filled state.
    LtThreadSleepMs(20);
    Bytes prompt = makeFrame(14, 2, 10);
    write(fastPeer, prompt);

    auto frames = context.waitForFrames(1, 1000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, prompt);
    EXPECT_EQ(frames[0].adapter, fast.get());

    write(slowPeer, Bytes(pending.begin() + 3, pending.end()));
    // The count includes the frame already seen, so the completed one is at index 1.
    frames = context.waitForFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].bytes, pending);
    EXPECT_EQ(frames[1].adapter, slow.get());
}

TEST_F(TcpLinkTest, BadStartOrOversizedFrameDiscardsTheRestOfTheRead) {
    std::size_t delivered = 0;
    // The first input begins with the wrong byte. The second is formed properly, but its 594 bytes
    // of payload make a frame of 600, over the limit of 512.
    for (Bytes bad : {Bytes{0x00, 0xA5, 0x02}, makeFrame(13, 1, 594)}) {
        auto [adapter, peer] = link();
        // This pads the first input from 3 bytes to 20 and cuts the second from 600 to 20, so the
        // second can be refused on its header alone.
        bad.resize(20);  // the rest of the read goes with it
        write(peer, bad);
        // Without the pause the good frame could join the same read as the bad bytes and be
        // discarded with them.
        LtThreadSleepMs(30);
        Bytes good = makeFrame(13, 2, 4);
        write(peer, good);
        // The context keeps frames from both rounds, so the expected total is 1 and then 2.
        auto frames = context.waitForFrames(++delivered);
        ASSERT_EQ(frames.size(), delivered);
        EXPECT_EQ(frames.back().bytes, good);
    }
}

TEST_F(TcpLinkTest, SendsDisconnectsAndSurvivesAGonePeer) {
    auto [adapter, peer] = link();
    Bytes frame = makeFrame(20, 0, 0);
    Buffer* buffer = frameBuffer(context.getBufferPool(), frame);
    // The client has a single link, so no address is needed to reach the peer. The buffer remains
    // the test's: it is sent again below and freed afterwards.
    ASSERT_EQ(adapter->send(NULL_ADDRESS, buffer), 200u);
    Bytes received(frame.size());
    std::uint32_t length = static_cast<std::uint32_t>(received.size());
    ASSERT_TRUE(LtIPv4TcpRecv(peer, received.data(), length));
    EXPECT_EQ(length, frame.size());
    EXPECT_EQ(received, frame);

    // The peer goes: writes fail with 503 (never a signal), the adapter notices the close.
    LtIPv4TcpCloseSocket(peer);
    peers.clear();
    // The first writes after the close may still succeed, because the local stack accepts them
    // until the peer's reset comes back. Fifty tries 2 ms apart allow about 100 ms for that.
    Result result = 200;
    for (int i = 0; i < 50 && result == lattice::kOk; ++i) {
        result = adapter->send(NULL_ADDRESS, buffer);
        LtThreadSleepMs(2);
    }
    EXPECT_EQ(result, 503u);
    // The adapter has already ended the link by itself, so there is nothing left to disconnect.
    EXPECT_EQ(adapter->disconnect(NULL_ADDRESS), 410u);
    context.getBufferPool().free(buffer);

    // A closed client connects again.
    CommAddress address;
    adapter->parseAddress(("127.0.0.1:" + std::to_string(port)).c_str(), address);
    EXPECT_EQ(adapter->connect(address), 200u);
    EXPECT_EQ(adapter->connect(address), 200u);
    LtIPv4SocketAddress from{};
    peers.push_back(LtIPv4TcpAccept(listener, from));
    EXPECT_EQ(adapter->disconnect(NULL_ADDRESS), 200u);
    EXPECT_EQ(adapter->disconnect(NULL_ADDRESS), 410u);
    // Without a link the answer is 503 whatever the buffer, so null will do here.
    EXPECT_EQ(adapter->send(NULL_ADDRESS, nullptr), 503u);
}

TEST_F(TcpLinkTest, RefusedConnectionAnswers504AndFullReceiverAnswers507) {
    auto adapter = link().first;
    // Gives up this adapter's place in the receiver, so that the four links made below fit.
    ASSERT_EQ(adapter->disconnect(NULL_ADDRESS), 200u);
    CommAddress closedPort;
    std::uint16_t unused = 0;
    // Opening and closing a listener yields a port number that is very likely unused, so the
    // connect is refused at once instead of running into a timeout.
    LtTcpSocket* holder = onFreePort(
        [](std::uint16_t p) { return LtIPv4TcpCreateServerSocket(loopback(), p); }, unused);
    LtIPv4TcpCloseSocket(holder);  // nothing listens there any more
    adapter->parseAddress(("127.0.0.1:" + std::to_string(unused)).c_str(), closedPort);
    EXPECT_EQ(adapter->connect(closedPort), 504u);

    // Four sockets fill the receiver; the fifth link is refused and its socket closed.
    std::vector<decltype(link())> links;
    for (int i = 0; i < 4; ++i) {
        links.push_back(link());
    }
    CommAddress address;
    adapter->parseAddress(("127.0.0.1:" + std::to_string(port)).c_str(), address);
    // The listener's backlog still accepts the TCP connection; the refusal comes from the full
    // receiver. The 410 that follows shows that no half-made link stays behind.
    EXPECT_EQ(adapter->connect(address), 507u);
    EXPECT_EQ(adapter->disconnect(NULL_ADDRESS), 410u);
}

TEST_F(TcpLinkTest, AdapterTraitsAndFixedAnswers) {
    auto adapter = link().first;
    EXPECT_STREQ(adapter->getName(), "TcpIpCl");
    EXPECT_EQ(adapter->getTraits().connectTimeoutMs, 1000u);
    EXPECT_EQ(adapter->getTraits().handshakeTimeoutMs, 1000u);
    EXPECT_EQ(adapter->getTraits().flags, CommAdapter::Traits::kInitiator);
    EXPECT_EQ(adapter->cancelConnect(NULL_ADDRESS, 504), 400u);
    EXPECT_EQ(adapter->cancelSend(nullptr, 408), 501u);
    // The override belongs to this adapter: its flags stay as they were, and the shared kTraits
    // still reads 1000 at the end.
    adapter->overrideTimeoutsForTest(50, 60);
    EXPECT_EQ(adapter->getTraits().connectTimeoutMs, 50u);
    EXPECT_EQ(adapter->getTraits().handshakeTimeoutMs, 60u);
    EXPECT_EQ(adapter->getTraits().flags, CommAdapter::Traits::kInitiator);
    EXPECT_EQ(TcpIpAdapter::kTraits.connectTimeoutMs, 1000u);
}

TEST_F(TcpLinkTest, ServerConnectionGetsARouteUntilItsLinkEnds) {
    std::uint16_t serverPort = 0;
    std::unique_ptr<TcpIpServer> server(onFreePort(
        [&](std::uint16_t p) { return TcpIpServer::create(loopback(), p, &context); }, serverPort));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->enable(), 200u);
    EXPECT_STREQ(server->getName(), "TcpIpSrv");

    CommAddress serverAddress;
    ASSERT_EQ(TcpIpAdapter::parseIpAddress(("127.0.0.1:" + std::to_string(serverPort)).c_str(),
                                           7809, serverAddress),
              200u);
    LtTcpSocket* peer = LtIPv4TcpConnect(TcpIpAdapter::toSocketAddress(serverAddress));
    ASSERT_NE(peer, nullptr);
    peers.push_back(peer);

    RoutingTableEntry route;
    // The server takes the connection on its own time, so the route is polled for.
    ASSERT_TRUE(waitFor([&] { return copyAnyRoute(route); }));
    // No handshake has taken place, so the route has an address but no valid serial, and it lacks
    // the initiator flag because the peer opened the link.
    EXPECT_FALSE(route.serial.isValid());
    EXPECT_EQ(route.routeState, ROUTE_STATE_NOT_CONNECTED);
    EXPECT_FALSE(route.flags & RoutingTableEntry::kFlagInitiator);
    ASSERT_NE(route.adapter, nullptr);  // lives until the peer closes
    EXPECT_STREQ(route.adapter->getName(), "TcpIpRmCl");
    EXPECT_EQ(route.adapter->getState(), CommAdapter::ADAPTER_ENABLED);

    Bytes hello = makeFrame(18, 0, 32);
    write(peer, hello);
    auto frames = context.waitForFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, hello);
    EXPECT_EQ(frames[0].address, route.address);

    // The peer closes: route and adapter go.
    LtIPv4TcpCloseSocket(peer);
    peers.clear();
    EXPECT_TRUE(waitFor([&] {
        LtRecursiveMutexLock(&context.mutex());
        bool gone = context.adapters().getFirst() == nullptr;
        LtRecursiveMutexUnlock(&context.mutex());
        return gone && anyRoute() == nullptr;
    }));
    EXPECT_EQ(server->disable(), 200u);
    EXPECT_EQ(server->disable(), 403u);
}

TEST_F(TcpLinkTest, AServerThatGoesRefusesPeersReconnectingAsTheirLinksEnd) {
    std::uint16_t serverPort = 0;
    std::unique_ptr<TcpIpServer> server(onFreePort(
        [&](std::uint16_t p) { return TcpIpServer::create(loopback(), p, &context); }, serverPort));
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->enable(), 200u);
    CommAddress serverAddress;
    ASSERT_EQ(TcpIpAdapter::parseIpAddress(("127.0.0.1:" + std::to_string(serverPort)).c_str(),
                                           7809, serverAddress),
              200u);
    for (int i = 0; i < 2; ++i) {
        LtTcpSocket* peer = LtIPv4TcpConnect(TcpIpAdapter::toSocketAddress(serverAddress));
        ASSERT_NE(peer, nullptr);
        peers.push_back(peer);
    }
    // Both links must have routes before the server goes, so that each peer has an established
    // link whose end it can wait for.
    ASSERT_TRUE(waitFor([&] {
        LtRecursiveMutexLock(&context.mutex());
        int routes = 0;
        for (std::uint16_t id = 1; id <= context.table().getSize(); ++id) {
            routes += context.table().getEntry(static_cast<std::uint8_t>(id)) != nullptr;
        }
        LtRecursiveMutexUnlock(&context.mutex());
        return routes == 2;
    }));

    // Each peer reconnects the moment its link ends, while the server may still be ending the
    // other one. Taken into the backlog of a listener that is about to close, the new link
    // would be reset at once: it must be refused instead.
    LtTcpSocket* again[2] = {nullptr, nullptr};
    std::vector<std::thread> reconnecting;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop variable changes. Each thread writes
        // just its own slot of again, so no lock is needed, and peers must stay unchanged until
        // the joins.
        reconnecting.emplace_back([&, i] {
            std::uint8_t byte = 0;
            std::uint32_t length = 1;
            // A length of 0 marks the end of the stream. The call overwrites length, so it is set
            // back to 1 before the next one.
            while (LtIPv4TcpRecv(peers[i], &byte, length) && length != 0) {
                length = 1;
            }
            again[i] = LtIPv4TcpConnect(TcpIpAdapter::toSocketAddress(serverAddress));
        });
    }
    // Destroying the server ends both links, which releases the two threads from their receive
    // loops.
    server.reset();
    for (std::thread& t : reconnecting) {
        t.join();
    }
    for (LtTcpSocket* socket : again) {
        EXPECT_EQ(socket, nullptr);
        if (socket != nullptr) {
            LtIPv4TcpCloseSocket(socket);
        }
    }
}

}  // namespace
}  // namespace lattice::test
