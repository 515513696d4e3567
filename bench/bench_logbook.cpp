// Logbook move data: a timeline of 10^6 samples with one altitude calibration (90% of the
// samples lie before it and are corrected) decoded by the logbook decoder into a file, against
// the codec's own timeline stream writing the same samples into a file without the altitude
// bookkeeping. "samples_per_s" counts decoded samples; "peak_heap_MB" is the most heap a
// decode held beyond what was live before it; "ratio" is the decoder's time over the codec's.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "HeapCounter.h"
#include "core/common/DebugLog.h"
#include "kbem/KflParser.h"
#include "resources/data/LogbookDecoder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSamples = 1000000;
constexpr std::size_t kCalibrationAt = 900000;

// Appends one record: id byte, length byte, payload. With a single length byte there is no room
// for longer payloads.
void chunk(std::vector<uint8_t>& out, uint8_t id, const uint8_t* payload, std::size_t size) {
    out.push_back(id);
    out.push_back(static_cast<uint8_t>(size));  // every payload here is below 255 bytes
    out.insert(out.end(), payload, payload + size);
}

// Writes the low width bytes of value, least significant first; width must not exceed 8, the size
// of the buffer. For example 101325 (0x18BCD) with width 4 becomes CD 8B 01 00.
void chunk(std::vector<uint8_t>& out, uint8_t id, uint64_t value, int width) {
    uint8_t bytes[8];
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    chunk(out, id, bytes, static_cast<std::size_t>(width));
}

// Descriptors travel in chunks with id 0. The payload starts with the described id in two bytes,
// low byte first, followed by the text.
void descriptor(std::vector<uint8_t>& out, uint16_t id, const std::string& text) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    payload.insert(payload.end(), text.begin(), text.end());
    chunk(out, 0, payload.data(), payload.size());
}

// The ids 1 to 7 declared here are the ones timeline() writes, and each FRM has to match the width
// used there: uint32 takes 4 bytes, int16 takes 2. Change both functions together.
std::vector<uint8_t> descriptors() {
    const std::string kfl = "<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.Sample.";
    std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '0', '2'};
    descriptor(m, 1, "<PTH>Samples+TimelineSample.TimeISO8601\n<FRM>utc64\n");
    descriptor(m, 2, "<PTH>Samples.TimelineSample.Source\n<FRM>utf8\n");
    descriptor(m, 3, kfl + "Altitude\n<FRM>float32\n");
    descriptor(m, 4, kfl + "SeaLevelPressure\n<FRM>uint32\n");
    descriptor(m, 5, kfl + "HeartRate\n<FRM>uint8\n");
    descriptor(m, 6, kfl + "Events+Event.Altitude.AltitudeOffset\n<FRM>int16\n");
    descriptor(m, 7, kfl + "Events.Event.Altitude.PressureOffset\n<FRM>int16\n");
    return m;
}

std::vector<uint8_t> timeline() {
    std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '0', '2'};
    // A sample takes 10 + 8 + 6 + 6 + 3 = 33 bytes, so 40 per sample covers the whole message,
    // header and calibration included, without reallocation.
    m.reserve(kSamples * 40);
    const uint64_t start = 1599991200ull * 1000000ull;
    // The closing zero is part of the payload, since sizeof counts all six bytes.
    const uint8_t source[] = {'W', 'a', 't', 'c', 'h', 0};
    for (std::size_t i = 0; i < kSamples; ++i) {
        chunk(m, 1, start + i * 1000000ull, 8);
        chunk(m, 2, source, sizeof source);
        // Runs from 100 to 224.75 in quarter steps, which a float holds exactly.
        float altitude = 100.0f + static_cast<float>(i % 500) / 4;
        uint32_t bits;
        // Copies the float's bit pattern, because passing the float itself to chunk() would
        // convert it to an integer.
        std::memcpy(&bits, &altitude, sizeof bits);
        chunk(m, 3, bits, 4);
        chunk(m, 4, 101325 + i % 50, 4);
        // Stays between 60 and 179, within the single byte written.
        chunk(m, 5, 60 + i % 120, 1);
        if (i == kCalibrationAt) {
            chunk(m, 6, 5, 2);
            // As 16 bits, -30 is 0xFFE2, written as E2 FF and read back as -30 under the int16
            // format.
            chunk(m, 7, static_cast<uint16_t>(-30), 2);
        }
    }
    return m;
}

const std::vector<uint8_t>& message() {
    static const std::vector<uint8_t> m = timeline();
    return m;
}

std::filesystem::path outputFile() {
    return std::filesystem::temp_directory_path() / "bench_logbook_timeline.json";
}

// Fetches the message before the loop, so building it counts neither as decode time nor as decode
// heap. The output file is rewritten in each iteration, measured after the last one and then
// removed.
template <typename Decode>
void run(benchmark::State& state, Decode decode) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    const auto& data = message();
    const auto path = outputFile();
    double seconds = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        // Taken before the stream is opened, so the stream's own buffer counts towards the peak.
        const std::int64_t before = heapcount::startPeak();
        const auto t0 = Clock::now();
        {
            // The inner block closes the file before the clock is read, so the final flush is
            // included in seconds.
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            decode(data, file);
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        peak = std::max(peak, heapcount::peakSince(before));
    }
    state.counters["samples_per_s"] = benchmark::Counter(
        static_cast<double>(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    // A plain value without rate flags, because both benchmarks read it back to form the ratio.
    state.counters["s_per_decode"] = seconds / static_cast<double>(state.iterations());
    std::filesystem::remove(path);
}

// Set by the codec benchmark and read by the decoder benchmark. It stays 0 when the codec run is
// filtered out, and then no ratio is reported.
double gCodecSeconds = 0;

void BM_CodecTimelineToFile(benchmark::State& state) {
    run(state, [](const std::vector<uint8_t>& data, std::ofstream& file) {
        BKFL::KflParser codec;
        const auto d = descriptors();
        // The descriptors must be decoded before the samples that refer to them. This happens in
        // every iteration, as setDescriptors does on the decoder's side, so both pay for it.
        codec.decode(d.data(), d.size());
        codec.decodeTimelineSamplesToJson(data, file, false);
    });
    gCodecSeconds = state.counters["s_per_decode"];
}

void BM_LogbookDecoderToFile(benchmark::State& state) {
    run(state, [](const std::vector<uint8_t>& data, std::ofstream& file) {
        KDX::LogbookDecoder decoder;
        decoder.setDescriptors(descriptors());
        KDX::Response answer = decoder.decodeData(data, &file);
        // Aborting keeps a failed decode from being reported as a fast one.
        if (answer.status() != KDX::OK) std::abort();
    });
    if (gCodecSeconds > 0) state.counters["ratio"] = state.counters["s_per_decode"] / gCodecSeconds;
}

}  // namespace

// Registration order matters: the codec has to run first to supply the ratio's divisor.
BENCHMARK(BM_CodecTimelineToFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LogbookDecoderToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
