/*
 * Tests the serial link below the adapter: how it puts frames on the line, finds them again in the
 * incoming bytes and recovers from disturbed input. Most tests open one link on a pseudo-terminal
 * and play the peer by writing raw bytes to the master; the cable test joins two links. Received
 * frames arrive at a collector, which copies them out of their pool buffers and queues them for
 * the test to wait on. The pool and collector have to outlive the link that uses them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/transport/PtyCable.h"
#include "lattice/middleware/transport/SerialLink.h"
#include "platform/serial/PtyPair.h"

using lattice::Buffer;
using lattice::BufferPool;
using lattice::DataMessageHeader;
using lattice::IBufferPool;
using lattice::Result;
using lattice::SerialLink;
using lattice::test::Cable;

namespace {

using Bytes = std::string;
using namespace std::chrono_literals;

// A middleware frame of the given type and request id around the payload.
Bytes frame(const Bytes& payload, std::uint8_t type = 3, std::uint16_t requestId = 0x1234) {
    // The header takes 6 bytes, so the result is payload.size() + 6 long, and the header carries
    // the payload's length, not the total.
    Bytes out(DataMessageHeader::kSize, '\0');
    DataMessageHeader::write(reinterpret_cast<std::uint8_t*>(out.data()), type, false,
                             static_cast<std::uint32_t>(payload.size()), requestId);
    return out + payload;
}

// What the line carries: the sync byte and seven filler bytes, 8 in all, in front of the
// middleware frame.
Bytes linkFrame(const Bytes& frameBytes) { return Bytes("\xD3") + Bytes(7, '\0') + frameBytes; }

// Steps of 7 repeat only after 256 bytes, so lost, doubled or shifted bytes change the comparison.
Bytes pattern(std::size_t length, char seed) {
    Bytes out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(seed + i * 7));
    return out;
}

// Collects what a link delivers, checking the buffer layout on the way.
class Collector : public SerialLink::IReceiver {
public:
    explicit Collector(IBufferPool& pool) : mPool(pool) {}

    // The receiver owns the buffer and has to free it, so the bytes are copied out first. A wrong
    // reserve is turned into a text that no expected frame equals, which makes the waiting test
    // fail.
    void onFrameReceived(Buffer* buffer) override {
        Bytes bytes;
        if (buffer->mReserve == SerialLink::kLinkHeaderSize) {
            bytes.assign(reinterpret_cast<const char*>(buffer->getPayload()), buffer->mLength);
        } else {
            bytes = "<bad reserve>";
        }
        mPool.free(buffer);
        std::lock_guard<std::mutex> lock(mMutex);
        mFrames.push_back(bytes);
        mCondition.notify_all();
    }

    // The next frame, or "<none>" when nothing arrives in time.
    Bytes next(std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is checked before waiting, so a frame queued before this call is not
        // missed.
        if (!mCondition.wait_for(lock, timeout, [this] { return !mFrames.empty(); })) {
            return "<none>";
        }
        Bytes front = mFrames.front();
        mFrames.pop_front();
        return front;
    }

private:
    IBufferPool& mPool;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<Bytes> mFrames;
};

Result sendFrame(SerialLink& link, IBufferPool& pool, const Bytes& frameBytes) {
    // The receive pool is the one whose buffers hold a 512-byte frame behind the link header.
    Buffer* buffer = pool.allocate(IBufferPool::CommReceive, SerialLink::kLinkHeaderSize,
                                   static_cast<std::uint32_t>(frameBytes.size()), 0);
    if (buffer == nullptr) return 507;
    std::memcpy(buffer->getPayload(), frameBytes.data(), frameBytes.size());
    const Result result = link.send(buffer);
    // send leaves the buffer with the caller, so it goes back to the pool whatever the result.
    pool.free(buffer);
    return result;
}

SerialLink::LineSettings at(std::uint32_t baudRate) {
    SerialLink::LineSettings settings;
    settings.baudRate = baudRate;
    settings.readTimeoutMs = 200;  // closing a link waits for one read time-out
    return settings;
}

// One link on a pseudo-terminal; the test plays the other end on the master.
class SerialLinkOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mPty.ok());
        mLink = SerialLink::open(mPty.slavePath().c_str(), at(512000), mPool, mCollector, 384);
        ASSERT_TRUE(mLink);
        mLink->enable();
    }

    lattice::Config mConfig;
    BufferPool mPool{mConfig};
    Collector mCollector{mPool};
    PtyPair mPty;
    // Declared last, so the link is destroyed first, while the terminal, collector and pool it
    // works with still exist.
    std::unique_ptr<SerialLink> mLink;
};

}  // namespace

class SerialLinkAcrossCable : public ::testing::TestWithParam<std::uint32_t> {};

// Sends the two extreme sizes one way, 6 bytes with an empty payload and 512 bytes with a payload
// of 506, and a hello-sized frame the other way. Order must be kept, and nothing may follow.
TEST_P(SerialLinkAcrossCable, FramesCrossInBothDirections) {
    lattice::Config config;
    BufferPool pool(config);
    Collector leftReceived(pool);
    Collector rightReceived(pool);
    Cable cable;
    ASSERT_TRUE(cable.left().ok() && cable.right().ok());
    auto left =
        SerialLink::open(cable.left().slavePath().c_str(), at(GetParam()), pool, leftReceived, 384);
    auto right = SerialLink::open(cable.right().slavePath().c_str(), at(GetParam()), pool,
                                  rightReceived, 384);
    ASSERT_TRUE(left && right);
    left->enable();
    right->enable();

    const Bytes smallest = frame("", 20, 0);
    // Payload byte 126 is 97 + 126 * 7 = 979, which as a byte is 0xD3, so the sync value also
    // occurs inside this frame and must not restart it.
    const Bytes largest = frame(pattern(506, 'a'));
    const Bytes hello = frame(pattern(32, '\x01'), 18, 0);
    EXPECT_EQ(200u, sendFrame(*left, pool, smallest));
    EXPECT_EQ(200u, sendFrame(*left, pool, largest));
    EXPECT_EQ(200u, sendFrame(*right, pool, hello));
    EXPECT_EQ(smallest, rightReceived.next());
    EXPECT_EQ(largest, rightReceived.next());
    EXPECT_EQ(hello, leftReceived.next());
    EXPECT_EQ("<none>", leftReceived.next(200ms));
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialLinkAcrossCable, ::testing::Values(512000u, 115200u));

// Fixes the line format on both sides. Sending a 46-byte frame must put exactly those bytes behind
// the 8-byte link header, 54 in all; receiving must accept other values in the seven filler bytes.
TEST_F(SerialLinkOnPty, LineCarriesSyncByteSevenZerosAndTheFrame) {
    const Bytes sent = frame(pattern(40, 'x'), 5, 0xBEEF);
    ASSERT_EQ(200u, sendFrame(*mLink, mPool, sent));
    EXPECT_EQ(linkFrame(sent), mPty.readMaster(sent.size() + 8));

    // The seven bytes after the sync byte are not examined.
    const Bytes received = frame(pattern(9, 'k'));
    ASSERT_TRUE(mPty.writeMaster(Bytes("\xD3\x01\x02\x03\x04\x05\x06\x07") + received));
    EXPECT_EQ(received, mCollector.next());
}

// The link header is written into the reserved space in front of the payload. A reserve of 4 is
// too short for its 8 bytes, so send answers 400 and nothing reaches the line.
TEST_F(SerialLinkOnPty, SendRefusesBuffersWithoutRoomForTheLinkHeader) {
    const Bytes bytes = frame("abc");
    Buffer* buffer = mPool.allocate(IBufferPool::General, 4, bytes.size(), 0);
    ASSERT_NE(nullptr, buffer);
    std::memcpy(buffer->getPayload(), bytes.data(), bytes.size());
    EXPECT_EQ(400u, mLink->send(buffer));
    mPool.free(buffer);
    EXPECT_EQ(400u, mLink->send(nullptr));
    EXPECT_EQ("", mPty.readMaster(1, 100));
}

TEST_F(SerialLinkOnPty, ResynchronisesAfterNoise) {
    // These 14 bytes are a link header and a frame header that announces 507 payload bytes: 507 +
    // 6 = 513, one more than the largest frame. The link has to reject the length rather than wait
    // for the payload.
    Bytes oversized(14, '\0');
    oversized[0] = '\xD3';
    DataMessageHeader::write(reinterpret_cast<std::uint8_t*>(&oversized[8]), 3, false, 507, 1);
    Bytes unsynced = linkFrame(frame("zz"));
    unsynced[0] = '\x55';

    // Fourteen bytes of sync and zeros fill both headers exactly. The length field reads 0, so the
    // six zero bytes of the frame header are delivered as a complete frame.
    const Bytes zeros(6, '\0');
    const struct {
        const char* name;
        Bytes noise;
        Bytes deliveredFirst;  // what the link alone cannot tell from a frame
    } cases[] = {
        {"a few stray bytes", Bytes("\x01\x02\x03", 3), ""},
        {"more than a header of noise", pattern(37, '\x10'), ""},
        {"a frame of 513 bytes announced", oversized, ""},
        {"a frame without its sync byte", unsynced, ""},
        // The frame check behind the link refuses it; the link only passes it on.
        {"a sync byte and zeros", Bytes("\xD3") + Bytes(13, '\0'), zeros},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes good = frame(pattern(50, c.name[2]));
        ASSERT_TRUE(mPty.writeMaster(c.noise + linkFrame(good)));
        if (!c.deliveredFirst.empty()) {
            EXPECT_EQ(c.deliveredFirst, mCollector.next());
        }
        EXPECT_EQ(good, mCollector.next());
        // Makes sure no remains of this case are delivered during the next one.
        EXPECT_EQ("<none>", mCollector.next(100ms));
    }
}

// A frame that stops arriving is given up after the read time-out and counted, and the next sync
// byte starts afresh. A cut at 10 leaves 2 bytes of the frame header; a cut at 30 leaves both
// headers, 14 bytes, and 16 of the 100 payload bytes.
TEST(SerialLink, SilenceInsideAFrameDropsItAndTheNextFrameArrives) {
    lattice::Config config;
    BufferPool pool(config);
    Collector collector(pool);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialLink::LineSettings settings = at(512000);
    settings.readTimeoutMs = 100;
    auto link = SerialLink::open(pty.slavePath().c_str(), settings, pool, collector, 384);
    ASSERT_TRUE(link);
    link->enable();

    const Bytes started = linkFrame(frame(pattern(100, 'p')));
    const Bytes good = frame(pattern(12, 'g'));
    // Cut inside the link and frame headers, then inside the payload.
    for (std::size_t cut : {std::size_t{10}, std::size_t{30}}) {
        SCOPED_TRACE(cut);
        const std::uint64_t before = link->abandonedFrames();
        ASSERT_TRUE(pty.writeMaster(started.substr(0, cut)));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The good frame may be written only after the drop is counted; sent earlier, its bytes
        // would be taken as the rest of the unfinished frame.
        while (link->abandonedFrames() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(before + 1, link->abandonedFrames());
        ASSERT_TRUE(pty.writeMaster(linkFrame(good)));
        EXPECT_EQ(good, collector.next());
    }
}

// Disabling stops delivery without closing the link, so the same link can be enabled again and
// must then deliver new frames.
TEST_F(SerialLinkOnPty, DisabledLinkDeliversNothingUntilEnabledAgain) {
    mLink->disable();
    ASSERT_TRUE(mPty.writeMaster(linkFrame(frame("one"))));
    EXPECT_EQ("<none>", mCollector.next(300ms));

    // Whether "one" was dropped or waits in the line depends on where the reader was.
    mLink->enable();
    const Bytes second = frame("two");
    ASSERT_TRUE(mPty.writeMaster(linkFrame(second)));
    Bytes received = mCollector.next();
    if (received == frame("one")) received = mCollector.next();
    EXPECT_EQ(second, received);
}

// A missing device and a null path both yield an empty pointer, which callers must check before
// enabling the link.
TEST(SerialLink, PortThatCannotBeOpenedGivesNoLink) {
    lattice::Config config;
    BufferPool pool(config);
    Collector collector(pool);
    EXPECT_FALSE(SerialLink::open("/nonexistent/tty", at(512000), pool, collector, 384));
    EXPECT_FALSE(SerialLink::open(nullptr, at(512000), pool, collector, 384));
}
