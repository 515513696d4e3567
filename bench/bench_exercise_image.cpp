// A watch's exercise logs through the image path, from the simulated watch on TCP loopback:
// the new-logs test, the external-flash read, the FAT volume and the decoding of a full image
// of 20 exercises. Beside it, in the same run, the same external-flash bytes read alone with
// the memory-read task (no FAT, no decoding): the ratio is what the image path adds to the
// transfer. Peak resident memory (VmHWM) is reported after each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "../tests/legacy/logs/ExerciseImage.h"
#include "PeakRss.h"
#include "core/common/DebugLog.h"
#include "legacy/device/fat/FatFS.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/device/nsp/ReadMemory.h"
#include "legacy/device/nspdevice/TarnDevice.h"

namespace {

constexpr int kExercises = 20;
constexpr std::uint32_t kImageOffset = 0x40000;
constexpr std::uint32_t kVolumeSize = 0x3C0000;

// The Wren base's image layout; `forget` makes the next load read the watch again.
class BenchTarn : public TarnDevice {
public:
    static constexpr const char* kClassName = "BenchTarn";
    BenchTarn(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
        : TarnDevice(std::move(host), cache) {
        mImageSize = kVolumeSize;
    }
    unsigned getExtFlashSize() override { return kImageOffset + kVolumeSize; }
    void forget() { mImageStale = true; }
};

// The external flash: the volume behind 0x40000, WRXPMEM.DAT holding the image.
std::vector<std::uint8_t> externalFlash() {
    std::vector<std::uint8_t> flash(kImageOffset + kVolumeSize, 0xFF);
    const std::vector<std::uint8_t> file = testsupport::exerciseImage(kExercises);
    Vellum::FatFS volume(flash.data() + kImageOffset, kVolumeSize);
    if (!volume.format()) return {};
    auto out = volume.create("WRXPMEM.DAT");
    if (!out || out->write(file.data(), file.size()) != file.size()) return {};
    out->close();
    return flash;
}

struct Watch {
    Watch() {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        boost::property_tree::ptree options;
        options.add_child("log", testsupport::imageDefinition());
        options.put("firmware.upload", "");
        sim = std::make_unique<enddevicetest::SimulatedWatch>(
            BenchTarn::kClassName, enddevicetest::nspCreator<BenchTarn>(),
            enddevicetest::simIdentity("Siskin", 1, 6, 10), std::vector<std::string>{"Siskin"},
            options, [](legacysim::SimWatch& watch) {
                watch.setMemory(7, externalFlash());
                std::vector<std::vector<legacysim::Bytes>> slices;
                for (int i = 0; i < kExercises; ++i)
                    slices.push_back(
                        testsupport::exerciseRecords(static_cast<std::uint8_t>(1 + i % 28),
                                                     static_cast<std::uint8_t>(8 + i % 12), i % 3));
                watch.setSlices(slices);
            });
        // Replies come at once on loopback; a lost one would only slow the run down.
        Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 5000);
        device = sim->found<BenchTarn>();
    }
    std::unique_ptr<enddevicetest::SimulatedWatch> sim;
    std::shared_ptr<BenchTarn> device;
};

Watch& watch() {
    static Watch w;
    return w;
}

void BM_ReadExtFlashOnly(benchmark::State& state) {
    auto device = watch().device;
    if (!device) return state.SkipWithError("no simulated watch");
    for (auto _ : state) {
        Task::NSP::ReadExtFlash task(kImageOffset, kVolumeSize, device.get());
        if (task.runTask() != Task::TASK_RESULT_OK) return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(task.isDone());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kVolumeSize);
    state.counters["peak_kB"] = double(benchmem::peakKilobytes());
}
BENCHMARK(BM_ReadExtFlashOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ImagePath(benchmark::State& state) {
    auto device = watch().device;
    if (!device) return state.SkipWithError("no simulated watch");
    std::size_t logs = 0;
    for (auto _ : state) {
        device->forget();
        boost::property_tree::ptree out;
        device->loadExerciseLogsDump(out);
        logs = out.size();
    }
    if (logs != std::size_t(kExercises)) state.SkipWithError("not every exercise was decoded");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kVolumeSize);
    state.counters["peak_kB"] = double(benchmem::peakKilobytes());
}
BENCHMARK(BM_ImagePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
