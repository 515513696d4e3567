// Reading a 1 MiB file from the device simulator through the file accessor, over a serial line
// and over TCP loopback, each against the raw rate of the same link in the same run.
//
// A pseudo-terminal passes bytes as fast as they come, whatever the baud rate, so the serial
// line is a relay between two pseudo-terminals that passes the bytes at the line's pace
// (512000 baud, 10 bits a byte: 51,200 bytes per second each way). The relay also counts the
// bytes each way, which shows what the file's bytes share the line with.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LatticePeerNode.h"
#include "PacedRelay.h"
#include "PtyPair.h"
#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"

namespace {

using benchline::makeRaw;
using benchline::PacedRelay;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// At this pace the 1 MiB file needs at least 1,048,576 / 51,200 = 20.48 s on the serial line.
constexpr double kLineBytesPerSecond = 512000.0 / 10.0;
constexpr std::size_t kFileSize = 1 << 20;
constexpr std::size_t kRawSerialBytes = 256 << 10;
// Each peer name is used three ways: as the simulator's serial, as the route's target and as the
// directory under the root that holds its copy of the file.
constexpr const char* kSerialPeer = "BENCHSER1";
constexpr const char* kTcpPeer = "BENCHTCP1";
constexpr const char* kFileName = "big.bin";

// The benchmarks fill these in while they run and report() prints them at the end. Zero means not
// measured: report() leaves out a line whose rates are not both above zero, as when a filter skips
// a benchmark.
struct Figures {
    double serialFileRate = 0;
    double serialRawRate = 0;
    double tcpFileRate = 0;
    double tcpRawRate = 0;
    double setupSeconds = 0;
    std::uint64_t toDevice = 0;
    std::uint64_t fromDevice = 0;
    double serialSeconds = 0;
} gFigures;

// This process's middleware with two simulators: one on a paced serial line, one over TCP,
// both holding the same 1 MiB file.
struct Setup {
    // A failed step sets error and returns rather than throwing, so the object counts as built and
    // ~Setup still releases whatever was started before the failure.
    Setup() {
        root = fs::temp_directory_path() / ("kdx-bench-files-" + std::to_string(getpid()));
        std::vector<std::uint8_t> bytes(kFileSize);
        std::mt19937 random(7);
        for (std::uint8_t& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        for (const char* peer : {kSerialPeer, kTcpPeer}) {
            fs::create_directories(root / peer);
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before either simulator is started on the directory.
            std::ofstream(root / peer / kFileName, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        if (lattice::initialize("BENCHFILES1", lattice::Config()) != lattice::kOk) {
            error = "the middleware did not start";
            return;
        }
        // The serial line: the simulator on one pseudo-terminal, this process on the other,
        // the relay between them.
        if (!ours.ok() || !theirs.ok()) {
            error = "no pseudo-terminals";
            return;
        }
        // A pseudo-terminal's default line discipline echoes input and rewrites some control
        // bytes, which would corrupt binary frames, so both slave ends are switched before the
        // relay starts.
        makeRaw(ours.slave());
        makeRaw(theirs.slave());
        // Our end goes first, which makes forward the way to the device; BM_FileReadSerial depends
        // on this order when it stores forwardBytes() as toDevice.
        relay = std::make_unique<PacedRelay>(ours.master(), theirs.master(), kLineBytesPerSecond);
        if (!serialPeer.start({"--serial", kSerialPeer, "--transport", "pty", "--line",
                               theirs.slavePath(), "--no-announce", "--fsroot",
                               (root / kSerialPeer).string() + "/"})) {
            error = "the serial simulator did not start";
            return;
        }
        serialAdapter = lattice::Communication::createSerialInterface(
            ours.slavePath().c_str(), lattice::peer::kPtyBaudRate, LT_SERIAL_DATA_BITS_8,
            LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE, LT_SERIAL_FLOW_CONTROL_NONE);
        lattice::RoutingTableEntryHandle handle = lattice::RoutingTableEntryHandle::Invalid;
        if (serialAdapter == nullptr ||
            serialAdapter->addRoute(nullptr, kSerialPeer, 0, false, handle) != lattice::kOk ||
            serialAdapter->enable() != lattice::kOk) {
            error = "no serial route";
            return;
        }
        // The TCP simulator.
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        if (!tcpPeer.start({"--serial", kTcpPeer, "--port", std::to_string(port), "--no-announce",
                            "--fsroot", (root / kTcpPeer).string() + "/"})) {
            error = "the TCP simulator did not start";
            return;
        }
        tcpAdapter = lattice::Communication::createTcpIpClientInterface();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        if (tcpAdapter == nullptr ||
            tcpAdapter->addRoute(address.c_str(), kTcpPeer, 0, false, handle) != lattice::kOk ||
            tcpAdapter->enable() != lattice::kOk) {
            error = "no TCP route";
            return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && !(lattice::test::routeEstablished(kSerialPeer) &&
                                            lattice::test::routeEstablished(kTcpPeer))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (Clock::now() >= deadline) {
            error = "the routes did not come up";
        }
    }

    // The order matters: the adapters are stopped and freed while the middleware still exists,
    // then the middleware shuts down, and the relay and the simulators go after it. The files are
    // removed once no simulator serves them.
    ~Setup() {
        for (auto* adapter : {serialAdapter, tcpAdapter}) {
            if (adapter != nullptr) {
                adapter->disable(true);
            }
        }
        if (serialAdapter != nullptr) {
            lattice::Communication::freeSerialInterface(serialAdapter);
        }
        if (tcpAdapter != nullptr) {
            lattice::Communication::freeTcpIpClientInterface(tcpAdapter);
        }
        lattice::shutdown();
        relay.reset();
        serialPeer.stop();
        tcpPeer.stop();
        // The overload with an error code reports a failed removal instead of throwing; an
        // exception leaving a destructor would end the process.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::string error;
    fs::path root;
    PtyPair ours;
    PtyPair theirs;
    std::unique_ptr<PacedRelay> relay;
    lattice::test::SimulatorProcess serialPeer;
    lattice::test::SimulatorProcess tcpPeer;
    lattice::CommAdapter* serialAdapter = nullptr;
    lattice::CommAdapter* tcpAdapter = nullptr;
};

// Benchmark functions receive only the State, so they reach the set-up through this pointer. main
// sets it before the run and clears it before the object is destroyed.
Setup* gSetup = nullptr;

// Reads the file whole; answers the seconds it took, below 0 on failure.
double readFile(benchmark::State& state, const char* serial) {
    std::vector<std::uint8_t> data;
    // The clock also covers building the temporary Filesystem, so any set-up cost of the client is
    // inside the result.
    const auto start = Clock::now();
    const KDX::Status status = KDX::LT::Filesystem().readFile(serial, kFileName, data);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The size is compared as well as the status, because a short read would otherwise count as a
    // full MiB and inflate the rate.
    if (status != KDX::OK || data.size() != kFileSize) {
        state.SkipWithError(("the file was not read: " + std::to_string(status) + ", " +
                             std::to_string(data.size()) + " bytes")
                                .c_str());
        return -1;
    }
    return seconds;
}

void BM_FileReadSerial(benchmark::State& state) {
    if (!gSetup->error.empty()) {
        state.SkipWithError(gSetup->error.c_str());
        return;
    }
    for (auto _ : state) {
        // A file of one byte: the client's set-up and the device's metadata, the same for
        // every operation.
        std::vector<std::uint8_t> small;
        std::ofstream(gSetup->root / kSerialPeer / "one.bin") << "1";
        const auto start = Clock::now();
        KDX::LT::Filesystem().readFile(kSerialPeer, "one.bin", small);
        gFigures.setupSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Cleared after the small read, so the counts below cover the big file alone.
        gSetup->relay->resetCounts();
        const double seconds = readFile(state, kSerialPeer);
        if (seconds < 0) {
            break;
        }
        // These figures time the big read only, while the library's own time for the iteration
        // also includes the one-byte file. The rate in the benchmark's table is therefore below
        // serialFileRate.
        gFigures.serialSeconds = seconds;
        gFigures.serialFileRate = kFileSize / seconds;
        gFigures.toDevice = gSetup->relay->forwardBytes();
        gFigures.fromDevice = gSetup->relay->backwardBytes();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    state.counters["to_device_bytes"] = static_cast<double>(gFigures.toDevice);
    state.counters["from_device_bytes"] = static_cast<double>(gFigures.fromDevice);
    state.counters["setup_s"] = gFigures.setupSeconds;
}
// A single read already lasts over 20 s. Wall time is needed because the thread mostly waits for
// the line, which CPU time would hide.
BENCHMARK(BM_FileReadSerial)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The anchor: bytes pushed through a relay of the same kind between two pseudo-terminals.
void BM_RelayRawRate(benchmark::State& state) {
    for (auto _ : state) {
        // This run uses its own terminals and relay and not gSetup, so it works even when the
        // set-up failed. The relay is declared after both pairs and so is destroyed before them.
        PtyPair in;
        PtyPair out;
        if (!in.ok() || !out.ok()) {
            state.SkipWithError("no pseudo-terminals");
            return;
        }
        makeRaw(in.slave());
        makeRaw(out.slave());
        PacedRelay relay(in.master(), out.master(), kLineBytesPerSecond);
        std::vector<char> bytes(kRawSerialBytes, 'r');
        const auto start = Clock::now();
        // A pseudo-terminal buffers only a limited amount, so a single thread that wrote
        // everything before reading would block with nobody to drain the far end.
        std::thread writer([&] {
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::write(in.slave(), bytes.data() + done,
                                          std::min<std::size_t>(4096, bytes.size() - done));
                if (n <= 0) {
                    return;
                }
                done += static_cast<std::size_t>(n);
            }
        });
        std::size_t got = 0;
        std::vector<char> buffer(4096);
        while (got < bytes.size()) {
            pollfd p{out.slave(), POLLIN, 0};
            // At 51,200 bytes per second 4096 bytes take 80 ms, so two seconds of silence mean
            // that no more is coming. The short count is then caught below.
            if (::poll(&p, 1, 2000) <= 0) {
                break;
            }
            const ssize_t n = ::read(out.slave(), buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        // The time is taken when the last byte has arrived, before the join. At the line's full
        // pace 262,144 bytes take 5.12 s, which gives 51,200 B/s.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        writer.join();
        if (got != bytes.size()) {
            state.SkipWithError("the relay lost bytes");
            return;
        }
        gFigures.serialRawRate = static_cast<double>(got) / seconds;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRawSerialBytes));
}
BENCHMARK(BM_RelayRawRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_FileReadTcp(benchmark::State& state) {
    if (!gSetup->error.empty()) {
        state.SkipWithError(gSetup->error.c_str());
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const double seconds = readFile(state, kTcpPeer);
        if (seconds < 0) {
            break;
        }
        total += seconds;
    }
    if (state.iterations() > 0 && total > 0) {
        gFigures.tcpFileRate = static_cast<double>(state.iterations() * kFileSize) / total;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileReadTcp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor: the same bytes copied raw over a loopback TCP connection.
void BM_RawTcpCopy(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0, so the kernel picks a free one at bind, and getsockname writes it
    // back into address for the connect below.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        state.SkipWithError("no loopback socket");
        return;
    }
    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int connected = ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // One thread can connect and then accept, because the kernel completes the handshake for a
    // listening socket and queues the connection.
    const int receiver = connected == 0 ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    if (receiver < 0) {
        ::close(sender);
        state.SkipWithError("no loopback connection");
        return;
    }
    std::vector<char> bytes(kFileSize, 't');
    std::vector<char> buffer(64 << 10);
    double total = 0;
    // Both ends stay open across iterations, so the time of connecting is not measured. Each
    // iteration must drain its whole 1 MiB, or the rest would be counted in the next.
    for (auto _ : state) {
        const auto start = Clock::now();
        // The sender needs a thread of its own: send() blocks once the socket buffers are full,
        // until the loop below reads.
        std::thread writer([&] {
            for (std::size_t done = 0; done < bytes.size();) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would end the process.
                const ssize_t n =
                    ::send(sender, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                done += static_cast<std::size_t>(n);
            }
        });
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        writer.join();
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (got != bytes.size()) {
            state.SkipWithError("the copy lost bytes");
            break;
        }
    }
    ::close(sender);
    ::close(receiver);
    if (total > 0) {
        gFigures.tcpRawRate = static_cast<double>(state.iterations() * kFileSize) / total;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_RawTcpCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs after Setup is gone, so it may use nothing but gFigures.
void report() {
    const Figures& f = gFigures;
    if (f.serialFileRate > 0 && f.serialRawRate > 0) {
        // The line carries requests one way and answers the other, never both at once: the
        // time the bytes of both take at the raw rate, and the rest, which is the turns.
        const double onLine = static_cast<double>(f.toDevice + f.fromDevice) / f.serialRawRate;
        std::printf(
            "serial: file %.0f B/s, relay raw %.0f B/s, ratio %.3f; %.1f s: %llu bytes to the "
            "device and %llu from it (%.1f%% of those file bytes), %.1f s on the line, %.1f s "
            "in the turns; client set-up %.2f s\n",
            f.serialFileRate, f.serialRawRate, f.serialFileRate / f.serialRawRate, f.serialSeconds,
            static_cast<unsigned long long>(f.toDevice),
            static_cast<unsigned long long>(f.fromDevice),
            100.0 * static_cast<double>(kFileSize) / static_cast<double>(f.fromDevice), onLine,
            f.serialSeconds - onLine, f.setupSeconds);
    }
    if (f.tcpFileRate > 0 && f.tcpRawRate > 0) {
        std::printf("tcp: file %.0f B/s, raw loopback copy %.0f B/s, ratio %.5f\n", f.tcpFileRate,
                    f.tcpRawRate, f.tcpFileRate / f.tcpRawRate);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the library's own flags from argv; whatever is left over ends the program
    // here, before any simulator is started.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    {
        Setup setup;
        gSetup = &setup;
        // The run goes on after a failed set-up: the two raw benchmarks do not need it, and the
        // two file benchmarks skip themselves with the same text.
        if (!setup.error.empty()) {
            std::fprintf(stderr, "bench_lattice_files: %s\n", setup.error.c_str());
        }
        benchmark::RunSpecifiedBenchmarks();
        gSetup = nullptr;
    }
    report();
    benchmark::Shutdown();
    return 0;
}
