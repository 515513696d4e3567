/*
 * Checks the port's mutexes, semaphore, event groups and thread notification by letting a second
 * thread contend for them or wake a waiter. Lock ownership is probed from a short-lived thread
 * whose answer is read after it is joined, and time-outs are measured on the steady clock. Event
 * groups are driven both through the C functions and through the object's own methods. Threads are
 * joined before the object they use goes away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ltport/LtPort.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <typename F>
bool onOtherThread(F f) {
    // A plain bool is enough, since join() orders the thread's write before the read here. The
    // probe needs a thread of its own: the owner of a recursive mutex would simply get it again.
    bool result = false;
    std::thread t([&] { result = f(); });
    t.join();
    return result;
}

TEST(LtMutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
    LtMutex* mutex = LtMutexCreate();
    ASSERT_NE(nullptr, mutex);
    LtMutexLock(mutex);
    EXPECT_FALSE(onOtherThread([&] { return LtMutexTryLock(mutex); }));
    LtMutexUnlock(mutex);
    EXPECT_TRUE(onOtherThread([&] {
        bool taken = LtMutexTryLock(mutex);
        if (taken) LtMutexUnlock(mutex);
        return taken;
    }));
    LtMutexDelete(mutex);
}

TEST(LtMutexTest, RecursiveMutexRelocksOnTheOwningThreadOnly) {
    LtRecursiveMutex* mutex = LtRecursiveMutexCreate();
    ASSERT_NE(nullptr, mutex);
    LtRecursiveMutexLock(mutex);
    EXPECT_TRUE(LtRecursiveMutexTryLock(mutex));
    // Two holds less one leaves one, so the other thread must still be refused until the second
    // unlock.
    LtRecursiveMutexUnlock(mutex);
    EXPECT_FALSE(onOtherThread([&] { return LtRecursiveMutexTryLock(mutex); }));
    LtRecursiveMutexUnlock(mutex);
    EXPECT_TRUE(onOtherThread([&] {
        bool taken = LtRecursiveMutexTryLock(mutex);
        if (taken) LtRecursiveMutexUnlock(mutex);
        return taken;
    }));
    LtRecursiveMutexDelete(mutex);
}

TEST(LtSemaphoreTest, CountsPermitsAndHonoursTimeOuts) {
    LtSemaphore* semaphore = LtSemaphoreCreate(2, 2);
    ASSERT_NE(nullptr, semaphore);
    EXPECT_TRUE(LtSemaphoreTryWait(semaphore, 0));
    // Takes the second of the two permits, so the tries that follow find none.
    LtSemaphoreWait(semaphore);
    EXPECT_FALSE(LtSemaphoreTryWait(semaphore, 0));

    auto start = Clock::now();
    EXPECT_FALSE(LtSemaphoreTryWait(semaphore, 30));
    auto waited = Clock::now() - start;
    // Leaves 1 ms of slack below the 30 ms asked for; the upper bound is loose so that a busy
    // machine still passes.
    EXPECT_GE(waited, 29ms);
    EXPECT_LT(waited, 1s);

    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        LtSemaphoreRelease(semaphore);
    });
    EXPECT_TRUE(LtSemaphoreTryWait(semaphore, 5000));
    releaser.join();
    LtSemaphoreDelete(semaphore);
}

TEST(LtEventGroupTest, ZeroTimeOutAnswersAtOnce) {
    LtEventGroup* group = LtEventGroupCreate(3);
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(0u, LtEventGroupWait(group, false, 0));
    LtEventGroupSetFlags(group, 2);
    EXPECT_EQ(0u, LtEventGroupWait(group, true, 0));  // not all there; flags stay
    EXPECT_EQ(2u, LtEventGroupWait(group, false, 0));
    EXPECT_EQ(0u, LtEventGroupWait(group, false, 0));  // consumed
    LtEventGroupDelete(group);
    LtEventGroupDelete(nullptr);
}

TEST(LtEventGroupTest, WaitAllReturnsOnlyWhenEveryFlagIsSetAndClearsThem) {
    LtEventGroup group(3);
    // Stands for a wait that has not returned: three flags give at most 1 + 2 + 4 = 7, and a
    // time-out gives 0.
    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::thread waiter([&] { result = group.waitForFlags(true, 5000); });
    group.setFlags(1);
    group.setFlags(4);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0xFFFFFFFFu, result.load());
    group.setFlags(2);
    waiter.join();
    EXPECT_EQ(7u, result.load());
    EXPECT_EQ(0u, group.waitForFlags(false, 0));
}

TEST(LtEventGroupTest, TimesOutOnTheMonotonicClock) {
    LtEventGroup group(32);
    auto start = Clock::now();
    EXPECT_EQ(0u, group.waitForFlags(false, 30));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 29ms);
    EXPECT_LT(waited, 1s);
}

TEST(LtThreadNotificationTest, WakesTheWaiterWithTheFlagsSet) {
    LtThreadNotification* notification = LtThreadNotificationInitialize(nullptr);
    ASSERT_NE(nullptr, notification);
    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        LtThreadNotificationSetFlags(notification, 0x80000001u);
    });
    // Taken as milliseconds this is over 24 days, so a deadline that overflowed could show as an
    // early 0. The flags' top and bottom bits must both come through.
    EXPECT_EQ(0x80000001u, LtThreadNotificationWait(notification, 0x7FFFFFFE));
    setter.join();
    EXPECT_EQ(0u, LtThreadNotificationWait(notification, 0));
    LtThreadNotificationDeinitialize(notification);
}

}  // namespace
