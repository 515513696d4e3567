// The QM dive computer's logbook, measured two ways.
//
// Download: the whole 64 KiB EEPROM read by the driver from the simulator over a serial line
// at 115200 baud, beside a bare read of 64 KiB through the same line in the same run. A
// pseudo-terminal passes bytes as fast as they come, so the line is a relay between two
// pseudo-terminals that passes the bytes at the line's pace (10 bits a byte: 11,520 bytes per
// second each way), as bench_lattice_files pairs them.
//
// Export: every entry of a full log ring written as a move, one call per entry (each call
// decodes all logs again), beside one decoding of that ring.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/sim/legacy/DiveHeaderBuilder.h"
#include "../tests/sim/legacy/DiveImageBuilder.h"
#include "../tests/sim/legacy/SimCspDevice.h"
#include "../tests/sim/legacy/SimSerialEndpoint.h"
#include "PacedRelay.h"
#include "PtyPair.h"
#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/dive/qm/Q26Device.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/parley/ports/SerialPort.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "legacy/parley/ports/SerialPortInfo.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"

namespace {

using benchline::makeRaw;
using benchline::PacedRelay;

using Clock = std::chrono::steady_clock;
using legacysim::Bytes;
using legacysim::DiveHeaderBuilder;
using legacysim::DiveImageBuilder;

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;
constexpr std::size_t kImageBytes = 65536;

// The simulator's QM on its pseudo-terminal, and the computer's side on another, with the
// paced relay between them.
struct PacedLine {
    explicit PacedLine(legacysim::SimCspDevice& computer) : endpoint(computer) {
        deviceSide = ::open(endpoint.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (deviceSide < 0 || !ours.ok()) return;
        makeRaw(deviceSide);
        makeRaw(ours.slave());
        relay = std::make_unique<PacedRelay>(ours.master(), deviceSide, kLineBytesPerSecond);
    }
    ~PacedLine() {
        relay.reset();
        if (deviceSide >= 0) ::close(deviceSide);
    }
    bool ok() const { return relay != nullptr; }

    legacysim::SimSerialEndpoint endpoint;
    PtyPair ours;
    int deviceSide = -1;
    std::unique_ptr<PacedRelay> relay;
};

Bytes qmImage(std::size_t& logs);

struct Download {
    double bareRate = 0;
    double driverRate = 0;
} gDownload;

// The anchor: 64 KiB from the simulator's side read on the computer's side of the same line.
double bareRead(PacedLine& line) {
    const auto start = Clock::now();
    std::thread writer([&line] {
        const Bytes piece(64, 0x5A);
        for (std::size_t done = 0; done < kImageBytes; done += piece.size())
            if (!line.endpoint.inject(piece)) return;
    });
    std::size_t got = 0;
    char buffer[4096];
    while (got < kImageBytes) {
        pollfd p{line.ours.slave(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::read(line.ours.slave(), buffer, sizeof buffer);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return got == kImageBytes ? static_cast<double>(got) / seconds : 0.0;
}

void BM_QmDownload(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    std::size_t logs = 0;
    legacysim::SimCspDevice computer(28, 1, 2, 3);
    computer.setEeprom(0, qmImage(logs));
    for (auto _ : state) {
        PacedLine line(computer);
        if (!line.ok()) {
            state.SkipWithError("no pseudo-terminals");
            return;
        }
        gDownload.bareRate = bareRead(line);

        // The driver's stack on the computer's side, as the catalogue row builds it.
        Parley::SerialPortInfo info(line.ours.slavePath(), Parley::SerialPortHost::kDescription);
        auto port = std::make_shared<Parley::SerialPort>(&info);
        auto layer = std::make_shared<Parley::CspProtocol>();
        auto host = std::make_shared<Parley::CspHost>();
        if (!port->open()) {
            state.SkipWithError("the port did not open");
            return;
        }
        boost::property_tree::ptree& options = port->getOptions();
        options.put("stopbits", "1");
        options.put("baudrate", "115200");
        options.put("parity", "n");
        options.put("flow", "none");
        options.put("bits", "8");
        options.put("duplex", "duplex");
        port->configure();
        port->setUpperLayer(layer);
        layer->setLowerLayer(port);
        host->initForPort(port);
        {
            Q26Device device(host);
            const auto start = Clock::now();
            const DeviceResult result = device.loadEeprom();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (result != DEVICE_RESULT_OK ||
                device.getEeprom() != computer.eeprom(0, kImageBytes)) {
                state.SkipWithError("the download failed");
            } else {
                gDownload.driverRate = static_cast<double>(kImageBytes) / seconds;
            }
        }
        host->releasePort();
        port->deleteProtocols();
        port->close();
    }
    state.counters["driver_Bps"] = gDownload.driverRate;
    state.counters["bare_Bps"] = gDownload.bareRate;
    state.counters["ratio"] =
        gDownload.bareRate > 0 ? gDownload.driverRate / gDownload.bareRate : 0.0;
}
BENCHMARK(BM_QmDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A QM dive of 60 depth samples at 2015-06-01, named by its place in the ring.
Bytes qmDive(std::size_t n) {
    DiveHeaderBuilder::Fields f;
    f.day = static_cast<std::uint8_t>(1 + n / 1440 % 28);
    f.hour = static_cast<std::uint8_t>(n / 60 % 24);
    f.minute = static_cast<std::uint8_t>(n % 60);
    f.diveMode = static_cast<std::uint8_t>(n % 2);
    f.mixtures[0].state = 1;
    Bytes values;
    for (int k = 0; k < 60; ++k) {
        const int depth = 40 * std::min(k, 59 - k);
        values.push_back(static_cast<std::uint8_t>(depth));
        values.push_back(static_cast<std::uint8_t>(depth >> 8));
    }
    return DiveImageBuilder::concat({DiveHeaderBuilder::header(DiveHeaderBuilder::Layout::Q26V2, f),
                                     DiveImageBuilder::samples(0, 60, values)});
}

// QM dives back to back until the ring holds no further one.
Bytes qmImage(std::size_t& logs) {
    DiveImageBuilder builder;
    const std::uint32_t logSize = 4 + static_cast<std::uint32_t>(qmDive(0).size());
    std::uint32_t used = 0;
    logs = 0;
    while (used + logSize < builder.capacity()) {
        builder.addLog(qmDive(logs++));
        used += logSize;
    }
    return builder.image();
}

struct FullRing {
    FullRing() {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        image = qmImage(logs);
        device.setExtFlash(image.data(), static_cast<std::uint32_t>(image.size()));
        std::string list;
        device.loadLogbook(list, ltjson::Json());
        std::string error;
        const ltjson::Json listed = ltjson::Json::parse(list, error);
        for (const ltjson::Json& element : listed["elements"].array_items())
            ids.push_back(static_cast<unsigned>(element["Id"].uint_value()));
    }
    Bytes image;
    std::size_t logs = 0;
    Q26Device device{std::shared_ptr<Parley::CspHost>()};
    std::vector<unsigned> ids;
};

FullRing& fullRing() {
    static FullRing ring;
    return ring;
}

void BM_QmExportEveryEntry(benchmark::State& state) {
    FullRing& ring = fullRing();
    if (ring.ids.size() != ring.logs) {
        state.SkipWithError("not every log listed");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (unsigned id : ring.ids) {
            std::string move;
            if (ring.device.loadLogEntry(id, move) != DEVICE_RESULT_OK) {
                state.SkipWithError("an entry failed");
                return;
            }
            bytes += move.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["entries"] = static_cast<double>(ring.ids.size());
    state.counters["move_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QmExportEveryEntry)->Unit(benchmark::kMillisecond);

void BM_QmParseLogsOnce(benchmark::State& state) {
    FullRing& ring = fullRing();
    std::size_t decoded = 0;
    for (auto _ : state) {
        const auto logs = ring.device.ParseLogs(Vellum::LogContainer::JSON);
        decoded = logs ? logs->size() : 0;
        benchmark::DoNotOptimize(decoded);
    }
    if (decoded != ring.logs) state.SkipWithError("not every log decoded");
    state.counters["logs"] = static_cast<double>(decoded);
}
BENCHMARK(BM_QmParseLogsOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
