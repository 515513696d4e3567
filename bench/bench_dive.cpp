// Decoding a CSP dive computer's full 60000-byte log ring of short dives in both log kinds,
// beside the link walk alone over the same ring (links read and checked, no block decoded):
// their ratio is the cost of decoding.
#include <benchmark/benchmark.h>

#include "../tests/legacy/dive/base/TestDiveModel.h"
#include "../tests/sim/legacy/DiveImageBuilder.h"
#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogArray.h"

namespace {

using legacysim::Bytes;
using legacysim::DiveImageBuilder;

// A dive of 20 samples: depth every sample, temperature every fourth.
Bytes shortDive(std::uint8_t minute) {
    // The layout has two records, a two-byte depth and a one-byte temperature, so the value bytes
    // below must be pushed in that same order for each sample.
    DiveImageBuilder::TestHeader header;
    header.recordCount = 2;
    header.minute = minute;
    header.records = DiveImageBuilder::concat({DiveImageBuilder::record('d', 1, 1, 6, false),
                                               DiveImageBuilder::record('t', 4, 0, 0, true)});
    Bytes values;
    for (int k = 0; k < 20; ++k) {
        // Depth goes in low byte first: sample 19 has 19 * 50 = 950 = 0x03B6, pushed as B6 03.
        // Temperature follows at samples 0, 4, 8, 12 and 16, falling from 20 to 16, so the 20
        // samples take 45 bytes.
        values.push_back(static_cast<std::uint8_t>(k * 50));
        values.push_back(static_cast<std::uint8_t>((k * 50) >> 8));
        if (k % 4 == 0) values.push_back(static_cast<std::uint8_t>(20 - k / 4));
    }
    return DiveImageBuilder::concat(
        {DiveImageBuilder::testHeader(header), DiveImageBuilder::state(0x07, 0),
         DiveImageBuilder::samples(0, 20, values), DiveImageBuilder::alarm(0x04, 3),
         DiveImageBuilder::state(0x00, 9)});
}

struct Ring {
    Bytes image;
    int logs = 0;
};

// Short dives back to back from the middle of the ring, the last one padded so that the ring
// is full to the byte.
const Ring& ring() {
    // Built on the first call and shared by both benchmarks, which fetch it before their timed
    // loops start.
    static const Ring built = [] {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        DiveImageBuilder builder;
        builder.placeNext(30000);
        // The 4 bytes are the link in front of each log: previous and next offset, 16 bits each.
        // The loop counts this one size for every dive, so the minute must not change a dive's
        // length.
        const std::uint32_t logSize = 4 + static_cast<std::uint32_t>(shortDive(0).size());
        std::uint32_t used = 0;
        // Another dive is added only if a last one and at least 3 bytes still fit behind it. When
        // the loop ends after adding a dive, `left` below is therefore at least 3, the smallest
        // padding block that can be made.
        while (used + 2 * logSize + 3 <= builder.capacity()) {
            builder.addLog(shortDive(static_cast<std::uint8_t>(builder.links().size() % 60)));
            used += logSize;
        }
        Bytes last = shortDive(0);
        std::uint32_t left =
            builder.capacity() - used - 4 - static_cast<std::uint32_t>(last.size());
        while (left > 0) {
            // A padding block counts as 3 bytes plus its content. Taking 100 whenever more than
            // 200 would remain keeps the rest above 3, so the unsigned `left` cannot wrap: 204
            // gives a block of 100, leaves 101, and a block of 98 then ends at exactly 0.
            const std::uint32_t skip = left - 3 <= 200 ? left - 3 : 100;
            last = DiveImageBuilder::concat({last, DiveImageBuilder::varSize(Bytes(skip, 0), 0)});
            left -= skip + 3;
        }
        builder.addLog(last);
        return Ring{builder.image(), static_cast<int>(builder.links().size())};
    }();
    return built;
}

void BM_ParseLogs(benchmark::State& state) {
    const Ring& r = ring();
    divetest::TestDiveModel model;
    model.setExtFlash(r.image.data(), static_cast<std::uint32_t>(r.image.size()));
    model.loadEeprom();
    const auto type = static_cast<Vellum::LogContainer::ContainerType>(state.range(0));
    std::size_t decoded = 0;
    for (auto _ : state) {
        const auto logs = model.ParseLogs(type);
        // A null result counts as no logs, so it fails the comparison after the loop.
        decoded = logs ? logs->size() : 0;
        benchmark::DoNotOptimize(decoded);
    }
    if (decoded != static_cast<std::size_t>(r.logs)) state.SkipWithError("not every log decoded");
    state.counters["logs"] = double(r.logs);
}
BENCHMARK(BM_ParseLogs)
    ->Arg(Vellum::LogContainer::JSON)
    ->Arg(Vellum::LogContainer::PTREE)
    ->Unit(benchmark::kMillisecond);

// The forward walk's link checks alone.
void BM_LinkWalkOnly(benchmark::State& state) {
    const Ring& r = ring();
    divetest::TestDiveModel model;
    model.setExtFlash(r.image.data(), static_cast<std::uint32_t>(r.image.size()));
    model.loadEeprom();
    int walked = 0;
    for (auto _ : state) {
        const auto fart = model.GetFart();
        std::uint16_t offset = fart->tail;
        std::uint16_t previous = 0;
        walked = 0;
        // The log count bounds the walk, so links that form a circle cannot keep it running.
        while (walked < fart->logs && model.IsValidLogOffset(offset)) {
            std::uint8_t link[4];
            model.ReadLog(link, offset, 4);
            const auto prev = static_cast<std::uint16_t>(link[0] | link[1] << 8);
            const auto next = static_cast<std::uint16_t>(link[2] | link[3] << 8);
            // The first log has no walked predecessor to compare with. From the second on, the
            // back link must name the log just left, and a size below 4 could not even hold the
            // link itself.
            if ((walked > 0 && prev != previous) || model.CalculateLogSize(offset, next) < 4) break;
            ++walked;
            previous = offset;
            offset = next;
        }
        benchmark::DoNotOptimize(walked);
    }
    if (walked != r.logs) state.SkipWithError("the walk did not reach every log");
}
BENCHMARK(BM_LinkWalkOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
