// A ten-hour move of 36 000 one-second samples (heart rate, distance, speed, altitude,
// cadence, temperature), an R-R sample every minute, a manual lap every ten minutes and a
// distance lap every kilometre, turned into the timeline Move with its windows (windowed
// mode) in the JSON kind and the property-tree kind, and the Move validated against the move
// schema. The baseline, measured in the same run, is reading and writing the same move's JSON
// text alone with the sorted-key JSON value: "x_text_rw" is the time of one pass over the
// baseline's. "peak_heap_MB" is the most heap the pass held beyond what was live before it.
#include <benchmark/benchmark.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "HeapCounter.h"
#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/model/timeline/MoveFormatter.h"
#include "legacy/model/timeline/MoveValidator.h"
#include "platform/json/JsonText.h"
#include "platform/json/Value.h"

namespace {

using Vellum::LogContainerJsonImpl;
using Vellum::LogContainerPtreeImpl;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 36000;

const std::string& moveText() {
    static const std::string text = [] {
        Vellum::setDebugLevel(LOG_LEVEL_INFO);  // the header fill-in lines are DEBUG
        std::ostringstream out;
        out << R"({"Header":{"ActivityType":3,"DateTime":"2015-06-01T13:00:00","Distance":0,)"
            << R"("Duration":0,"HR":{"Avg":2.3,"Max":2.6,"Min":1.9}},"Samples":[)";
        out << R"({"Time":0,"UTC":"2015-06-01T10:00:00Z","Events":{"Pause":{"State":false}}})";
        double distance = 0;
        double nextKm = 1000;
        for (int t = 1; t <= kSamples; ++t) {
            distance += 2.5 + (t % 7) * 0.1;
            out << R"(,{"Time":)" << t << R"(,"SampleType":"periodic","HR":)"
                << 2.0 + (t % 30) * 0.02 << R"(,"Distance":)" << distance << R"(,"Speed":)"
                << 2.5 + (t % 7) * 0.1 << R"(,"Altitude":)" << 100 + (t % 600) / 10
                << R"(,"Cadence":)" << 1.4 + (t % 5) * 0.01 << R"(,"Temperature":293.15})";
            if (t % 60 == 0)
                out << R"(,{"Time":)" << t << R"(,"R-R":{"IBI":[)" << 700 + t % 40 << ","
                    << 705 + t % 40 << "]}}";
            if (t % 600 == 0)
                out << R"(,{"Time":)" << t << R"(,"Events":{"Lap":{"Type":"Manual"}}})";
            if (distance >= nextKm) {
                out << R"(,{"Time":)" << t
                    << R"(,"Events":{"Lap":{"Type":"Distance","Duration":400,"Distance":)" << nextKm
                    << "}}}";
                nextKm += 1000;
            }
        }
        out << R"(,{"Time":)" << kSamples + 1 << R"(,"Events":{"Pause":{"State":true}}}]})";
        return out.str();
    }();
    return text;
}

const sjson::Value& moveValue() {
    static const sjson::Value value = [] {
        sjson::Value v;
        if (!sjson::read(moveText(), v)) std::abort();
        return v;
    }();
    return value;
}

const boost::property_tree::ptree& moveTree() {
    static const boost::property_tree::ptree tree = [] {
        boost::property_tree::ptree t;
        std::istringstream in(moveText());
        boost::property_tree::read_json(in, t);
        return t;
    }();
    return tree;
}

const sjson::Value& formattedMove() {
    static const sjson::Value value = [] {
        auto log = std::make_shared<LogContainerJsonImpl>();
        *log->mpValue = moveValue();
        Vellum::MoveFormatter(log, true, "SN", "Watch", "HW", "").format();
        return *log->mpValue;
    }();
    return value;
}

// The baseline: the move's text read into a value and written back.
void textReadWrite() {
    sjson::Value value;
    if (!sjson::read(moveText(), value)) std::abort();
    const std::string out = sjson::write(value);
    benchmark::DoNotOptimize(out.data());
}

double baselineSeconds() {
    static const double seconds = [] {
        moveText();
        std::vector<double> runs;
        for (int i = 0; i < 7; ++i) {
            const auto start = Clock::now();
            textReadWrite();
            runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    }();
    return seconds;
}

// Times `pass` alone (its set-up untimed) and reports its ratio to the baseline and its peak.
template <typename Setup, typename Pass>
void measure(benchmark::State& state, Setup setup, Pass pass) {
    const double baseline = baselineSeconds();
    double seconds = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto input = setup();
        const std::int64_t before = heapcount::startPeak();
        const auto start = Clock::now();
        state.ResumeTiming();
        pass(input);
        state.PauseTiming();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        peak = std::max(peak, heapcount::peakSince(before));
        input = decltype(input)();
        state.ResumeTiming();
    }
    state.counters["x_text_rw"] = seconds / state.iterations() / baseline;
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["samples/s"] =
        benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
}

std::shared_ptr<LogContainerJsonImpl> jsonLog() {
    auto log = std::make_shared<LogContainerJsonImpl>();
    *log->mpValue = moveValue();
    return log;
}

std::shared_ptr<LogContainerPtreeImpl> treeLog() {
    auto log = std::make_shared<LogContainerPtreeImpl>();
    *log->mpTree = moveTree();
    return log;
}

void BM_TextReadWriteBaseline(benchmark::State& state) {
    measure(
        state, [] { return 0; }, [](int) { textReadWrite(); });
}
BENCHMARK(BM_TextReadWriteBaseline)->Unit(benchmark::kMillisecond);

void BM_FormatJson(benchmark::State& state) {
    measure(state, jsonLog, [](const std::shared_ptr<LogContainerJsonImpl>& log) {
        Vellum::MoveFormatter(log, true, "SN", "Watch", "HW", "").format();
        if (!log->hasProperty("Data")) std::abort();
    });
}
BENCHMARK(BM_FormatJson)->Unit(benchmark::kMillisecond);

void BM_ValidateJson(benchmark::State& state) {
    formattedMove();
    measure(
        state, [] { return 0; },
        [](int) {
            std::vector<Vellum::ValidatorBase::ValidationError> errors;
            if (!Vellum::MoveValidator().validate(formattedMove(), errors)) std::abort();
        });
}
BENCHMARK(BM_ValidateJson)->Unit(benchmark::kMillisecond);

void BM_FormatAndValidateJson(benchmark::State& state) {
    measure(state, jsonLog, [](const std::shared_ptr<LogContainerJsonImpl>& log) {
        Vellum::MoveFormatter(log, true, "SN", "Watch", "HW", "").format();
        std::vector<Vellum::ValidatorBase::ValidationError> errors;
        if (!Vellum::MoveValidator().validate(*log->mpValue, errors)) std::abort();
    });
}
BENCHMARK(BM_FormatAndValidateJson)->Unit(benchmark::kMillisecond);

void BM_FormatPropertyTree(benchmark::State& state) {
    measure(state, treeLog, [](const std::shared_ptr<LogContainerPtreeImpl>& log) {
        Vellum::MoveFormatter(log, true, "SN", "Watch", "HW", "").format();
        if (!log->hasProperty("Data")) std::abort();
    });
}
BENCHMARK(BM_FormatPropertyTree)->Unit(benchmark::kMillisecond);

// A dive computer's log entry whose one event sample has `state.range(0)` event members,
// converted in plain mode as the logbook's road does: the members are walked once, so ten
// times the members take about ten times as long.
std::string eventMembersText(int members) {
    std::ostringstream out;
    out << R"({"Header":{"ActivityType":51,"DateTime":"2015-06-01T13:00:00"},"Samples":[)"
        << R"({"Time":0,"UTC":"2015-06-01T10:00:00Z","Depth":1.5},{"Time":1,"Events":{)";
    for (int i = 0; i < members; ++i)
        out << (i ? "," : "") << R"("Alarm)" << 100000 + i << R"(":{"Type":)" << i % 7 << "}";
    out << "}}]}";
    return out.str();
}

void BM_PlainEventMembers(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_INFO);
    const int members = static_cast<int>(state.range(0));
    sjson::Value value;
    if (!sjson::read(eventMembersText(members), value)) std::abort();
    for (auto _ : state) {
        state.PauseTiming();
        auto log = std::make_shared<LogContainerJsonImpl>();
        *log->mpValue = value;
        state.ResumeTiming();
        Vellum::MoveFormatter(log, false, "SN", "", "", "").format();
        if (!log->hasProperty("Data")) std::abort();
        state.PauseTiming();
        log.reset();
        state.ResumeTiming();
    }
    state.counters["members/s"] =
        benchmark::Counter(double(members) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainEventMembers)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
