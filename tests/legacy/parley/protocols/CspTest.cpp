/*
 * Checks the CSP framing in CspProtocol and the routing by packet id in CspHost. Sending goes
 * straight through the protocol layer and is compared with the bytes the in-memory port recorded.
 * Receiving runs the other way: bytes are fed to the port, poll parses them, and handlers record
 * or count the packets. The last test repeats this while another thread polls and the port is
 * released and initialised again.
 */
#include "legacy/parley/base/ParleyTestSupport.h"

#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Parley;
using namespace parleytest;

namespace {

// The length is derived from the payload, which must fit both packet.data and one byte.
CspPacket makePacket(uint8_t id, const Bytes& payload) {
    CspPacket packet;
    packet.id = id;
    packet.length = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), packet.data);
    return packet;
}

struct Seen {
    std::vector<CspPacket> packets;
};

bool record(void* userData, CspPacket& packet, std::shared_ptr<CspHost> host) {
    EXPECT_NE(nullptr, host);
    static_cast<Seen*>(userData)->packets.push_back(packet);
    return true;
}

struct CspFixture : testing::Test {
    std::shared_ptr<MemoryPort> port = std::make_shared<MemoryPort>();
    std::shared_ptr<CspProtocol> csp = std::make_shared<CspProtocol>();
    Stack stack{{port, csp}};
    std::shared_ptr<CspHost> host = std::make_shared<CspHost>();
    void SetUp() override { host->initForPort(port); }
};

}  // namespace

TEST_F(CspFixture, SendsTheWorkedExamples) {
    // On the wire the id is followed by 00, the length and the payload, then the XOR of all of
    // them: 05^00^03^01^23^10 = 34.
    ASSERT_EQ(0, csp->transmitPacket(makePacket(5, {0x01, 0x23, 0x10})));
    ASSERT_EQ(0, csp->transmitPacket(makePacket(15, {})));
    EXPECT_EQ(
        (std::vector<Bytes>{{0x05, 0x00, 0x03, 0x01, 0x23, 0x10, 0x34}, {0x0F, 0x00, 0x00, 0x0F}}),
        port->writes);
    ProtocolPacket bytes;
    EXPECT_EQ(-1, csp->transmitPacket(&bytes));
    EXPECT_EQ(2u, port->writes.size());

    LogCapture log;
    // A layer outside any stack has nothing to write to, so transmitting fails and logs an error.
    CspProtocol alone;
    EXPECT_EQ(-1, alone.transmitPacket(makePacket(15, {})));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "CSP: missing lower layer"));
}

TEST_F(CspFixture, RoutesCheckedPacketsByIdOnThePollingThread) {
    LogCapture log;
    Seen seen, second;
    host->addHandler(2, &record, &seen);
    host->addHandler(2, &record, &second);  // the first registration stays
    host->addHandler(15, &record, &seen);

    const Bytes empty{0x0F, 0x00, 0x00, 0x0F};
    // Length 4 covers 01 23 01 AA; 8F is the XOR of the seven bytes before it.
    const Bytes read{0x02, 0x00, 0x04, 0x01, 0x23, 0x01, 0xAA, 0x8F};
    Bytes bad = read;
    bad.back() ^= 1;
    // Unknown id, a bad checksum (the next byte starts a new packet), then two in one buffer.
    port->feed(concat({{0x21, 0x00, 0x00, 0x21}, bad, empty, read}));
    EXPECT_EQ(0, host->poll(0));
    ASSERT_EQ(2u, seen.packets.size());
    EXPECT_EQ(15, seen.packets[0].id);
    EXPECT_EQ(0, seen.packets[0].length);
    EXPECT_EQ(2, seen.packets[1].id);
    EXPECT_EQ(4, seen.packets[1].length);
    EXPECT_EQ(0xAA, seen.packets[1].data[3]);
    EXPECT_EQ(0x8F, seen.packets[1].data[4]);  // the checksum is kept behind the payload
    EXPECT_TRUE(second.packets.empty());
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_DEBUG, "CspHost: Cannot find handler for packet with id 33"));

    // A packet split across polls.
    host->removeHandler(2);
    // Registering works now because the earlier handler was removed first.
    host->addHandler(2, &record, &second);
    port->feed(Bytes(read.begin(), read.begin() + 5));
    // Five of the eight bytes are no error: poll returns 0 and the layer keeps them until the rest
    // arrives.
    EXPECT_EQ(0, host->poll(0));
    port->feed(Bytes(read.begin() + 5, read.end()));
    EXPECT_EQ(0, host->poll(0));
    EXPECT_EQ(1u, second.packets.size());

    host->releasePort();
    EXPECT_EQ(-3, host->poll(0));
}

namespace {

std::atomic<int> gRouted{0};

// Counts empty packets as well, since the packets fed below have length 0.
bool count(void*, CspPacket&, std::shared_ptr<CspHost>) {
    ++gRouted;
    return true;
}

}  // namespace

// The owner stops and starts the host's port while the polling thread routes traffic: under
// the thread sanitizer nothing is reported, and the host never routes through a stopped stack.
TEST_F(CspFixture, AStopDuringTrafficIsSynchronised) {
    host->addHandler(15, &count, nullptr);
    const Bytes empty{0x0F, 0x00, 0x00, 0x0F};
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!done) {
            host->poll(0);
            ++polls;
        }
    });
    for (int i = 0; i < 500; ++i) {
        // Fed once before the release and once after it, so a packet that arrives while the host
        // is stopped must still be routed after the restart.
        port->feed(empty);
        host->releasePort();
        EXPECT_EQ(nullptr, host->getCspLayer());
        EXPECT_EQ(nullptr, host->getPort());
        port->feed(empty);
        host->initForPort(port);
        EXPECT_EQ(csp, host->getCspLayer());
        while (polls.load() < 2 * (i + 1)) std::this_thread::yield();
    }
    // The poller uses this test's locals by reference, so it must be joined before they go away.
    done = true;
    poller.join();
    // Routes what is still waiting in the port, within a bounded number of polls; 500 rounds of
    // two packets make 1000.
    for (int i = 0; i < 2000 && gRouted.load() < 1000; ++i) host->poll(0);
    EXPECT_EQ(1000, gRouted.load());
}
