/*
 * Checks timers from the pool that all owners share: starting, firing, rescheduling, stopping and
 * running out. A firing puts an event in the queue of the owner's context, and onTimer runs when
 * that context's thread handles it. The tests use this by keeping the thread busy inside
 * onContext, which holds events in the queue while they are counted or their timer is stopped.
 * Timers are started, stopped and rescheduled from the owner's context, and the test's thread
 * reads the results through atomics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/engine/TimerPool.h"
#include "platform/ltport/LtPort.h"
#include "support/WaitFor.h"

namespace lattice::test {
namespace {

constexpr std::uint16_t kNoTimer = TimerPool::kNoTimer;

// Counts its timer callbacks and notes whether each came in its own context's thread.
template <typename Base>
class TimerOwner : public Base {
public:
    explicit TimerOwner(std::uint8_t contextId) : Base("timers", contextId) {}
    void onTimer(std::uint16_t id) override {
        if (!ExecutionContext::isCurrentThread(this->getExecutionContextId())) {
            mWrongThread = true;
        }
        mLastId = id;
        // Counted last, so a test that has seen the new count also sees the id and the thread
        // check of that call.
        ++mCalls;
    }
    bool waitForCalls(int n) {
        // Polls for up to 500 times 10 ms, about five seconds, and returns early once n calls have
        // come. More than n also counts as success, so an exact number needs its own check.
        for (int i = 0; i < 500 && mCalls.load() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return mCalls.load() >= n;
    }
    std::atomic<int> mCalls{0};
    std::atomic<std::uint16_t> mLastId{kNoTimer};
    std::atomic<bool> mWrongThread{false};
};
using TimerClient = TimerOwner<ResourceClient>;
using TimerProvider = TimerOwner<ResourceProvider>;

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lattice::initialize("TIMERS01", Config()), 200u); }
    // The owners are locals of the test bodies, so they are gone before the middleware shuts down.
    void TearDown() override { lattice::shutdown(); }

    // Starts timers from the owner's context until the pool refuses; answers how many.
    template <typename Owner>
    int fill(Owner& owner, std::vector<std::uint16_t>& ids) {
        onContext(owner.getExecutionContextId(), [&] {
            // A period of ten seconds keeps these timers from firing while a quick test runs.
            for (std::uint16_t id = owner.startTimer(10000, true); id != kNoTimer;
                 id = owner.startTimer(10000, true)) {
                ids.push_back(id);
            }
        });
        // This is the size of the whole vector, so ids must be empty on entry for the number to be
        // right.
        return static_cast<int>(ids.size());
    }
};

TEST_F(TimerTest, OneShotAndContinuousTimersFireInTheirOwnersContext) {
    TimerClient client(kApplication);
    TimerProvider provider(kKdx);
    std::uint16_t once = kNoTimer;
    std::uint16_t repeating = kNoTimer;
    // The continuous timer first: a one-shot that fired before the other started would give
    // its id back, and the pool could hand the same one out again.
    onContext(kKdx, [&] { repeating = provider.startTimer(5, true); });
    onContext(kApplication, [&] { once = client.startTimer(5, false); });
    ASSERT_NE(once, kNoTimer);
    ASSERT_NE(repeating, kNoTimer);
    // Both ids come from one pool and the repeating timer still holds its entry, so they must
    // differ although the owners do.
    EXPECT_NE(once, repeating);

    ASSERT_TRUE(provider.waitForCalls(4)) << "a continuous timer calls every period";
    EXPECT_EQ(repeating, provider.mLastId.load());
    ASSERT_TRUE(client.waitForCalls(1));
    EXPECT_EQ(once, client.mLastId.load());
    EXPECT_FALSE(client.mWrongThread.load());
    EXPECT_FALSE(provider.mWrongThread.load());

    bool stopped = false;
    onContext(kKdx, [&] { stopped = provider.stopTimer(repeating); });
    EXPECT_TRUE(stopped);
    const int afterStop = provider.mCalls.load();
    // 40 ms is eight periods of 5 ms, so a timer that was still running would go well past the one
    // extra call allowed below.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(1, client.mCalls.load()) << "a one-shot timer calls once";
    EXPECT_LE(provider.mCalls.load(), afterStop + 1) << "at most an event already in flight";

    // The one-shot timer's entry was freed when it was handled: it stops no more.
    onContext(kApplication, [&] { EXPECT_FALSE(client.stopTimer(once)); });
}

TEST_F(TimerTest, RefusalsChangeNothing) {
    // In place before fill(), whose seventeenth start is refused and leaves the line looked for
    // below.
    DebugCapture capture;
    LtSetSystemEventLogging(MAIN, 0);
    TimerClient client(kApplication);
    // In the same context as the client, so the refusals below come from the owner being another
    // one and not from the thread.
    TimerProvider provider(kApplication);
    std::vector<std::uint16_t> ids;
    ASSERT_EQ(16, fill(client, ids)) << "the default pool has 16 timers";
    const auto lines = capture.take();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.find("TimerPool full") != std::string::npos;
                           }),
              lines.end());

    onContext(kApplication, [&] {
        EXPECT_FALSE(provider.stopTimer(ids[0])) << "another owner's timer";
        EXPECT_FALSE(provider.rescheduleTimer(ids[0], 5));
        EXPECT_FALSE(client.stopTimer(TimerPool::kNoTimer));
        EXPECT_FALSE(client.rescheduleTimer(16, 5)) << "beyond the pool";
        // Succeeds for the real owner, which shows that the provider's refused calls left the
        // timer running.
        EXPECT_TRUE(client.rescheduleTimer(ids[0], 10000));
        EXPECT_TRUE(client.stopTimer(ids[0]));
        EXPECT_FALSE(client.stopTimer(ids[0])) << "already stopped";
        // The pool was full; this start fits because the stop above freed one entry.
        const std::uint16_t once = client.startTimer(10000, false);
        ASSERT_NE(once, kNoTimer);
        EXPECT_FALSE(client.rescheduleTimer(once, 5)) << "one-shot timers keep their period";
    });
}

TEST_F(TimerTest, RemovingAnOwnerStopsItsTimers) {
    std::vector<std::uint16_t> ids;
    {
        TimerClient client(kApplication);
        // The client goes out of scope with 16 timers running and none stopped by hand, so its
        // removal has to free them.
        ASSERT_EQ(16, fill(client, ids));
    }
    {
        TimerProvider provider(kKdx);
        std::vector<std::uint16_t> again;
        EXPECT_EQ(16, fill(provider, again)) << "the client's timers were freed when it went";
    }
    TimerClient later(kApplication);
    std::vector<std::uint16_t> third;
    // A single entry left behind by either earlier owner would make this 15.
    EXPECT_EQ(16, fill(later, third)) << "and so were the provider's";
}

TEST_F(TimerTest, ABusyOwnerGetsOneEventNotOnePerPeriod) {
    TimerClient client(kApplication);
    LocalExecutionContext* context = Lattice::getInstance().getExecutionContextById(kApplication);
    ASSERT_NE(context, nullptr);
    // The lambda occupies the context's own thread, so no event of that context can be handled
    // until it returns.
    onContext(kApplication, [&] {
        ASSERT_NE(client.startTimer(2, true), kNoTimer);
        // Busy for many periods: the firings meanwhile leave one event, not one each.
        auto& events = context->getEventProcessor();
        ASSERT_TRUE(testsupport::waitFor([&] { return events.getQueueCount() > 0; }));
        // Fifteen more periods, in each of which a firing finds the event still queued (a slow
        // machine fires less often, which cannot make the check fail wrongly).
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(1, events.getQueueCount());
        // Still zero, since onTimer would need the thread that is running this check.
        EXPECT_EQ(0, client.mCalls.load());
    });
    // With the lambda finished, the waiting event is handled and the call arrives.
    ASSERT_TRUE(client.waitForCalls(1));
}

TEST_F(TimerTest, AnEventForAStoppedTimerCallsNobody) {
    TimerClient client(kApplication);
    onContext(kApplication, [&] {
        const std::uint16_t id = client.startTimer(1, true);
        ASSERT_NE(id, kNoTimer);
        LocalExecutionContext* context =
            Lattice::getInstance().getExecutionContextById(kApplication);
        // The wait blocks the context's thread, so the event stays in the queue and the stop below
        // is sure to come before its handling.
        ASSERT_TRUE(testsupport::waitFor([&] {
            return context->getEventProcessor().getQueueCount() > 0;
        })) << "the timer's event is queued before the stop";
        EXPECT_TRUE(client.stopTimer(id));
        // The event queued before the stop is dropped when handled.
    });
    // This empty call queues behind the timer's event, so when it returns the event has been
    // handled and the zero below is final.
    onContext(kApplication, [] {});
    EXPECT_EQ(0, client.mCalls.load());
}

}  // namespace
}  // namespace lattice::test
