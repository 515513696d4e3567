// The dive computer's log collection: loadDevice storing 20 new logs from the simulated
// computer (over TCP loopback, through the device manager's stack), beside reading the same
// files through the file tasks alone, without decoding or storing, in the same run. The ratio
// of the two times is what decoding, naming and storing cost a user who waits for the sync.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <string>

#include "HeapCounter.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/device/nspdevice/TamarDevice.h"
#include "legacy/logs/LogLibrary.h"

namespace fs = boost::filesystem;

namespace {

constexpr int kLogs = 20;
constexpr unsigned kSamples = 600;

using FoundTamar = enddevicetest::FoundDevice<TamarDevice>;
std::unique_ptr<FoundTamar> gTamar;
std::size_t gFileBytes = 0;

TamarDevice* tamar() {
    if (!gTamar) {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR);
        gTamar =
            std::make_unique<FoundTamar>(enddevicetest::simIdentity("Velar", 1, 2, 3, true, 1024),
                                         std::vector<std::string>{"Velar"});
        if (!gTamar->device) return nullptr;
        legacysim::SimNspFiles& files = gTamar->sim.watch.files();
        files.addLogFolders();
        for (int i = 0; i < kLogs; ++i) {
            legacysim::SimNspFiles::Log log;
            log.samples = kSamples;
            log.dateTime = "2021-03-" + std::to_string(10 + i) + "T05:06:07";
            char name[16];
            std::snprintf(name, sizeof name, "%X.LOG", 0x100 + i);
            legacysim::Bytes bytes = legacysim::SimNspFiles::encodeLog(log);
            gFileBytes += bytes.size();
            files.addFile(std::string("0:/dives/") + name, std::move(bytes));
        }
    }
    return gTamar->device.get();
}

// A fresh library folder per run, so every log is new.
class Library {
public:
    Library() : mDir(fs::temp_directory_path() / fs::unique_path("kdx-bench-tamar-%%%%%%%%")) {
        fs::create_directories(mDir);
        Vellum::LogLibrary::appInstance()->load(mDir);
    }
    ~Library() {
        boost::system::error_code error;
        fs::remove_all(mDir, error);
    }

private:
    fs::path mDir;
};

void BM_LoadDevice(benchmark::State& state) {
    TamarDevice* device = tamar();
    if (!device) return state.SkipWithError("no device");
    std::int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto library = std::make_unique<Library>();
        const std::int64_t before = heapcount::startPeak();
        state.ResumeTiming();
        if (device->loadDevice() != DEVICE_RESULT_OK) state.SkipWithError("loadDevice failed");
        state.PauseTiming();
        peak = std::max(peak, heapcount::peakSince(before));
        if (Vellum::LogLibrary::appInstance()->getDeviceLogs(device->getSerialNumber()).size() !=
            static_cast<std::size_t>(kLogs))
            state.SkipWithError("not every log stored");
        library.reset();
        state.ResumeTiming();
    }
    state.counters["logs/s"] =
        benchmark::Counter(double(kLogs) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_heap_bytes"] = double(peak);
    state.counters["log_file_bytes"] = double(gFileBytes);
}

void BM_ReadFilesOnly(benchmark::State& state) {
    TamarDevice* device = tamar();
    if (!device) return state.SkipWithError("no device");
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t before = heapcount::startPeak();
        for (const char* folder : legacysim::SimNspFiles::kLogFolders) {
            std::vector<TamarDevice::DirEntry> entries;
            if (device->getDirectoryEntries(folder, entries) != DEVICE_RESULT_OK)
                state.SkipWithError("listing failed");
            for (const TamarDevice::DirEntry& entry : entries) {
                if (entry.name == "FILECNT.DAT") continue;
                std::unique_ptr<std::uint8_t[]> bytes;
                std::uint32_t size = 0;
                if (device->loadFile(std::string(folder) + "/" + entry.name, bytes, size) !=
                    DEVICE_RESULT_OK)
                    state.SkipWithError("read failed");
                benchmark::DoNotOptimize(bytes.get());
            }
        }
        peak = std::max(peak, heapcount::peakSince(before));
    }
    state.counters["logs/s"] =
        benchmark::Counter(double(kLogs) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_heap_bytes"] = double(peak);
}

}  // namespace

// The user waits on the wall clock; most of it is spent waiting for the device's answers.
BENCHMARK(BM_LoadDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFilesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The device manager's thread ends before the program does.
    gTamar.reset();
    benchmark::Shutdown();
    return 0;
}
