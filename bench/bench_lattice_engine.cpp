// The JSON client's request engine: warm request round trips to the device simulator over TCP
// loopback, and the conversion of JSON parameters into request values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "SimulatorProcess.h"
#include "lattice/client/JsonToLtValues.h"
#include "lattice/client/ResourceClient.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/value/ParameterList.h"

namespace {

namespace fs = std::filesystem;
namespace LT_RES = lattice::LT_RES;
using ltclient::Operation;

constexpr char kPeerSerial[] = "BENCHENG1";
constexpr std::uint8_t kClientContext = 1;

template <typename F>
void onContext(F f) {
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(kClientContext, f, false);
}

// This process's node linked to the simulator, a JSON client on it, and its first requests
// made (resource ids and the device's metadata known).
struct Engine {
    // A failed step leaves its reason in error and returns instead of throwing. The object then
    // counts as constructed, so the destructor still runs and takes down whatever did start.
    Engine() {
        // The process id in the name gives runs at the same time separate cache directories.
        cache = fs::temp_directory_path() / ("kdx-bench-engine-" + std::to_string(getpid()));
        fs::create_directories(cache);
        if (lattice::initialize("BENCHCLIENT1", lattice::Config()) != lattice::kOk) {
            error = "the middleware did not start";
            return;
        }
        // The port is chosen here because both sides need it: the simulator gets it on its command
        // line and the route below uses it in the address.
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        if (!peer.start(
                {"--serial", kPeerSerial, "--port", std::to_string(port), "--no-announce"})) {
            error = "the simulator did not start";
            return;
        }
        adapter = lattice::Communication::createTcpIpClientInterface();
        lattice::RoutingTableEntryHandle handle = lattice::RoutingTableEntryHandle::Invalid;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        // Evaluated left to right and stopped at the first failure: the adapter must exist before
        // the route is added, and it is enabled only with the route in place.
        if (adapter == nullptr ||
            adapter->addRoute(address.c_str(), kPeerSerial, 0, false, handle) != lattice::kOk ||
            adapter->enable() != lattice::kOk) {
            error = "no route to the simulator";
            return;
        }
        // Created in the context it is bound to, and the destructor resets it in the same one.
        onContext([&] {
            client = std::make_unique<ltclient::ResourceClient>(
                "bench", cache.string(), "4.1.0", "BENCHCLIENT1", 3000, kClientContext);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls until both resources answer 200 or ten seconds have passed. /Dev/Sample is asked
        // for only once /Dev/Time has answered. These requests also do the one-time lookups, so
        // the benchmarks start warm.
        while (std::chrono::steady_clock::now() < deadline &&
               (get("/Dev/Time").status() != 200 || get("/Dev/Sample").status() != 200)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The loop ends the same way on success and on timeout, so one more request tells the two
        // apart.
        if (get("/Dev/Sample").status() != 200) {
            error = "the simulator did not answer";
        }
    }
    // Takes things down in reverse: the client first, while its context still runs, then the
    // adapter, disabled before it is freed, then the simulator and the middleware. The adapter is
    // null when the setup stopped early. The cache is removed last, with an error code so that a
    // failure does not throw from a destructor.
    ~Engine() {
        onContext([&] { client.reset(); });
        if (adapter != nullptr) {
            adapter->disable(true);
            lattice::Communication::freeTcpIpClientInterface(adapter);
        }
        peer.stop();
        lattice::shutdown();
        std::error_code ignored;
        fs::remove_all(cache, ignored);
    }

    // Prefixes the simulator's serial, so "/Dev/Time" becomes "/net/BENCHENG1/Dev/Time".
    KDX::Response get(const std::string& resource) {
        return client->syncRequest(Operation::GET, std::string("/net/") + kPeerSerial + resource,
                                   "", 3000, true);
    }

    std::string error;
    fs::path cache;
    lattice::test::SimulatorProcess peer;
    lattice::CommAdapter* adapter = nullptr;
    std::unique_ptr<ltclient::ResourceClient> client;
};

// Set by main for the length of the run and not owned. Benchmark functions are given only their
// state, so they reach the engine through it.
Engine* gEngine = nullptr;

// The common body of the request benchmarks. A failed setup is reported as a skipped benchmark,
// and the path is built before the loop so that it is not timed.
void request(benchmark::State& state, Operation op, const std::string& resource,
             const std::string& body) {
    if (!gEngine->error.empty()) {
        state.SkipWithError(gEngine->error.c_str());
        return;
    }
    const std::string path = std::string("/net/") + kPeerSerial + resource;
    for (auto _ : state) {
        const KDX::Response answer = gEngine->client->syncRequest(op, path, body, 3000, true);
        if (answer.status() != 200) {
            state.SkipWithError(("a request failed: " + answer.errorText()).c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EngineGetScalar(benchmark::State& state) {
    request(state, Operation::GET, "/Dev/Time", "");
}
BENCHMARK(BM_EngineGetScalar)->UseRealTime();

void BM_EngineGetStructure(benchmark::State& state) {
    request(state, Operation::GET, "/Dev/Sample", "");
}
BENCHMARK(BM_EngineGetStructure)->UseRealTime();

void BM_EnginePutScalar(benchmark::State& state) {
    request(state, Operation::PUT, "/Dev/Time", R"({"value": 1234567})");
}
BENCHMARK(BM_EnginePutScalar)->UseRealTime();

// The simulator's Position structure (latitude, longitude, altitude) as a named parameter
// type, from the client's container.
bool positionParameter(LT_RES::DataTypeMetadata& type) {
    const auto container = gEngine->client->getMetadataContainer(kPeerSerial);
    if (!container) {
        return false;
    }
    LT_RES::DataTypeMetadata record;
    std::string name;
    // The counter is 32 bits wide so that it can reach 0x10000 and end the loop. A 16-bit one
    // would wrap from 65535 to 0 and never stop.
    for (std::uint32_t id = 0; id < 0x10000; ++id) {
        if (container->get(static_cast<std::uint16_t>(id), record) &&
            record.type == LT_RES::DATA_TYPE_STRUCTURE && record.propertyCount == 3 &&
            container->get(record.properties[0].nameId, name) && name == "latitude") {
            type = LT_RES::DataTypeMetadata();
            type.id = record.id;
            type.type = LT_RES::DATA_TYPE_NAMED;
            type.hasNameId = true;
            type.nameId = record.properties[0].nameId;
            type.hasBaseTypeId = true;
            type.baseTypeId = record.id;
            return true;
        }
    }
    return false;
}

// The text is parsed once, so the loop times only the conversion of parsed JSON into entries and
// the building of the list from them. The entries are reused and filled again in each pass.
void convert(benchmark::State& state, ltclient::ParamEntries& entries, const std::string& text) {
    std::string error;
    const ltjson::Json parameters = ltjson::Json::parse(text, error);
    const auto container = gEngine->client->getMetadataContainer(kPeerSerial);
    for (auto _ : state) {
        if (!ltclient::fillParameterValues(entries, parameters, container, nullptr, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        lattice::ParameterListInstance<ltclient::kMaxRequestParameters> list;
        benchmark::DoNotOptimize(ltclient::buildParameterList(entries, list));
    }
    // Counts values, not passes: four for each pass with the scalars, one with the structure.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}

// Describes a plain scalar, with the value type serving as both the type's id and its scalar type.
LT_RES::DataTypeMetadata scalar(std::uint8_t valueType) {
    LT_RES::DataTypeMetadata type;
    type.id = valueType;
    type.hasScalarType = true;
    type.scalarType = valueType;
    return type;
}

void BM_JsonToScalarValues(benchmark::State& state) {
    ltclient::ParamEntries entries;
    // Only the first element names std::pair, and the element type of the list is deduced from it,
    // so it has to stay spelled out.
    for (const auto& [name, type] : {std::pair{"a", lattice::UINT8},
                                     {"b", lattice::INT64},
                                     {"c", lattice::DOUBLE},
                                     {"d", lattice::STRING}}) {
        ltclient::ParamData data;
        data.dataType = scalar(type);
        entries.emplace_back(name, std::move(data));
    }
    // The keys must match the entry names above. The value 200 fits an unsigned 8-bit integer but
    // not a signed one.
    convert(state, entries, R"({"a": 200, "b": -123456789, "c": 2.5, "d": "text"})");
}
BENCHMARK(BM_JsonToScalarValues);

void BM_JsonToStructureValue(benchmark::State& state) {
    ltclient::ParamEntries entries(1);
    entries[0].first = "p";
    if (gEngine->error.empty() && !positionParameter(entries[0].second.dataType)) {
        state.SkipWithError("no Position type in the simulator's metadata");
        return;
    }
    // The member "extra" matches none of the three properties, so the conversion also meets a name
    // it does not know.
    convert(state, entries, R"({"p": {"latitude": 601234567, "longitude": 249876543,
                                      "altitude": 120, "extra": true}})");
}
BENCHMARK(BM_JsonToStructureValue);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Started after the flags are parsed and kept on the stack of main, so one link to the
    // simulator serves all benchmarks and is taken down when main returns.
    Engine engine;
    gEngine = &engine;
    benchmark::RunSpecifiedBenchmarks();
    gEngine = nullptr;
    return 0;
}
