#include "core/kdx/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using KDX::ThreadPool;

namespace {

const auto kWait = std::chrono::seconds(5);

// Lets jobs wait until a number of them have arrived, or until released.
class Rendezvous {
public:
    // True when `count` arrivals were reached within the wait.
    bool arriveAndWait(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mArrived;
        mChanged.notify_all();
        return mChanged.wait_for(lock, kWait, [&] { return mArrived >= count || mOpen; });
    }
    bool waitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kWait, [&] { return mArrived >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mArrived = 0;
    bool mOpen = false;
};

}  // namespace

TEST(ThreadPoolTest, EveryWorkerIsWokenForWaitingJobs) {
    // Each job waits for all the others: a lost wake-up leaves one queued and the wait fails.
    const int workers = 4;
    for (int round = 0; round < 50; ++round) {
        ThreadPool pool(workers);
        Rendezvous rendezvous;
        std::atomic<int> met{0};
        for (int i = 0; i < workers; ++i) {
            ASSERT_TRUE(pool.submit([&] {
                if (rendezvous.arriveAndWait(workers)) ++met;
            }));
        }
        pool.close();
        pool.join();
        ASSERT_EQ(met, workers) << "round " << round;
    }
}

TEST(ThreadPoolTest, CloseRefusesNewJobsAndRunsQueuedOnes) {
    ThreadPool pool(2);
    Rendezvous busy;
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.submit([&] { busy.arriveAndWait(1000); }));
    }
    ASSERT_TRUE(busy.waitForArrivals(2));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));

    pool.close();
    EXPECT_TRUE(pool.closed());
    EXPECT_FALSE(pool.submit([&] { ran += 1000; }));
    busy.open();
    pool.join();
    EXPECT_EQ(ran, 100);
    // A second join, and the destructor's, find nothing left to wait for.
    pool.join();
}
