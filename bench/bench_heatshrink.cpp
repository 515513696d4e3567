// Unpacking heatshrink-packed moves: the decoder alone (large input and output pieces), and the
// extraction the logbook runs (32-byte input buffer, 1024-byte blocks, first block judged under
// each configuration, final scan of the chunks). Throughput counts the unpacked bytes; the
// ratio of the two is what the extraction's small pieces and checks cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/heatshrink/HeatshrinkDecoderApi.h"
#include "platform/heatshrink/HeatshrinkEncoder.h"
#include "resources/data/DescriptorUtil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A lower bound, as the size is checked between chunks. With an 8-byte header and 14 bytes a
// chunk, 299593 chunks give 4194310 bytes, 6 more than this, which is why the checks below use the
// move's real size.
constexpr std::size_t kMoveSize = 4u << 20;

// A move-like KBEM message: one sample chunk per second, values that drift slowly.
Bytes makeMove() {
    Bytes move = {'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    std::uint32_t time = 0;
    std::int32_t altitude = 1200;
    std::uint32_t state = 12345;
    while (move.size() < kMoveSize) {
        // The fixed seed makes every call return the same bytes, so all window sizes pack the same
        // move.
        state = state * 1103515245u + 12345u;
        ++time;
        // Each second moves the altitude by -1, 0 or +1, and the heart rate stays within 120 to
        // 127.
        altitude += static_cast<std::int32_t>((state >> 16) % 3) - 1;
        const std::uint8_t heartRate = static_cast<std::uint8_t>(120 + (state >> 20) % 8);
        move.push_back(6);   // chunk id
        // Must equal the bytes pushed after it: 4 for time, 4 for altitude and 4 single ones.
        move.push_back(12);  // payload size
        for (int i = 0; i < 4; ++i) move.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
        for (int i = 0; i < 4; ++i) move.push_back(static_cast<std::uint8_t>(altitude >> (8 * i)));
        move.push_back(heartRate);
        move.push_back(0);
        move.push_back(static_cast<std::uint8_t>(time % 60));
        move.push_back(1);
    }
    return move;
}

struct Packed {
    Bytes move;
    Bytes packed;
};

// Packs once for each window size and keeps the result, so encoding stays out of the timed loops.
// The window size is the index and must be below 16.
const Packed& packed(std::uint8_t windowBits) {
    static std::unique_ptr<Packed> cache[16];
    if (!cache[windowBits]) {
        auto made = std::make_unique<Packed>();
        made->move = makeMove();
        made->packed = platform::HeatshrinkEncoder::encode(made->move, windowBits, 5);
        cache[windowBits] = std::move(made);
    }
    return *cache[windowBits];
}

void BM_HeatshrinkDecoder(benchmark::State& state) {
    const auto windowBits = static_cast<std::uint8_t>(state.range(0));
    const Packed& data = packed(windowBits);
    Bytes out(64 * 1024);
    // Window bits and the lookahead of 5 must be those the encoder was given, or the stream
    // decodes wrongly. 4096 is the input buffer's size.
    heatshrink_decoder* decoder = heatshrink_decoder_alloc(4096, windowBits, 5);
    for (auto _ : state) {
        heatshrink_decoder_reset(decoder);
        std::size_t produced = 0;
        std::size_t at = 0;
        // The order of the two tests matters: finish is asked only once all input has been handed
        // over, and it answers "more" while output is still pending.
        while (at < data.packed.size() ||
               heatshrink_decoder_finish(decoder) == kHeatshrinkFinishMore) {
            std::size_t taken = 0;
            if (at < data.packed.size()) {
                heatshrink_decoder_sink(decoder, data.packed.data() + at, data.packed.size() - at,
                                        &taken);
                // The decoder takes only what fits its input buffer, so the position moves by
                // `taken`, not by what was offered.
                at += taken;
            }
            HeatshrinkPollResult polled;
            // Draining until poll has no more makes room for the next sink. Each piece overwrites
            // the last in `out`; here only the count is checked.
            do {
                std::size_t count = 0;
                polled = heatshrink_decoder_poll(decoder, out.data(), out.size(), &count);
                produced += count;
            } while (polled == kHeatshrinkPollMore);
        }
        if (produced != data.move.size()) throw std::runtime_error("decoder lost bytes");
        benchmark::DoNotOptimize(out.data());
    }
    heatshrink_decoder_free(decoder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.move.size()));
    state.counters["ratio"] = static_cast<double>(data.packed.size()) / data.move.size();
}

void BM_ExtractHeatShrink(benchmark::State& state) {
    const auto windowBits = static_cast<std::uint8_t>(state.range(0));
    const Packed& data = packed(windowBits);
    for (auto _ : state) {
        // The extraction replaces the packed bytes with the unpacked ones, so every iteration
        // needs a fresh copy, made with the clock stopped.
        state.PauseTiming();
        Bytes bytes = data.packed;
        state.ResumeTiming();
        // The extraction is not told the window size and has to find it, so a true result alone is
        // not enough: the bytes must match the move.
        if (!KDX::DescriptorUtil::extractHeatShrink(bytes) || bytes != data.move) {
            throw std::runtime_error("extraction failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.move.size()));
}

// (7, 5) is the first configuration tried, (6, 5) the last.
BENCHMARK(BM_HeatshrinkDecoder)->Arg(7)->Arg(9)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractHeatShrink)->Arg(7)->Arg(9)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
