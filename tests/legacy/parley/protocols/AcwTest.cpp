/*
 * Checks how AcwProtocol turns commands into bytes and reply bytes back into packets, and how
 * AcwHost hands those packets to handlers registered by command. Layer tests either transmit
 * through the fixture's stack and compare the port's writes, or push raw bytes into a separate
 * AcwProtocol and drain what it received. Host tests feed the in-memory port, call poll and then
 * look at what the handlers recorded. The host has to be initialised for the port before it can
 * route, and poll returns -3 once the port is released.
 */
#include "legacy/parley/base/ParleyTestSupport.h"

#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Parley;
using namespace parleytest;

namespace {

// The length argument counts only when data is empty; otherwise the data's size replaces it. So {}
// with 0x10 gives length 16 and no data, while {0xAB, 0xCD} gives length 2. The data must fit
// packet.data.
AcwPacket makePacket(uint8_t command, uint8_t high = 0, uint8_t low = 0, const Bytes& data = {},
                     uint8_t length = 0) {
    AcwPacket packet;
    packet.command = command;
    packet.addressHigh = high;
    packet.addressLow = low;
    packet.length = data.empty() ? length : static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), packet.data);
    return packet;
}

uint8_t xorOf(const Bytes& bytes) {
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum ^= b;
    return sum;
}

// Appends the XOR of all bytes before it: 08 01 05 becomes 08 01 05 0C.
Bytes withChecksum(Bytes bytes) {
    bytes.push_back(xorOf(bytes));
    return bytes;
}

struct Seen {
    std::vector<AcwPacket> packets;
};

// Keeps a copy, so a test can inspect the packets after poll has returned. userData must be the
// Seen passed to addHandler.
bool record(void* userData, AcwPacket& packet, std::shared_ptr<AcwHost> host) {
    EXPECT_NE(nullptr, host);
    static_cast<Seen*>(userData)->packets.push_back(packet);
    return true;
}

struct AcwFixture : testing::Test {
    std::shared_ptr<MemoryPort> port = std::make_shared<MemoryPort>();
    std::shared_ptr<AcwProtocol> acw = std::make_shared<AcwProtocol>();
    // Declared after port and acw because members are initialised in order and the stack is built
    // from both, lowest layer first.
    Stack stack{{port, acw}};
    std::shared_ptr<AcwHost> host = std::make_shared<AcwHost>();
    void SetUp() override {
        // With the normal pause, a command sent after a reply would be held back; the pacing test
        // sets the pause again itself.
        acw->setReplyPause(std::chrono::milliseconds(0));
        host->initForPort(port);
    }
    // Parses with a layer of its own, so bytes or packets left from one call cannot reach the
    // next, and the fixture's host takes no part.
    std::vector<AcwPacket> receive(const Bytes& bytes) {
        AcwProtocol layer;
        layer.setReplyPause(std::chrono::milliseconds(0));
        feedInChunks(layer, bytes, {});
        std::vector<AcwPacket> packets;
        AcwPacket packet;
        while (layer.getReceivedPacket(packet)) packets.push_back(packet);
        return packets;
    }
};

}  // namespace

TEST_F(AcwFixture, SendsTheWorkedExamples) {
    const AcwPacket requests[] = {
        makePacket(5, 0x01, 0x23, {}, 0x10),     makePacket(7), makePacket(8), makePacket(9),
        makePacket(6, 0x00, 0x10, {0xAB, 0xCD}), makePacket(3)};
    for (const AcwPacket& request : requests) ASSERT_EQ(0, acw->transmitPacket(request));
    // The last byte is the XOR of those before it, as in 05^01^23^10 = 37. Command 6 takes its
    // length byte 02 from the data size, and command 3 goes out as a single zero with no checksum.
    EXPECT_EQ((std::vector<Bytes>{{0x05, 0x01, 0x23, 0x10, 0x37},
                                  {0x07, 0xA5, 0xA2},
                                  {0x08, 0xA5, 0xAD},
                                  {0x09, 0xA5, 0xAC},
                                  withChecksum({0x06, 0x00, 0x10, 0x02, 0xAB, 0xCD}),
                                  {0x00}}),
              port->writes);
    // A plain ProtocolPacket is refused, since this layer only sends its own packet type.
    ProtocolPacket bytes;
    EXPECT_EQ(-1, acw->transmitPacket(&bytes));
}

TEST_F(AcwFixture, StoresRepliesByTheirLayout) {
    struct Case {
        const char* name;
        Bytes wire;
        Bytes stored;  // command, address high, address low, length, first data bytes
    };
    // The write reply has length 0x10 but no sixteen bytes follow: its checksum 06^01^23^10 = 34
    // comes right after the header. In the memory acknowledgement 23 is left out of the sum,
    // giving 05^01^A5 = A1.
    const Case cases[] = {
        {"profile reply",
         withChecksum({0x08, 0x02, 0x11, 0x22}),
         {0x08, 0x00, 0x00, 0x02, 0x11, 0x22}},
        {"write reply covers only its header",
         withChecksum({0x06, 0x01, 0x23, 0x10}),
         {0x06, 0x01, 0x23, 0x10, 0x10}},
        {"write enable acknowledgement", {0x07, 0xA5, 0xA2}, {0x07, 0x00, 0xA5, 0x00}},
        // The received second address byte is replaced by A5 and not covered.
        {"memory acknowledgement",
         {0x05, 0x01, 0x23, 0xA5, 0x05 ^ 0x01 ^ 0xA5},
         {0x05, 0x01, 0xA5, 0x00}},
        {"memory reply",
         withChecksum({0x05, 0x01, 0x23, 0x02, 0x44, 0x55}),
         {0x05, 0x01, 0x23, 0x02, 0x44, 0x55}},
        {"leading bytes that start no reply",
         concat({{0x03, 0x01, 0xFF}, withChecksum({0x09, 0x00})}),
         {0x09, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packets = receive(c.wire);
        ASSERT_EQ(1u, packets.size());
        const AcwPacket& p = packets[0];
        Bytes stored{p.command, p.addressHigh, p.addressLow, p.length};
        // The first four entries of stored are header fields, so each case needs at least four; a
        // case with exactly four compares no data.
        stored.insert(stored.end(), p.data, p.data + (c.stored.size() - 4));
        EXPECT_EQ(c.stored, stored);
    }
    Bytes bad = withChecksum({0x08, 0x01, 0x11});
    // One flipped bit in the checksum must be enough to lose the packet.
    bad.back() ^= 1;
    EXPECT_TRUE(receive(bad).empty());
}

TEST_F(AcwFixture, RepliesLongerThanTheDataAreaAreDropped) {
    LogCapture log;
    // 34 data bytes still fit and are delivered, which sets this case apart from the 40 below.
    Bytes data(34, 0x11);
    EXPECT_EQ(1u, receive(withChecksum(concat({{0x08, 34}, data}))).size());
    // 40 announced bytes: the checksum would cover bytes that were never stored.
    Bytes longer(40, 0x22);
    EXPECT_TRUE(receive(withChecksum(concat({{0x05, 0x00, 0x00, 40}, longer}))).empty());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "AcwProtocol - Serial port errors !"));
    // A reply after it is read again from its first byte.
    EXPECT_EQ(1u, receive(concat({withChecksum(concat({{0x05, 0x00, 0x00, 40}, longer})),
                                  withChecksum({0x08, 0x01, 0x33})}))
                      .size());
}

TEST_F(AcwFixture, EachPollEndsItsBurstWithAnEmptyCopy) {
    Seen seen;
    host->addHandler(8, &record, &seen);
    port->feed(concat({withChecksum({0x08, 0x02, 0x01, 0x02}),
                       withChecksum({0x08, 0x02, 0x03, 0x04}), withChecksum({0x08, 0x01, 0x05})}));
    // One poll drains all three replies, then the handler gets a fourth call: same command, length
    // 0, and the command number 8 in data[0].
    EXPECT_EQ(0, host->poll(0));
    ASSERT_EQ(4u, seen.packets.size());
    EXPECT_EQ(0x05, seen.packets[2].data[0]);
    EXPECT_EQ(8, seen.packets[3].command);
    EXPECT_EQ(0, seen.packets[3].length);
    EXPECT_EQ(8, seen.packets[3].data[0]);

    EXPECT_EQ(0, host->poll(0));  // nothing routed, no copy
    EXPECT_EQ(4u, seen.packets.size());
    host->releasePort();
    EXPECT_EQ(-3, host->poll(0));
}

// The pause after a reply paces the next command; the replies themselves are read without it,
// however many come.
TEST_F(AcwFixture, TheNextCommandWaitsOutThePauseAfterAReplyButReadingDoesNot) {
    acw->setReplyPause(AcwProtocol::kReplyPause);
    const Bytes reply = withChecksum({0x07, 0x00});
    // Taken before the replies are fed, so the time measured to the write can only be longer than
    // the pause itself.
    const auto start = std::chrono::steady_clock::now();
    port->feed(concat({reply, reply, reply, reply, reply}));
    EXPECT_EQ(0, host->poll(0));
    // Five replies are read in less than one pause, so reading cannot be pausing between them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, AcwProtocol::kReplyPause);
    ASSERT_EQ(0, acw->transmitPacket(makePacket(7)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, AcwProtocol::kReplyPause);
    EXPECT_EQ(1u, port->writes.size());
}

namespace {

// The counter is atomic because the polling thread raises it while the test thread may read it.
bool countPart(void* userData, AcwPacket& packet, std::shared_ptr<AcwHost>) {
    // The host's empty copy after each burst is not a part of its own.
    if (packet.length > 0) ++*static_cast<std::atomic<int>*>(userData);
    return true;
}

}  // namespace

// The owner stops and starts the host's port while the polling thread routes traffic: under
// the thread sanitizer nothing is reported, and the host never routes through a stopped stack.
TEST_F(AcwFixture, AStopDuringTrafficIsSynchronised) {
    std::atomic<int> routed{0};
    host->addHandler(8, &countPart, &routed);
    const Bytes part = withChecksum({0x08, 0x01, 0x05});
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!done) {
            host->poll(0);
            ++polls;
        }
    });
    for (int i = 0; i < 500; ++i) {
        // Each round feeds one part before the release and one while the host has no port. Both
        // stay in the port until a later poll, so 500 rounds must route 1000 parts.
        port->feed(part);
        host->releasePort();
        EXPECT_EQ(nullptr, host->getAcwLayer());
        EXPECT_EQ(nullptr, host->getPort());
        port->feed(part);
        // After the restart the loop waits until the total of polls reaches twice the rounds done,
        // so the stops cannot run far ahead of the poller. Polls that fail count too.
        host->initForPort(port);
        EXPECT_EQ(acw, host->getAcwLayer());
        while (polls.load() < 2 * (i + 1)) std::this_thread::yield();
    }
    done = true;
    poller.join();
    // Parts still in the port when the poller ended are drained here; the bound keeps a lost part
    // from hanging the test. Exactly 1000 means none was lost or routed twice.
    for (int i = 0; i < 2000 && routed.load() < 1000; ++i) host->poll(0);
    EXPECT_EQ(1000, routed.load());
}
