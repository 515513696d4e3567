// The window manager over a ten-hour move of 36 000 one-second samples, each with heart rate,
// distance, speed, altitude, cadence and temperature and two R-R intervals, with a manual lap
// every ten minutes and an automatic lap every kilometre: samples per second of feeding the
// move, of the whole pass (feeding, finalising and the sorted JSON windows), and the heap
// allocations per sample while feeding. The reads of the same samples' values alone are the
// baseline: what any consumer of the samples pays before a window sees them.
#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/windows/WindowManager.h"
#include "platform/json/JsonText.h"
#include "platform/json/Value.h"

namespace {
// Counting is on only around the feed in BM_FeedMove, so building the move and setting up the
// manager stay out of the count. Both variables are atomic because operator new may run on any
// thread.
std::atomic<bool> gCounting{false};
std::atomic<std::uint64_t> gNewCount{0};

void* countedNew(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed))
        gNewCount.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which the next line would take for a failed allocation, so a
    // request for zero bytes asks for one.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

// These replace the global operators for the whole program, so library allocations are counted
// too. Memory comes from malloc, so every matching delete form, sized or not, has to end in free.
void* operator new(std::size_t size) { return countedNew(size); }
void* operator new[](std::size_t size) { return countedNew(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Vellum::LogContainer;

constexpr int kSamples = 36000;

// The flag picks the manager call that feed makes. The container is shared, so one parsed move
// serves every pass without being parsed again.
struct Entry {
    bool event;
    std::shared_ptr<LogContainer> sample;
};

// Aborts on text that does not parse, so a mistake in the generated JSON cannot turn into a
// plausible timing.
std::shared_ptr<LogContainer> parse(const std::string& text) {
    auto container = std::make_shared<Vellum::LogContainerJsonImpl>();
    if (!sjson::read(text, *container->mpValue)) std::abort();
    return container;
}

// Built on the first call and kept for the whole run. Entries are in time order, and a lap event
// follows the sample of its own second.
const std::vector<Entry>& move() {
    static const std::vector<Entry> entries = [] {
        Vellum::setDebugLevel(LOG_LEVEL_INFO);  // the header fill-in lines are DEBUG
        std::vector<Entry> out;
        out.push_back({true, parse(R"({"Time":0,"Events":[{"Pause":{"State":false}}]})")});
        double distance = 0;
        double nextKm = 1000;
        for (int t = 1; t <= kSamples; ++t) {
            // The step cycles from 2.5 to 3.1 m, 2.8 m on average, and equals the Speed value
            // written below. The whole move comes to about 100.8 km.
            distance += 2.5 + (t % 7) * 0.1;
            const int ibi = 700 + (t % 40) * 5;
            const std::string time = std::to_string(t);
            out.push_back(
                {false,
                 parse("{\"Time\":" + time + ",\"HR\":" + std::to_string(2.0 + (t % 30) * 0.02) +
                       ",\"Distance\":" + std::to_string(distance) +
                       ",\"Speed\":" + std::to_string(2.5 + (t % 7) * 0.1) +
                       ",\"Altitude\":" + std::to_string(100 + (t % 600) / 10) +
                       ",\"Cadence\":" + std::to_string(1.4 + (t % 5) * 0.01) +
                       ",\"Temperature\":293.15,\"R-R\":{\"IBI\":[" + std::to_string(ibi) + "," +
                       std::to_string(ibi + 3) + "]}}")});
            if (t % 600 == 0)
                out.push_back({true, parse("{\"Time\":" + time +
                                           R"(,"Events":[{"Lap":{"Type":"Manual"}}]})")});
            // A single test is enough because one step is far shorter than a kilometre. The
            // distance is 999.6 m at t = 357 and 1002.2 m at t = 358, so the first lap is sent at
            // 358 but carries the round 1000.
            if (distance >= nextKm) {
                out.push_back({true, parse("{\"Time\":" + time +
                                           R"(,"Events":[{"Lap":{"Type":"Distance","Duration":)" +
                                           "400,\"Distance\":" + std::to_string(nextKm) + "}}]}")});
                nextKm += 1000;
            }
        }
        return out;
    }();
    return entries;
}

void feed(Vellum::WindowManager& manager) {
    for (const auto& entry : move()) {
        if (entry.event)
            manager.processNewEvent(entry.sample);
        else
            manager.processNewSample(entry.sample);
    }
}

void BM_FeedMove(benchmark::State& state) {
    // Builds the move before the timed loop; otherwise the first iteration would pay for
    // generating and parsing it.
    move();
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        Vellum::WindowManager manager;
        manager.setStartTime(boost::posix_time::time_from_string("2015-06-01 10:00:00"), "+03:00");
        // The count restarts in each iteration, so after the loop it holds the last pass alone and
        // is divided by kSamples without the iteration count. Allocations made for the events are
        // included in that figure.
        gNewCount = 0;
        gCounting = true;
        feed(manager);
        gCounting = false;
        allocations = gNewCount;
        benchmark::DoNotOptimize(manager);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.counters["allocs_per_sample"] = static_cast<double>(allocations) / kSamples;
}

void BM_WholeMove(benchmark::State& state) {
    move();
    size_t windows = 0;
    for (auto _ : state) {
        Vellum::WindowManager manager;
        manager.setStartTime(boost::posix_time::time_from_string("2015-06-01 10:00:00"), "+03:00");
        feed(manager);
        // The end time is that of the last sample, t = kSamples. Parsing this small totals object
        // is part of the timed pass.
        manager.finalize(kSamples, parse(R"({"Distance":0,"Duration":0})"));
        windows = manager.getWindows(LogContainer::JSON, "SN")->size();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.counters["windows"] = static_cast<double>(windows);
}

// VerticalSpeed and Power are not in the generated samples, so both baselines also pay for
// look-ups that find nothing.
const char* const kKeys[] = {"Time",        "Altitude",      "Cadence", "Speed", "Distance",
                             "Temperature", "VerticalSpeed", "HR",      "Power"};

// Baseline: every value a window reads, read once from each sample through the keyed getters.
void BM_ReadSamplesOnly(benchmark::State& state) {
    move();
    for (auto _ : state) {
        double sum = 0;
        for (const auto& entry : move()) {
            // Events are skipped because they hold no R-R values.
            if (entry.event) continue;
            for (const char* key : kKeys)
                if (entry.sample->hasProperty(key)) sum += entry.sample->getDouble(key);
            const auto ibi = entry.sample->getArray("R-R.IBI");
            for (size_t i = 0; i < ibi->size(); ++i) sum += ibi->getUint(i);
        }
        // Keeps the sum in use, so the compiler cannot drop the reads as dead code.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

// Baseline of the keyed getters: the same values read by walking each sample's tree directly.
void BM_ReadSamplesDirect(benchmark::State& state) {
    move();
    // The strings are made once, so the timed look-ups do not build them from literals for each
    // sample.
    static const std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
    static const std::string kRr = "R-R", kIbi = "IBI";
    for (auto _ : state) {
        double sum = 0;
        for (const auto& entry : move()) {
            if (entry.event) continue;
            // The cast is unchecked and relies on parse, which makes every entry of the move a
            // LogContainerJsonImpl.
            const sjson::Object& sample =
                static_cast<const Vellum::LogContainerJsonImpl&>(*entry.sample)
                    .mpValue->getObject();
            for (const std::string& key : keys) {
                auto it = sample.find(key);
                if (it != sample.end()) sum += it->second.getReal();
            }
            // Neither find is compared with end(), which holds only because every generated sample
            // has R-R with an IBI array. If move() ever leaves them out of a sample, this needs a
            // check.
            const sjson::Object& rr = sample.find(kRr)->second.getObject();
            for (const auto& ibi : rr.find(kIbi)->second.getArray()) sum += ibi.getUInt64();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

// Without UseRealTime, the items per second are worked out from the main thread's CPU time, not
// the wall clock.
BENCHMARK(BM_FeedMove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeMove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSamplesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSamplesDirect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
