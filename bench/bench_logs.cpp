// The logs resource against the plain work beneath it, each pair in one run:
//   GET of the debug log with three full rotations, beside reading the same four files;
//   a PUT archiving 20 MB of data files, beside the zip writer packing the same files.
// Counters: s_per_op, peak_heap_MB, and ratio (resource / baseline) on the resource's line.

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "HeapCounter.h"
#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "legacy/model/base/Zipper.h"
#include "resources/legacy/LogFiles.h"
#include "resources/legacy/Logs.h"

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// The size at which the debug log rotates.
constexpr std::size_t kRotationBytes = 1056784;
// 20 files of 1 MiB each, 20971520 bytes in all.
constexpr int kDataFiles = 20;
constexpr std::size_t kDataFileBytes = 1 << 20;

// Log-like text: repeated shapes with varying numbers, as compressible as a real log.
std::string logText(std::size_t bytes, unsigned seed) {
    // A fixed seed makes the text the same in every run, so results can be compared.
    std::mt19937 random(seed);
    std::string text;
    // The loop may overshoot by almost one line. Lines are at most 91 characters, so 128 spare
    // bytes avoid a reallocation.
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        text += "[2026-Dec-15 12:00:" + std::to_string(random() % 60) +
                "] [INFO] [KDX REQUEST] GET kelvor://KDX/Devices/" + std::to_string(random()) +
                " status " + std::to_string(200 + random() % 300) + "\n";
    }
    // Cuts to the exact size, possibly in the middle of a line.
    text.resize(bytes);
    return text;
}

// Owns the temporary tree both pairs work on: logs holds the debug log files, data the files to be
// packed, tmp the archives.
struct Folders {
    Folders() {
        root = fs::temp_directory_path() / fs::unique_path("kdx-bench-logs-%%%%%%%%");
        for (const char* sub : {"logs", "data", "tmp"}) fs::create_directories(root / sub);
        log = root / "logs" / "kelvorapp.log";
        // Four files, index 0 to 3. Their seeds 0 to 3 and the data files' 100 to 119 do not
        // overlap, so each file gets its own seed.
        for (int index = 0; index <= 3; ++index) {
            std::ofstream(KDX::getFilePath(log, index).string(), std::ios::binary)
                << logText(kRotationBytes, static_cast<unsigned>(index));
        }
        for (int i = 0; i < kDataFiles; ++i) {
            std::ofstream((root / "data" / ("data" + std::to_string(i) + ".log")).string(),
                          std::ios::binary)
                << logText(kDataFileBytes, static_cast<unsigned>(100 + i));
        }
        Vellum::setDataDirectory(root / "data");
        Vellum::setTmpDirectory(root / "tmp");
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    }
    ~Folders() {
        // Removal errors are dropped, since an exception leaving a destructor would end the
        // program.
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Empties tmp but keeps the folder itself. fs::remove is not recursive, so a subfolder with
    // content would make it throw.
    void clearArchives() const {
        for (const auto& entry : fs::directory_iterator(root / "tmp")) fs::remove(entry.path());
    }

    fs::path root;
    fs::path log;
};

// Built on first use and destroyed at normal program exit, which is when the tree is deleted. An
// abort() skips that and leaves the folder behind.
const Folders& folders() {
    static const Folders made;
    return made;
}

// Time and heap peak are both taken before the archives are cleared, and the pause keeps the
// clearing out of the library's own timing too. Each iteration thus starts with an empty tmp
// folder. The peak reported is the highest of all iterations, the time their mean.
template <typename Operation>
void measure(benchmark::State& state, Operation operation) {
    double seconds = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t before = heapcount::startPeak();
        const auto t0 = Clock::now();
        operation();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        peak = std::max(peak, heapcount::peakSince(before));
        state.PauseTiming();
        folders().clearArchives();
        state.ResumeTiming();
    }
    state.counters["s_per_op"] = seconds / static_cast<double>(state.iterations());
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
}

// The node gets empty weak pointers, so locking either yields null, and a function that returns
// the log path when it is called.
std::shared_ptr<KDX::Logs> node() {
    return std::make_shared<KDX::Logs>(nullptr, std::weak_ptr<KDX::ConnectedDevices>(),
                                       std::weak_ptr<KDX::LT::Lattice>(),
                                       [] { return folders().log; });
}

// The baselines leave their seconds per operation here for the resource benchmark that follows.
// Zero means the baseline did not run, and the ratio is omitted.
double gReadSeconds = 0;
double gZipSeconds = 0;

void BM_ReadLogFilesAlone(benchmark::State& state) {
    measure(state, [] {
        std::string text;
        // Reads from index 3 down to 0 and gathers all 4 * 1056784 = 4227136 bytes in one string,
        // so the baseline's heap peak includes the full text.
        for (int index = 3; index >= 0; --index) {
            std::ifstream in(KDX::getFilePath(folders().log, index).string(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        benchmark::DoNotOptimize(text);
    });
    gReadSeconds = state.counters["s_per_op"];
}

void BM_LogsGet(benchmark::State& state) {
    const auto logs = node();
    measure(state, [&logs] {
        const KDX::Response answer = logs->get();
        // A failed request must not pass for a quick one, so the run ends here.
        if (answer.status() != KDX::OK) std::abort();
        benchmark::DoNotOptimize(answer);
    });
    if (gReadSeconds > 0) state.counters["ratio"] = state.counters["s_per_op"] / gReadSeconds;
}

void BM_ZipperAlone(benchmark::State& state) {
    measure(state, [] {
        // The zipper lives inside the operation, so its construction and destruction are timed
        // with the packing. measure() deletes alone.zip afterwards, and the next iteration starts
        // a new archive.
        Zipper::Zipper zipper((folders().root / "tmp" / "alone.zip").string());
        if (!zipper.addDirectoryToArchive((folders().root / "data").string())) std::abort();
    });
    gZipSeconds = state.counters["s_per_op"];
}

void BM_LogsPut(benchmark::State& state) {
    const auto logs = node();
    measure(state, [&logs] {
        // The request body is a default-constructed Json. Whatever the call leaves in tmp is
        // removed by measure() before the next iteration.
        const KDX::Response answer = logs->put(ltjson::Json());
        if (answer.status() != KDX::OK) std::abort();
    });
    if (gZipSeconds > 0) state.counters["ratio"] = state.counters["s_per_op"] / gZipSeconds;
}

}  // namespace

// Each baseline is registered directly before its resource, because the ratio needs the baseline's
// seconds. Running a resource alone through a filter still gives its time and heap peak.
BENCHMARK(BM_ReadLogFilesAlone)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LogsGet)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ZipperAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LogsPut)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
