/*
 * Tests one index-based pool with three interchangeable allocation strategies: a bitmap, a free
 * list that can block, and a search for null pointers. The pool owns the elements and the
 * statistics, the strategy decides which index is handed out next, and a type adapter tells the
 * pool how to treat the elements. Tests fix the order of indexes, growth up to a limit, harmless
 * repeated frees, waiting across threads, and the figures reported by getStatistics and crashDump.
 * A wait of 0 means that a request answers at once.
 */
#include "lattice/middleware/pool/Pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/pool/BitmapPoolAllocator.h"
#include "lattice/middleware/pool/BlockingFreeListPoolAllocator.h"
#include "lattice/middleware/pool/NullPointerPoolAllocator.h"

namespace lattice {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::uint16_t kNo = Pool::kNoIndex;

// The defaults differ from zero, so a freshly constructed element can be told apart from memory
// that was merely cleared.
struct Record {
    int mA = -1;
    int mB = -2;
};

// A pool with its strategy and adapter, as the middleware keeps them together.
template <typename T, typename Allocator>
struct TestPool {
    TestPool(const char* name, Config::PoolSize size) : mPool(name, size, mAllocator, mAdapter) {}
    // The strategy and the adapter must stay declared before the pool. Members are built in this
    // order and destroyed in reverse, so the references passed to mPool are valid for its whole
    // life.
    Allocator mAllocator;
    Pool::TypeAdapter<T> mAdapter;
    Pool mPool;
};

// Requests go on after a failure, so asking for one more than the capacity puts kNo at the end of
// the result.
std::vector<std::uint16_t> allocateAll(Pool& pool, std::size_t count) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(pool.allocate(0));
    }
    return out;
}

TEST(PoolTest, BitmapPoolHandsOutEachGroupOf32FromTheTopDown) {
    TestPool<Record, BitmapPoolAllocator> p("bitmap", 40);
    ASSERT_EQ(p.mPool.getCapacity(), 40);

    // 40 elements form one full group of 32 and a rest of 8. The first group is used up from 31
    // down to 0 before the second starts at 39 and ends at 32.
    std::vector<std::uint16_t> expected;
    for (int i = 31; i >= 0; --i) expected.push_back(static_cast<std::uint16_t>(i));
    for (int i = 39; i >= 32; --i) expected.push_back(static_cast<std::uint16_t>(i));
    expected.push_back(kNo);
    EXPECT_THAT(allocateAll(p.mPool, 41), ElementsAreArray(expected));

    p.mPool.deallocate(5);
    p.mPool.deallocate(35);
    // Index 5 comes first because its group is searched first, not because it was freed first.
    EXPECT_THAT(allocateAll(p.mPool, 3), ElementsAre(5, 35, kNo));
}

TEST(PoolTest, BlockingFreeListPoolHandsOutTheHighestIndexFirstAndReusesTheLastFreed) {
    TestPool<Record, BlockingFreeListPoolAllocator> p("list", 8);
    EXPECT_THAT(allocateAll(p.mPool, 9), ElementsAre(7, 6, 5, 4, 3, 2, 1, 0, kNo));

    // The free list works as a stack: 6 is freed last and handed out first, followed by 2.
    p.mPool.deallocate(2);
    p.mPool.deallocate(6);
    EXPECT_THAT(allocateAll(p.mPool, 3), ElementsAre(6, 2, kNo));
}

// This strategy keeps no list of its own. A slot counts as free while the pointer in it is null,
// so storing a pointer takes the slot and resetting it to null gives it back.
TEST(PoolTest, NullPointerPoolTakesTheFirstEmptySlot) {
    TestPool<int*, NullPointerPoolAllocator> p("pointers", 4);
    int values[5] = {};
    int* pointers[5] = {&values[0], &values[1], &values[2], &values[3], &values[4]};
    for (std::uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p.mPool.add(&pointers[i], 0), i);
    }
    EXPECT_EQ(p.mPool.add(&pointers[4], 0), kNo);

    p.mPool.deallocate(1);
    EXPECT_EQ(*p.mPool.get<int*>(1), nullptr);
    EXPECT_FALSE(p.mPool.isAllocated(1));
    EXPECT_EQ(p.mPool.add(&pointers[4], 0), 1);
    EXPECT_EQ(*p.mPool.get<int*>(1), &values[4]);
}

TEST(PoolTest, GrowingPoolGrowsByHalvesUpToItsLimit) {
    TestPool<int*, NullPointerPoolAllocator> p("growing", Config::kPoolSizeGrowing | 1024);
    EXPECT_EQ(p.mPool.getCapacity(), 0);
    int value = 0;
    int* pointer = &value;
    std::vector<std::uint16_t> capacities;
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(p.mPool.add(&pointer, 0), i);
        // A capacity is noted just when it changes, which leaves one entry for each growth step.
        if (capacities.empty() || capacities.back() != p.mPool.getCapacity()) {
            capacities.push_back(p.mPool.getCapacity());
        }
    }
    // The first step gives 16 elements, and each later one adds half of the current capacity,
    // rounded down: 16 + 8 = 24, 81 + 40 = 121. After 913 the sum would be 1369, so the limit of
    // 1024 applies.
    EXPECT_THAT(capacities, ElementsAre(16, 24, 36, 54, 81, 121, 181, 271, 406, 609, 913, 1024));
    EXPECT_EQ(p.mPool.add(&pointer, 0), kNo);
}

TEST(PoolTest, GrowingBitmapPoolKeepsItsElementsAndRefusesBeyondItsLimit) {
    TestPool<Record, BitmapPoolAllocator> p("records", Config::kPoolSizeGrowing | 20);
    std::vector<std::uint16_t> indexes;
    for (int i = 0; i < 16; ++i) {
        // Each record carries its own number, so elements lost or mixed up when the pool grows
        // would show in the check below.
        const Record r{i, i * 10};
        indexes.push_back(p.mPool.add(&r, 0));
    }
    EXPECT_EQ(p.mPool.getCapacity(), 16);

    const Record r{100, 1000};
    const std::uint16_t extra = p.mPool.add(&r, 0);
    // Growth by half would give 24, but the limit stops it at 20. The new slots 16 to 19 are
    // handed out from the top, so the extra record lands at 19.
    EXPECT_EQ(p.mPool.getCapacity(), 20);
    EXPECT_EQ(extra, 19);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(p.mPool.get<Record>(indexes[i])->mB, i * 10);
    }
    EXPECT_THAT(allocateAll(p.mPool, 4), ElementsAre(18, 17, 16, kNo));
    EXPECT_EQ(p.mPool.getCapacity(), 20);
}

TEST(PoolTest, DeallocateAndClearMakeElementsFresh) {
    TestPool<Record, BitmapPoolAllocator> p("records", 4);
    const Record r{7, 8};
    const std::uint16_t a = p.mPool.add(&r, 0);
    const std::uint16_t b = p.mPool.add(&r, 0);

    p.mPool.deallocate(a);
    EXPECT_EQ(p.mPool.get<Record>(a)->mA, -1);
    EXPECT_EQ(p.mPool.get<Record>(b)->mA, 7);

    p.mPool.clear();
    // clear resets the contents of the elements but does not free them: b reads as a default
    // record and is still allocated, while a stays free.
    EXPECT_EQ(p.mPool.get<Record>(b)->mB, -2);
    EXPECT_TRUE(p.mPool.isAllocated(b));
    EXPECT_FALSE(p.mPool.isAllocated(a));
    EXPECT_EQ(p.mPool.getUsed(), 1u);
}

TEST(PoolTest, KeysMapElementAddressesBackToIndexes) {
    TestPool<Record, BitmapPoolAllocator> p("records", 4);
    for (std::uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p.mPool.getKey(p.mPool.getElement(i)), i);
    }
    const Record outside;
    const char* first = static_cast<const char*>(p.mPool.getElement(0));
    // Three addresses must give no index: an object outside the pool, a place inside an element
    // but not at its start, and the address just past the last element.
    EXPECT_EQ(p.mPool.getKey(&outside), kNo);
    EXPECT_EQ(p.mPool.getKey(first + 1), kNo);
    EXPECT_EQ(p.mPool.getKey(first + 4 * sizeof(Record)), kNo);
    EXPECT_EQ(p.mPool.getElement(4), nullptr);
}

TEST(PoolTest, StrayAndRepeatedFreesAreIgnored) {
    TestPool<Record, BlockingFreeListPoolAllocator> p("list", 4);
    const std::uint16_t a = p.mPool.allocate(0);
    p.mPool.deallocate(a);
    p.mPool.deallocate(a);
    // The first index from a list of 4 is 3, so this frees the same element a third time. A second
    // entry in the free list would later hand out one index twice.
    p.mPool.deallocate(3);
    p.mPool.deallocate(kNo);
    EXPECT_EQ(p.mPool.getUsed(), 0u);
    // Four distinct indexes, then none: the free list was not corrupted.
    const auto all = allocateAll(p.mPool, 5);
    EXPECT_THAT(all, ::testing::UnorderedElementsAre(0, 1, 2, 3, kNo));
}

TEST(PoolTest, EmptyNonGrowingPoolGivesNothing) {
    TestPool<Record, BlockingFreeListPoolAllocator> list("empty", 0);
    EXPECT_EQ(list.mPool.allocate(0), kNo);
    // With a count of 0 and no grow bit there is nothing to wait for, and the request must fail in
    // spite of its timeout.
    EXPECT_EQ(list.mPool.allocate(10), kNo);
    TestPool<int*, NullPointerPoolAllocator> pointers("empty", 0);
    EXPECT_EQ(pointers.mPool.allocate(0), kNo);
}

TEST(PoolTest, FullPoolWithoutWaitAnswersAtOnceAndBlockingPoolWaitsForAFree) {
    TestPool<Record, BlockingFreeListPoolAllocator> p("list", 2);
    allocateAll(p.mPool, 2);
    EXPECT_EQ(p.mPool.allocate(0), kNo);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.mPool.allocate(30), kNo);
    // The bound is 25 ms for a wait of 30 ms, to allow for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));

    std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.mPool.deallocate(1);
    });
    // Index 1 is the only one freed, so getting it shows that the waiting thread was woken by that
    // free.
    EXPECT_EQ(p.mPool.allocate(5000), 1);
    freer.join();
}

// Passes blocking allocations on, telling when one has begun (the pool's clock runs by then).
class WatchedAllocator final : public Pool::IAllocator {
public:
    std::uint16_t allocate(Pool& pool, std::uint32_t waitMs) override {
        // The flag has to be set before the call is passed on, because the inner allocator may not
        // return until another thread frees an element.
        mEntered = true;
        return mInner.allocate(pool, waitMs);
    }
    void deallocate(Pool& pool, std::uint16_t index) override { mInner.deallocate(pool, index); }
    bool isAllocated(const Pool& pool, std::uint16_t index) const override {
        return mInner.isAllocated(pool, index);
    }
    bool grow(Pool& pool, std::uint16_t oldCapacity, std::uint16_t newCapacity) override {
        return mInner.grow(pool, oldCapacity, newCapacity);
    }
    std::atomic<bool> mEntered{false};

private:
    BlockingFreeListPoolAllocator mInner;
};

TEST(PoolTest, TheLongestWaitForAFreeElementIsRecorded) {
    TestPool<Record, WatchedAllocator> p("watched", 2);
    allocateAll(p.mPool, 2);
    // Filling the pool has already set the flag. Without this reset the other thread would free
    // its element before the blocking request had begun.
    p.mAllocator.mEntered = false;
    std::thread freer([&] {
        while (!p.mAllocator.mEntered) {
            std::this_thread::yield();
        }
        // The allocation is waiting (or about to): it has waited at least this long when freed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        p.mPool.deallocate(1);
    });
    EXPECT_EQ(p.mPool.allocate(5000), 1);
    freer.join();
    // The other thread sleeps 5 ms after seeing the flag. Expecting 4 allows for rounding to whole
    // milliseconds.
    EXPECT_GE(p.mPool.getLongestWaitMs(), 4u);
}

TEST(PoolTest, BlockingFreeListNeverHandsOutOneIndexTwice) {
    TestPool<Record, BlockingFreeListPoolAllocator> p("shared", 8);
    // Counts the current holders of each index. A thread that finds a count other than 0 when it
    // adds itself shares the index with another one.
    std::array<std::atomic<int>, 8> holders{};
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                const std::uint16_t index = p.mPool.allocate(1000);
                // Six threads hold at most one element each out of eight, so a request that comes
                // back empty is an error and not a matter of load.
                if (index == kNo) {
                    clash = true;
                    return;
                }
                if (holders[index].fetch_add(1) != 0) clash = true;
                // The count must drop before the element is freed. In the other order the next
                // owner could still see the old count and report a false clash.
                holders[index].fetch_sub(1);
                p.mPool.deallocate(index);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(clash);
    EXPECT_EQ(p.mPool.getUsed(), 0u);
    EXPECT_EQ(p.mPool.getAllocationCount(), 6u * 5000u);
    // All eight indexes must still be there once, which shows that no index was lost from the list
    // or entered twice. This runs after the allocation count is checked, since it adds to that
    // count.
    EXPECT_THAT(allocateAll(p.mPool, 9),
                ::testing::UnorderedElementsAre(0, 1, 2, 3, 4, 5, 6, 7, kNo));
}

TEST(PoolTest, StatisticsCountUseAndFullness) {
    TestPool<Record, BitmapPoolAllocator> older("older", 3);
    TestPool<Record, BitmapPoolAllocator> newer("newer", Config::kPoolSizeGrowing | 100);
    allocateAll(older.mPool, 4);  // the fourth fails and is not counted
    older.mPool.deallocate(1);
    older.mPool.allocate(0);
    newer.mPool.allocate(0);

    EXPECT_EQ(older.mPool.getAllocationCount(), 4u);
    EXPECT_EQ(older.mPool.getHighWaterMark(), 3u);
    // The pool becomes full twice: with the third allocation, and again when the freed element is
    // taken once more. The failed request does not count.
    EXPECT_EQ(older.mPool.getTimesFull(), 2u);

    std::uint32_t total = 0;
    PoolStats records[4];
    const auto handle = [](const void* name) -> std::uint32_t {
        return static_cast<const char*>(name)[0];
    };
    // The newest pool is reported first. The callback turns a name into a handle, here just its
    // first letter, to make the order visible.
    ASSERT_EQ(Pool::getStatistics(records, 4, 0, total, handle), 2u);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(records[0].mNameHandle, std::uint32_t{'n'});
    EXPECT_EQ(records[0].mLimit, 100);
    // The limit is 100, but the single allocation has grown the pool only to its first step of 16.
    EXPECT_EQ(records[0].mCapacity, 16);
    EXPECT_EQ(records[0].mHighWaterMark, 1);
    EXPECT_EQ(records[1].mNameHandle, std::uint32_t{'o'});
    EXPECT_EQ(records[1].mAllocations.mPresent, 1);
    EXPECT_EQ(records[1].mAllocations.mValue, 4u);
    EXPECT_EQ(records[1].mTimesFull.mValue, 2u);
    EXPECT_EQ(records[1].mLongestWaitMs.mPresent, 1);

    // Starting at 1 skips the newest pool, so the older one fills the first record. Without a
    // callback the name handle is 0, and the total still counts both pools.
    ASSERT_EQ(Pool::getStatistics(records, 4, 1, total, nullptr), 1u);
    EXPECT_EQ(records[0].mLimit, 3);
    EXPECT_EQ(records[0].mNameHandle, 0u);
    EXPECT_EQ(Pool::getStatistics(records, 0, 0, total, nullptr), 0u);
    EXPECT_EQ(total, 2u);
}

TEST(PoolTest, CrashDumpWritesThePoolTableWhenErrorsOfMainAreEnabled) {
    test::DebugCapture capture;
    { TestPool<Record, BitmapPoolAllocator> gone("gone", 1); }
    TestPool<Record, BitmapPoolAllocator> p("Clients", 5);
    allocateAll(p.mPool, 2);
    Pool::crashDump();
    EXPECT_THAT(capture.take(),
                ElementsAre("LTMAIN ERR:       - Pools(cnt/hwm/siz/alc  bt/mbt)\n",
                            // Time between the two reads of the clock
                            // counts as waiting.
                            testing::MatchesRegex("LTMAIN ERR:       Clients="
                                                  "005/002/005/002 [0-9]+ms/[0-9]+ms\n")));

    gSystemEventEnabled[MAIN][ERR] = false;
    Pool::crashDump();
    // Two lines are the ones captured by the first dump. With errors of MAIN switched off, the
    // second dump adds none.
    EXPECT_TRUE(capture.take().size() == 2);
}

}  // namespace
}  // namespace lattice
