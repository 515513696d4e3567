// The legacy routes node in this process over a watch kept in memory: a PUT of nine routes of
// 1000 points each (9000 points) against the Wren driver's own save of the same routes into
// its route image (built without a watch), and a GET of one route's 1000 points answered from
// the cache against the same answer's JSON text alone. The same GET is also asked over a bare
// WebSocket server on loopback (one request in flight), beside an echo of a message of the
// answer's size on an equal server. Last, a logbook byid/<id>/data GET of an hour-long
// exercise through the legacy logbook node, beside the provider's read of the same entry that
// it makes. Every pair runs in the same run: the ratio is what the node adds. Without a
// server the nodes reserve no device.

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/scoped_array.hpp>


#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchRoutes.h"
#include "BlockingWsClient.h"
#include "WsEchoServer.h"

#include "../tests/resources/legacy/RoutesFakes.h"
#include "core/common/DebugLog.h"
#include "core/kdx/ServerNode.h"
#include "legacy/service/LogbookProvider.h"
#include "legacy/wren/WrenDevice.h"
#include "resources/legacy/LegacyDeviceLogbook.h"
#include "resources/legacy/LegacyDeviceRoutes.h"

namespace {

using Object = ltjson::Json::object;
using Array = ltjson::Json::array;
using boost::property_tree::ptree;

constexpr int kRoutes = 9;
constexpr int kPoints = 1000;
// Fixed ports, different for the two servers; both must be free on the machine that runs this.
constexpr std::uint16_t kGetPort = 19406;
constexpr std::uint16_t kEchoPort = 19407;
// An hour at one sample a second.
constexpr int kSamples = 3600;
constexpr std::uint32_t kLogId = 7;

using benchroutes::latitude;
using benchroutes::longitude;

ltjson::Json clientRoutes() { return benchroutes::clientRoutes(kRoutes, kPoints); }

// Builds the property tree the driver takes, from the same coordinate functions and counts as the
// other side of the pair, so both handle equal work.
ptree driverRoutes() {
    ptree routes;
    for (int r = 0; r < kRoutes; ++r) {
        ptree route;
        route.put("name", "Route " + std::to_string(r));
        route.put("distance", kPoints * 10);
        // Must match the number of points added below; both come from kPoints.
        route.put("pointcount", kPoints);
        ptree points;
        for (int p = 0; p < kPoints; ++p) {
            ptree point;
            point.put("latitude", latitude(r, p));
            point.put("longitude", longitude(p));
            // Appended with push_back because the points share one key: put would overwrite the
            // same child again and again and leave a single point. The routes below are added this
            // way for the same reason.
            points.push_back({"routepoint", point});
        }
        route.add_child("routepoints", points);
        routes.push_back({"route", route});
    }
    return routes;
}

// A routes node under its parent, ready for requests. The members are initialised in the order
// they are declared, so service must stay above routes, which is built from it. The constructor
// body runs after them and can link the two nodes.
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
    // Built before the loop, so the cost of making the JSON is not timed.
    const ltjson::Json body = clientRoutes();
    Node node;
    for (auto _ : state) {
        // Every iteration puts the same routes again to the same node. A refused PUT throws, so
        // that a quick failure is not measured as a fast save.
        const KDX::Response answer = node.routes->put(node.header, body);
        if (answer.status() != KDX::OK) throw std::runtime_error(answer.errorText());
    }
}

void BM_DriverRouteImage9000Points(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    const ptree routes = driverRoutes();
    WrenDevice driver;
    // Sized by the driver's own figure for its route store and reused by all iterations, so the
    // allocation is not timed.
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
    // Fills the cache once, before timing starts; the GETs in the loop depend on it.
    node.routes->put(node.header, clientRoutes());
    KDX::Header get;
    get.mUri = "kelvor://LegacyDevice/Routes/S1/1";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const KDX::Response answer = node.routes->get(get, {});
        // Taking the message inside the loop makes its text part of the measured time.
        bytes = answer.message().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_JsonTextOfTheSameAnswer(benchmark::State& state) {
    // Copies the points out before the loop, as the temporary routes are gone after this line.
    // Only the wrapping object and its text are timed.
    const ltjson::Json points = clientRoutes()[0]["Data"]["RoutePoints"];
    for (auto _ : state) {
        const std::string text = ltjson::Json(Object{{"RoutePoints", points}}).dump();
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_NodeCachedGet1000PointsOverWebSocket(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    Node node;
    node.routes->put(node.header, clientRoutes());
    KDX::Header get;
    get.mUri = "kelvor://LegacyDevice/Routes/S1/1";
    // The handler ignores the text it receives and answers the same GET. It holds node and get by
    // reference, so both must be declared before the server, which is then destroyed ahead of
    // them.
    WsEchoServer server(kGetPort,
                        [&](const std::string&) { return node.routes->get(get, {}).message(); });
    BlockingClient client(kGetPort);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = client.ask(get.mUri).size();
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_WebSocketEchoOfTheSameSize(benchmark::State& state) {
    Node node;
    node.routes->put(node.header, clientRoutes());
    KDX::Header get;
    get.mUri = "kelvor://LegacyDevice/Routes/S1/1";
    // The node is asked once, only to learn the answer's length; the content is filler. The echo
    // carries this many bytes in both directions, while the GET sends just a short URI.
    const std::string message(node.routes->get(get, {}).message().size(), 'x');
    WsEchoServer server(kEchoPort);
    BlockingClient client(kEchoPort);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = client.ask(message).size();
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// An hour of samples as a legacy watch's log entry reads out.
std::string exerciseText() {
    Array samples;
    for (int i = 0; i < kSamples; ++i) {
        // The values cycle so that the samples differ yet are the same in every run: at i = 45 the
        // heart rate is 120 + 5 = 125, and it stays within 120 to 159.
        samples.push_back(Object{{"Time", i},
                                 {"HeartRate", 120 + i % 40},
                                 {"Speed", 3.0 + (i % 100) * 0.01},
                                 {"Altitude", 100 + i % 50},
                                 {"Latitude", latitude(0, i)},
                                 {"Longitude", longitude(i)}});
    }
    return ltjson::Json(Object{{"Samples", std::move(samples)}}).dump();
}

// A logbook kept in memory holding one exercise.
class ExerciseLogbook : public Vellum::LogbookProvider {
public:
    bool initLogbook(const std::string&, Vellum::LogbookListener&) override { return true; }
    DeviceResult getLogbook(const std::string&, const ltjson::Json&, std::string& out) override {
        out = "[]";
        return DEVICE_RESULT_OK;
    }
    DeviceResult getLogEntry(const std::string&, std::uint32_t logId, std::ostream& out,
                             std::ostream*) override {
        // Only the one id is known; any other is refused and nothing is written to out.
        if (logId != kLogId) return DEVICE_RESULT_NOT_VALID_DATA;
        out << mExercise;
        return DEVICE_RESULT_OK;
    }
    DeviceResult getSyncedState(const std::string&, std::uint32_t, bool& synced) override {
        // Reports unsynced whatever was put before, since the two put methods accept the state
        // without keeping it.
        synced = false;
        return DEVICE_RESULT_OK;
    }
    DeviceResult putSyncedState(const std::string&, std::uint32_t, bool) override {
        return DEVICE_RESULT_OK;
    }
    DeviceResult putAllSynced(const std::string&) override { return DEVICE_RESULT_OK; }

    // Made once, when the logbook is constructed, so reading the entry costs only the write to the
    // stream and not the making of the JSON.
    const std::string mExercise = exerciseText();
};

void BM_NodeLogbookExerciseData(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    auto provider = std::make_shared<ExerciseLogbook>();
    auto parent = std::make_shared<KDX::ServerNode<KDX::JsonBody>>("LegacyDevice", nullptr);
    auto logbook = std::make_shared<Vellum::LegacyDeviceLogbook>(nullptr, provider);
    parent->createChild(logbook);
    KDX::Header get;
    // The id in the path has to be kLogId, or the provider refuses the entry and the loop throws.
    get.mUri = "kelvor://LegacyDevice/Logbook/S1/byid/" + std::to_string(kLogId) + "/data";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const KDX::Response answer = logbook->get(get, {});
        if (answer.status() != KDX::OK) throw std::runtime_error(answer.errorText());
        bytes = answer.message().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ProviderLogEntryAlone(benchmark::State& state) {
    ExerciseLogbook provider;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new stream for each read: a reused one would append, and the second read would report
        // twice the size.
        std::ostringstream out;
        if (provider.getLogEntry("S1", kLogId, out, nullptr) != DEVICE_RESULT_OK) {
            throw std::runtime_error("the provider refused the entry");
        }
        // str() copies the text out, and that copy is part of the time measured here.
        bytes = out.str().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_NodeRoutePut9000Points)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverRouteImage9000Points)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeCachedGet1000Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonTextOfTheSameAnswer)->Unit(benchmark::kMicrosecond);
// Wall time is used for the two WebSocket runs because the calling thread mostly waits for the
// socket, and its CPU time would leave that wait out.
BENCHMARK(BM_NodeCachedGet1000PointsOverWebSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebSocketEchoOfTheSameSize)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeLogbookExerciseData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderLogEntryAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
