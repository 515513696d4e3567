// Activity trend of 5000 entries in pages of 100, each entry with one internal request to the
// time-zone node (through the server's private scheme), the device answering at once from
// memory. "entries_per_s" counts listed entries; "zone_device_requests_per_lifetime" counts
// the requests the time-zone node made to the device per cache lifetime (300 s) of the run;
// "zone_device_requests_per_get" the same per answered GET.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/Node.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"
#include "lattice/glue/SyncVerbs.h"
#include "resources/data/Activity.h"
#include "resources/data/TimeZone.h"

namespace {

using ltjson::Json;

constexpr int kEntries = 5000;
constexpr int kPageSize = 100;
constexpr std::int64_t kFirstMs = 1600000000000;
constexpr std::int64_t kStepMs = 60000;
constexpr int kCacheLifetimeSeconds = 300;

// Device answers made from the request alone.
class Device : public KDX::LT::SyncVerbs<KDX::JsonBody> {
public:
    Device() : KDX::LT::SyncVerbs<KDX::JsonBody>(Retry{}, {}) {}
    // Atomic, so that the benchmark can read the count while requests are served on other threads.
    std::atomic<std::uint64_t> requests{0};
};

class TrendDevice : public Device {
public:
    TResponse op(ltclient::Operation, const std::string& path, const std::string& body,
                 unsigned long) override {
        ++requests;
        std::string error;
        const std::int64_t cursor = Json::parse(body, error)["timestamp"].int_value();
        // The index of the first entry later than the cursor. A cursor at entry 99, kFirstMs + 99
        // * 60000, gives 99 + 1 = 100; a cursor before kFirstMs gives 0.
        const std::int64_t first = cursor < kFirstMs ? 0 : (cursor - kFirstMs) / kStepMs + 1;
        Json::array entries;
        std::int64_t i = first;
        for (; i < kEntries && i < first + kPageSize; ++i) {
            entries.push_back(Json::object{{"timestamp", kFirstMs + i * kStepMs},
                                           {"steps", static_cast<int>(i)},
                                           {"energy", 1.25},
                                           {"hr", 80}});
        }
        // After the loop, i is the index of the next entry not sent. The first page stops at 100
        // and is ACCEPTED, as more remains; the page from 4900 stops at 5000 and is OK. A cursor
        // at or past the last entry gives an empty page with OK.
        const KDX::Status status = i < kEntries ? KDX::ACCEPTED : KDX::OK;
        return TResponse(KDX::Header(status, path, 0, {}, 0),
                         Json::object{{"Content", Json::object{{"entries", entries}}}});
    }
};

class ZoneDevice : public Device {
public:
    TResponse op(ltclient::Operation, const std::string& path, const std::string&,
                 unsigned long) override {
        ++requests;
        // Stays null unless the path names one of the two known resources, and a null content
        // becomes NOT_FOUND below.
        Json content;
        if (path.find("AutomaticTimeZoneSync") != std::string::npos) content = true;
        if (path.find("TimeZoneInfo") != std::string::npos) {
            content = Json::object{{"tzName", "Europe/Helsinki"}};
        }
        return TResponse(KDX::Header(content.type() == Json::NUL ? KDX::NOT_FOUND : KDX::OK, path,
                                     0, {}, 0),
                         Json::object{{"Content", content}});
    }
};

// A server with just the two nodes the benchmark needs. The nodes own their devices, so the server
// passes plain pointers out through references to the caller's variables; the caller may use them
// only after init and while the server lives.
class BenchServer : public KDX::ServerImpl {
public:
    BenchServer(const std::string& dir, TrendDevice*& trend, ZoneDevice*& zone)
        : ServerImpl(dir, dir, dir, "KDX"), mTrend(trend), mZone(zone) {}
    ~BenchServer() override {
        // Waits for the tasks while this object is still whole, before the base class is taken
        // down.
        if (const auto tasks = getTaskManager().lock()) tasks->join();
    }

protected:
    void addResources(const std::shared_ptr<KDX::Node>& root) override {
        auto trend = std::make_unique<TrendDevice>();
        auto zone = std::make_unique<ZoneDevice>();
        // Taken before the moves below, which leave both unique pointers empty.
        mTrend = trend.get();
        mZone = zone.get();
        root->createChild(std::make_shared<KDX::Activity>(this, std::move(trend)));
        root->createChild(std::make_shared<KDX::TimeZone>(
            this, std::move(zone), kCacheLifetimeSeconds,
            [] { return std::chrono::steady_clock::now(); }));
    }

private:
    TrendDevice*& mTrend;
    ZoneDevice*& mZone;
};

void BM_ActivityEntries(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    const auto dir = boost::filesystem::temp_directory_path() /
                     boost::filesystem::unique_path("kdx-bench-activity-%%%%%%%%");
    boost::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the settings are reset.
    std::ofstream((dir / "VellumSettings.xml").string())
        << "<vellum><settings><threadPoolSize>4</threadPoolSize></settings></vellum>";
    Vellum::setConfigDirectory(dir);
    Vellum::Settings::reset();
    TrendDevice* trend = nullptr;
    ZoneDevice* zone = nullptr;
    {
        BenchServer server(dir.string(), trend, zone);
        server.init();
        KDX::Sync<KDX::JsonBody> client({1, std::chrono::milliseconds(0), {}}, {}, &server);
        const auto started = std::chrono::steady_clock::now();
        std::int64_t gets = 0;
        for (auto _ : state) {
            const auto answer = client.get("kelvor://KDX/Activity/BENCH01/entries", "", 600000);
            // An answer that lacks a page must stop the run, or it would count as a fast one.
            if (answer.status() != KDX::OK || answer.mBody.array_items().size() != kEntries) {
                state.SkipWithError("unexpected answer");
                break;
            }
            ++gets;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Begun lifetimes count as whole ones: 20 s gives 1 and 650 s gives 3. The lower bound
        // keeps the divisor from being zero.
        const double lifetimes = std::max(1.0, std::ceil(seconds / kCacheLifetimeSeconds));
        state.SetItemsProcessed(gets * kEntries);
        state.counters["entries_per_s"] =
            benchmark::Counter(static_cast<double>(gets * kEntries), benchmark::Counter::kIsRate);
        // The device counters must be read inside this block, because the devices go away with the
        // server.
        state.counters["zone_device_requests_per_lifetime"] =
            static_cast<double>(zone->requests.load()) / lifetimes;
        state.counters["zone_device_requests_per_get"] =
            gets == 0 ? 0.0 : static_cast<double>(zone->requests.load()) / gets;
        // With each page fetched once this is 5000 / 100 = 50; a higher figure means repeated
        // requests.
        state.counters["trend_pages_per_get"] =
            gets == 0 ? 0.0 : static_cast<double>(trend->requests.load()) / gets;
    }
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir, ignored);
}
// Real time, because the CPU time of this thread would miss what the server's pool threads do.
BENCHMARK(BM_ActivityEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
