// The ACW dive computer's logbook: loadDiveLogs of a full profile memory from the simulator
// (read, decoded, stored as files in a log library), beside the same profiles only read with
// the ACW profile commands, in the same run. The line is a pseudo-terminal with the port's
// waits (700 ms a command in the ACW mode) injected away, so the figures show the driver's own
// cost over the exchanges.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../tests/sim/legacy/AcwProfileBuilder.h"
#include "../tests/sim/legacy/SimAcwDevice.h"
#include "../tests/sim/legacy/SimSerialEndpoint.h"
#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "legacy/dive/acw/ACWDevice.h"
#include "legacy/dive/errorlog/ErrorLogger.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/parley/ports/SerialPort.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "legacy/parley/ports/SerialPortInfo.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using legacysim::AcwProfileBuilder;
using legacysim::Bytes;
namespace fs = boost::filesystem;

// The computer's profile memory.
constexpr std::size_t kMemory = 32366;
constexpr int kSamples = 120;

// A dive of kSamples depth bytes with a bookmark and an alarm, numbered n.
Bytes dive(std::size_t n) {
    AcwProfileBuilder::Head head;
    // The number is spread over day, hour and minute, so that start times differ: n = 1500 gives
    // day 2, 01:00. They repeat only after 28 * 1440 = 40320 dives. Odd dives get 32 for oxygen,
    // even ones 0.
    head.day = static_cast<std::uint8_t>(1 + n / 1440 % 28);
    head.hour = static_cast<std::uint8_t>(n / 60 % 24);
    head.minute = static_cast<std::uint8_t>(n % 60);
    head.oxygen = n % 2 ? 32 : 0;
    Bytes samples;
    for (int k = 0; k < kSamples; ++k) samples.push_back(k < kSamples / 2 ? 0x02 : 0xFE);
    samples.insert(samples.begin() + 10, 0x7C);
    // Position 20 counts the byte inserted above, so this one lands before the original sample 19.
    // The profile ends up with kSamples + 2 = 122 bytes of samples.
    samples.insert(samples.begin() + 20, 0x7A);
    return AcwProfileBuilder::profile(head, samples);
}

// Newest first, as the computer keeps them, until the memory is full.
std::vector<Bytes> fullMemory(std::size_t& bytes) {
    std::vector<Bytes> profiles;
    bytes = 0;
    // A dive depends on its number alone, so building it again for the size check and for the push
    // gives the same bytes. The loop stops at the first dive that would not fit, and bytes is then
    // the exact total the read benchmark expects.
    while (bytes + dive(profiles.size()).size() <= kMemory) {
        profiles.push_back(dive(profiles.size()));
        bytes += profiles.back().size();
    }
    // Higher numbers are later dives, so the reversed order puts the newest first.
    return std::vector<Bytes>(profiles.rbegin(), profiles.rend());
}

// The simulator's computer on a pseudo-terminal and the driver's stack on it, as the
// catalogue row builds it.
struct Line {
    // On a failed open the constructor returns early and leaves ok false, so callers must check ok
    // before they use the host.
    explicit Line(legacysim::SimAcwDevice& computer)
        : endpoint(computer), info(endpoint.slavePath(), Parley::SerialPortHost::kDescription) {
        Parley::SerialPort::Timing timing;
        // Replaces the port's waits with nothing; the reply pause set to zero below removes the
        // protocol layer's own wait.
        timing.sleep = [](std::chrono::milliseconds) {};
        port = std::make_shared<Parley::SerialPort>(&info, timing);
        if (!port->open()) return;
        boost::property_tree::ptree& options = port->getOptions();
        options.put("stopbits", "1");
        options.put("baudrate", "2400");
        options.put("parity", "odd");
        options.put("flow", "none");
        options.put("bits", "8");
        options.put("duplex", "ACW");
        ok = port->configure();
        layer->setReplyPause(std::chrono::milliseconds(0));
        // Port and layer are linked in both directions before the host is set up on the port.
        port->setUpperLayer(layer);
        layer->setLowerLayer(port);
        host->initForPort(port);
    }
    ~Line() {
        // Taken down from the top: the host lets go of the port before its protocols are deleted
        // and it is closed.
        host->releasePort();
        port->deleteProtocols();
        port->close();
    }

    legacysim::SimSerialEndpoint endpoint;
    // Must stay between the endpoint and the port: it is built from the endpoint's path, and the
    // port is given its address, so it has to outlive the port.
    Parley::SerialPortInfo info;
    std::shared_ptr<Parley::SerialPort> port;
    std::shared_ptr<Parley::AcwProtocol> layer = std::make_shared<Parley::AcwProtocol>();
    std::shared_ptr<Parley::AcwHost> host = std::make_shared<Parley::AcwHost>();
    bool ok = false;
};

// The mean seconds of each benchmark's iterations.
struct Figures {
    // The totals outlive a single benchmark, so that the load benchmark can divide by the mean of
    // the reads.
    double readsSeconds = 0;
    int reads = 0;
    double loadSeconds = 0;
    int loads = 0;
    double readsMean() const { return reads ? readsSeconds / reads : 0.0; }
    double loadMean() const { return loads ? loadSeconds / loads : 0.0; }
} gFigures;

void BM_AcwProfileReads(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    std::size_t bytes = 0;
    const std::vector<Bytes> profiles = fullMemory(bytes);
    legacysim::SimAcwDevice computer(10, 4);
    computer.setEeprom(81, AcwProfileBuilder::sysData());
    computer.setDiveProfiles(profiles);
    Line line(computer);
    if (!line.ok) {
        state.SkipWithError("no line");
        return;
    }
    ACWDevice device(line.host);
    // Each read starts at the front of this buffer, so it has to hold one whole profile, not the
    // whole memory.
    std::vector<std::uint8_t> buffer(AcwEndDevice::kProfileCapacity);
    for (auto _ : state) {
        const auto start = Clock::now();
        int status = 0;
        std::size_t read = 0;
        std::size_t count = 0;
        // A length of 0 ends the walk, whether the profiles ran out or a read failed; the totals
        // checked below tell the two apart.
        for (std::uint16_t n = device.readFirstProfile(buffer.data(), status); n != 0;
             n = device.readNextProfile(buffer.data(), status)) {
            read += n;
            ++count;
        }
        gFigures.readsSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++gFigures.reads;
        if (read != bytes || count != profiles.size()) state.SkipWithError("a short read");
    }
    state.counters["profiles"] = static_cast<double>(profiles.size());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AcwProfileReads)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AcwLoadDiveLogs(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    Kelvor::ErrorLogger::enable(false);
    std::size_t bytes = 0;
    const std::vector<Bytes> profiles = fullMemory(bytes);
    legacysim::SimAcwDevice computer(10, 4);
    computer.setEeprom(81, AcwProfileBuilder::sysData());
    computer.setDiveProfiles(profiles);
    Line line(computer);
    if (!line.ok) {
        state.SkipWithError("no line");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // A new directory for each iteration, so that dives stored by an earlier one are not there
        // when the next load begins. Making it is kept out of the timing.
        const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-acw-bench-%%%%%%%%");
        fs::create_directories(dir);
        Vellum::setDataDirectory(dir);
        Vellum::LogLibrary::appInstance()->load(dir);
        // A new device each time, so that the profile count checked below comes from this load
        // alone.
        ACWDevice device(line.host);
        state.ResumeTiming();
        const auto start = Clock::now();
        const DeviceResult result = device.loadDiveLogs();
        gFigures.loadSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++gFigures.loads;
        state.PauseTiming();
        if (result != DEVICE_RESULT_OK || device.profiles().size() != profiles.size())
            state.SkipWithError("the load failed");
        boost::system::error_code error;
        fs::remove_all(dir, error);
        // The timer must run again before the iteration ends, as the library stops it itself after
        // the last one.
        state.ResumeTiming();
    }
    state.counters["profiles"] = static_cast<double>(profiles.size());
    // Means of 0.2 s for the reads and 0.3 s for the loads give 1.5. The reads must have run
    // earlier in the same process; when they are filtered out, the ratio is 0.
    state.counters["ratio_to_reads"] =
        gFigures.readsMean() > 0 ? gFigures.loadMean() / gFigures.readsMean() : 0.0;
}
// Registered after the reads, which by default also makes it run after them, as the ratio needs.
BENCHMARK(BM_AcwLoadDiveLogs)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
