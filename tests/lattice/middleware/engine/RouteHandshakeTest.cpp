// Routes through the communication context on links without sockets: a serial line on
// pseudo-terminals with a scripted peer at the other end, and an adapter that records what it
// is asked, for the frame checks and the state machine's answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/engine/CommTestPeer.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/transport/CommAdapterFakes.h"
#include "lattice/middleware/transport/IpTestSupport.h"
#include "lattice/middleware/transport/PtyCable.h"
#include "lattice/middleware/transport/SerialAdapter.h"
#include "platform/serial/PtyPair.h"

namespace lattice::test {
namespace {

// Both initialize calls use this serial, and the first test expects to find it in the hello that
// goes over the line.
constexpr const char* kOwnSerial = "ROUTETEST1";

// Disables the adapter before dropping the reference that the pointer holds. Adapters are locals
// of the test bodies, so this runs before TearDown shuts the middleware down. unique_ptr skips the
// deleter when it is null.
struct AdapterDeleter {
    void operator()(CommAdapter* adapter) const {
        adapter->disable(true);
        adapter->releaseReference();
    }
};
using AdapterPtr = std::unique_ptr<CommAdapter, AdapterDeleter>;

// Both ends of a cable go through here and so share the same line settings. A failed create leaves
// the pointer null, which callers must assert on before use.
AdapterPtr openSerial(const PtyPair& pty, ICommAdapterContext* context) {
    return AdapterPtr(SerialAdapter::create(pty.slavePath().c_str(), 512000, LT_SERIAL_DATA_BITS_8,
                                            LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                            LT_SERIAL_FLOW_CONTROL_NONE, context));
}

bool logged(const std::vector<std::string>& lines, const char* text) {
    return std::any_of(lines.begin(), lines.end(), [text](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Gives each test a freshly initialized middleware, so no route survives from one test to the
// next.
class RouteHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        LtSetSystemEventLogging(COMM, 1);
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(lattice::initialize(kOwnSerial, Config()), 200u);
    }
    void TearDown() override {
        lattice::shutdown();
        LtSetSystemEventLogging(COMM, 0);
    }

    // Usable only between initialize and shutdown, since the pointer is dereferenced unchecked.
    // Call it afresh after a restart instead of keeping the reference.
    static LatticeCommunication& comm() { return *Lattice::getInstance().getCommunication(); }

    // A copy of the entry behind a handle; state NOT_USED when it does not resolve.
    static RoutingTableEntry entryOf(RoutingTableEntryHandle handle) {
        RoutingTable& table = comm().getRoutingTable();
        // The pointer from getEntry is used only while the mutex is held, because other threads
        // change the table. The copy gives the caller fields that all belong to one moment.
        LtRecursiveMutexLock(&table.getMutex());
        const RoutingTableEntry* entry = table.getEntry(handle);
        RoutingTableEntry copy = entry != nullptr ? *entry : RoutingTableEntry{};
        LtRecursiveMutexUnlock(&table.getMutex());
        return copy;
    }
    // Locks and looks up anew on every call, so it suits polling, but two calls may see different
    // states. Use entryOf to compare several fields.
    static RouteState stateOf(RoutingTableEntryHandle handle) { return entryOf(handle).routeState; }
};

TEST_F(RouteHandshakeTest, SerialRouteReachesEstablishedWithThePeerAcrossTheLine) {
    // The cable and peerSide are declared before the adapters and so outlive them: each adapter is
    // disabled while its line and context still exist.
    Cable cable;
    FakeCommContext peerSide;
    AdapterPtr local = openSerial(cable.left(), nullptr);  // reports to LT_COMM
    // This end reports to peerSide instead of the middleware, so nothing answers the hello until
    // the test sends the acknowledgement itself.
    AdapterPtr peer = openSerial(cable.right(), &peerSide);
    ASSERT_TRUE(local && peer);
    // The peer listens before the local side is enabled, so the first hello finds a reader.
    ASSERT_EQ(200u, peer->enable());

    RoutingTableEntryHandle handle;
    // The route is added while the adapter is still disabled. Enabling the adapter is what sets
    // the connection going.
    ASSERT_EQ(200u, local->addRoute(nullptr, "SERPEER1", 0, false, handle));
    ASSERT_EQ(200u, local->enable());

    // The route connects at once and sends its hello over the line.
    const auto frames = peerSide.waitForFrames(1, 3000);
    ASSERT_EQ(1u, frames.size());
    // Type 18 is a hello and 19 its acknowledgement. The frame header takes 6 bytes, so the
    // message body is read from offset 6.
    ASSERT_EQ(18, typeOf(frames[0].bytes));
    HelloMessage hello;
    ASSERT_TRUE(HelloMessage::read(frames[0].bytes.data() + 6, frames[0].bytes.size() - 6, hello));
    EXPECT_TRUE(hello.serial == kOwnSerial);
    EXPECT_EQ(HelloMessage::linkFlagsOf(6), hello.linkFlags);
    EXPECT_EQ(ROUTE_STATE_HANDSHAKING, stateOf(handle));

    // The peer acknowledges as a serial device does: no keep-alive, no reconnection.
    const Bytes ack = helloFrame(19, "SERPEER1", 9, 9, HelloMessage::linkFlagsOf(0x05));
    // Sent with the line's link header reserved in front, as the route layer does.
    Buffer* buffer =
        peer->getBufferPool().allocate(IBufferPool::General, peer->getTraits().linkHeaderSize,
                                       static_cast<std::uint32_t>(ack.size()), 0);
    ASSERT_NE(nullptr, buffer);
    std::memcpy(buffer->getPayload(), ack.data(), ack.size());
    buffer->mLength = static_cast<std::uint16_t>(ack.size());
    // The result must be 200, not 202: with 202 the adapter would still hold the buffer, and
    // freeing it on the next line would be too early.
    ASSERT_EQ(200u, peer->send(NULL_ADDRESS, buffer));
    peer->getBufferPool().free(buffer);
    // The acknowledgement arrives on another thread, so the state has to be polled.
    ASSERT_TRUE(eventually([&] { return stateOf(handle) == ROUTE_STATE_ESTABLISHED; }));
    // One copy serves both checks, so the flag and the timer are seen at the same moment.
    const RoutingTableEntry entry = entryOf(handle);
    EXPECT_EQ(0, entry.flags & RoutingTableEntry::kFlagKeepAlive);
    EXPECT_FALSE(entry.isTimerArmed());
}

TEST_F(RouteHandshakeTest, SerialRouteWithoutAnswerTimesOutAndRests) {
    Cable cable;
    AdapterPtr local = openSerial(cable.left(), nullptr);
    ASSERT_TRUE(local);
    // Set before enable, so that the handshake which enable starts already runs with the short
    // timeouts.
    local->overrideTimeoutsForTest(200, 200);
    // Capturing starts before the handshake, so the timeout message cannot slip by unseen.
    DebugCapture capture;

    RoutingTableEntryHandle handle;
    ASSERT_EQ(200u, local->addRoute(nullptr, "SERPEER2", 0, false, handle));
    ASSERT_EQ(200u, local->enable());
    // Seeing HANDSHAKING first shows that the later NOT_CONNECTED comes from the failed attempt
    // and is not a state from before it.
    ASSERT_TRUE(eventually([&] { return stateOf(handle) == ROUTE_STATE_HANDSHAKING; }));
    ASSERT_TRUE(eventually([&] { return stateOf(handle) == ROUTE_STATE_NOT_CONNECTED; }, 3000));
    EXPECT_TRUE(logged(capture.take(), "Handshake timeouted"));
    // No hello set the peer's permission to reconnect: the route waits for one.
    EXPECT_FALSE(entryOf(handle).isTimerArmed());
}

// An adapter whose sends are recorded; its links always open.
class RecordingAdapter final : public CommAdapter {
public:
    static constexpr Traits kTraits{1000, 1000, Traits::kInitiator, 0, "Rec"};

    explicit RecordingAdapter(ICommAdapterContext* context) : CommAdapter(kTraits, context) {}

    // The first character becomes the address, so text starting with "a" gives addressOf('a').
    // Null text gives addressOf(0).
    Result parseAddress(const char* text, CommAddress& address) override {
        address = addressOf(static_cast<std::uint8_t>(text != nullptr ? text[0] : 0));
        return 200;
    }
    Result formatAddress(const CommAddress&, std::size_t, char*) override { return 200; }
    Result connect(const CommAddress&) override { return 200; }
    // connect completes at once, so there is never a pending attempt to cancel.
    Result cancelConnect(const CommAddress&, Result) override { return 400; }
    Result disconnect(const CommAddress&) override { return mDisconnect; }
    // Records the frame, answers with mSendResult and then runs the hook, if one is set, on the
    // sending thread.
    Result send(const CommAddress&, Buffer* buffer) override {
        std::function<void()> hook;
        Result result;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The bytes are copied because the buffer belongs to the sender and may be reused once
            // the send is over.
            mSent.emplace_back(buffer->getPayload(), buffer->getPayload() + buffer->mLength);
            result = mSendResult;
            // 202 means the send is still going on: the buffer stays in use until onSendCompleted
            // is called for it. With other results it is not kept.
            if (result == 202) {
                mHeld.push_back(buffer);
            }
            // Swapping with an empty function clears mOnSend, so a hook runs for one send only.
            hook.swap(mOnSend);
        }
        // Runs after the lock is released, since a hook may send again and mMutex is not
        // recursive.
        if (hook) {
            hook();
        }
        return result;
    }
    // Completes the oldest send the adapter still holds.
    void completeOne() {
        // At least one send must have been answered 202 and not yet completed, as front() on an
        // empty vector is undefined.
        Buffer* buffer = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            buffer = mHeld.front();
            mHeld.erase(mHeld.begin());
        }
        // Called without the lock: a completion can let a waiting sender go on, and its send takes
        // mMutex again.
        onSendCompleted(buffer, 200);
    }
    // Replaces a hook that has not run yet.
    void onNextSend(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOnSend = std::move(hook);
    }
    // Cancelling is refused, so a held buffer is given back only through completeOne.
    Result cancelSend(Buffer*, Result) override { return 501; }
    Result enableAdapter() override { return 200; }
    Result disableAdapter() override { return 200; }

    // Returns a copy, because sends on other threads may append while the test looks at the
    // frames.
    std::vector<Bytes> sent() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }

    // Atomic because tests change it without the lock while other threads may be sending.
    std::atomic<Result> mSendResult{200};
    std::atomic<Result> mDisconnect{200};

private:
    // Guards the three members below.
    std::mutex mMutex;
    std::vector<Bytes> mSent;
    std::vector<Buffer*> mHeld;
    std::function<void()> mOnSend;
};

TEST_F(RouteHandshakeTest, ReceivedFramesAreCheckedAndNeedAnEstablishedRoute) {
    AdapterPtr adapter(new RecordingAdapter(nullptr));
    auto& recorder = static_cast<RecordingAdapter&>(*adapter);
    ASSERT_EQ(200u, adapter->enable());
    IBufferPool& pool = adapter->getBufferPool();
    const CommAddress a = addressOf('a');
    // The checks run on the calling thread, so each verdict comes back directly as the result.
    const auto receive = [&](const Bytes& frame) {
        return adapter->onDataReceived(a, frameBuffer(pool, frame));
    };

    EXPECT_EQ(502u, receive(frameOf(20, 0, {})));        // keep-alive from nobody
    EXPECT_EQ(502u, receive(helloFrame(19, "PEERR1")));  // acknowledgement from nobody
    Bytes shortByOne = frameOf(13, 1, {1, 2, 3});
    // Byte 2 carries the payload length. The frame is 6 + 3 = 9 bytes long but now claims 6 + 4 =
    // 10.
    shortByOne[2] = 4;
    EXPECT_EQ(400u, receive(shortByOne));
    Bytes badStart = frameOf(13, 1, {1, 2, 3});
    badStart[0] = 0x5A;
    EXPECT_EQ(400u, receive(badStart));
    Bytes routed = frameOf(13, 1, Bytes(30, 0));
    // Only this bit differs from a well-formed frame, and the answer is 501 instead of the 400
    // given to malformed ones.
    routed[1] |= 0x80;
    EXPECT_EQ(501u, receive(routed));
    Bytes truncatedHello = helloFrame(18, "PEERR1");
    // Cut to 20 bytes with the length set to 20 - 6 = 14, the frame is consistent in itself. The
    // refusal must therefore come from reading the hello body.
    truncatedHello.resize(20);
    truncatedHello[2] = 14;
    EXPECT_EQ(400u, receive(truncatedHello));

    // A hello adds the route and is acknowledged; then data is taken.
    EXPECT_EQ(200u, receive(helloFrame(18, "PEERR1")));
    const std::vector<Bytes> sent = recorder.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(19, typeOf(sent.back()));
    EXPECT_EQ(200u, receive(frameOf(20, 0, {})));  // keep-alive: liveness refreshed, dropped

    // With the adapter refusing to send, a keep-alive failure drops the route.
    comm().setTimingForTest(100, 5000, 60000);
    recorder.mSendResult = 503;
    // The hello created this route, so the test has no handle and finds the entry by the peer's
    // serial.
    KelvorSerial serial;
    serial.reset("PEERR1");
    ASSERT_TRUE(eventually([&] {
        RoutingTable& table = comm().getRoutingTable();
        LtRecursiveMutexLock(&table.getMutex());
        const RoutingTableEntry* entry = table.getEntry(serial);
        // A vanished entry does not count: the route must still be in the table, but not
        // connected.
        const bool down = entry != nullptr && entry->routeState == ROUTE_STATE_NOT_CONNECTED;
        LtRecursiveMutexUnlock(&table.getMutex());
        return down;
    }));
    // The same frame was taken while the route was established. An entry alone is not enough.
    EXPECT_EQ(502u, receive(frameOf(20, 0, {})));
}

TEST_F(RouteHandshakeTest, GracefullyDisabledAdapterTakesItsLiveRouteDownAndKeepsItDown) {
    AdapterPtr adapter(new RecordingAdapter(nullptr));
    ASSERT_EQ(200u, adapter->enable());
    // The incoming hello alone establishes the route, without a handshake started from this side.
    ASSERT_EQ(200u, adapter->onDataReceived(addressOf('a'), frameBuffer(adapter->getBufferPool(),
                                                                        helloFrame(18, "PEERD1"))));
    KelvorSerial serial;
    serial.reset("PEERD1");
    // Looks the route up by serial on each call and gives NOT_USED when there is no entry.
    const auto state = [&] {
        RoutingTable& table = comm().getRoutingTable();
        LtRecursiveMutexLock(&table.getMutex());
        const RoutingTableEntry* entry = table.getEntry(serial);
        const RouteState s = entry != nullptr ? entry->routeState : ROUTE_STATE_NOT_USED;
        LtRecursiveMutexUnlock(&table.getMutex());
        return s;
    };
    ASSERT_EQ(ROUTE_STATE_ESTABLISHED, state());
    DebugCapture capture;
    ASSERT_EQ(200u, adapter->disable(false));
    ASSERT_TRUE(eventually([&] { return state() == ROUTE_STATE_ADAPTER_DISABLED; }));
    EXPECT_TRUE(logged(capture.take(), "Adapter is being disabled"));
    // Enabled again, it reconnects at once.
    ASSERT_EQ(200u, adapter->enable());
    // The recorder never answers the new hello, so HANDSHAKING lasts long enough for polling to
    // see it.
    EXPECT_TRUE(eventually([&] { return state() == ROUTE_STATE_HANDSHAKING; }));
}

TEST_F(RouteHandshakeTest, SendRequestsRunOutWithoutEverBlockingTheCommThread) {
    AdapterPtr adapter(new RecordingAdapter(nullptr));
    auto& recorder = static_cast<RecordingAdapter&>(*adapter);
    // Long timeouts keep the held sends from expiring while the test waits on purpose.
    adapter->overrideTimeoutsForTest(10000, 10000);
    ASSERT_EQ(200u, adapter->enable());
    ASSERT_EQ(200u, adapter->onDataReceived(addressOf('a'), frameBuffer(adapter->getBufferPool(),
                                                                        helloFrame(18, "PEERS1"))));
    KelvorSerial serial;
    serial.reset("PEERS1");
    RoutingTable& table = comm().getRoutingTable();
    LtRecursiveMutexLock(&table.getMutex());
    const std::uint8_t routeId = table.getEntry(serial)->remoteLatticeIdInLocalScope;
    LtRecursiveMutexUnlock(&table.getMutex());

    // The adapter keeps every frame: each result holds its send request.
    recorder.mSendResult = 202;
    // Builds a handled GET whose client lies behind the route, so that its result has to go out
    // through the adapter.
    const auto sendResult = [&](std::uint16_t requestId) {
        const Request request(Request::KIND_HANDLED, REQUEST_GET, requestId,
                              ClientId(1, routeId, 0, 0), ResourceId(1, 0, 1, 0));
        return comm().dispatchClientResult(request, 200, Value::Empty);
    };
    // SetUp initialized with a default Config, so this is the limit in force.
    const std::uint16_t capacity = Config().mMaxSendRequests;
    for (std::uint16_t i = 0; i < capacity; ++i) {
        ASSERT_EQ(202u, sendResult(i));
    }
    // One frame per result, plus the acknowledgement of the hello recorded earlier.
    ASSERT_TRUE(eventually([&] { return recorder.sent().size() >= capacity + 1u; }));

    // Another thread waits for a free request; LT_COMM itself is answered 507 at once.
    std::atomic<Result> fromComm{0};
    // Set before the caller starts, so it fires on the caller's frame. By then the caller has
    // taken the one freed request, none is left, and result 500 cannot be sent.
    recorder.onNextSend([&] { fromComm = sendResult(500); });
    std::atomic<Result> waiting{0};
    std::thread caller([&] { waiting = sendResult(100); });
    // Gives the thread time to reach its wait. A result still at 0 afterwards means that the call
    // has not returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, waiting.load());
    // Frees exactly one send request, which lets the waiting caller through with 202.
    recorder.completeOne();
    caller.join();
    EXPECT_EQ(202u, waiting.load());
    // The caller may return before LT_COMM has sent its frame and run the hook, so joining it is
    // not enough.
    EXPECT_TRUE(eventually([&] { return fromComm.load() != 0; }));
    EXPECT_EQ(507u, fromComm.load());
}

TEST_F(RouteHandshakeTest, FullTableRefusesAHelloFromANewAddress) {
    // The IP receiver comes and goes with the middleware.
    EXPECT_NE(nullptr, IpReceiver::getInstance());
    // The table size is passed to initialize, so the instance from SetUp has to go first. TearDown
    // then shuts down the second one.
    lattice::shutdown();
    EXPECT_EQ(nullptr, IpReceiver::getInstance());
    Config config;
    config.mRoutingTableSize = 2;
    ASSERT_EQ(200u, lattice::initialize(kOwnSerial, config));
    // Created after the restart, so it reports to the new instance.
    AdapterPtr adapter(new RecordingAdapter(nullptr));
    ASSERT_EQ(200u, adapter->enable());
    IBufferPool& pool = adapter->getBufferPool();
    EXPECT_EQ(200u,
              adapter->onDataReceived(addressOf('a'), frameBuffer(pool, helloFrame(18, "P1"))));
    EXPECT_EQ(200u,
              adapter->onDataReceived(addressOf('b'), frameBuffer(pool, helloFrame(18, "P2"))));
    // P1 and P2 have taken both entries, so the third hello finds no room.
    EXPECT_EQ(507u,
              adapter->onDataReceived(addressOf('c'), frameBuffer(pool, helloFrame(18, "P3"))));
    // The health word tells of the full table (when its lock was free at that moment).
    EXPECT_TRUE(eventually([] { return (comm().probeStatus() & 0x200) != 0; }));
}

}  // namespace
}  // namespace lattice::test
