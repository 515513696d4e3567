// Every byte of a USB watch passes the HID driver: reports are read by the driver's read
// thread into its receive buffer and taken out by port reads. Both cases move the same full
// reports (62 payload bytes each) from a feeding thread through the in-memory HID transport;
// the first takes them straight from the transport, the second through the port. The counter
// ratio_to_link compares the rate of raw report bytes with the link's 64 bytes per millisecond.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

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

}  // namespace

BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughPort)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
