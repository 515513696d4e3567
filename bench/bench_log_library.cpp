// The log library at 100 devices of 1000 logs each. `save` rewrites the whole library.xml
// through a temporary file; its baseline writes the same bytes, serialized once, straight
// into a file. `hasLog` copies the device's log list before it compares times; its baseline
// walks the document in place (`findLogNode`) for the same log.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "legacy/logs/LogLibrary.h"

namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

// Together these give 100 * 1000 = 100000 entries. Both lookups below search for the highest index
// of each.
constexpr int kDevices = 100;
constexpr int kLogs = 1000;

// Counting from 100000 keeps every serial eight characters long, from SN100000 to SN100099.
std::string serial(int device) { return "SN" + std::to_string(100000 + device); }
// Ten logs share a day and 280 fill a 28-day month, so no date is invalid and no time repeats
// within a device: ten consecutive logs differ in log % 24. Log 999 gives month 1 + 3, day 1 + 99
// % 28 = 16, hour 15, minute 39, hence 2024-04-16T15:39:00. Months stay valid up to log 3359.
std::string logTime(int log) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-%02d-%02dT%02d:%02d:00", 1 + log / 280,
                  1 + log / 10 % 28, log % 24, log % 60);
    return text;
}

// The first call fills the library inside the static initializer and later calls only return the
// path. Each benchmark therefore calls it before its loop, to keep the 100000 insertions out of
// the timing.
const fs::path& directory() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / fs::unique_path("kdx-bench-library-%%%%%%");
        fs::create_directories(d);
        Vellum::LogLibrary& library = *Vellum::LogLibrary::appInstance();
        library.load(d);
        for (int device = 0; device < kDevices; ++device) {
            ptree info;
            info.put("serial", serial(device));
            info.put("name", "Tern");
            info.put("model", "Tern");
            info.put("version.software", "1.2.0");
            info.put("version.hardware", "A");
            for (int log = 0; log < kLogs; ++log) {
                ptree entry;
                entry.put("LogTime", logTime(log));
                entry.put("SyncedTime", "2024-06-01T12:00:00");
                entry.put("Filename", "log-" + serial(device) + "-" + std::to_string(log) + ".bin");
                library.addDeviceLog(info, entry);
            }
        }
        return d;
    }();
    return dir;
}

void BM_Save(benchmark::State& state) {
    directory();
    Vellum::LogLibrary& library = *Vellum::LogLibrary::appInstance();
    for (auto _ : state) library.save();
    // Read after the loop, when at least one save has written the file.
    state.counters["bytes"] = static_cast<double>(fs::file_size(directory() / "library.xml"));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_SaveBaselinePlainWrite(benchmark::State& state) {
    directory();
    std::ostringstream text;
    // Serialized once before the loop, so the iterations measure file output alone.
    boost::property_tree::write_xml(
        text,
        [] {
            ptree root;
            root.add_child("Devices", Vellum::LogLibrary::appInstance()->getDevicesTree());
            return root;
        }(),
        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    const std::string bytes = text.str();
    for (auto _ : state) {
        // The stream is destroyed in each iteration, so flushing and closing are part of the
        // measured time.
        std::ofstream out((directory() / "plain.xml").string(), std::ios::trunc);
        out << bytes;
    }
}
BENCHMARK(BM_SaveBaselinePlainWrite)->Unit(benchmark::kMillisecond);

void BM_HasLog(benchmark::State& state) {
    directory();
    Vellum::LogLibrary& library = *Vellum::LogLibrary::appInstance();
    // The last device and its last log: a search from the front has to pass all the others first.
    const std::string wanted = serial(kDevices - 1);
    const std::string time = logTime(kLogs - 1);
    for (auto _ : state) benchmark::DoNotOptimize(library.hasLog(wanted, time));
}
BENCHMARK(BM_HasLog)->Unit(benchmark::kMicrosecond);

void BM_HasLogBaselineFindInPlace(benchmark::State& state) {
    directory();
    Vellum::LogLibrary& library = *Vellum::LogLibrary::appInstance();
    const std::string wanted = serial(kDevices - 1);
    const std::string time = logTime(kLogs - 1);
    for (auto _ : state) benchmark::DoNotOptimize(library.findLogNode(wanted, time));
}
BENCHMARK(BM_HasLogBaselineFindInPlace)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the folder can be removed after the last
// benchmark. The error_code overload keeps a failed removal from throwing.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    boost::system::error_code error;
    fs::remove_all(directory(), error);
    return 0;
}
