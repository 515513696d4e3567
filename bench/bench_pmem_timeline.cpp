// A move of 36,000 samples (ten hours at one per second, with R-R data and an altitude
// correction halfway) found in a watch memory image and written as timeline JSON, beside the
// exercise parser's own search of the same move (decoding into a log, no output) in the same
// run. Peak heap counts what each holds at most beyond what was live before; the document goes
// to a stream that keeps nothing, so the timeline figure is the sample buffer, not the text.
#include <benchmark/benchmark.h>

#include <sstream>
#include <streambuf>

#include "../tests/legacy/logs/ExerciseImage.h"
#include "../tests/legacy/logs/LongMoveRecords.h"
#include "HeapCounter.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemToTimelineParser.h"

namespace {

using namespace testsupport;

constexpr std::uint32_t kSamples = 36000;
const char* const kDateTime = "2016-05-01T08:30:00";

// Counts and drops what is written.
class CountingBuffer : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    int_type overflow(int_type c) override {
        ++count;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += static_cast<std::size_t>(n);
        return n;
    }
};

std::vector<Bytes> moveRecords() {
    const std::vector<Bytes> exercise = exerciseRecords(1, 8, 1);
    std::vector<Bytes> records(exercise.begin(), exercise.begin() + 2);  // descriptors, header
    records.push_back(exercise[3]);                                      // GPS time reference
    Bytes ibi;
    for (int i = 0; i < 60; ++i) putLE(ibi, 1000, 2);
    const Bytes correction = episodicBlock(200, 13, {1, 0x0A, 0x00, 0xF6, 0xFF});
    for (std::uint32_t i = 0; i < kSamples; ++i) {
        Bytes record{2};  // a periodic block
        putLE(record, i * 1000, 4);
        record.push_back(static_cast<std::uint8_t>(100 + i % 60));
        putLE(record, static_cast<std::uint16_t>(120 + i % 40), 2);
        putLE(record, 10132, 2);
        records.push_back(std::move(record));
        if (i % 60 == 59) records.push_back(episodicBlock(100, 6, ibi));
        if (i == kSamples / 2) records.push_back(correction);
    }
    return records;
}

const std::vector<std::uint8_t>& image() {
    static const std::vector<std::uint8_t> bytes = [] {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        WritableMemory memory(kImageSize);
        LoggerRegion region(kHeaderAddress, kRegionSize - PMEM_LOGGER_HEADER_SIZE);
        PMemLogger_Reset(&region.logger);
        PMemLogger_OpenNewSlice(&region.logger);
        for (const Bytes& record : moveRecords())
            PMemLogger_PushFront(&region.logger, record.data(),
                                 static_cast<std::uint16_t>(record.size()));
        PMemLogger_CloseNewSlice(&region.logger);
        return memory.bytes;
    }();
    return bytes;
}

void BM_TimelineFindMove(benchmark::State& state) {
    const auto& bytes = image();
    const auto definition = imageDefinition();
    std::int64_t peak = 0;
    std::size_t written = 0;
    for (auto _ : state) {
        CountingBuffer sink;
        std::ostream out(&sink);
        const std::int64_t before = heapcount::startPeak();
        const bool found = Logging::PMemToTimelineParser::findMove(
            out, nullptr, kDateTime, bytes.data(), bytes.size(), definition, "1234", "Wren", "62",
            "1.6.38");
        peak = std::max(peak, heapcount::peakSince(before));
        written = sink.count;
        if (!found) state.SkipWithError("move not found");
    }
    // The same records through a parser of our own, to count its decodings again.
    CountingBuffer sink;
    std::ostream out(&sink);
    Logging::PMemToTimelineParser parser(out, nullptr, definition, "1234", "Wren", "62", "1.6.38");
    for (const Bytes& record : moveRecords())
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    const double buffered = static_cast<double>(parser.mSamples.size());
    parser.finalize();
    state.counters["samples"] = buffered;
    state.counters["redecodes/sample"] = static_cast<double>(parser.mRedecodes) / buffered;
    state.counters["peak_heap_kB"] = static_cast<double>(peak) / 1024;
    state.counters["document_kB"] = static_cast<double>(written) / 1024;
}
BENCHMARK(BM_TimelineFindMove)->Unit(benchmark::kMillisecond);

void BM_ExerciseFindMove(benchmark::State& state) {
    const auto& bytes = image();
    const auto definition = imageDefinition();
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t before = heapcount::startPeak();
        auto log = Logging::PMemExerciseParser::findMove(kDateTime, bytes.data(), kHeaderAddress,
                                                         kImageSize, kRegionSize, definition);
        peak = std::max(peak, heapcount::peakSince(before));
        if (!log) state.SkipWithError("move not found");
    }
    state.counters["peak_heap_kB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_ExerciseFindMove)->Unit(benchmark::kMillisecond);

// Swimming turns that each take the previous one back while the style changes, and altitude
// corrections, n and 10n of them, as a slice through the timeline parser.
std::string decodeSlice(const std::vector<Bytes>& records) {
    CountingBuffer sink;
    std::ostream out(&sink);
    Logging::PMemToTimelineParser parser(out, nullptr, imageDefinition(), "1234", "Wren", "", "");
    for (const Bytes& record : records)
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    parser.finalize();
    return std::to_string(sink.count);
}

void BM_TimelineSwimTurns(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    const auto records = alternatingTurns(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(decodeSlice(records));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimelineSwimTurns)->Arg(2500)->Arg(25000)->Unit(benchmark::kMillisecond);

// The records taken in without the document: the search for the turn taken back alone, apart
// from the summary windows that writing the document opens for every turn.
void BM_TimelineSwimTurnsIntake(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    const auto records = alternatingTurns(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        CountingBuffer sink;
        std::ostream out(&sink);
        Logging::PMemToTimelineParser parser(out, nullptr, imageDefinition(), "1234", "Wren", "",
                                             "");
        for (const Bytes& record : records)
            parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
        benchmark::DoNotOptimize(parser.mSamples.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimelineSwimTurnsIntake)->Arg(2500)->Arg(25000)->Unit(benchmark::kMillisecond);

void BM_TimelineAltitudeCorrections(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    const std::vector<std::pair<std::int16_t, std::int16_t>> offsets(
        static_cast<std::size_t>(state.range(0)), {1, -1});
    const auto records = altitudeMove(offsets, true, 2);
    for (auto _ : state) benchmark::DoNotOptimize(decodeSlice(records));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimelineAltitudeCorrections)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
