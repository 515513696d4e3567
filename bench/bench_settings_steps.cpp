// An update's restore preprocessing of a backup of many blocks against new rules of as many
// blocks in the reverse order, at n and 10n: each kept block finds its rule by one look-up in
// an index made once, so ten times the blocks take about ten times as long.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "resources/firmware/DeviceSettings.h"
#include "resources/firmware/SettingsSteps.h"

namespace {

using namespace KDX::LT;

void BM_PreprocessBlocks(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    const int blocks = static_cast<int>(state.range(0));
    ltjson::Json::array rules;
    for (int i = blocks - 1; i >= 0; --i)
        rules.push_back(ltjson::Json::object{{"Name", "Block" + std::to_string(i)},
                                             {"Directory", "dir" + std::to_string(i)}});
    const auto newRules = std::make_shared<ltjson::Json>(
        ltjson::Json::object{{"BackupFileVersion", 1}, {"BackupBlocks", rules}});
    for (auto _ : state) {
        state.PauseTiming();
        auto settings = std::make_shared<DeviceSettings>();
        for (int i = 0; i < blocks; ++i) {
            auto block = std::make_shared<DeviceSettings::Block>();
            block->name = "Block" + std::to_string(i);
            settings->blocks.push_back(block);
        }
        state.ResumeTiming();
        FirmwareSequencer::SettingsPreprocessor step("SN", settings, newRules, nullptr);
        step.step();
        if (settings->blocks.back()->targetDirectory.empty()) std::abort();
    }
    state.counters["blocks/s"] =
        benchmark::Counter(double(blocks) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreprocessBlocks)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
