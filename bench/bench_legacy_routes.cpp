// The legacy routes node in this process over a watch kept in memory: a PUT of nine routes of
// 1000 points each (9000 points) against the Wren driver's own save of the same routes into
// its route image (built without a watch), and a GET of one route's 1000 points answered from
// the cache against the same answer's JSON text alone. Both pairs run in the same run: the
// ratio is what the node adds.

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/scoped_array.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "../tests/resources/legacy/RoutesFakes.h"
#include "core/common/DebugLog.h"
#include "core/kdx/ServerNode.h"
#include "legacy/wren/WrenDevice.h"
#include "resources/legacy/LegacyDeviceRoutes.h"

namespace {

using Object = ltjson::Json::object;
using Array = ltjson::Json::array;
using boost::property_tree::ptree;

constexpr int kRoutes = 9;
constexpr int kPoints = 1000;

double latitude(int route, int point) { return 60.0 + route * 0.01 + point * 1e-5; }
double longitude(int point) { return 24.0 + point * 1e-5; }

ltjson::Json clientRoutes() {
    Array routes;
    for (int r = 0; r < kRoutes; ++r) {
        Array points;
        for (int p = 0; p < kPoints; ++p) {
            points.push_back(Object{{"Latitude", latitude(r, p)},
                                    {"Longitude", longitude(p)},
                                    {"RelativeDistance", p * 10}});
        }
        routes.push_back(Object{{"Header", Object{{"Id", r + 1},
                                                  {"Name", "Route " + std::to_string(r)},
                                                  {"ActivityId", 3},
                                                  {"Distance", kPoints * 10},
                                                  {"LastModifiedDate", 1600000000}}},
                                {"Data", Object{{"RoutePoints", std::move(points)}}}});
    }
    return ltjson::Json(std::move(routes));
}

ptree driverRoutes() {
    ptree routes;
    for (int r = 0; r < kRoutes; ++r) {
        ptree route;
        route.put("name", "Route " + std::to_string(r));
        route.put("distance", kPoints * 10);
        route.put("pointcount", kPoints);
        ptree points;
        for (int p = 0; p < kPoints; ++p) {
            ptree point;
            point.put("latitude", latitude(r, p));
            point.put("longitude", longitude(p));
            points.push_back({"routepoint", point});
        }
        route.add_child("routepoints", points);
        routes.push_back({"route", route});
    }
    return routes;
}

struct Node {
    Node() {
        parent->createChild(routes);
        header.mUri = "kelvor://LegacyDevice/Routes/S1";
    }
    std::shared_ptr<legacytest::FakeRoutesService> service =
        std::make_shared<legacytest::FakeRoutesService>("S1");
    std::shared_ptr<KDX::ServerNode<KDX::JsonBody>> parent =
        std::make_shared<KDX::ServerNode<KDX::JsonBody>>("LegacyDevice", nullptr);
    std::shared_ptr<Vellum::LegacyDeviceRoutes> routes =
        std::make_shared<Vellum::LegacyDeviceRoutes>(nullptr, service);
    KDX::Header header;
};

void BM_NodeRoutePut9000Points(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    const ltjson::Json body = clientRoutes();
    Node node;
    for (auto _ : state) {
        const KDX::Response answer = node.routes->put(node.header, body);
        if (answer.status() != KDX::OK) throw std::runtime_error(answer.errorText());
    }
}

void BM_DriverRouteImage9000Points(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    const ptree routes = driverRoutes();
    WrenDevice driver;
    boost::scoped_array<unsigned char> buffer(new unsigned char[driver.getRouteStoreSize()]);
    for (auto _ : state) {
        unsigned long size = 0;
        if (driver.saveRoutes(routes, buffer, size, false) != DEVICE_RESULT_OK) {
            throw std::runtime_error("the driver refused the routes");
        }
        benchmark::DoNotOptimize(buffer.get());
    }
}

void BM_NodeCachedGet1000Points(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    Node node;
    node.routes->put(node.header, clientRoutes());
    KDX::Header get;
    get.mUri = "kelvor://LegacyDevice/Routes/S1/1";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const KDX::Response answer = node.routes->get(get, {});
        bytes = answer.message().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_JsonTextOfTheSameAnswer(benchmark::State& state) {
    const ltjson::Json points = clientRoutes()[0]["Data"]["RoutePoints"];
    for (auto _ : state) {
        const std::string text = ltjson::Json(Object{{"RoutePoints", points}}).dump();
        benchmark::DoNotOptimize(text.data());
    }
}

}  // namespace

BENCHMARK(BM_NodeRoutePut9000Points)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverRouteImage9000Points)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeCachedGet1000Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonTextOfTheSameAnswer)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
