/*
 * Exercises the six fixed-size pools behind one allocate and free interface. A request gives a
 * pool type, a reserve and a length. For general requests the sum of reserve and length picks the
 * pool, while the two communication types each have a pool of their own. The buffer records its
 * pool index, and free must find the way back from the pointer alone. The tests then cover the
 * limits: full pools, waiting with a timeout, and pointers that free has to ignore.
 */
#include "lattice/middleware/pool/BufferPool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lattice/middleware/base/DebugCapture.h"

namespace lattice {
namespace {

using ::testing::ElementsAre;

// Pool i reports free elements in bit i + 2, so six pools fill bits 2 to 7. Exhausting pool 1
// clears bit 3, as a later test checks.
constexpr std::uint32_t kAllFree = 0xFC;  // bits 2 to 7

TEST(BufferPoolTest, DefaultPoolsHaveTheirDocumentedSizesAndCounts) {
    const BufferPool pools{Config{}};
    // The row order is the pool index, and the mPoolIndex values expected in later tests rely on
    // it. Element sizes include 8 bytes that a request cannot use: the 40 byte pool holds 32 bytes
    // of reserve and data.
    const struct {
        const char* name;
        std::uint16_t elementSize;
        std::uint16_t count;
    } expected[] = {{"S", 40, 256},  {"M", 72, 120},     {"L", 136, 32},
                    {"Max", 528, 8}, {"CommInt", 64, 2}, {"CommRecv", 528, 8}};
    for (std::size_t i = 0; i < BufferPool::kPoolCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(pools.getPool(i).getName(), expected[i].name);
        EXPECT_EQ(pools.getPool(i).getElementSize(), expected[i].elementSize);
        EXPECT_EQ(pools.getPool(i).getCapacity(), expected[i].count);
        EXPECT_FALSE(pools.getPool(i).isGrowing());
    }
    EXPECT_EQ(pools.probeStatus(), kAllFree);
}

// The 33 bytes asked for plus 8 make 41, and the next multiple of 8 is 48. The grow bit is masked
// out of the count, leaving 3 elements that exist from the start.
TEST(BufferPoolTest, ElementSizesRoundUpAndCountsIgnoreTheGrowBit) {
    Config config;
    config.mBufferPoolSmallSize = 33;
    config.mBufferPoolSmallCount = Config::kPoolSizeGrowing | 3;
    const BufferPool pools(config);
    EXPECT_EQ(pools.getPool(0).getElementSize(), 48);
    EXPECT_EQ(pools.getPool(0).getCapacity(), 3);
    EXPECT_FALSE(pools.getPool(0).isGrowing());
}

TEST(BufferPoolTest, GeneralRequestsTakeTheSmallestBufferThatHoldsThem) {
    BufferPool pools{Config{}};
    // Reserve and length count together. 20 + 10 = 30 fits the 32 usable bytes of pool 0, but 20 +
    // 20 = 40 has to go to pool 1. The pairs 64 and 65, and 128 (31 + 97) and 129, sit on either
    // side of a pool's limit, and 8 + 512 = 520 fills the largest buffer exactly.
    const struct {
        std::uint32_t reserve;
        std::uint32_t length;
        std::uint8_t pool;
    } cases[] = {{20, 10, 0}, {0, 32, 0},  {20, 20, 1}, {0, 64, 1},  {0, 65, 2},
                 {31, 97, 2}, {0, 129, 3}, {6, 506, 3}, {8, 512, 3}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reserve << "+" << c.length);
        Buffer* buffer = pools.allocate(IBufferPool::General, c.reserve, c.length, 0);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->mPoolIndex, c.pool);
        EXPECT_EQ(buffer->mReserve, c.reserve);
        EXPECT_EQ(buffer->mLength, c.length);
        EXPECT_EQ(buffer->getPayload(), buffer->getData() + c.reserve);
        // Filling all bytes that were asked for lets a wrong size show up as damage to a
        // neighbouring buffer or to the pool's own data.
        std::fill(buffer->getData(), buffer->getData() + c.reserve + c.length, 0xAB);
        pools.free(buffer);
    }
    for (std::size_t i = 0; i < BufferPool::kPoolCount; ++i) {
        EXPECT_EQ(pools.getPool(i).getUsed(), 0u);
    }
}

TEST(BufferPoolTest, CommunicationTypesUseTheirOwnPoolsAndOversizeRequestsGetNothing) {
    BufferPool pools{Config{}};
    Buffer* internal = pools.allocate(IBufferPool::CommInternal, 6, 10, 0);
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->mPoolIndex, 4);
    Buffer* received = pools.allocate(IBufferPool::CommReceive, 0, 520, 0);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->mPoolIndex, 5);

    // These requests are one byte too long for their pool: 9 + 512 = 521 against 520, 57 against
    // 56, and 521 against 520. The last one uses a pool type that does not exist.
    EXPECT_EQ(pools.allocate(IBufferPool::General, 9, 512, 0), nullptr);
    EXPECT_EQ(pools.allocate(IBufferPool::CommInternal, 0, 57, 0), nullptr);
    EXPECT_EQ(pools.allocate(IBufferPool::CommReceive, 0, 521, 0), nullptr);
    EXPECT_EQ(pools.allocate(static_cast<IBufferPool::PoolType>(3), 0, 1, 0), nullptr);
    pools.free(internal);
    pools.free(received);
}

TEST(BufferPoolTest, ExhaustionGivesNoBufferAndWarnsWithThePoolIndex) {
    test::DebugCapture capture;
    Config config;
    config.mBufferPoolMediumCount = 2;
    BufferPool pools(config);
    Buffer* first = pools.allocate(IBufferPool::General, 0, 40, 0);
    Buffer* second = pools.allocate(IBufferPool::General, 0, 40, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // With both medium buffers handed out, bit 3 (pool 1) goes out and the other pools still
    // report free elements.
    EXPECT_EQ(pools.probeStatus(), kAllFree & ~(1u << 3));

    EXPECT_EQ(pools.allocate(IBufferPool::General, 0, 40, 0), nullptr);
    EXPECT_THAT(capture.take(), ElementsAre("LTMAIN WRN: pool id:1 full!\n"));

    gSystemEventEnabled[MAIN][WRN] = false;
    EXPECT_EQ(pools.allocate(IBufferPool::General, 0, 40, 0), nullptr);
    // The expected count is still one, the warning already seen above. With warnings of MAIN
    // switched off, the second failure must add no line.
    EXPECT_EQ(capture.take().size(), 1u);

    pools.free(second);
    EXPECT_EQ(pools.probeStatus(), kAllFree);
    // Only one element is free at this point, so the pool has to return the very buffer that was
    // just given back.
    EXPECT_EQ(pools.allocate(IBufferPool::General, 0, 40, 0), second);
    pools.free(first);
    pools.free(second);
}

TEST(BufferPoolTest, AllocationWaitsForABufferFreedMeanwhile) {
    Config config;
    config.mBufferPoolSmallCount = 1;
    BufferPool pools(config);
    Buffer* held = pools.allocate(IBufferPool::General, 0, 8, 0);
    ASSERT_NE(held, nullptr);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pools.allocate(IBufferPool::General, 0, 8, 20), nullptr);
    // The lower bound is 15 ms for a wait of 20 ms, which leaves room for timer granularity. No
    // upper bound is checked, because a loaded machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));

    std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pools.free(held);
    });
    // The pool has a single buffer, so success within the 5 seconds proves that the free on the
    // other thread woke this request. The same pointer must come back.
    EXPECT_EQ(pools.allocate(IBufferPool::General, 0, 8, 5000), held);
    freer.join();
    pools.free(held);
}

TEST(BufferPoolTest, FreeIgnoresBuffersItDidNotHandOut) {
    BufferPool pools{Config{}};
    Buffer* buffer = pools.allocate(IBufferPool::General, 0, 8, 0);
    ASSERT_NE(buffer, nullptr);

    pools.free(nullptr);
    alignas(8) unsigned char foreign[64] = {};
    // The zeroed block names pool 0 through its first byte but does not lie in that pool's memory,
    // so the index alone must not be enough to accept it.
    pools.free(reinterpret_cast<Buffer*>(foreign));
    foreign[0] = 9;  // no such pool
    pools.free(reinterpret_cast<Buffer*>(foreign));
    EXPECT_EQ(pools.getPool(0).getUsed(), 1u);

    pools.free(buffer);
    // Freeing twice must not count down twice: the used count stays at 0 and does not wrap around.
    pools.free(buffer);
    EXPECT_EQ(pools.getPool(0).getUsed(), 0u);
}

}  // namespace
}  // namespace lattice
