// The Moa driver against the simulated watch on TCP loopback: a load of ten new moves of
// 1 MB each (every one in two segments of log memory) into a fresh log library, beside the raw
// reads of the same twenty segments alone, in the same run and from the same watch: the ratio
// is what the load adds to the transfer (logbook read, plan, files, library). Heap peak and
// NSP requests per iteration are counted.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include "HeapCounter.h"
#include "PeakRss.h"
#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "kbem/KbemTestUtil.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaDevice.h"

namespace {

namespace fs = boost::filesystem;

constexpr int kMoves = 10;
constexpr std::uint32_t kMoveSize = 1000000;
// Each move's first segment; the rest lies in the second.
constexpr std::uint32_t kFirstSize = 600000;
constexpr std::uint32_t kMemorySize = kMoves * kMoveSize + 4096;

class BenchMoa : public MoaDevice {
public:
    static constexpr const char* kClassName = "BenchMoa";
    using MoaDevice::MoaDevice;
};

legacysim::Bytes descriptors() {
    return MessageBuilder("0113")
        .descriptor(1, {"<PTH>kfl.DeviceLogBook", "<FRM>none"})
        .descriptor(2, {"<PTH>kfl.DeviceLogBook.Summary.Count", "<FRM>uint16"})
        .descriptor(3, {"<PTH>kfl.DeviceLogBook.Summary.UnsyncedRvkLogCount", "<FRM>uint16"})
        .descriptor(4, {"<PTH>kfl.DeviceLogBook.Summary.Entries[Entry"})
        .descriptor(5, {"<PTH>]"})
        .descriptor(6, {"<PTH>,"})
        .descriptor(7, {"<PTH>Entry.Time", "<FRM>utf8"})
        .descriptor(8, {"<PTH>Entry.IsRvkSynced", "<FRM>bool"})
        .descriptor(9, {"<PTH>Entry.MemArea.StartAddress1", "<FRM>uint32"})
        .descriptor(10, {"<PTH>Entry.MemArea.EndAddress1", "<FRM>uint32"})
        .descriptor(11, {"<PTH>Entry.MemArea.StartAddress2", "<FRM>uint32"})
        .descriptor(12, {"<PTH>Entry.MemArea.EndAddress2", "<FRM>uint32"})
        .bytes();
}

// Move i: its second segment lies in front of its first, as a ring that wrapped keeps it.
std::int64_t secondStart(int i) { return std::int64_t{i} * kMoveSize; }
std::int64_t firstStart(int i) { return secondStart(i) + (kMoveSize - kFirstSize); }

struct Watch {
    Watch() {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        root = fs::temp_directory_path() / fs::unique_path("kdx-bench-moa-%%%%%%%%");
        fs::create_directories(root);
        Vellum::setDataDirectory(root);
        freshLibrary();
        legacysim::SimIdentity id = enddevicetest::simIdentity("Moa", 2, 4, 12);
        id.serial = "MOA0000000000042";
        id.hw[0] = 66;
        sim = std::make_unique<enddevicetest::SimulatedWatch>(
            BenchMoa::kClassName, enddevicetest::nspCreator<BenchMoa>(), id,
            std::vector<std::string>{"Moa"}, boost::property_tree::ptree(),
            [](legacysim::SimWatch& watch) {
                watch.setBlob(18, 2, descriptors());
                std::vector<legacysim::SimMoaLogbook::Entry> entries;
                for (int i = 0; i < kMoves; ++i) {
                    legacysim::SimMoaLogbook::Entry e;
                    e.time = "2016-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) +
                             "T09:00:00";
                    e.synced = false;
                    e.start1 = firstStart(i);
                    e.end1 = firstStart(i) + kFirstSize;
                    e.start2 = secondStart(i);
                    e.end2 = secondStart(i) + (kMoveSize - kFirstSize);
                    entries.push_back(e);
                }
                watch.logbook().setEntries(std::move(entries));
                legacysim::Bytes memory(kMemorySize);
                for (std::uint32_t i = 0; i < kMemorySize; ++i)
                    memory[i] = static_cast<std::uint8_t>(i * 13);
                watch.setMemory(11, std::move(memory));
            });
        Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 5000);
        device = sim->found<BenchMoa>();
    }
    ~Watch() {
        device.reset();
        sim.reset();
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // An empty library in a folder of its own, so every move is new again.
    void freshLibrary() {
        const fs::path folder = root / ("library" + std::to_string(libraries++));
        fs::create_directories(folder);
        Vellum::LogLibrary::appInstance()->load(folder);
    }
    std::size_t requests() const { return sim->watch.requests().size(); }

    fs::path root;
    int libraries = 0;
    std::unique_ptr<enddevicetest::SimulatedWatch> sim;
    std::shared_ptr<BenchMoa> device;
};

Watch& watch() {
    static Watch w;
    return w;
}

void countRequests(benchmark::State& state, std::size_t before) {
    state.counters["nsp_requests"] =
        benchmark::Counter(double(watch().requests() - before), benchmark::Counter::kAvgIterations);
}

// The same twenty segments read raw into one buffer, nothing else.
void BM_RawSegmentReadsOnly(benchmark::State& state) {
    auto device = watch().device;
    if (!device) return state.SkipWithError("no simulated watch");
    const std::size_t before = watch().requests();
    std::vector<std::uint8_t> buffer(kMoveSize);
    const std::int64_t heapBefore = heapcount::startPeak();
    for (auto _ : state) {
        for (int i = 0; i < kMoves; ++i) {
            std::uint32_t count = 0;
            if (device->readRawMemory(static_cast<std::uint32_t>(firstStart(i)), buffer.data(),
                                      kFirstSize, count) != DEVICE_RESULT_OK ||
                device->readRawMemory(static_cast<std::uint32_t>(secondStart(i)),
                                      buffer.data() + kFirstSize, kMoveSize - kFirstSize,
                                      count) != DEVICE_RESULT_OK)
                return state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kMoves * kMoveSize);
    state.counters["heap_peak_bytes"] = double(heapcount::peakSince(heapBefore));
    countRequests(state, before);
}
BENCHMARK(BM_RawSegmentReadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// loadMoves: the logbook read anew, the plan, twenty raw reads with progress, ten files
// written and recorded, the library saved.
void BM_LoadTenMoves(benchmark::State& state) {
    auto device = watch().device;
    if (!device) return state.SkipWithError("no simulated watch");
    const std::size_t before = watch().requests();
    std::int64_t heapPeak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        watch().freshLibrary();
        const std::int64_t heapBefore = heapcount::startPeak();
        state.ResumeTiming();
        if (device->loadMoves() != DEVICE_RESULT_OK) return state.SkipWithError("load failed");
        heapPeak = std::max(heapPeak, heapcount::peakSince(heapBefore));
    }
    if (Vellum::LogLibrary::appInstance()->getDeviceLogs("MOA0000000000042").size() !=
        std::size_t(kMoves))
        state.SkipWithError("not every move was stored");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kMoves * kMoveSize);
    state.counters["heap_peak_bytes"] = double(heapPeak);
    state.counters["peak_rss_kb"] = double(benchmem::peakKilobytes());
    countRequests(state, before);
}
BENCHMARK(BM_LoadTenMoves)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
