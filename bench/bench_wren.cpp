// The Wren driver against the simulated watch on TCP loopback: the logbook walk over 200 PMEM
// slices, and one exercise cut out of a full log memory of 20 exercises read raw. Beside each,
// in the same run and from the same watch, the same NSP reads alone (slice steps and data
// blocks up to each header; the raw read of the PMEM area) with no parsing: the ratio is what
// the driver adds to the transfer. NSP requests per iteration are counted.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <sstream>

#include "../tests/legacy/logs/ExerciseImage.h"
#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "legacy/wren/WrenDevice.h"

namespace {

constexpr int kSlices = 200;
constexpr int kExercises = 20;

// `forget` makes the next exercise read the log memory again.
class BenchWren : public WrenDevice {
public:
    static constexpr const char* kClassName = "BenchWren";
    BenchWren(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
        : WrenDevice(std::move(host), cache) {}
    void forget() {
        mLogMemory.clear();
        mLoadedSize = 0;
    }
};

struct Watch {
    Watch() {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        // The memory dumps go to a folder of their own.
        dataDirectory = boost::filesystem::temp_directory_path() /
                        boost::filesystem::unique_path("kdx-bench-wren-%%%%%%%%");
        Vellum::setDataDirectory(dataDirectory);
        const boost::property_tree::ptree definition = testsupport::imageDefinition();
        legacysim::SimIdentity id = enddevicetest::simIdentity("Wren", 1, 6, 10);
        id.hw[0] = 66;
        sim = std::make_unique<enddevicetest::SimulatedWatch>(
            BenchWren::kClassName, enddevicetest::nspCreator<BenchWren>(), id,
            std::vector<std::string>{"Wren"}, enddevicetest::rowOptions(&definition),
            [](legacysim::SimWatch& watch) {
                watch.setMemory(11, testsupport::exerciseImage(kExercises));
                std::vector<std::vector<legacysim::Bytes>> slices;
                for (int i = 0; i < kSlices; ++i)
                    slices.push_back(
                        testsupport::exerciseRecords(static_cast<std::uint8_t>(1 + i % 28),
                                                     static_cast<std::uint8_t>(8 + i % 12), i % 3));
                watch.setSlices(slices);
            });
        Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 5000);
        device = sim->found<BenchWren>();
    }
    ~Watch() {
        device.reset();
        sim.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dataDirectory, ignored);
    }
    std::size_t requests() const { return sim->watch.requests().size(); }
    boost::filesystem::path dataDirectory;
    std::unique_ptr<enddevicetest::SimulatedWatch> sim;
    std::shared_ptr<BenchWren> device;
};

Watch& watch() {
    static Watch w;
    return w;
}

void countRequests(benchmark::State& state, std::size_t before) {
    state.counters["nsp_requests"] =
        benchmark::Counter(double(watch().requests() - before), benchmark::Counter::kAvgIterations);
}

// The slice walk's reads: two blocks (descriptor and header) of every slice, nothing parsed.
void BM_SliceReadsOnly(benchmark::State& state) {
    auto device = watch().device;
    if (!device) return state.SkipWithError("no simulated watch");
    const std::size_t before = watch().requests();
    std::vector<std::uint8_t> block;
    int slices = 0;
    for (auto _ : state) {
        slices = 0;
        if (device->getPMemSliceCount() != kSlices || !device->PMemSliceBegin())
            return state.SkipWithError("no slices");
        do {
            if (!device->PMemDataBegin()) continue;
            for (int n = 0; n < 2 && device->PMemDataNext(block) != -1; ++n) {
            }
            ++slices;
        } while (device->PMemSliceNext());
    }
    if (slices != kSlices) state.SkipWithError("not every slice was read");
    countRequests(state, before);
}
BENCHMARK(BM_SliceReadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LogbookWalk(benchmark::State& state) {
    auto device = watch().device;
    if (!device) return state.SkipWithError("no simulated watch");
    const std::size_t before = watch().requests();
    std::string out;
    for (auto _ : state) {
        if (device->loadLogbook(out, ltjson::Json()) != DEVICE_RESULT_OK)
            return state.SkipWithError("logbook failed");
    }
    std::string error;
    if (ltjson::Json::parse(out, error)["elements"].array_items().size() != std::size_t(kSlices))
        state.SkipWithError("not every exercise was listed");
    countRequests(state, before);
}
BENCHMARK(BM_LogbookWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RawReadOnly(benchmark::State& state) {
    auto device = watch().device;
    if (!device) return state.SkipWithError("no simulated watch");
    const std::size_t before = watch().requests();
    std::vector<std::uint8_t> memory(WrenDeviceBase::kPmemLength);
    for (auto _ : state) {
        std::uint32_t count = 0;
        if (device->readRawMemory(WrenDeviceBase::kPmemAddress, memory.data(),
                                  WrenDeviceBase::kPmemLength, count) != DEVICE_RESULT_OK)
            return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * WrenDeviceBase::kPmemLength);
    countRequests(state, before);
}
BENCHMARK(BM_RawReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The last exercise of the image: the raw read, the memory dump and the timeline JSON.
void BM_ExerciseFromImage(benchmark::State& state) {
    auto device = watch().device;
    if (!device) return state.SkipWithError("no simulated watch");
    const std::uint32_t id = Vellum::LogbookUtil::timeToId("2016-05-20T15:30:00");
    const std::size_t before = watch().requests();
    std::size_t written = 0;
    for (auto _ : state) {
        device->forget();
        std::ostringstream out;
        if (device->loadLogEntryToStreams(id, out, nullptr) != DEVICE_RESULT_OK)
            return state.SkipWithError("exercise not found");
        written = out.str().size();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * WrenDeviceBase::kPmemLength);
    state.counters["json_bytes"] = double(written);
    countRequests(state, before);
}
BENCHMARK(BM_ExerciseFromImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
