// A routes area from another writer (no extra store) parsed with its waypoints, in the two
// shapes that cost most: many routes of two points with two waypoints each, and one route of
// many points with a waypoint on every third point. Each shape at n and 10n: the waypoints
// are indexed by route name and each route's points swept once, so ten times the routes or
// points take about ten times as long (the sweep adds a log factor).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/device/nspdevice/Navigation.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put(Bytes& bytes, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

struct Area {
    Bytes bytes;
    Area(uint32_t routes, size_t size) : bytes(size, 0xFF) {
        std::fill(bytes.begin(), bytes.begin() + 32, 0);
        put(bytes, 0, 0x0100340C, 4);
        put(bytes, 4, routes, 4);
    }
    void route(size_t i, const std::string& name, uint32_t first, uint16_t count,
               const Vellum::gpsLocation& origin) {
        const size_t at = 32 + 52 * i;
        std::fill(bytes.begin() + at, bytes.begin() + at + 52, 0);
        std::copy(name.begin(), name.end(), bytes.begin() + at);
        put(bytes, at + 16, first, 4);
        put(bytes, at + 20, count, 2);
        put(bytes, at + 26, static_cast<uint32_t>(origin.latitude), 4);
        put(bytes, at + 30, static_cast<uint32_t>(origin.longitude), 4);
    }
    void point(size_t index, int32_t x) {
        const size_t at = 2632 + 12 * index;
        put(bytes, at, static_cast<uint32_t>(x), 4);
        put(bytes, at + 4, 0, 8);
    }
};

const Vellum::gpsLocation kOrigin{600000000, 240000000};

ltjson::Json::object waypoint(const std::string& route, const std::string& name, int32_t x) {
    const Vellum::gpsLocation at = Vellum::metricXYToDegrees10E7th({x, 0}, kOrigin);
    return ltjson::Json::object{{"Routename", route},
                                {"Name", name},
                                {"Type", 1},
                                {"Latitude", Vellum::deg10E7thToDegrees(at.latitude)},
                                {"Longitude", Vellum::deg10E7thToDegrees(at.longitude)}};
}

void parse(benchmark::State& state, const Area& area, const ltjson::Json& waypoints,
           size_t routes) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    for (auto _ : state) {
        const ltjson::Json parsed = Vellum::RoutesAreaConverter::parse(area.bytes, waypoints);
        if (parsed.array_items().size() != routes) std::abort();
    }
}

void BM_ManyRoutesWithTheirWaypoints(benchmark::State& state) {
    const size_t routes = static_cast<size_t>(state.range(0));
    Area area(static_cast<uint32_t>(routes), 60000 * 12 + 24 * routes + 4000);
    ltjson::Json::array marks;
    for (size_t r = 0; r < routes; ++r) {
        const std::string name = "R" + std::to_string(r);
        const uint32_t first = 50000 + 2 * static_cast<uint32_t>(r);
        area.route(r, name, first, 2, kOrigin);
        for (uint32_t j = 0; j < 2; ++j) {
            area.point(first + j, static_cast<int32_t>(10 * j));
            marks.push_back(waypoint(name, name + "." + std::to_string(j), 10 * j));
        }
    }
    parse(state, area, ltjson::Json(marks), routes);
    state.counters["waypoints"] = static_cast<double>(marks.size());
}
BENCHMARK(BM_ManyRoutesWithTheirWaypoints)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OneLongRouteWithItsWaypoints(benchmark::State& state) {
    const uint32_t points = static_cast<uint32_t>(state.range(0));
    const uint32_t marksCount = points * 20000 / 65535;
    Area area(1, 2632 + 12 * size_t{points} + 64);
    area.route(0, "Long", 0, static_cast<uint16_t>(points), kOrigin);
    for (uint32_t j = 0; j < points; ++j) area.point(j, static_cast<int32_t>(2 * j));
    ltjson::Json::array marks;
    for (uint32_t k = 0; k < marksCount; ++k)
        marks.push_back(waypoint("Long", "W" + std::to_string(k), static_cast<int32_t>(2 * (3 * k + 1))));
    parse(state, area, ltjson::Json(marks), 1);
    state.counters["waypoints"] = static_cast<double>(marks.size());
}
BENCHMARK(BM_OneLongRouteWithItsWaypoints)->Arg(6553)->Arg(65535)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
