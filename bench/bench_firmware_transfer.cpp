// A 1 MB firmware image through the block-transfer engine to the device simulator over TCP
// loopback: every image byte travels as one JSON integer through the middleware client. Beside
// it, one bare request round trip on the same route (compare bench_lattice_engine's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/common/DebugLog.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/firmware/FirmwareTransporter.h"

namespace {

namespace fs = std::filesystem;

// The simulator's arguments, the route and every request path must carry this same serial.
constexpr char kPeerSerial[] = "BENCHFW1";
constexpr std::size_t kImageSize = 1024 * 1024;
// Must agree with the blockSize sent in Setup. It only serves the count here: 1048576 / 4096 = 256
// blocks for each transfer.
constexpr std::size_t kBlockSize = 4096;

// The service's middleware node routed to a simulator of its own.
struct Device {
    // Failures are kept in `error` instead of being thrown. An early return still completes the
    // construction, so the destructor runs and the benchmarks can report the reason.
    Device() {
        // The process id keeps the folders of two runs at the same time apart.
        root = fs::temp_directory_path() / ("kdx-bench-fw-" + std::to_string(getpid()));
        fs::create_directories(root / "fsroot");
        node = std::make_shared<KDX::LT::Lattice>(nullptr, std::weak_ptr<KDX::TaskManager>());
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        if (!node->isInitialized() ||
            !peer.start({"--serial", kPeerSerial, "--port", std::to_string(port), "--fsroot",
                         (root / "fsroot").string() + "/"},
                        root.string())) {
            error = "the simulator did not start";
            return;
        }
        std::map<std::string, ltjson::Json> options;
        node->addRoute(kPeerSerial, KDX::LT::ConnectionType::Tcp,
                       "127.0.0.1:" + std::to_string(port), options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The started simulator may not answer yet, so Setup itself serves as the probe, repeated
        // every 50 ms. The deadline is only looked at between attempts; one begun just before it
        // still runs to its end.
        while (std::chrono::steady_clock::now() < deadline &&
               control("Setup", R"({"blockSize": 4096, "subBlockSize": 256, "finalizeMs": 0})") !=
                   KDX::OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The loop ends on success or on the deadline without saying which. Asking once more
        // settles it, and after a success merely sends the same settings again.
        if (control("Setup", R"({"blockSize": 4096, "subBlockSize": 256, "finalizeMs": 0})") !=
            KDX::OK) {
            error = "the simulator did not answer";
        }
    }
    // The node is shut down and released while the simulator still runs, and the folder goes last
    // because the simulator has its file root there. The error_code form keeps a failed removal
    // from throwing out of the destructor.
    ~Device() {
        node->shutdown();
        node->clearInterfaces();
        node.reset();
        peer.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    KDX::Status control(const std::string& name, const std::string& body) {
        KDX::LT::Sync<KDX::JsonBody> sync(node, {}, 1, 0);
        return sync.put(std::string("/net/") + kPeerSerial + "/Sim/Kof/" + name, body, 10000)
            .status();
    }

    std::string error;
    fs::path root;
    std::shared_ptr<KDX::LT::Lattice> node;
    lattice::test::SimulatorProcess peer;
};

// Set only while main runs the benchmarks, which use it without a null check.
Device* gDevice = nullptr;

void BM_KofTransfer1MB(benchmark::State& state) {
    if (!gDevice->error.empty()) {
        state.SkipWithError(gDevice->error.c_str());
        return;
    }
    std::vector<std::uint8_t> image(kImageSize);
    // Since 7 is odd, the low byte runs through all 256 values before it repeats, so the JSON
    // integers have one, two and three digits: index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    KDX::FirmwareTransporter::Timing timing;
    // Millisecond waits keep the engine's pauses from hiding the transfer's own cost; the
    // simulator was set to finalize with a delay of 0. At one attempt per interval, 1000 attempts
    // allow about a second.
    timing.retryInterval = std::chrono::milliseconds(1);
    timing.finalizationInterval = std::chrono::milliseconds(1);
    timing.finalizationAttempts = 1000;
    std::clock_t cpu = 0;
    for (auto _ : state) {
        // Starts as a failure, so a transfer that never reports back is not taken for a success.
        // It is declared before the transporter because the callback writes to it by reference.
        KDX::TransferResult result = KDX::CANCELLED;
        KDX::FirmwareTransporter transporter(
            gDevice->node, kPeerSerial, {},
            [&](const std::string&, KDX::TransferResult r, KDX::Status, const std::string&) {
                result = r;
            },
            timing);
        const std::clock_t start = std::clock();
        // The transporter gets a copy of its own, so `image` stays whole for the next iteration.
        // This copy and the setup count towards the CPU time.
        if (transporter.setup(0x1234, "bench-" + std::to_string(state.iterations()),
                              std::vector<std::uint8_t>(image), std::chrono::milliseconds(0))
                    .status() != KDX::OK) {
            state.SkipWithError("setup failed");
            break;
        }
        transporter.transfer();
        cpu += std::clock() - start;
        // Read as soon as transfer() returns, so the callback must have delivered its result by
        // then.
        if (result != KDX::TRANSFER_OK) {
            state.SkipWithError("the transfer failed");
            break;
        }
    }
    // Three full iterations make 3 * 256 = 768 blocks.
    const double blocks = static_cast<double>(state.iterations()) * (kImageSize / kBlockSize);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
    // Process CPU time of all threads, the middleware's and the client's included.
    state.counters["cpu_us_per_block"] =
        blocks > 0 ? static_cast<double>(cpu) * 1e6 / CLOCKS_PER_SEC / blocks : 0;
    state.counters["blocks"] = blocks;
}
// Wall time is what counts, as much of the work happens on other threads and in the simulator's
// process.
BENCHMARK(BM_KofTransfer1MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Info request on the same route: the floor under every Block and SubBlock request.
void BM_InfoRoundTrip(benchmark::State& state) {
    if (!gDevice->error.empty()) {
        state.SkipWithError(gDevice->error.c_str());
        return;
    }
    // One client serves all requests, so making it is not part of the measured round trip.
    KDX::LT::Sync<KDX::JsonBody> sync(gDevice->node, {}, 1, 0);
    const std::string path = std::string("/net/") + kPeerSerial + "/Update/Transfer/Info";
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        if (sync.get(path, "", 10000).status() != KDX::OK) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    const std::clock_t cpu = std::clock() - start;
    state.SetItemsProcessed(state.iterations());
    // Process CPU time (all threads: the caller, the client's and the middleware's), as for
    // the blocks.
    state.counters["cpu_us_per_request"] =
        static_cast<double>(cpu) * 1e6 / CLOCKS_PER_SEC / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InfoRoundTrip)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN because the device must be up before the first benchmark
// and stay until the last is done. It is torn down when main returns, after the pointer has been
// cleared.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A line per request would measure the log.
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    Device device;
    gDevice = &device;
    benchmark::RunSpecifiedBenchmarks();
    gDevice = nullptr;
    benchmark::Shutdown();
    return 0;
}
