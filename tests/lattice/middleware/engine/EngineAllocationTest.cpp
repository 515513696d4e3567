/*
 * Replaces the global operator new and delete of the test program and uses the count to check that
 * requests between two contexts stop allocating after a warm-up. A client in one context sends a
 * number to an echo provider in another and sends the next one from the answer, so one request is
 * under way at a time. The client opens and closes the counting window itself, from its answers,
 * while the test thread just waits for the finished flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "platform/ltport/LtPort.h"

// Counts operator new while a window is open, so that the request path can be shown to
// allocate nothing once pools are warm.
namespace {
// Both are atomic because the test thread and the context threads all pass through operator new,
// and allocations of any of them count.
std::atomic<bool> gCounting{false};
std::atomic<unsigned> gAllocations{0};

void* counted(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        ++gAllocations;
    }
    // malloc(0) may return null without being out of memory, which would be taken for a failure
    // here, so one byte is requested instead.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
// The nothrow forms must report failure as null, so the exception from counted() is turned back
// here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
// Each replaced new takes its memory from malloc, so each delete has to end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace lattice::test {
namespace {

using metadata::kNone;

// Sends the next request from each answer, counting allocations between two answers.
class Chain : public ResourceClient {
public:
    Chain(ResourceId target, int warmUp, int total)
        : ResourceClient("chain", kApplication), mTarget(target), mWarmUp(warmUp), mTotal(total) {}
    void onGetResult(std::uint16_t, ResourceId, Result result, const Value& value) override {
        // With one request under way, mSent is still the number that this answer must carry. A
        // mismatch is remembered, but the chain runs on.
        if (result != lattice::kOk || value.castTo<std::int32_t>() != mSent) {
            mFailed = true;
        }
        ++mDone;
        // The window opens before the next send. With 20 and 520 it covers requests 21 to 520,
        // which makes 500 round trips.
        if (mDone == mWarmUp) {
            gAllocations = 0;
            gCounting = true;
        }
        // Counting stops before mFinished is set, because the test thread moves on at that signal
        // and may allocate.
        if (mDone == mTotal) {
            gCounting = false;
            mFinished = true;
            return;
        }
        send();
    }
    void send() {
        ++mSent;
        // 202 means the answer will come later and continue the chain. After any other code none
        // is awaited, so the chain ends here, with mFailed set before the flag that the test
        // polls.
        if (asyncRequest(mTarget, REQUEST_GET, ResourceClient_AsyncRequestOptions::Empty, mSent) !=
            202) {
            mFailed = true;
            mFinished = true;
        }
    }

    ResourceId mTarget;
    int mWarmUp;
    int mTotal;
    std::int32_t mSent = 0;
    int mDone = 0;
    std::atomic<bool> mFinished{false};
    std::atomic<bool> mFailed{false};
};

TEST(EngineAllocationTest, CrossContextRoundTripsAllocateNothingOnceWarm) {
    ASSERT_EQ(lattice::initialize("ENGINE02", Config()), 200u);
    MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
    const std::uint16_t x = builder.addParameter(builder.addString("x"), false, INT32);
    const std::uint16_t get =
        builder.addOperation(metadata::OPERATION_GET, builder.addParameterList(x),
                             builder.addResponseList(builder.addResponse(200, INT32)), 0);
    const std::uint16_t root = builder.addRoot();
    const std::uint16_t echo = builder.addResource(
        builder.addString("echo"), kKdx, root,
        builder.addOperationList(get, kNone, kNone, kNone, kNone, kNone), 0, kNone);
    auto built = builder.finish();
    ASSERT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *built), 200u);
    {
        // The block destroys client and provider before shutdown.
        Echo provider;
        onContext(kKdx, [&] { provider.registerProviderResources(1, &echo); });
        Chain chain(ResourceId(echo, 0, kKdx), 20, 520);
        onContext(kApplication, [&] { chain.send(); });
        while (!chain.mFinished.load()) {
            LtThreadSleepMs(1);
        }
        EXPECT_FALSE(chain.mFailed.load());
        EXPECT_EQ(gAllocations.load(), 0u) << "allocations in 500 round trips";
    }
    lattice::shutdown();
}

}  // namespace
}  // namespace lattice::test
