// ltjson parse and compact print against RapidJSON's DOM on the same bytes. The document
// resembles the service's traffic: an array of records of up to 20 members holding strings
// and numbers.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "core/common/Json.h"

namespace {

constexpr size_t kSmall = 1u << 20;
constexpr size_t kLarge = 20u << 20;

// The fixed starting state gives every instance the same sequence, so each run of the program
// measures the same documents.
class Random {
public:
    uint32_t next() {
        mState = mState * 6364136223846793005ull + 1442695040888963407ull;
        // Multiplication wraps at 64 bits by design. The low bits of such a generator repeat
        // quickly, so only the top 31 are used and results stay below 2^31.
        return static_cast<uint32_t>(mState >> 33);
    }
    // Gives 0 to n - 1; n must not be 0.
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint64_t mState = 0x2545F4914F6CDD1Dull;
};

// Records take their keys from the front, up to 20 of them, so this list must not be shorter than
// the largest member count in makeDocument. Taking them in order also keeps the keys within a
// record distinct.
const char* const kKeys[] = {"serialNumber", "name",     "model",       "firmwareVersion",
                             "batteryLevel", "depth",    "temperature", "timestamp",
                             "duration",     "latitude", "longitude",   "status",
                             "location",     "id",       "hwVersion",   "maxDepth",
                             "gasMix",       "pressure", "units",       "description"};
// One word lies outside ASCII, so both libraries also meet multi-byte characters.
const char* const kWords[] = {"alpha",  "reef", "north", "Blue", "dive", "log", "sync",
                              "device", "ok",   "wreck", "site", "café", "x"};

void appendString(Random& rnd, std::string& out) {
    out.push_back('"');
    // About one string in eight may have up to 12 words; the others have 1 to 3.
    const uint32_t words = 1 + rnd.below(rnd.below(8) == 0 ? 12 : 3);
    for (uint32_t w = 0; w < words; ++w) {
        if (w) out.push_back(' ');
        out += kWords[rnd.below(sizeof kWords / sizeof *kWords)];
    }
    // Adds a backslash before each quote and a backslash with an n, as JSON escapes and not as raw
    // characters, so one string in about fifty takes the parsers off their plain path.
    if (rnd.below(50) == 0) out += "\\\"quoted\\\"\\n";
    out.push_back('"');
}

void appendNumber(Random& rnd, std::string& out) {
    char buf[32];
    // The four forms are equally likely: small integers, 13-digit integers, negative integers and
    // decimals.
    switch (rnd.below(4)) {
        case 0:
            std::snprintf(buf, sizeof buf, "%u", rnd.below(1000));
            break;
        case 1:
            std::snprintf(buf, sizeof buf, "%llu",
                          1600000000000ull + rnd.next() * static_cast<unsigned long long>(97));
            break;
        case 2:
            std::snprintf(buf, sizeof buf, "-%u", rnd.below(100000));
            break;
        default:
            // The zero padding keeps the hundredths right: 5 and 7 give 5.07, not 5.7.
            std::snprintf(buf, sizeof buf, "%u.%02u", rnd.below(400), rnd.below(100));
            break;
    }
    out += buf;
}

std::string makeDocument(size_t size) {
    Random rnd;
    std::string out = "[";
    // The size is tested between records only, so the text ends slightly above it, by at most the
    // last record and the closing bracket.
    while (out.size() < size) {
        // A length above 1 means that a record already follows the opening bracket.
        if (out.size() > 1) out.push_back(',');
        out.push_back('{');
        const uint32_t members = 1 + rnd.below(20);
        for (uint32_t m = 0; m < members; ++m) {
            if (m) out.push_back(',');
            out.push_back('"');
            out += kKeys[m];
            out += "\":";
            if (rnd.below(2)) {
                appendString(rnd, out);
            } else {
                appendNumber(rnd, out);
            }
        }
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

const std::string& document(size_t size) {
    static std::map<size_t, std::string> documents;
    // A map does not move its entries when it grows, so references handed out earlier stay valid.
    // An empty text marks a size not yet made; a finished document has at least its two brackets.
    auto& text = documents[size];
    if (text.empty()) text = makeDocument(size);
    return text;
}

void BM_LtjsonParse(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    for (auto _ : state) {
        std::string err;
        // The value lives inside the loop, so freeing the tree is timed along with building it, as
        // in the RapidJSON counterpart.
        ltjson::Json value = ltjson::Json::parse(text, err);
        if (!err.empty()) state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_RapidjsonParse(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    for (auto _ : state) {
        rapidjson::Document value;
        // This form of Parse leaves its input unchanged, which the shared text requires; parsing
        // in place would overwrite it.
        value.Parse(text.data(), text.size());
        if (value.HasParseError()) state.SkipWithError("rapidjson parse error");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_LtjsonDump(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    std::string err;
    const ltjson::Json value = ltjson::Json::parse(text, err);
    for (auto _ : state) {
        // A new string each time makes its growth part of the cost; the RapidJSON side likewise
        // starts with a new buffer.
        std::string out;
        value.dump(out);
        benchmark::DoNotOptimize(out);
    }
    // Counts the bytes of the source text, not those printed, so both writers are rated against
    // the same figure.
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_RapidjsonWrite(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    rapidjson::Document value;
    value.Parse(text.data(), text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        // The plain Writer adds no indentation, which matches the compact dump.
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

BENCHMARK(BM_LtjsonParse)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidjsonParse)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LtjsonDump)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidjsonWrite)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
