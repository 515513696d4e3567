// Decoding a full watch memory image of 20 exercises, beside the ring walk alone over the same
// image (slices and records read, nothing decoded): their ratio is the cost of decoding.
// Peak resident memory (VmHWM) is reported after the decoding runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "../tests/legacy/logs/ExerciseImage.h"
#include "PeakRss.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/model/containers/LogArray.h"

namespace {

constexpr int kExercises = 20;

const std::vector<std::uint8_t>& image() {
    // Built on the first call and then shared. Both benchmarks call image() ahead of their loops,
    // so building it is not timed, and the debug level is raised before any parsing.
    static const std::vector<std::uint8_t> bytes = [] {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        return testsupport::exerciseImage(kExercises);
    }();
    return bytes;
}

void BM_ParseDump(benchmark::State& state) {
    const auto& bytes = image();
    const auto definition = testsupport::imageDefinition();
    for (auto _ : state) {
        auto logs = Logging::PMemExerciseParser::parseDump(
            static_cast<int>(state.range(0)), bytes.data(), testsupport::kHeaderAddress,
            testsupport::kImageSize, testsupport::kRegionSize, definition, false, false);
        benchmark::DoNotOptimize(logs->size());
    }
    state.counters["exercises/s"] =
        benchmark::Counter(double(kExercises) * state.iterations(), benchmark::Counter::kIsRate);
    // The peak belongs to the whole process and never falls, so the figure for Arg(1) also covers
    // the Arg(0) run before it.
    state.counters["peak_kB"] = double(benchmem::peakKilobytes());
}
BENCHMARK(BM_ParseDump)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RingWalkOnly(benchmark::State& state) {
    const auto& bytes = image();
    // The cast is needed because image() is const. The bytes are shared by every run, so nothing
    // in the walk may write to them.
    IPMem memory{&Logging::m_read, &Logging::m_write, &Logging::m_flush, testsupport::kImageSize,
                 const_cast<std::uint8_t*>(bytes.data())};
    std::vector<std::uint8_t> record;
    for (auto _ : state) {
        PMem_Initialize(&memory);
        std::uint8_t header[PMEM_LOGGER_HEADER_SIZE];
        // The ring's data begins right after its header, and its size is shortened by the header,
        // so both together fill exactly kRegionSize.
        PMemLogger logger{testsupport::kHeaderAddress,
                          testsupport::kHeaderAddress + PMEM_LOGGER_HEADER_SIZE,
                          testsupport::kRegionSize - PMEM_LOGGER_HEADER_SIZE,
                          header,
                          nullptr,
                          0};
        PMemLogger_Initialize(&logger);
        PMemSliceIterator slices{};
        PMemLogger_Back(&logger, &slices);
        size_t records = 0;
        // The slice that PMemLogger_Back selects is read before the first step, hence do-while.
        do {
            PMemDataIterator data{};
            PMemSliceIterator_Begin(&slices, &data);
            // A size of 0 means no record, so an empty slice adds nothing to the count.
            while (data.size != 0) {
                // Grows to the largest record met and is kept across iterations, so later passes
                // do not allocate here.
                if (record.size() < data.size) record.resize(data.size);
                PMemDataIterator_Read(&data, record.data(), data.size, 0);
                ++records;
                // Leaves this slice only; the outer loop still goes on to the next one.
                if (PMemDataIterator_Next(&data) != PMEM_OK) break;
            }
        } while (PMemSliceIterator_Next(&slices) == PMEM_OK);
        benchmark::DoNotOptimize(records);
        // `memory` lives on this function's stack, so each pass ends by replacing the pointer
        // registered above.
        PMem_Initialize(nullptr);
    }
    state.counters["exercises/s"] =
        benchmark::Counter(double(kExercises) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RingWalkOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
