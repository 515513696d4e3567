/*
 * Drives the port's timers through start, stop, reschedule and delete, and watches them through a
 * counter that the callback updates from another thread. The shared callback notes its entry, may
 * wait at a gate or arm its timer again, and counts itself last. Tests poll until a count is
 * reached, and several then wait a few periods more to show that nothing else fires. The counter
 * lives on the test's stack, so the timer must be deleted before it goes out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ltport/LtPort.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Counter {
    std::atomic<int> fired{0};
    std::atomic<int> restartsLeft{0};
    std::atomic<bool> startedAgain{false};
    // Not atomic: it is written before the atomic count goes up, so a test may read it once it has
    // seen that count and no further firing is due.
    std::thread::id callbackThread;
    std::atomic<bool>* gate = nullptr;  // the callback waits until it opens
    std::atomic<bool> inCallback{false};
    std::atomic<bool> overlapped{false};
};

void count(LtTimer* timer) {
    auto* counter = static_cast<Counter*>(LtTimerGetUserData(timer));
    // exchange() gives the previous value, so true means another call with this counter is still
    // between here and the reset below.
    if (counter->inCallback.exchange(true)) counter->overlapped = true;
    counter->callbackThread = std::this_thread::get_id();
    while (counter->gate != nullptr && !*counter->gate) std::this_thread::sleep_for(1ms);
    if (counter->restartsLeft > 0) {
        --counter->restartsLeft;
        // Arms the timer while its own callback is still running. With restartsLeft at 2, the
        // first and second firings do this and the third does not, which makes three in all.
        counter->startedAgain = LtTimerStart(timer);
    }
    counter->inCallback = false;
    // Comes last, so a test that sees the new count also sees what this call stored before it.
    ++counter->fired;
}

using testsupport::waitFor;

TEST(LtTimerTest, OneShotFiresOnceOffTheCallerThreadAndCanStartAgain) {
    Counter counter;
    LtTimer* timer = LtTimerCreate(10, false, &count, &counter);
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(&counter, LtTimerGetUserData(timer));
    // Read before the timer is armed, so the time measured cannot come out shorter than the
    // period.
    auto start = Clock::now();
    ASSERT_TRUE(LtTimerStart(timer));
    EXPECT_FALSE(LtTimerStart(timer));  // already armed
    ASSERT_TRUE(waitFor([&] { return counter.fired == 1; }));
    EXPECT_GE(Clock::now() - start, 10ms);
    EXPECT_NE(std::this_thread::get_id(), counter.callbackThread);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(1, counter.fired);
    ASSERT_TRUE(LtTimerStart(timer));
    ASSERT_TRUE(waitFor([&] { return counter.fired == 2; }));
    EXPECT_TRUE(LtTimerDelete(timer));
}

TEST(LtTimerTest, OneShotCanBeArmedAgainFromItsOwnCallback) {
    Counter counter;
    counter.restartsLeft = 2;
    LtTimer* timer = LtTimerCreate(5, false, &count, &counter);
    ASSERT_TRUE(LtTimerStart(timer));
    ASSERT_TRUE(waitFor([&] { return counter.fired == 3; }));
    EXPECT_TRUE(counter.startedAgain);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(3, counter.fired);
    LtTimerDelete(timer);
}

TEST(LtTimerTest, ContinuousFiresEveryPeriodUntilStopped) {
    Counter counter;
    LtTimer* timer = LtTimerCreate(10, true, &count, &counter);
    auto start = Clock::now();
    ASSERT_TRUE(LtTimerStart(timer));
    ASSERT_TRUE(waitFor([&] { return counter.fired >= 5; }));
    EXPECT_TRUE(LtTimerStop(timer));
    auto elapsed = Clock::now() - start;
    ASSERT_TRUE(waitFor([&] { return !counter.inCallback; }));
    int fired = counter.fired;
    // Never more often than the period allows, however late the firings came.
    EXPECT_LE(fired, elapsed / 10ms + 1);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(fired, counter.fired);
    LtTimerDelete(timer);
}

TEST(LtTimerTest, RescheduleArmsWithTheNewPeriod) {
    Counter counter;
    LtTimer* timer = LtTimerCreate(10000, false, &count, &counter);
    ASSERT_TRUE(LtTimerStart(timer));
    EXPECT_TRUE(LtTimerReschedule(timer, 10));
    // The limit is far below the first period of 10000 ms, so a firing in time can only come from
    // the new one.
    ASSERT_TRUE(waitFor([&] { return counter.fired == 1; }, 1000ms));
    EXPECT_TRUE(LtTimerReschedule(timer, 10));  // also arms an idle timer
    ASSERT_TRUE(waitFor([&] { return counter.fired == 2; }, 1000ms));
    LtTimerDelete(timer);
}

TEST(LtTimerTest, ASlowCallbackHoldsUpNeitherOtherTimersNorItself) {
    std::atomic<bool> gate{false};
    Counter slow;
    slow.gate = &gate;
    Counter fast;
    LtTimer* slowTimer = LtTimerCreate(5, true, &count, &slow);
    LtTimer* fastTimer = LtTimerCreate(10, true, &count, &fast);
    ASSERT_TRUE(LtTimerStart(slowTimer));
    // The slow callback must already be held at the gate, or the fast timer's firings would prove
    // nothing.
    ASSERT_TRUE(waitFor([&] { return slow.inCallback.load(); }));
    ASSERT_TRUE(LtTimerStart(fastTimer));
    EXPECT_TRUE(waitFor([&] { return fast.fired >= 5; }));
    EXPECT_TRUE(slow.inCallback);
    EXPECT_EQ(0, slow.fired);
    LtTimerDelete(fastTimer);
    // The gate has to open from another thread, because this one is blocked in the delete below
    // until the callback ends.
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate = true;
    });
    LtTimerDelete(slowTimer);  // waits for the running callback
    EXPECT_FALSE(slow.inCallback);
    EXPECT_EQ(1, slow.fired);  // firings while it ran were dropped with the timer
    EXPECT_FALSE(slow.overlapped);
    opener.join();
}

void deleteSelf(LtTimer* timer) {
    // Fetched before the delete, after which the timer must not be used. The count goes up
    // afterwards, so reaching 1 also shows that the delete did not wait for its own callback.
    auto* fired = static_cast<std::atomic<int>*>(LtTimerGetUserData(timer));
    LtTimerDelete(timer);
    ++*fired;
}

TEST(LtTimerTest, ATimerMayDeleteItselfInItsCallback) {
    std::atomic<int> fired{0};
    LtTimer* timer = LtTimerCreate(5, true, &deleteSelf, &fired);
    ASSERT_TRUE(LtTimerStart(timer));
    ASSERT_TRUE(waitFor([&] { return fired == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(1, fired);
}

TEST(LtTimerTest, StoppedOrDeletedTimersDoNotFire) {
    // Only an attempt whose stop and delete came well inside the period shows anything: on a
    // loaded machine the test thread may be held up past it, so such attempts are repeated.
    constexpr auto kPeriod = 50ms;
    // Without this flag, ten attempts that all came too late would pass with nothing checked.
    bool shown = false;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        Counter counter;
        LtTimer* timer = LtTimerCreate(kPeriod.count(), false, &count, &counter);
        auto start = Clock::now();
        ASSERT_TRUE(LtTimerStart(timer));
        EXPECT_TRUE(LtTimerStop(timer));
        // Stopping a timer that is already idle also reports success.
        EXPECT_TRUE(LtTimerStop(timer));
        ASSERT_TRUE(LtTimerStart(timer));
        EXPECT_TRUE(LtTimerDelete(timer));
        // From 25 ms on, the attempt is dropped before its count is looked at; its timer is
        // already deleted, so the next attempt starts afresh.
        if (Clock::now() - start >= kPeriod / 2) continue;
        shown = true;
        std::this_thread::sleep_for(2 * kPeriod);
        EXPECT_EQ(0, counter.fired);
    }
    EXPECT_TRUE(shown);
    EXPECT_TRUE(LtTimerDelete(nullptr));
}

}  // namespace
