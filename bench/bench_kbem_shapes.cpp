// KBEM messages whose descriptors combine into costly shapes, each at n and 10n, so that the
// work each takes can be compared with the bytes it came in: groups of groups (the timeline
// check, the encoders), a group of many members, the tree road's kept bytes, zero-width group
// members, long paths and large modifiers, named arrays sharing one node, values on a path of
// many parts, samples whose placements are never kept; and, for scale, the decode of a move of
// real shape at the stream's largest size.
// Shapes whose cost grows exponentially in their depth take the depth as their argument (at
// two small depths), the others their count. Counters: the message's bytes and the peak
// resident set (kB) after the run.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "PeakRss.h"
#include "core/common/DebugLog.h"
#include "kbem/KflDescriptor.h"
#include "kbem/KflParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Output that is counted, never kept.
class CountingBuf : public std::streambuf {
public:
    size_t count = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += size_t(n);
        return n;
    }
    int overflow(int c) override {
        ++count;
        return c;
    }
};

void put(Bytes& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void chunk(Bytes& out, uint16_t id, const Bytes& payload) {
    if (id >= 255) {
        out.push_back(0xFF);
        put(out, id, 2);
    } else {
        out.push_back(static_cast<uint8_t>(id));
    }
    if (payload.size() >= 255) {
        out.push_back(0xFF);
        put(out, payload.size(), 4);
    } else {
        out.push_back(static_cast<uint8_t>(payload.size()));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes descriptorPayload(uint16_t id, const std::string& text) {
    Bytes payload(2 + text.size());
    payload[0] = static_cast<uint8_t>(id);
    payload[1] = static_cast<uint8_t>(id >> 8);
    std::copy(text.begin(), text.end(), payload.begin() + 2);
    return payload;
}

void descriptor(Bytes& out, uint16_t id, const std::string& text) {
    chunk(out, 0, descriptorPayload(id, text));
}

Bytes header(const char* version = "0113") {
    const std::string text = std::string("KBEM") + version;
    return Bytes(text.begin(), text.end());
}

std::string repeated(const std::string& member, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + member;
    return out;
}

std::shared_ptr<BKFL::KflDescriptor> registryOf(uint32_t version,
                                                const std::vector<std::pair<uint16_t, std::string>>& lines) {
    auto r = std::make_shared<BKFL::KflDescriptor>();
    r->setVersion(version);
    for (const auto& [id, text] : lines) {
        Bytes payload = descriptorPayload(id, text);
        r->parseDescriptor(payload.data(), payload.size());
    }
    return r;
}

void counters(benchmark::State& state, size_t bytes) {
    state.counters["bytes"] = double(bytes);
    state.counters["peakKB"] = double(benchmem::peakKilobytes());
}

// Decodes the message on the JSON road once an iteration, with a parser of its own; a refusal
// is one of the outcomes measured.
void decodeJsonEach(benchmark::State& state, const Bytes& m) {
    for (auto _ : state) {
        BKFL::KflParser parser;
        CountingBuf buf;
        std::ostream out(&buf);
        try {
            parser.decodeToJson(m.data(), m.size(), out, false);
        } catch (const KbemException&) {
        }
    }
    counters(state, m.size());
}

// Decodes to JSON text each iteration, which must succeed, and counts the text's bytes.
void decodeJsonWritten(benchmark::State& state, const Bytes& m) {
    size_t written = 0;
    for (auto _ : state) {
        BKFL::KflParser parser;
        CountingBuf buf;
        std::ostream out(&buf);
        parser.decodeToJson(m.data(), m.size(), out, false);
        written = buf.count;
    }
    state.counters["written"] = double(written);
    counters(state, m.size());
}

const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);

// Samples.a and D groups, each listing the one below twice; one record of the top group.
Bytes nestedGroupsMessage(int depth) {
    Bytes m = header();
    descriptor(m, 1, "<PTH>Samples.a\n<FRM>uint8\n");
    for (int i = 0; i < depth; ++i)
        descriptor(m, uint16_t(2 + i), "<GRP>" + repeated(std::to_string(1 + i), 2) + "\n");
    chunk(m, uint16_t(1 + depth), Bytes(8, 1));
    return m;
}

void BM_TimelineCheckNestedGroups(benchmark::State& state) {
    Bytes message = nestedGroupsMessage(int(state.range(0)));
    for (auto _ : state) {
        BKFL::KflParser parser;
        try {
            benchmark::DoNotOptimize(parser.isTimeline(message));
        } catch (const KbemException&) {
        }
    }
    counters(state, message.size());
}
// Exponential in the depth on the code this was written against: depths 2 and 20.
BENCHMARK(BM_TimelineCheckNestedGroups)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond);

// A group of G members (Samples.a each) and G chunks of it, each a record cut short after its
// first value: the timeline check and the samples.
void BM_TimelineGroupOfManyMembers(benchmark::State& state) {
    size_t g = size_t(state.range(0));
    Bytes m = header();
    descriptor(m, 1, "<PTH>Samples.a\n<FRM>uint8\n");
    descriptor(m, 2, "<GRP>" + repeated("1", g) + "\n");
    for (size_t r = 0; r < g; ++r) chunk(m, 2, Bytes{7});
    for (auto _ : state) {
        BKFL::KflParser parser;
        try {
            if (parser.isTimeline(m)) {
                size_t samples = 0;
                parser.decodeTimelineSamplesToJson(m, [&](sjson::Object&) { ++samples; });
            }
        } catch (const KbemException&) {
        }
    }
    counters(state, m.size());
}
BENCHMARK(BM_TimelineGroupOfManyMembers)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// a.x under D groups each listing the one below twice; the client's {"a":{"x":1}} and a
// ten-element array of {"a":{"x":1},"b":2} through the JSON encoder, and <a><x>1</x></a>
// through the KFL text encoder.
std::shared_ptr<BKFL::KflDescriptor> groupsListedTwice(int depth) {
    std::vector<std::pair<uint16_t, std::string>> lines{{1, "<PTH>a.x\n<FRM>uint8\n"},
                                                        {2, "<PTH>b\n<FRM>uint8\n"}};
    for (int i = 0; i < depth; ++i)
        lines.emplace_back(uint16_t(3 + i), "<GRP>" + repeated(std::to_string(i ? 2 + i : 1), 2) + "\n");
    return registryOf(BKFL::kKbemVersion0113, lines);
}

void BM_EncodeGroupsListedTwice(benchmark::State& state) {
    auto registry = groupsListedTwice(int(state.range(0)));
    std::string one = R"({"a":{"x":1}})";
    std::string array = "[";
    for (int i = 0; i < 10; ++i) array += std::string(i ? "," : "") + R"({"a":{"x":1},"b":2})";
    array += "]";
    size_t built = 0;
    for (auto _ : state) {
        BKFL::KflParser parser(registry);
        built = parser.encodeJson(one, 0);
        built += parser.encodeJson(array, 0);
        built += parser.encode(std::string("<a><x>1</x></a>"), "", 0);
    }
    state.counters["built"] = double(built);
    counters(state, one.size() + array.size());
}
// Exponential in the depth on the code this was written against: depths 2 and 14.
BENCHMARK(BM_EncodeGroupsListedTwice)->Arg(2)->Arg(14)->Unit(benchmark::kMillisecond);

// The tree road over n records of a group of four values, each on a path of 1,000 bytes.
void BM_TreeRoadKeptBytes(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    std::string path = "Samples";
    while (path.size() < 1000) path += ".part";
    Bytes m = header();
    descriptor(m, 1, "<PTH>" + path + "\n<FRM>uint8\n");
    descriptor(m, 2, "<GRP>1,1,1,1\n");
    for (size_t i = 0; i < n; ++i) chunk(m, 2, Bytes{1, 2, 3, 4});
    for (auto _ : state) {
        BKFL::KflParser parser;
        try {
            benchmark::DoNotOptimize(parser.decode(m.data(), m.size()));
        } catch (const KbemException&) {
        }
    }
    counters(state, m.size());
}
BENCHMARK(BM_TreeRoadKeptBytes)->Arg(4000)->Arg(40000)->Unit(benchmark::kMillisecond);

// A group of G zero-width members and S = G records of it: the JSON road.
void BM_ZeroWidthGroupMembers(benchmark::State& state) {
    size_t g = size_t(state.range(0));
    Bytes m = header();
    descriptor(m, 1, "<PTH>Samples.a\n<FRM>d0\n");
    descriptor(m, 2, "<GRP>" + repeated("1", g) + "\n");
    for (size_t i = 0; i < g; ++i) chunk(m, 2, {});
    decodeJsonEach(state, m);
}
BENCHMARK(BM_ZeroWidthGroupMembers)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

// n values on a path of 100 kB: the JSON road.
void BM_LongPathValues(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    std::string path = "Samples";
    while (path.size() < 100000) path += ".p";
    Bytes m = header();
    descriptor(m, 1, "<PTH>" + path + "\n<FRM>uint8\n");
    for (size_t i = 0; i < n; ++i) chunk(m, 1, {uint8_t(i)});
    decodeJsonEach(state, m);
}
BENCHMARK(BM_LongPathValues)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

std::string balanced(int depth) {
    if (depth == 0) return "x";
    std::string half = balanced(depth - 1);
    return "(" + half + "+" + half + ")";
}

// n values through a decode modifier of 2^14 leaves: the JSON road.
void BM_LargeModifierValues(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    std::string mod = balanced(14);
    Bytes m = header();
    descriptor(m, 1, "<PTH>Samples.a\n<FRM>uint8\n<MOD>" + mod + ",y\n");
    for (size_t i = 0; i < n; ++i) chunk(m, 1, {uint8_t(i)});
    decodeJsonEach(state, m);
}
BENCHMARK(BM_LargeModifierValues)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Named arrays around one node: a chain of K arrays, each the next one's item; one array path
// over each of them; and each of them over that path (the order check walks the hub's links).
Bytes namedArrayHubMessage(size_t k) {
    Bytes m = header();
    descriptor(m, 1, "<PTH>Samples.a\n<FRM>uint8\n");
    uint16_t id = 2;
    for (size_t i = 0; i < k; ++i, ++id)
        descriptor(m, id, "<PTH>A" + std::to_string(i) + "[&" + std::to_string(id - 1) + "\n<FRM>uint16\n");
    uint16_t hub = id;
    for (size_t i = 0; i < k; ++i, ++id)
        descriptor(m, id, "<PTH>Hub[&" + std::to_string(2 + i) + "\n<FRM>uint16\n");
    for (size_t i = 0; i < k; ++i, ++id)
        descriptor(m, id, "<PTH>A" + std::to_string(i) + "[&" + std::to_string(hub) + "\n<FRM>uint16\n");
    return m;
}

void BM_NamedArrayHub(benchmark::State& state) {
    Bytes m = namedArrayHubMessage(size_t(state.range(0)));
    decodeJsonEach(state, m);
}
BENCHMARK(BM_NamedArrayHub)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Values on a path of 47 parts, filling a message of n MiB: the JSON road.
void BM_ManyPartPathValues(benchmark::State& state) {
    size_t bytes = size_t(state.range(0)) << 20;
    std::string path = "Samples";
    for (int i = 1; i < 47; ++i) path += ".p" + std::to_string(i);
    Bytes m = header();
    descriptor(m, 1, "<PTH>" + path + "\n<FRM>uint8\n");
    while (m.size() < bytes) chunk(m, 1, {uint8_t(m.size())});
    decodeJsonEach(state, m);
}
BENCHMARK(BM_ManyPartPathValues)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

// A move of real shape at n MiB: header values (for the JSON road; the timeline's data holds
// samples only), then a 1.13 named array of samples, each a group chunk of time, heart rate,
// distance, altitude, speed and cadence. The JSON road and the timeline samples.
Bytes realMove(size_t bytes, bool withHeader) {
    Bytes m = header();
    if (withHeader) {
        descriptor(m, 20, "<PTH>Header.Duration\n<FRM>uint32\n");
        descriptor(m, 21, "<PTH>Header.Activity\n<FRM>enum:1=Running,2=Cycling\n");
    }
    descriptor(m, 1, "<PTH>+Time\n<FRM>uint32\n");
    descriptor(m, 2, "<PTH>HR\n<FRM>uint8,nill=255\n");
    descriptor(m, 3, "<PTH>Distance\n<FRM>duint16\n");
    descriptor(m, 4, "<PTH>Altitude\n<FRM>int16\n<MOD>x/10,y*10\n");
    descriptor(m, 5, "<PTH>Speed\n<FRM>uint16,prec=2\n<MOD>x/100,y*100\n");
    descriptor(m, 7, "<PTH>Cadence\n<FRM>uint8\n");
    descriptor(m, 6, "<GRP>1,2,3,4,5,7\n");
    descriptor(m, 8, "<PTH>Samples[&6\n<FRM>uint32\n");
    size_t n = bytes / 14;
    Bytes v;
    put(v, n, 4);
    if (withHeader) {
        chunk(m, 20, v);
        chunk(m, 21, {1});
    }
    chunk(m, 8, v);
    for (size_t i = 0; i < n; ++i) {
        Bytes p;
        put(p, 1600000000 + i, 4);
        p.push_back(uint8_t(60 + i % 120));
        put(p, i % 7, 2);
        put(p, uint16_t(int(i % 900) - 300), 2);
        put(p, 250 + i % 50, 2);
        p.push_back(uint8_t(80 + i % 20));
        chunk(m, 6, p);
    }
    return m;
}

// Samples whose values never find their placement kept: 256 values of other descriptors fill
// the table of kept placements first, then n samples of a group of 300 uint8 members. The
// JSON road.
void BM_PlacementsNeverKept(benchmark::State& state) {
    const size_t members = 300, fillers = 256;
    Bytes m = header();
    std::string group = "<GRP>";
    for (size_t i = 0; i < members; ++i) {
        const uint16_t id = uint16_t(10 + i);
        descriptor(m, id, (i == 0 ? "<PTH>+M" : "<PTH>M") + std::to_string(i) + "\n<FRM>uint8\n");
        group += (i == 0 ? "" : ",") + std::to_string(id);
    }
    for (size_t i = 0; i < fillers; ++i)
        descriptor(m, uint16_t(400 + i), "<PTH>F" + std::to_string(i) + "\n<FRM>uint8\n");
    descriptor(m, 2, group + "\n");
    descriptor(m, 1, "<PTH>Samples[&2\n<FRM>uint32\n");
    const size_t n = size_t(state.range(0));
    Bytes count;
    put(count, n, 4);
    chunk(m, 1, count);
    for (size_t i = 0; i < fillers; ++i) chunk(m, uint16_t(400 + i), {1});
    for (size_t i = 0; i < n; ++i) chunk(m, 2, Bytes(members, uint8_t(i)));
    decodeJsonWritten(state, m);
}
BENCHMARK(BM_PlacementsNeverKept)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RealMoveJsonDecode(benchmark::State& state) {
    Bytes m = realMove(size_t(state.range(0)) << 20, true);
    decodeJsonWritten(state, m);
}
BENCHMARK(BM_RealMoveJsonDecode)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RealMoveTimeline(benchmark::State& state) {
    Bytes m = realMove(size_t(state.range(0)) << 20, false);
    size_t samples = 0;
    for (auto _ : state) {
        BKFL::KflParser parser;
        if (!parser.isTimeline(m)) state.SkipWithError("not a timeline");
        samples = 0;
        parser.decodeTimelineSamplesToJson(m, [&](sjson::Object&) { ++samples; });
    }
    state.counters["samples"] = double(samples);
    counters(state, m.size());
}
BENCHMARK(BM_RealMoveTimeline)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
