/*
 * Checks that holds on one serial shut each other out while another serial stays free, and that
 * the table is empty after the last release.
 */
#include "resources/data/SerialLocks.h"

#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using KDX::SerialLocks;

TEST(SerialLocksTest, OneHolderPerSerialAndNoEntryLeftBehind) {
    SerialLocks locks;
    auto first = locks.lock("A");
    EXPECT_TRUE(first);
    EXPECT_FALSE(locks.tryLock("A"));
    EXPECT_TRUE(locks.tryLock("B"));

    // A waiter gets the serial once the holder lets go.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto hold = locks.lock("A");
        got = true;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return locks.size() == 1u; }));
    EXPECT_FALSE(got.load());
    // The move leaves first empty, so the release through moved is what lets the waiter in.
    SerialLocks::Hold moved = std::move(first);
    EXPECT_FALSE(first);
    moved.release();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(0u, locks.size());
}

TEST(SerialLocksTest, HoldersOfOneSerialNeverOverlap) {
    SerialLocks locks;
    int inside = 0;
    int most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto hold = locks.lock("SER");
                // Plain ints are enough because the lock itself orders the threads; two holders at
                // once could push most to 2.
                most = std::max(most, ++inside);
                --inside;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(1, most);
    EXPECT_EQ(0u, locks.size());
}
