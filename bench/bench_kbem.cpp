// KBEM timeline decoding: a message of 10^6 samples decoded to timeline JSON text (the stream
// form), against RapidJSON's Writer emitting the same text from the same samples already held
// in memory; the samples through the per-sample callback with the peak memory before and
// after; and the JSON decode of a large logbook into one value.
// Encoding: the same timeline's JSON text encoded to KBEM with the JSON encoder, against
// RapidJSON's Reader parsing that text.
#include <benchmark/benchmark.h>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "kbem/KflEncoder.h"
#include "kbem/KflParser.h"

namespace {

constexpr size_t kSamples = 1000000;
constexpr size_t kLogbookSamples = 100000;

struct Sample {
    uint32_t time;
    uint8_t hr;
    uint32_t distance;
    int16_t altitude;
};

std::vector<Sample> makeSamples(size_t n) {
    std::vector<Sample> samples(n);
    uint32_t distance = 0;
    for (size_t i = 0; i < n; ++i) {
        distance += static_cast<uint32_t>(i % 7);
        samples[i] = {static_cast<uint32_t>(1600000000 + i), static_cast<uint8_t>(60 + i % 120),
                      distance, static_cast<int16_t>(int(i % 900) - 300)};
    }
    return samples;
}

void put(std::vector<uint8_t>& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void chunk(std::vector<uint8_t>& out, uint16_t id, const std::vector<uint8_t>& payload) {
    out.push_back(static_cast<uint8_t>(id));
    if (payload.size() >= 255) {
        out.push_back(0xFF);
        put(out, payload.size(), 4);
    } else {
        out.push_back(static_cast<uint8_t>(payload.size()));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

void descriptor(std::vector<uint8_t>& out, uint16_t id, const std::string& text) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    payload.insert(payload.end(), text.begin(), text.end());
    chunk(out, 0, payload);
}

// Version 1.13: a named array Samples whose items are a group; one group chunk per sample,
// the distance stored as a difference to the previous one (it never reaches 65536). With
// `attributes`, each sample also carries its heart rate as an attribute.
std::vector<uint8_t> timelineMessage(const std::vector<Sample>& samples, bool header,
                                     bool attributes = false) {
    std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    if (header) {
        descriptor(m, 20, "<PTH>Header.Duration\n<FRM>uint32\n");
        descriptor(m, 21, "<PTH>Header.Activity\n<FRM>enum:1=Running,2=Cycling\n");
    }
    descriptor(m, 1, "<PTH>+Time\n<FRM>uint32\n");
    descriptor(m, 2, "<PTH>HR\n<FRM>uint8,nill=255\n");
    descriptor(m, 3, "<PTH>Distance\n<FRM>duint16\n");
    descriptor(m, 5, "<PTH>Altitude\n<FRM>int16\n");
    if (attributes) descriptor(m, 9, "<PTH>Attributes.kelvor/kfl.HR\n<FRM>uint8\n");
    descriptor(m, 6, attributes ? "<GRP>1,2,3,5,9\n" : "<GRP>1,2,3,5\n");
    descriptor(m, 8, "<PTH>Samples[&6\n<FRM>uint32\n");
    if (header) {
        std::vector<uint8_t> v;
        put(v, static_cast<uint32_t>(samples.size()), 4);
        chunk(m, 20, v);
        chunk(m, 21, {1});
    }
    std::vector<uint8_t> count;
    put(count, samples.size(), 4);
    chunk(m, 8, count);
    uint16_t previous = 0;
    for (const Sample& s : samples) {
        std::vector<uint8_t> p;
        put(p, s.time, 4);
        p.push_back(s.hr);
        put(p, static_cast<uint16_t>(s.distance - previous), 2);
        put(p, static_cast<uint16_t>(s.altitude), 2);
        if (attributes) p.push_back(s.hr);
        chunk(m, 6, p);
        previous = s.distance;
    }
    return m;
}

// The embedded attributes are a JSON text inside the sample's text.
std::string rapidJsonText(const std::vector<Sample>& samples, bool attributes = false) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    rapidjson::StringBuffer inner;
    w.StartObject();
    w.Key("Samples");
    w.StartArray();
    for (const Sample& s : samples) {
        w.StartObject();
        w.Key("Altitude");
        w.Int(s.altitude);
        if (attributes) {
            inner.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> a(inner);
            a.StartObject();
            a.Key("kelvor/kfl");
            a.StartObject();
            a.Key("HR");
            a.Uint(s.hr);
            a.EndObject();
            a.EndObject();
            w.Key("Attributes");
            w.String(inner.GetString(), static_cast<rapidjson::SizeType>(inner.GetSize()));
        }
        w.Key("Distance");
        w.Uint(s.distance);
        w.Key("HR");
        w.Uint(s.hr);
        w.Key("Time");
        w.Uint(s.time);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Counts what is written and keeps nothing.
class CountingBuffer : public std::streambuf {
public:
    size_t count = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += static_cast<size_t>(n);
        return n;
    }
    int overflow(int c) override {
        ++count;
        return c;
    }
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> s = makeSamples(kSamples);
    return s;
}

const std::vector<uint8_t>& message() {
    static const std::vector<uint8_t> m = timelineMessage(samples(), false);
    return m;
}

// Resident memory now, in kB.
long residentKilobytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

void checkSameText() {
    BKFL::KflParser parser;
    std::ostringstream out;
    parser.decodeTimelineSamplesToJson(message(), out, false);
    if (out.str() != rapidJsonText(samples())) {
        std::fprintf(stderr, "decoded timeline text differs from the anchor's\n");
        std::abort();
    }
}

void BM_TimelineStream(benchmark::State& state) {
    checkSameText();
    size_t bytes = 0;
    for (auto _ : state) {
        BKFL::KflParser parser;
        CountingBuffer sink;
        std::ostream out(&sink);
        parser.decodeTimelineSamplesToJson(message(), out, false);
        bytes += sink.count;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["samples/s"] =
        benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimelineStream)->Unit(benchmark::kMillisecond);

void BM_RapidJsonWriterAnchor(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = rapidJsonText(samples());
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RapidJsonWriterAnchor)->Unit(benchmark::kMillisecond);

const std::vector<uint8_t>& attributedMessage() {
    static const std::vector<uint8_t> m = timelineMessage(samples(), false, true);
    return m;
}

// The samples with embedded attributes, decoded to the stream form: the callback form hands
// samples out as values and embeds nothing.
void BM_TimelineEmbedded(benchmark::State& state) {
    {
        BKFL::KflParser parser;
        std::ostringstream out;
        parser.decodeTimelineSamplesToJson(attributedMessage(), out, true);
        if (out.str() != rapidJsonText(samples(), true)) {
            std::fprintf(stderr, "embedded timeline text differs from the anchor's\n");
            std::abort();
        }
    }
    size_t bytes = 0;
    for (auto _ : state) {
        BKFL::KflParser parser;
        CountingBuffer sink;
        std::ostream out(&sink);
        parser.decodeTimelineSamplesToJson(attributedMessage(), out, true);
        bytes += sink.count;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["samples/s"] =
        benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimelineEmbedded)->Unit(benchmark::kMillisecond);

void BM_RapidJsonWriterEmbeddedAnchor(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = rapidJsonText(samples(), true);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RapidJsonWriterEmbeddedAnchor)->Unit(benchmark::kMillisecond);

void BM_TimelineCallback(benchmark::State& state) {
    message();
    // Resident memory is sampled every 10^5 samples: its spread shows whether it stays flat.
    long low = residentKilobytes(), high = low;
    size_t count = 0;
    for (auto _ : state) {
        BKFL::KflParser parser;
        parser.decodeTimelineSamplesToJson(message(), [&](sjson::Object& s) {
            if (++count % 100000 == 0) {
                long now = residentKilobytes();
                low = std::min(low, now);
                high = std::max(high, now);
            }
            benchmark::DoNotOptimize(s.size());
        });
    }
    state.counters["samples/s"] =
        benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["rss_spread_kB"] = double(high - low);
    benchmark::DoNotOptimize(count);
}
BENCHMARK(BM_TimelineCallback)->Unit(benchmark::kMillisecond);

void BM_LogbookJsonDecode(benchmark::State& state) {
    static const std::vector<uint8_t> logbook = timelineMessage(makeSamples(kLogbookSamples), true);
    for (auto _ : state) {
        BKFL::KflParser parser;
        sjson::Value value = parser.decodeToJson(logbook.data(), logbook.size(), false);
        benchmark::DoNotOptimize(&value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(logbook.size() * state.iterations()));
    state.counters["samples/s"] = benchmark::Counter(double(kLogbookSamples) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogbookJsonDecode)->Unit(benchmark::kMillisecond);

const std::string& timelineText() {
    static const std::string text = rapidJsonText(samples());
    return text;
}

// A registry holding the timeline's descriptors.
std::shared_ptr<BKFL::KflDescriptor> timelineRegistry() {
    static const std::vector<uint8_t> descriptors = timelineMessage({}, false);
    BKFL::KflParser parser;
    parser.decode(descriptors.data(), descriptors.size());
    return parser.descriptor();
}

void BM_TimelineJsonEncode(benchmark::State& state) {
    auto registry = timelineRegistry();
    const std::string& text = timelineText();
    size_t size = 0;
    for (auto _ : state) {
        BKFL::KflParser parser(registry);
        size = parser.encodeJson(text, 0);
        benchmark::DoNotOptimize(parser.data().data());
    }
    // One group chunk per sample: a 2-byte header and 9 payload bytes.
    if (size < kSamples * 11) {
        std::fprintf(stderr, "encoded timeline too short: %zu bytes\n", size);
        std::abort();
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_TimelineJsonEncode)->Unit(benchmark::kMillisecond);

void BM_RapidJsonReaderAnchor(benchmark::State& state) {
    const std::string& text = timelineText();
    for (auto _ : state) {
        rapidjson::Reader reader;
        rapidjson::StringStream in(text.c_str());
        rapidjson::BaseReaderHandler<> handler;
        if (!reader.Parse(in, handler)) std::abort();
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_RapidJsonReaderAnchor)->Unit(benchmark::kMillisecond);

// A registry of pre-1.13 array descriptors: arrays of ten members each, plus a few aliases.
std::shared_ptr<BKFL::KflDescriptor> arrayRegistry(int descriptors) {
    auto registry = std::make_shared<BKFL::KflDescriptor>();
    registry->setVersion(BKFL::kKbemVersion0102);
    for (int i = 0; i < descriptors; ++i) {
        std::string text = i % 100 == 99 ? "<PTH>Alias" + std::to_string(i) + "{Log.Set" +
                                               std::to_string(i / 10) + "\n"
                                         : "<PTH>Log.Set" + std::to_string(i / 10) + "+Entry.F" +
                                               std::to_string(i % 10) + "\n<FRM>uint8\n";
        std::vector<uint8_t> payload{static_cast<uint8_t>(i + 1),
                                     static_cast<uint8_t>((i + 1) >> 8)};
        payload.insert(payload.end(), text.begin(), text.end());
        registry->parseDescriptor(payload.data(), payload.size());
    }
    return registry;
}

void BM_FindArrays(benchmark::State& state) {
    auto registry = arrayRegistry(static_cast<int>(state.range(0)));
    std::map<std::string, std::string> arrays;
    for (auto _ : state) {
        BKFL::KflParser::findArrays(registry, arrays);
        benchmark::DoNotOptimize(arrays.size());
    }
    state.counters["arrays"] = double(arrays.size());
}
BENCHMARK(BM_FindArrays)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Baseline: one walk of the same registry, reading every descriptor's path.
void BM_RegistryWalk(benchmark::State& state) {
    auto registry = arrayRegistry(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t length = 0;
        for (const auto& d : registry->getDescriptors()) length += d->path.size();
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_RegistryWalk)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// ---- Encoder passes over long input: an array inside a group, explicit tags ----

// A group of a count and a named array of bytes: the array's elements all go through the group.
std::shared_ptr<BKFL::KflDescriptor> arrayInGroupRegistry() {
    auto registry = std::make_shared<BKFL::KflDescriptor>();
    registry->setVersion(BKFL::kKbemVersion0113);
    const std::vector<std::pair<uint16_t, std::string>> lines = {
        {4, "<PTH>]\n"},
        {5, "<PTH>,\n"},
        {13, "<PTH>Item\n<FRM>uint8\n"},
        {11, "<PTH>Outer.Z\n<FRM>uint8\n"},
        {12, "<PTH>Outer.A[&13\n<FRM>uint32\n"},
        {14, "<GRP>11,12\n"}};
    for (const auto& [id, text] : lines) {
        std::vector<uint8_t> payload{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
        payload.insert(payload.end(), text.begin(), text.end());
        registry->parseDescriptor(payload.data(), payload.size());
    }
    return registry;
}

void BM_EncodeArrayInGroup(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto registry = arrayInGroupRegistry();
    std::string json = R"({"Outer":{"A":[)";
    for (size_t k = 0; k < n; ++k) json += (k ? "," : "") + std::to_string(k % 251);
    json += R"(],"Z":1}})";
    size_t size = 0;
    for (auto _ : state) {
        BKFL::KflParser parser(registry);
        size = parser.encodeJson(json, 0);
        benchmark::DoNotOptimize(parser.data().data());
    }
    // Header, one chunk header, the count member, the array's count and one byte an element.
    if (size != 8 + 6 + 1 + 4 + n) {
        std::fprintf(stderr, "array in a group: %zu bytes\n", size);
        std::abort();
    }
}
BENCHMARK(BM_EncodeArrayInGroup)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every '<' in the comment asks for an opening tag at the same earlier point.
void BM_ExplicitTags(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string text =
        "<kfl><TimelinePart>x<!--" + std::string(n, '<') + "--></TimelinePart></kfl>";
    for (auto _ : state) benchmark::DoNotOptimize(BKFL::KflEncoder::addExplicitTags(text).size());
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ExplicitTags)->Arg(32000)->Arg(320000)->Unit(benchmark::kMillisecond);

// ---- end of encoder passes ----

// ---- Named arrays: open arrays bounded at the decoder's nesting bound ----
// Each message at n and 10n: the decode's time should grow about tenfold.

// n laps, each its own named array opened, given a value and closed.
std::vector<uint8_t> reopenedArrays(size_t n) {
    std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    descriptor(m, 1, "<PTH>Laps[Lap\n");
    descriptor(m, 2, "<PTH>]\n");
    descriptor(m, 3, "<PTH>Lap.D\n<FRM>uint8\n");
    for (size_t i = 0; i < n; ++i) {
        chunk(m, 1, {});
        chunk(m, 3, {static_cast<uint8_t>(i)});
        chunk(m, 2, {});
    }
    return m;
}

// A chain of 32 named arrays, each the item of the one before (the deepest the decoder
// takes), then n values in the innermost, a separator between each two.
std::vector<uint8_t> deepestArrays(size_t n) {
    std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    for (int i = 0; i < 32; ++i)
        descriptor(m, static_cast<uint16_t>(i + 1),
                   "<PTH>n" + std::to_string(i) + "[n" + std::to_string(i + 1) + "\n");
    descriptor(m, 100, "<PTH>,\n");
    descriptor(m, 101, "<PTH>n32.v\n<FRM>uint8\n");
    for (int i = 0; i < 32; ++i) chunk(m, static_cast<uint16_t>(i + 1), {});
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) chunk(m, 100, {});
        chunk(m, 101, {static_cast<uint8_t>(i)});
    }
    return m;
}

// An array whose item path names itself, opened n times: refused, its chunks skipped.
std::vector<uint8_t> selfNamedArrays(size_t n) {
    std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    descriptor(m, 1, "<PTH>a[a\n");
    descriptor(m, 2, "<PTH>a.b\n<FRM>uint8\n");
    for (size_t i = 0; i < n; ++i) chunk(m, 1, {});
    chunk(m, 2, {5});
    return m;
}

template <std::vector<uint8_t> (*Make)(size_t)>
void BM_NamedArrayDecode(benchmark::State& state) {
    const auto message = Make(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        BKFL::KflParser parser;
        std::ostringstream out;
        try {
            parser.decodeToJson(message.data(), message.size(), out, false);
        } catch (const KbemException&) {
        }
        benchmark::DoNotOptimize(out.str().size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(message.size() * state.iterations()));
}
BENCHMARK_TEMPLATE(BM_NamedArrayDecode, reopenedArrays)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_NamedArrayDecode, deepestArrays)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_NamedArrayDecode, selfNamedArrays)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// ---- end of named arrays ----

// ---- Long messages of many descriptors (registry index, group index) ----

// A 1.13 message of n plain descriptors and one data chunk: each pass of the decode registers
// every descriptor, the second replacing each.
std::vector<uint8_t> manyDescriptorsMessage(int n) {
    std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    char text[48];
    for (int i = 1; i <= n; ++i) {
        std::snprintf(text, sizeof text, "<PTH>p%05d\n<FRM>uint8\n", i);
        descriptor(m, static_cast<uint16_t>(i), text);
    }
    // The data chunk of the last one: an id past 254 takes the long form.
    m.push_back(0xFF);
    put(m, static_cast<uint64_t>(n), 2);
    m.push_back(1);
    m.push_back(7);
    return m;
}

void BM_DecodeManyDescriptors(benchmark::State& state) {
    auto message = manyDescriptorsMessage(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        BKFL::KflParser parser;
        std::ostringstream out;
        parser.decodeToJson(message.data(), message.size(), out, false);
        benchmark::DoNotOptimize(out.str().size());
    }
    state.counters["bytes"] = double(message.size());
}
BENCHMARK(BM_DecodeManyDescriptors)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

// A 1.13 timeline of n samples (one group chunk each) beside n / 10 other groups: the
// timeline check and the decode.
std::vector<uint8_t> timelineWithGroupsMessage(int n) {
    std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    descriptor(m, 4, "<PTH>+Time\n<FRM>uint8\n");
    descriptor(m, 5, "<PTH>HR\n<FRM>uint8\n");
    descriptor(m, 6, "<GRP>4,5\n");
    descriptor(m, 7, "<PTH>Samples[&6\n<FRM>uint16\n");
    for (int k = 0; k < n / 10; ++k)
        descriptor(m, static_cast<uint16_t>(100 + k), k % 2 ? "<GRP>4\n" : "<GRP>5\n");
    chunk(m, 7, {1, 0});
    for (int i = 0; i < n; ++i)
        chunk(m, 6, {static_cast<uint8_t>(i), static_cast<uint8_t>(60 + i % 100)});
    return m;
}

void BM_TimelineCheckAndDecodeManyGroups(benchmark::State& state) {
    auto message = timelineWithGroupsMessage(static_cast<int>(state.range(0)));
    size_t samples = 0;
    for (auto _ : state) {
        BKFL::KflParser parser;
        if (!parser.isTimeline(message)) state.SkipWithError("not a timeline");
        samples = 0;
        parser.decodeTimelineSamplesToJson(message, [&](sjson::Object&) { ++samples; });
    }
    state.counters["bytes"] = double(message.size());
    state.counters["samples"] = double(samples);
}
BENCHMARK(BM_TimelineCheckAndDecodeManyGroups)
    ->Arg(50000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);

// ---- end of long messages of many descriptors ----

}  // namespace

BENCHMARK_MAIN();
