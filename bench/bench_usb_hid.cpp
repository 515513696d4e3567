// Every byte of a USB watch passes the HID driver: reports are read by the driver's read
// thread into its receive buffer and taken out by port reads. Both throughput cases move the
// same full reports (62 payload bytes each) from a feeding thread through the in-memory HID
// transport; the first takes them straight from the transport, the second through the port.
// The counter ratio_to_link compares the rate of raw report bytes with the link's 64 bytes per
// millisecond.
//
// BM_IdleWakeups counts the context switches (/proc) of an idle watch's own threads over
// 10 seconds (KDX_BENCH_IDLE_SECONDS), beside a thread that only waits on a condition, and
// their CPU time. BM_ReportLatency times single reports from the device to the reader, through
// the port beside straight from the transport, with a pause before each so the read thread is
// idle when the report comes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "core/common/DebugLog.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/usb/UsbDriverFactory.h"
#include "legacy/parley/usb/UsbHidHost.h"
#include "legacy/parley/usb/UsbPort.h"
#include "legacy/parley/usb/UsbPortInfo.h"
#include "legacy/parley/usb/WrenDriver.h"
#include "platform/hid/TestHidTransport.h"

using namespace Parley;

namespace {

constexpr std::size_t kReports = 20000;
constexpr std::size_t kReportSize = 64;
constexpr std::size_t kPayload = 62;
constexpr double kLinkBytesPerSecond = 64.0 * 1000.0;
const char* const kPath = "bench0";

struct Rig {
    Rig() {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR);
        platform::HidTransport::install(transport);
        platform::HidDeviceInfo info;
        info.path = kPath;
        info.vendorId = 0x1234;
        info.productId = 0x001d;
        transport->addDevice(info);
        UsbDriverFactory* factory = UsbDriverFactory::appInstance();
        factory->clear();
        factory->addDriver(&WrenDriver::create, WrenDriver::kName);
        factory->addDriverMatch(std::make_shared<MatchPort>(PORT_TYPE_USB_HID, WrenDriver::kName,
                                                            createMatchBlock(0x1234, 0x001d)));
    }
    ~Rig() {
        transport->removeDevice(kPath);
        UsbDriverFactory::appInstance()->clear();
        platform::HidTransport::install(nullptr);
    }

    // Queues the reports on a thread of its own, waiting for room as the reader drains them.
    std::thread feed() {
        return std::thread([this] {
            std::vector<std::uint8_t> report(kReportSize, 0x55);
            report[0] = 0x3F;
            report[1] = kPayload;
            for (std::size_t i = 0; i < kReports; ++i)
                if (!transport->queueInput(kPath, report, std::chrono::seconds(10))) return;
        });
    }

    std::shared_ptr<platform::TestHidTransport> transport =
        std::make_shared<platform::TestHidTransport>(1024);
};

void report(benchmark::State& state) {
    const double bytes = static_cast<double>(state.iterations() * kReports * kReportSize);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["ratio_to_link"] =
        benchmark::Counter(bytes / kLinkBytesPerSecond, benchmark::Counter::kIsRate);
}

// The transport's own rate: the reports read one by one with the same 1 ms timed read.
void BM_TransportOnly(benchmark::State& state) {
    Rig rig;
    const std::unique_ptr<platform::HidDevice> device = rig.transport->open(kPath);
    for (auto _ : state) {
        std::thread feeder = rig.feed();
        std::uint8_t buffer[kReportSize];
        std::size_t taken = 0;
        while (taken < kReports) {
            const int n = device->read(buffer, sizeof buffer, 1);
            if (n < 0) break;
            if (n > 0) ++taken;
        }
        feeder.join();
        benchmark::DoNotOptimize(buffer);
    }
    report(state);
}

// Through the driver's read thread and the port's reads, as the host's poll thread reads.
void BM_ThroughPort(benchmark::State& state) {
    Rig rig;
    const auto host = UsbHidHost::create();
    PortInfoArray ports;
    host->getAvailablePorts(ports);
    const std::shared_ptr<IPort> port = ports.empty() ? nullptr : host->createPort(ports[0].get());
    if (!port) {
        state.SkipWithError("no port");
        return;
    }
    for (auto _ : state) {
        std::thread feeder = rig.feed();
        std::uint8_t buffer[1024];
        std::size_t taken = 0;
        while (taken < kReports * kPayload) {
            unsigned n = 0;
            if (!port->read(buffer, sizeof buffer, &n)) break;
            taken += n;
        }
        feeder.join();
        benchmark::DoNotOptimize(buffer);
    }
    report(state);
}

std::set<int> threadIds() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    return ids;
}

struct ThreadUse {
    long long switches = 0;  // voluntary and involuntary
    long long cpuNs = 0;     // on the CPU, from schedstat
};

ThreadUse threadUse(int tid) {
    ThreadUse use;
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    std::ifstream status(dir + "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            use.switches += std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    std::ifstream schedstat(dir + "schedstat");
    schedstat >> use.cpuNs;
    return use;
}

ThreadUse sum(const std::set<int>& tids) {
    ThreadUse total;
    for (const int tid : tids) {
        const ThreadUse use = threadUse(tid);
        total.switches += use.switches;
        total.cpuNs += use.cpuNs;
    }
    return total;
}

std::shared_ptr<IPort> openPort(const std::shared_ptr<UsbHidHost>& host) {
    PortInfoArray ports;
    host->getAvailablePorts(ports);
    return ports.empty() ? nullptr : host->createPort(ports[0].get());
}

void BM_IdleWakeups(benchmark::State& state) {
    const char* seconds = std::getenv("KDX_BENCH_IDLE_SECONDS");
    const auto idle = std::chrono::seconds(seconds ? std::max(1, std::atoi(seconds)) : 10);
    Rig rig;
    const auto host = UsbHidHost::create();
    for (auto _ : state) {
        const std::set<int> before = threadIds();
        std::shared_ptr<IPort> port = openPort(host);
        if (!port) {
            state.SkipWithError("no port");
            return;
        }
        std::set<int> device;
        for (const int tid : threadIds())
            if (!before.count(tid)) device.insert(tid);

        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
        std::thread waiter([&] {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return done; });
        });
        std::set<int> baseline;
        while (baseline.empty()) {
            for (const int tid : threadIds())
                if (!before.count(tid) && !device.count(tid)) baseline.insert(tid);
        }

        const ThreadUse deviceStart = sum(device), baselineStart = sum(baseline);
        std::this_thread::sleep_for(idle);
        const ThreadUse deviceEnd = sum(device), baselineEnd = sum(baseline);
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        waiter.join();
        port.reset();

        const double span = static_cast<double>(idle.count());
        state.counters["device_threads"] = static_cast<double>(device.size());
        state.counters["device_wakeups_per_s"] =
            static_cast<double>(deviceEnd.switches - deviceStart.switches) / span;
        state.counters["idle_thread_wakeups_per_s"] =
            static_cast<double>(baselineEnd.switches - baselineStart.switches) / span;
        state.counters["device_cpu_us_per_s"] =
            static_cast<double>(deviceEnd.cpuNs - deviceStart.cpuNs) / 1000.0 / span;
        state.counters["idle_thread_cpu_us_per_s"] =
            static_cast<double>(baselineEnd.cpuNs - baselineStart.cpuNs) / 1000.0 / span;
    }
}

constexpr int kLatencySamples = 1000;

void reportLatency(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// Arg 0: straight from the transport (a read that waits for the report); 1: through the port.
void BM_ReportLatency(benchmark::State& state) {
    Rig rig;
    const bool throughPort = state.range(0) == 1;
    const auto host = UsbHidHost::create();
    std::shared_ptr<IPort> port;
    std::unique_ptr<platform::HidDevice> device;
    if (throughPort) {
        port = openPort(host);
    } else {
        device = rig.transport->open(kPath);
    }
    if (!port && !device) {
        state.SkipWithError("no device");
        return;
    }
    std::vector<std::uint8_t> input(kReportSize, 0);
    input[0] = 0x3F;
    input[1] = 1;
    std::vector<double> micros;
    for (auto _ : state) {
        micros.clear();
        for (int i = 0; i < kLatencySamples; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto start = std::chrono::steady_clock::now();
            if (!rig.transport->queueInput(kPath, input)) break;
            std::uint8_t buffer[kReportSize];
            if (throughPort) {
                unsigned n = 0;
                while (port->read(buffer, sizeof buffer, &n) && n == 0) {
                }
            } else {
                while (device->read(buffer, sizeof buffer, 100) == 0) {
                }
            }
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
    }
    if (!micros.empty()) reportLatency(state, micros);
}

}  // namespace

BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughPort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReportLatency)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
