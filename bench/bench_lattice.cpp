// The middleware in one process: request round trips between two execution contexts, the
// fan-out of one update to 20 subscribers spread over the contexts, and the heap allocations
// (operator new and the port's LtMemAlloc) the request path makes once it is warm.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/engine/ResourceClient.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/resources/MetadataBuilder.h"
#include "platform/ltport/LtPort.h"

// ---------------------------------------------------------------------------------------------
// Allocation counting, switched on only while a measured window is open.

namespace {
std::atomic<bool> gCounting{false};
std::atomic<std::uint64_t> gNewCount{0};
std::atomic<std::uint64_t> gLtAllocCount{0};

// Replaces global allocation for the whole process, so a window counts operator new from every
// thread, not only the one being measured. Relaxed order is enough because the counter guards no
// other data. A size of 0 becomes 1, since malloc(0) may return null, which here must mean only
// failure.
void* countedNew(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gNewCount.fetch_add(1, std::memory_order_relaxed);
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return countedNew(size); }
void* operator new[](std::size_t size) { return countedNew(size); }
// Memory from countedNew comes from malloc, so each replaced form of delete must end in free. The
// sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The port's allocations, reached through the linker's wrapping (see bench/CMakeLists.txt).
extern "C" {
// These are mangled C++ names: _Z10LtMemAllocm is LtMemAlloc(unsigned long). The linker sends
// calls for a wrapped symbol to __wrap_ plus that name and resolves __real_ plus that name to the
// port's function. Declaring them extern "C" keeps them from being mangled a second time. If a
// signature in the port changes, its mangled name changes too, and these names and the linker
// options must follow.
void* __real__Z10LtMemAllocm(std::size_t size);
void* __real__Z23LtMemAllocAlignedAlwaysmm(std::size_t size, std::size_t alignment);
void* __wrap__Z10LtMemAllocm(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gLtAllocCount.fetch_add(1, std::memory_order_relaxed);
    }
    return __real__Z10LtMemAllocm(size);
}
void* __wrap__Z23LtMemAllocAlignedAlwaysmm(std::size_t size, std::size_t alignment) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gLtAllocCount.fetch_add(1, std::memory_order_relaxed);
    }
    return __real__Z23LtMemAllocAlignedAlwaysmm(size, alignment);
}
}

namespace {

using namespace lattice;

// Contexts of the built-in metadata.
constexpr std::uint8_t kApplication = 0;
constexpr std::uint8_t kKdx = 1;
constexpr std::uint8_t kKdxTest = 2;
constexpr std::uint8_t kSyncClient = 3;
constexpr int kSubscribers = 20;

// Runs f in the given context and aborts if it was not run. The callers pass lambdas that capture
// locals by reference and then wait for what they set going, so carrying on after a call that did
// not run could block for ever.
template <typename F>
void onContext(std::uint8_t contextId, F f) {
    DpcFunctor::SyncDpcFunctionCallWrapper call(contextId, f, false);
    if (!call.wasRun()) {
        std::fprintf(stderr, "context %u did not run the call\n", unsigned{contextId});
        std::abort();
    }
}

// Waits for a count that middleware threads raise.
class Counter {
public:
    // Notifying under the lock keeps a waiter from seeing the new count, returning and destroying
    // the counter while notify_all still uses it.
    void add() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mChanged.notify_all();
    }
    // The count is never reset, so callers wait for a running total and not for a number of new
    // events. A total already reached returns at once, so an event that comes before the wait is
    // not lost.
    void waitFor(std::uint64_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mCount >= n; });
    }
    std::uint64_t get() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::uint64_t mCount = 0;
};

class Echo : public ResourceProvider {
public:
    Echo() : ResourceProvider("echo", kKdx) {}
    // Answers with the first parameter, or 0 when there is none, which lets the client match an
    // answer to its request. The Value is built on the address of a member, so the number outlives
    // this call.
    void onGetRequest(Request& request, const ParameterList& parameters) override {
        mAnswer = parameters.getCount() > 0 ? parameters.getValue(0)->castTo<std::int32_t>() : 0;
        returnResultInternal(request, 200, Value(INT32, Value::kLocalFlags, 0, &mAnswer));
    }
    // Publishes a new value for the resource. It has its own storage, apart from mAnswer, so an
    // update and a GET answer do not overwrite each other's number.
    Result update(std::uint16_t resource, std::int32_t value) {
        mUpdate = value;
        return updateResourceInternal(resource, Value(INT32, Value::kLocalFlags, 0, &mUpdate),
                                      ParameterList::Empty);
    }
    std::int32_t mAnswer = 0;
    std::int32_t mUpdate = 0;
};

// Sends the next GET from each answer until a batch is done.
class Chain : public ResourceClient {
public:
    explicit Chain(ResourceId target) : ResourceClient("chain", kApplication), mTarget(target) {}

    // Runs once for each answer and drives the chain. With one request in flight at a time, the
    // echoed number must equal mSent. The value is read only when the result is kOk.
    void onGetResult(std::uint16_t, ResourceId, Result result, const Value& value) override {
        if (result != lattice::kOk || value.castTo<std::int32_t>() != mSent) {
            mFailed = true;
        }
        if (++mDone == mEnd) {
            // Counting stops before the batch is reported, so the waiting thread reads totals that
            // no longer grow. Its wait on the counter's mutex also makes the earlier writes of
            // this context visible to it.
            gCounting = false;
            mBatches.add();
            return;
        }
        if (mDone == mCountFrom) {
            gCounting = true;
        }
        send();
    }
    // The number goes up before the request leaves, because onGetResult compares the answer with
    // mSent. A return of 202 means the answer will come later through onGetResult.
    void send() {
        ++mSent;
        if (asyncRequest(mTarget, REQUEST_GET, ResourceClient_AsyncRequestOptions::Empty, mSent) !=
            202) {
            mFailed = true;
        }
    }
    // In the client's context: runs count round trips; allocations are counted from the
    // countFrom-th answer to the last.
    void startBatch(int count, int countFrom) {
        // Both marks are absolute positions in the running mDone. After a first batch of 2000,
        // startBatch(10001, 1) sets mEnd to 12001 and mCountFrom to 2001. Without counting the
        // mark is -1, which mDone never equals as it only rises from 0.
        mEnd = mDone + count;
        mCountFrom = countFrom > 0 ? mDone + countFrom : -1;
        send();
    }

    ResourceId mTarget;
    std::int32_t mSent = 0;
    int mDone = 0;
    int mEnd = 0;
    int mCountFrom = -1;
    // Atomic because the client's context writes it and the benchmark thread reads it. It is never
    // cleared, so one bad round trip marks the whole run as failed.
    std::atomic<bool> mFailed{false};
    Counter mBatches;
};

// Subscription answers and notifications raise the same counter, which all subscribers of a run
// share. It is held by reference and must outlive them.
class Subscriber : public ResourceClient {
public:
    Subscriber(std::uint8_t contextId, Counter& notified)
        : ResourceClient("subscriber", contextId), mNotified(notified) {}
    void onSubscribeResult(std::uint16_t, ResourceId, Result result, const Value&) override {
        // Stored before add(), so a thread that has waited for the count sees the result.
        mSubscribed = result;
        mNotified.add();
    }
    void onNotify(ResourceId, const Value&, const ParameterList&) override { mNotified.add(); }
    Result mSubscribed = 0;
    Counter& mNotified;
};

// The middleware with one provider, brought up once for the whole run.
struct Middleware {
    // The order matters: the middleware must be up before the builder asks it for an API id, each
    // builder call takes ids returned by earlier ones, and the finished map is registered before
    // the provider claims its resource. Any failure aborts, as no benchmark can run without this.
    Middleware() {
        if (lattice::initialize("BENCH001", Config()) != lattice::kOk) {
            std::abort();
        }
        MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
        // The GET takes one INT32 and answers 200 with an INT32, the types Echo reads and returns.
        // A change on one side needs the same change on the other.
        const std::uint16_t x = builder.addParameter(builder.addString("x"), false, INT32);
        const std::uint16_t get =
            builder.addOperation(metadata::OPERATION_GET, builder.addParameterList(x),
                                 builder.addResponseList(builder.addResponse(200, INT32)), 0x1);
        const std::uint16_t sub = builder.addOperation(
            metadata::OPERATION_SUBSCRIBE, builder.addParameterList(),
            builder.addResponseList(builder.addResponse(200, metadata::kNone),
                                    builder.addNotification(INT32, builder.addParameterList())),
            0x1);
        const std::uint16_t root = builder.addRoot();
        echo = builder.addResource(builder.addString("echo"), kKdx, root,
                                   builder.addOperationList(get, metadata::kNone, metadata::kNone,
                                                            metadata::kNone, sub, metadata::kNone),
                                   0, metadata::kNone);
        map = builder.finish();
        if (ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *map) !=
            lattice::kOk) {
            std::abort();
        }
        provider = std::make_unique<Echo>();
        onContext(kKdx, [&] { provider->registerProviderResources(1, &echo); });
    }

    // The run ends without lattice::shutdown, as a process may; the map is unmounted before it
    // is freed.
    ~Middleware() {
        // The provider goes first, while the resource it registered is still in the tree.
        provider.reset();
        ResourceTree::unregisterResourceSubtree(*map);
    }

    std::uint16_t echo = metadata::kNone;
    std::unique_ptr<DynamicMetadataMap> map;
    std::unique_ptr<Echo> provider;
};

// Built on the first call and shared by the benchmarks. The library may call a benchmark function
// several times to settle the iteration count, so the setup must not be repeated there.
Middleware& middleware() {
    static Middleware m;
    return m;
}

// A zero count only means something when the counting is seen to work.
bool countersWork() {
    gNewCount = 0;
    gLtAllocCount = 0;
    gCounting = true;
    // One operator new and two port allocations must give exactly 1 and 2. The test is for
    // equality, so an allocation by another thread in this window fails it too. DoNotOptimize
    // below keeps the compiler from dropping the unused int.
    auto made = std::make_unique<int>(1);
    void* block = LtMemAlloc(16);
    void* aligned = LtMemAllocAlignedAlways(16, 16);
    gCounting = false;
    LtMemFree(block);
    LtMemFreeAlignedAlways(aligned);
    benchmark::DoNotOptimize(made);
    return gNewCount.load() == 1 && gLtAllocCount.load() == 2;
}

void BM_CrossContextRoundTrip(benchmark::State& state) {
    Middleware& m = middleware();
    if (!countersWork()) {
        state.SkipWithError("allocation counting does not work");
        return;
    }
    Chain chain(ResourceId(m.echo, 0, kKdx));
    constexpr int kBatch = 1000;
    // Warm the pools, then count allocations over a long steady stretch.
    std::uint64_t batches = 1;
    onContext(kApplication, [&] { chain.startBatch(2000, 0); });
    chain.mBatches.waitFor(batches);
    gNewCount = 0;
    gLtAllocCount = 0;
    // Counting starts at the first answer and ends at the 10001st, which leaves exactly 10000 full
    // round trips between them. The two resets above are safe from interference because the
    // previous batch has ended and counting is off.
    onContext(kApplication, [&] { chain.startBatch(10001, 1); });
    chain.mBatches.waitFor(++batches);
    const double news = static_cast<double>(gNewCount.load());
    const double ltAllocs = static_cast<double>(gLtAllocCount.load());

    for (auto _ : state) {
        // One iteration is 1000 round trips, so the cost of entering the context and waking this
        // thread is spread thin.
        onContext(kApplication, [&] { chain.startBatch(kBatch, 0); });
        chain.mBatches.waitFor(++batches);
    }
    if (chain.mFailed) {
        state.SkipWithError("a round trip failed");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["new_per_10k"] = news;
    state.counters["LtMemAlloc_per_10k"] = ltAllocs;
}
// The work happens on middleware threads while this one sleeps, so its CPU time would say little.
// Wall time is used instead.
BENCHMARK(BM_CrossContextRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FanOutToTwentySubscribers(benchmark::State& state) {
    Middleware& m = middleware();
    Counter notified;
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    const std::uint8_t contexts[] = {kApplication, kKdx, kKdxTest, kSyncClient};
    const ResourceId target(m.echo, 0, kKdx);
    for (int i = 0; i < kSubscribers; ++i) {
        // Twenty subscribers over four contexts gives five in each, including the provider's own
        // context.
        const std::uint8_t context = contexts[i % 4];
        subscribers.push_back(std::make_unique<Subscriber>(context, notified));
        Subscriber& s = *subscribers.back();
        onContext(context, [&] {
            s.asyncRequest(target, REQUEST_SUBSCRIBE, ResourceClient_AsyncRequestOptions::Empty);
        });
    }
    std::uint64_t expected = kSubscribers;
    notified.waitFor(expected);
    for (const auto& s : subscribers) {
        if (s->mSubscribed != lattice::kOk) {
            state.SkipWithError("a subscription failed");
            return;
        }
    }
    std::int32_t value = 0;
    for (auto _ : state) {
        // One update at a time: each context holds at most five of its notifications.
        onContext(kKdx, [&] { m.provider->update(m.echo, ++value); });
        // The total already holds the 20 subscription answers, so the first update waits for 40,
        // the next for 60. Waiting for all of them ends the iteration only after the last
        // subscriber has been told.
        expected += kSubscribers;
        notified.waitFor(expected);
    }
    state.SetItemsProcessed(state.iterations() * kSubscribers);
    // This rate counts updates, while items per second counts notifications and is 20 times as
    // high.
    state.counters["updates_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Removing the clients cleans their subscriptions up in their contexts.
    subscribers.clear();
}
BENCHMARK(BM_FanOutToTwentySubscribers)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
