#include "legacy/parley/base/ParleyTestSupport.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include "support/WaitFor.h"

using namespace Parley;
using namespace parleytest;
using namespace std::chrono;

namespace {

Bytes wire(uint8_t id, uint8_t subId, uint16_t connectionId,
           uint8_t flags = NSP_FLAG_DEVICE | NSP_FLAG_ACK) {
    NspPacket packet;
    packet.id = id;
    packet.subId = subId;
    packet.flags = flags;
    packet.connectionId = connectionId;
    Bytes bytes(kNspHeaderSize);
    packet.writeTo(bytes.data());
    return bytes;
}

using testsupport::waitFor;

// What a handler saw: the threads it ran on and the packets it got.
struct Record {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<NspHeader> packets;
    bool consume = false;
    size_t size() {
        std::lock_guard<std::mutex> guard(mutex);
        return packets.size();
    }
};

bool recordHandler(void* context, NspPacket& packet, std::shared_ptr<NspHost> host) {
    EXPECT_NE(nullptr, host);
    auto* record = static_cast<Record*>(context);
    std::lock_guard<std::mutex> guard(record->mutex);
    record->threads.push_back(std::this_thread::get_id());
    record->packets.push_back(packet);
    return record->consume;
}

// A host on a port with an NSP layer above it, fed by the test.
struct HostFixture : testing::Test {
    std::shared_ptr<MemoryPort> port = std::make_shared<MemoryPort>();
    std::shared_ptr<NspProtocol> nsp = std::make_shared<NspProtocol>();
    Stack stack{{port, nsp}};
    std::shared_ptr<NspHost> host = std::make_shared<NspHost>();

    void SetUp() override { host->initForPort(port); }
    void TearDown() override { host.reset(); }

    // Polls on this thread until the record holds `count` packets; false on the deadline.
    bool pollUntil(Record& record, size_t count) {
        const auto end = steady_clock::now() + seconds(10);
        while (record.size() < count) {
            if (host->poll(50) != 0 || steady_clock::now() > end) return false;
        }
        return true;
    }
};

}  // namespace

TEST_F(HostFixture, ResponsesRunInThePollOfTheThreadThatRegistered) {
    Record first, second;
    std::promise<void> registered;
    std::thread other([&] {
        host->addHandler(NSP_MSG_ID_FLASH, &recordHandler, &second);
        registered.set_value();
        EXPECT_TRUE(pollUntil(second, 1));
        host->removeHandler(NSP_MSG_ID_FLASH);
    });
    const std::thread::id otherId = other.get_id();
    registered.get_future().wait();
    host->addHandler(NSP_MSG_ID_RAM, &recordHandler, &first);
    port->feed(concat({wire(NSP_MSG_ID_FLASH, 0, 0), wire(NSP_MSG_ID_RAM, 1, 0)}));
    EXPECT_TRUE(pollUntil(first, 1));
    other.join();
    ASSERT_EQ(1u, first.packets.size());
    EXPECT_EQ(NSP_MSG_ID_RAM, first.packets[0].id);
    EXPECT_EQ(std::this_thread::get_id(), first.threads[0]);
    ASSERT_EQ(1u, second.packets.size());
    EXPECT_EQ(otherId, second.threads[0]);
}

TEST_F(HostFixture, RequestHandlersComeFirstOnThePollThread) {
    LogCapture log;
    Record request, response;
    request.consume = true;
    host->addRequestHandler(18, &recordHandler, &request);
    host->addHandler(18, &recordHandler, &response);
    port->feed(wire(18, 2, 0, NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK));
    ASSERT_TRUE(waitFor([&] { return request.size() == 1; }));
    EXPECT_NE(std::this_thread::get_id(), request.threads[0]);
    EXPECT_EQ(0, host->poll(100));
    EXPECT_EQ(0u, response.size());

    // Not consumed: handed on to the response handler.
    {
        std::lock_guard<std::mutex> guard(request.mutex);
        request.consume = false;
    }
    port->feed(wire(18, 2, 0, NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK));
    EXPECT_TRUE(pollUntil(response, 1));

    // No response handler either: dropped with a line.
    host->removeHandler(18);
    port->feed(wire(18, 2, 0, NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK));
    EXPECT_TRUE(waitFor([] {
        return LogCapture::has(
            LOG_LEVEL_DEBUG,
            "NspHost::pollThread: Cannot find handler for packet with id 18, subid 2");
    }));

    // A request handler sees only its own connection's requests.
    host->setConnectionId(5);
    port->feed(wire(18, 2, 7, NSP_FLAG_DEVICE));
    port->feed(wire(18, 2, 5, NSP_FLAG_DEVICE));
    EXPECT_TRUE(waitFor([&] { return request.size() == 4; }));
    EXPECT_EQ(5, request.packets.back().connectionId);
    host->removeRequestHandler(18);
}

TEST_F(HostFixture, ResponsesOfOtherConnectionsAreDroppedButQueriesPass) {
    LogCapture log;
    Record record;
    host->addHandler(NSP_MSG_ID_SET, &recordHandler, &record);
    host->addHandler(NSP_MSG_ID_QUERY, &recordHandler, &record);
    port->feed(wire(NSP_MSG_ID_SET, 1, 7));  // the layer's id is still 0: delivered
    ASSERT_TRUE(pollUntil(record, 1));
    host->setConnectionId(5);
    EXPECT_EQ(5, host->getConnectionId());
    port->feed(wire(NSP_MSG_ID_SET, 1, 7));
    ASSERT_TRUE(waitFor([] {
        return LogCapture::has(LOG_LEVEL_DEBUG, "NspHost: Connection is not ours, ignoring");
    }));
    port->feed(wire(NSP_MSG_ID_QUERY, 2, 9));
    port->feed(wire(NSP_MSG_ID_SET, 1, 5));
    ASSERT_TRUE(pollUntil(record, 3));
    EXPECT_EQ(NSP_MSG_ID_QUERY, record.packets[1].id);
    EXPECT_EQ(5, record.packets[2].connectionId);
    EXPECT_EQ(3u, record.size());
}

TEST_F(HostFixture, PollWaitsOutItsTimeOutOrReturnsWithAPacket) {
    Record record;
    host->addHandler(NSP_MSG_ID_SET, &recordHandler, &record);
    auto start = steady_clock::now();
    EXPECT_EQ(0, host->poll(500));
    EXPECT_GE(steady_clock::now() - start, milliseconds(500));
    EXPECT_EQ(0u, record.size());

    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(100));
        port->feed(wire(NSP_MSG_ID_SET, 0, 0));
    });
    start = steady_clock::now();
    EXPECT_EQ(0, host->poll(5000));
    const auto took = steady_clock::now() - start;
    feeder.join();
    EXPECT_EQ(1u, record.size());
    EXPECT_LT(took, milliseconds(4000));
}

// Answers are routed by id alone, so one task per id at a time: a registration from another
// thread waits until the holder removes its handler, and waiting registrations get the id in
// the order they came. A second registration on the holding thread, and a removal from a
// thread that does not hold the id, change nothing.
TEST_F(HostFixture, ARegistrationWaitsForTheIdsHolderInTurn) {
    LogCapture log;
    Record first, again, second, third;
    host->addHandler(NSP_MSG_ID_EEPROM, &recordHandler, &first);
    host->addHandler(NSP_MSG_ID_EEPROM, &recordHandler, &again);
    std::thread([&] { host->removeHandler(NSP_MSG_ID_EEPROM); }).join();

    std::atomic<int> registered{0};
    int secondTurn = -1, thirdTurn = -1;
    auto waiter = [&](Record& record, int& turn) {
        return std::thread([&] {
            host->addHandler(NSP_MSG_ID_EEPROM, &recordHandler, &record);
            turn = registered++;
            EXPECT_TRUE(pollUntil(record, 1));
            host->removeHandler(NSP_MSG_ID_EEPROM);
        });
    };
    const auto waiting = [](size_t n) {
        return waitFor([n] {
            return LogCapture::count(LOG_LEVEL_DEBUG, "NspHost: id 6 is in use by another task") ==
                   n;
        });
    };
    std::thread secondThread = waiter(second, secondTurn);
    EXPECT_TRUE(waiting(1));
    std::thread thirdThread = waiter(third, thirdTurn);
    EXPECT_TRUE(waiting(2));

    // The holder still gets the id's packets, and no waiter got in.
    port->feed(wire(NSP_MSG_ID_EEPROM, 0, 0));
    EXPECT_TRUE(pollUntil(first, 1));
    EXPECT_EQ(0u, again.size());
    EXPECT_EQ(0, registered);
    host->removeHandler(NSP_MSG_ID_EEPROM);

    for (int turn = 1; turn <= 2; ++turn) {
        EXPECT_TRUE(waitFor([&] { return registered == turn; }));
        port->feed(wire(NSP_MSG_ID_EEPROM, 0, 0));
    }
    secondThread.join();
    thirdThread.join();
    EXPECT_EQ(0, secondTurn);
    EXPECT_EQ(1, thirdTurn);
    EXPECT_EQ(1u, second.size());
    EXPECT_EQ(1u, third.size());
    EXPECT_FALSE(host->routePacket(*std::make_unique<NspPacket>()));
}

// A stop while a task waits for its turn at an id: the holder's poll fails, the holder ends,
// and the waiter, on a thread that never polled before, fails at its first poll instead of
// waiting out its time-out.
TEST_F(HostFixture, AfterACloseAWaiterForAnIdFailsAtOnce) {
    LogCapture log;
    Record first, second;
    host->addHandler(NSP_MSG_ID_EEPROM, &recordHandler, &first);
    EXPECT_EQ(0, host->poll(1));  // the holder's thread now has a queue
    std::atomic<int> waiterPoll{1};
    std::thread waiter([&] {
        host->addHandler(NSP_MSG_ID_EEPROM, &recordHandler, &second);
        waiterPoll = host->poll(60000);
        host->removeHandler(NSP_MSG_ID_EEPROM);
    });
    EXPECT_TRUE(waitFor([] {
        return LogCapture::count(LOG_LEVEL_DEBUG, "NspHost: id 6 is in use by another task") == 1;
    }));
    std::thread closer([&] { host->closeQueues(); });
    EXPECT_EQ(-3, host->poll(60000));
    host->removeHandler(NSP_MSG_ID_EEPROM);
    closer.join();
    const auto start = std::chrono::steady_clock::now();
    waiter.join();
    EXPECT_EQ(-3, waiterPoll.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A response queued for a thread that then removes its last handler and ends is dropped:
// a later thread with the same id (glibc hands ids out again) never gets it.
TEST_F(HostFixture, APacketLeftInAnEndedThreadsQueueReachesNoLaterThread) {
    Record first;
    std::thread::id firstId;
    std::thread([&] {
        firstId = std::this_thread::get_id();
        host->addHandler(NSP_MSG_ID_FLASH, &recordHandler, &first);
        host->addHandler(NSP_MSG_ID_RAM, &recordHandler, &first);
        port->feed(wire(NSP_MSG_ID_FLASH, 7, 0));
        NspHost::ThreadQ& q = host->getThreadQ(firstId);
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> guard(q.queueMutex);
            return !q.queue.empty();
        }));
        host->removeHandler(NSP_MSG_ID_FLASH);
        {
            std::lock_guard<std::mutex> guard(q.queueMutex);
            EXPECT_EQ(1u, q.queue.size());  // another handler of this thread is left
        }
        host->removeHandler(NSP_MSG_ID_RAM);
        std::lock_guard<std::mutex> guard(q.queueMutex);
        EXPECT_TRUE(q.queue.empty());
    }).join();
    EXPECT_EQ(0u, first.size());

    // A later thread of the same id, where the system gives one within a bounded number of
    // tries, polls nothing.
    Record later;
    bool reused = false;
    for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
        std::thread([&] {
            if (std::this_thread::get_id() != firstId) return;
            reused = true;
            host->addHandler(NSP_MSG_ID_FLASH, &recordHandler, &later);
            EXPECT_EQ(0, host->poll(50));
            host->removeHandler(NSP_MSG_ID_FLASH);
        }).join();
    }
    if (!reused) GTEST_SKIP() << "no thread id came again";
    EXPECT_EQ(0u, later.size());
}

TEST_F(HostFixture, AfterReleaseQueuedThreadsGetMinusThreeAndNewThreadsWait) {
    Record record;
    host->addHandler(NSP_MSG_ID_SET, &recordHandler, &record);
    EXPECT_EQ(0, host->poll(1));  // this thread now has a queue
    // A thread that never polled before the release (alive throughout, so its id is its own).
    std::promise<void> released;
    int fresh = -1;
    milliseconds freshWait{0};
    std::thread newcomer([&] {
        released.get_future().wait();
        const auto begin = steady_clock::now();
        fresh = host->poll(200);
        freshWait = duration_cast<milliseconds>(steady_clock::now() - begin);
    });
    std::atomic<int> waiting{1};
    // The waiter has its queue (its first poll) before the release, however late it starts.
    std::promise<void> queued;
    std::thread waiter([&] {
        host->poll(1);
        queued.set_value();
        waiting = host->poll(10000);
    });
    queued.get_future().wait();
    std::this_thread::sleep_for(milliseconds(20));
    const auto start = steady_clock::now();
    host->releasePort();
    waiter.join();
    EXPECT_EQ(-3, waiting);
    EXPECT_EQ(-3, host->poll(5000));
    EXPECT_LT(steady_clock::now() - start, milliseconds(4000));
    EXPECT_EQ(nullptr, host->getPort());
    EXPECT_EQ(0, host->getConnectionId());

    released.set_value();
    newcomer.join();
    EXPECT_EQ(0, fresh);
    EXPECT_GE(freshWait, milliseconds(200));
}

TEST_F(HostFixture, AFailedPortReadClosesEveryQueue) {
    std::atomic<int> results{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // A first short poll gives the thread its queue before the port fails.
            int result = host->poll(1);
            ++ready;
            const auto end = steady_clock::now() + seconds(10);
            while (result == 0 && steady_clock::now() < end) result = host->poll(100);
            results += result;
        });
    }
    const auto deadline = steady_clock::now() + seconds(10);
    while (ready < 3 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    port->setFailRead(true);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(-9, results);
}

TEST_F(HostFixture, ReceivedPacketsRestartTheActivityTimer) {
    Record record;
    host->addHandler(NSP_MSG_ID_SET, &recordHandler, &record);
    std::this_thread::sleep_for(milliseconds(1100));
    EXPECT_GE(host->getActivityTimer().elapsed(), 1.0);
    port->feed(wire(NSP_MSG_ID_SET, 0, 0));
    ASSERT_TRUE(pollUntil(record, 1));
    EXPECT_LT(host->getActivityTimer().elapsed(), 1.0);
    EXPECT_EQ(60000u, host->getDeviceTimeout());
}

namespace {

// A watch that never stops sending: every read brings one HID report's worth, a packet of an
// id nobody asked for, and every hundredth one a packet that a task waits for. It notes the
// most the NSP layer held queued at any read.
class StreamingPort : public PortBase {
public:
    StreamingPort() : PortBase(nullptr) {}
    bool configure() override { return true; }
    bool write(const uint8_t*, unsigned length, unsigned* written) override {
        if (written) *written = length;
        return true;
    }
    bool read(uint8_t* buffer, unsigned capacity, unsigned* received) override {
        const uint64_t n = ++reads;
        if (const std::shared_ptr<NspProtocol> layer = nsp.lock()) {
            const size_t held = layer->queuedBytes();
            if (held > mostQueued) mostQueued = held;
        }
        const Bytes packet = wire(n % 100 == 0 ? NSP_MSG_ID_RAM : NSP_MSG_ID_DEBUG, 0, 0);
        const unsigned count = std::min<unsigned>(capacity, static_cast<unsigned>(packet.size()));
        std::copy(packet.begin(), packet.begin() + count, buffer);
        if (received) *received = count;
        return true;
    }

    std::weak_ptr<NspProtocol> nsp;
    std::atomic<uint64_t> reads{0};
    std::atomic<size_t> mostQueued{0};
};

}  // namespace

// The poll thread takes a bounded round of the stream and routes it before the next, so a
// task's packet gets through, the queue stays far below its bound, and a release returns while
// the watch still sends.
TEST(NspHostStream, AWatchThatNeverStopsSendingHoldsNeitherItsHostNorMemory) {
    auto port = std::make_shared<StreamingPort>();
    auto nsp = std::make_shared<NspProtocol>();
    port->nsp = nsp;
    Stack stack{{port, nsp}};
    auto host = std::make_shared<NspHost>();
    Record record;
    host->addHandler(NSP_MSG_ID_RAM, &recordHandler, &record);
    host->initForPort(port);
    // Polled until the task has its packets and the stream has gone on for several rounds.
    const uint64_t rounds = 3 * IPort::kPollRoundBytes / kNspHeaderSize;
    const auto end = steady_clock::now() + seconds(10);
    while ((record.size() < 3 || port->reads.load() < rounds) && steady_clock::now() < end)
        host->poll(50);
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(NSP_MSG_ID_RAM, record.packets.at(0).id);
    EXPECT_GE(port->reads.load(), rounds);
    EXPECT_LE(port->mostQueued.load(), IPort::kPollRoundBytes + 1024);
    EXPECT_FALSE(nsp->overflowed());

    std::future<void> released = std::async(std::launch::async, [&] { host->releasePort(); });
    EXPECT_EQ(std::future_status::ready, released.wait_for(seconds(1)));
    released.wait();
    const uint64_t after = port->reads.load();
    EXPECT_EQ(after, port->reads.load());  // nothing reads the port any more
    host->removeHandler(NSP_MSG_ID_RAM);
}

// A queue that fills past its bound fails the port instead of thinning it: the host's poll
// thread ends and every waiting task hears that the port is gone.
TEST(NspProtocolQueue, PacketsPastTheBoundFailThePortAndKeepTheirOwnSize) {
    // Every packet would be logged; the failure's line is what counts here.
    struct Quiet {
        int level = Vellum::getDebugLevel();
        Quiet() { Vellum::setDebugLevel(LOG_LEVEL_ERROR); }
        ~Quiet() { Vellum::setDebugLevel(level); }
    } quiet;
    NspProtocol layer;
    ProtocolPacket one(wire(NSP_MSG_ID_DEBUG, 0, 0).data(), kNspHeaderSize);
    size_t packets = 0;
    while (!layer.overflowed() && packets < 2 * NspProtocol::kMaxQueuedBytes / kNspHeaderSize) {
        one.resetRead();
        layer.receivePacket(&one);
        ++packets;
    }
    EXPECT_TRUE(layer.overflowed());
    // Each queued packet counts its twelve bytes, not a whole packet's area.
    EXPECT_EQ(NspProtocol::kMaxQueuedBytes / kNspHeaderSize, packets - 1);
    EXPECT_LE(layer.queuedBytes(), NspProtocol::kMaxQueuedBytes);

    auto port = std::make_shared<MemoryPort>();
    auto nsp = std::make_shared<NspProtocol>();
    Stack stack{{port, nsp}};
    auto host = std::make_shared<NspHost>();
    host->initForPort(port);
    Record record;
    host->addHandler(NSP_MSG_ID_RAM, &recordHandler, &record);
    // Packets of a task that does not poll: its queue fills to its bound, then the port fails.
    Bytes many;
    for (size_t i = 0; i <= NspHost::kMaxThreadQueuePackets; ++i) {
        const Bytes packet = wire(NSP_MSG_ID_RAM, 0, 0);
        many.insert(many.end(), packet.begin(), packet.end());
    }
    port->feed(many);
    NspHost::ThreadQ& queue = host->getThreadQ(std::this_thread::get_id());
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(queue.queueMutex);
        return queue.closed;
    }));
    {
        std::lock_guard<std::mutex> guard(queue.queueMutex);
        EXPECT_EQ(NspHost::kMaxThreadQueuePackets, queue.queue.size());
    }
    EXPECT_EQ(-3, host->poll(0));
    host->removeHandler(NSP_MSG_ID_RAM);
}
