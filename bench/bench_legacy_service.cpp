// The legacy routes and logbook from outside: the real KDXApplicationServer, started by this
// benchmark on a free port in a temporary folder, with a simulated Moa watch (binary data
// areas, a logbook of one exercise of 3600 samples) served from this process on a network row
// of its catalogue. Each request through the service runs beside its baseline in the same run:
//   - a route PUT of nine routes of 1000 points (9000 points), beside the Moa driver's own save
//     of the same routes to a second simulated watch in this process;
//   - a GET of one route's 1000 points answered from the service's cache (the watch is asked
//     for two area checksums only), beside a bare WebSocket echo of a message of its size;
//   - byid/<id>/data of the exercise, beside the driver's loadLogEntryToStreams of it from the
//     second watch.
// The ratio is what the service adds: the WebSocket, the resource nodes, the device service.

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>


#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchRoutes.h"
#include "BlockingWsClient.h"
#include "SimMoaWatch.h"
#include "SimNspEndpoint.h"
#include "SimWatch.h"
#include "WsEchoServer.h"
#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/model/timeline/LogbookUtil.h"

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using Object = ltjson::Json::object;
using Array = ltjson::Json::array;

constexpr int kRoutes = 9;
constexpr int kPoints = 1000;
constexpr unsigned kSamples = 3600;
constexpr const char* kSerial = "MOABENCH0000001";

std::uint16_t freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(s);
        throw std::runtime_error("no free port");
    }
    close(s);
    return ntohs(address.sin_port);
}

ltjson::Json clientRoutes() { return benchroutes::clientRoutes(kRoutes, kPoints); }

// The same routes as the routes node hands them to the driver: the header's members with the
// point count and the points beside them.
ltjson::Json driverRoutes() {
    Array routes;
    // Kept: a loop over the items of the temporary would read them after it is gone.
    const ltjson::Json client = clientRoutes();
    for (const auto& route : client.array_items()) {
        Object stored = route["Header"].object_items();
        stored.emplace_back("RoutePointCount", ltjson::Json(kPoints));
        stored.emplace_back("RoutePoints", route["Data"]["RoutePoints"]);
        routes.push_back(ltjson::Json(std::move(stored)));
    }
    return ltjson::Json(std::move(routes));
}

std::string requestText(const std::string& method, const std::string& uri,
                        const ltjson::Json& body) {
    return ltjson::Json(Object{{"Type", "Request"},
                               {"RequestId", 1},
                               {"Method", method},
                               {"Uri", uri},
                               {"Body", body}})
        .dump();
}

bool succeeded(const std::string& answer) {
    return answer.find("\"Status\": 200") != std::string::npos ||
           answer.find("\"Status\":200") != std::string::npos;
}

// A started program, stopped (SIGTERM, then SIGKILL after a grace) and reaped when this goes,
// and killed by the kernel should this process die first.
class ChildProcess {
public:
    ChildProcess(const std::string& binary, const std::string& argument, const fs::path& dir) {
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid < 0) throw std::runtime_error("cannot start " + binary);
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            if (chdir(dir.c_str()) != 0) _exit(127);
            execl(binary.c_str(), binary.c_str(), argument.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ChildProcess() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (waitpid(mPid, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(mPid, SIGKILL);
                waitpid(mPid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    pid_t mPid = -1;
};

// The real program, built beside this benchmark, in a temporary work folder with the shipped
// configuration and, before its rows, a Moa row on the network port of the simulated watch,
// which it connects to.
class Service {
public:
    Service() : mWatchDevice(legacysim::SimMoaWatch::identity(kSerial)), mEndpoint(mWatchDevice) {
        mWatch.attach(mWatchDevice);
        // An idle application status, as the simulator's own program answers: without it the
        // service's status polls time out and retry over the link the requests use.
        mWatch.setReply(38, {0, 0, 0, 0, 0});
        legacysim::SimMoaWatch::install(mWatch, kSerial, kSamples);
        if (!mEndpoint.listen(0)) throw std::runtime_error("the simulated watch cannot listen");

        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path binary =
            self.parent_path().parent_path() / "apps/appserver/KDXApplicationServer";
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-bench-legacy-%%%%%%%%");
        fs::create_directories(mDir);
        for (const char* name : {"Devices.xml", "ServiceAdapter.xml"})
            fs::copy_file(fs::path(KDX_CONFIG_DIR) / name, mDir / name);
        addMoaRow(mDir / "Devices.xml", mEndpoint.port());
        std::ofstream(mDir / "VellumSettings.xml")
            << "<vellum><settings><debugLevel>LOG_LEVEL_ERROR</debugLevel>"
               "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled></settings></vellum>\n";
        mPort = freePort();
        mProcess = std::make_unique<ChildProcess>(binary.string(), std::to_string(mPort), mDir);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            try {
                if (!mClient) mClient = std::make_unique<BlockingClient>(mPort);
                const std::string answer = mClient->ask(
                    requestText("GET", "kelvor://KDX/ConnectedDevices", ltjson::Json("")));
                if (answer.find(kSerial) != std::string::npos) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        throw std::runtime_error("the service did not connect the watch: " + binary.string());
    }
    ~Service() {
        mClient.reset();
        mProcess.reset();
        mEndpoint.stop();
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    BlockingClient& client() { return *mClient; }
    legacysim::SimWatch& watch() { return mWatch; }

private:
    static void addMoaRow(const fs::path& catalogue, std::uint16_t port) {
        std::ifstream in(catalogue.string());
        std::stringstream text;
        text << in.rdbuf();
        std::string xml = text.str();
        const std::string row =
            "<device name=\"Kelvor Strata3 Crest\" type=\"Moa\" model=\"Moa\">"
            "<port type=\"NETWORK\"><match><type>network</type></match><options>"
            "<tcpaddress>127.0.0.1</tcpaddress><tcpport>" +
            std::to_string(port) +
            "</tcpport></options></port>"
            "<host type=\"NspHost\"><match><device>Moa</device></match></host>"
            "<protocols><protocol type=\"UsbFrame\"/><protocol type=\"NSP\"/></protocols>"
            "<options>" +
            legacysim::SimMoaWatch::logOptionsXml() + "</options></device>\n";
        // First in the catalogue: the log definitions of a model come from its first row, and
        // the simulated watch logs with its own, not with the shipped Moa rows'.
        const std::string open = "<devices>";
        const std::size_t start = xml.find(open);
        if (start == std::string::npos) throw std::runtime_error("no catalogue");
        xml.insert(start + open.size(), "\n" + row);
        std::ofstream(catalogue.string()) << xml;
    }

    legacysim::SimNspDevice mWatchDevice;
    legacysim::SimWatch mWatch;
    legacysim::SimNspEndpoint mEndpoint;
    fs::path mDir;
    std::uint16_t mPort = 0;
    std::unique_ptr<ChildProcess> mProcess;
    std::unique_ptr<BlockingClient> mClient;
};

Service& service() {
    static Service instance;
    return instance;
}

class BenchMoa : public MoaDevice {
public:
    static constexpr const char* kClassName = "BenchMoa";
    using MoaDevice::MoaDevice;
};

// The baseline's watch: the same simulated watch, found by this process's own device manager,
// with a catalogue of the model's log options in a folder of its own.
struct InProcess {
    InProcess() {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        root = fs::temp_directory_path() / fs::unique_path("kdx-bench-moa-%%%%%%%%");
        fs::create_directories(root);
        Vellum::setDataDirectory(root);
        Vellum::setConfigDirectory(root);
        Vellum::LogLibrary::appInstance()->load(root);
        boost::property_tree::ptree row;
        row.put("<xmlattr>.model", "Moa");
        row.put("host.match.device", "Moa");
        std::istringstream options(legacysim::SimMoaWatch::logOptionsXml());
        boost::property_tree::ptree log;
        boost::property_tree::read_xml(options, log);
        row.put_child("options.log", log.get_child("log"));
        boost::property_tree::ptree catalogue;
        catalogue.put_child("devices", boost::property_tree::ptree()).add_child("device", row);
        boost::property_tree::write_xml((root / "Devices.xml").string(), catalogue);
        Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 5000);
        sim = std::make_unique<enddevicetest::SimulatedWatch>(
            BenchMoa::kClassName, enddevicetest::nspCreator<BenchMoa>(),
            legacysim::SimMoaWatch::identity("MOABENCH0000002"), std::vector<std::string>{"Moa"},
            boost::property_tree::ptree(), [](legacysim::SimWatch& watch) {
                legacysim::SimMoaWatch::install(watch, "MOABENCH0000002", kSamples);
            });
        device = sim->found<BenchMoa>();
    }
    ~InProcess() {
        device.reset();
        sim.reset();
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    std::unique_ptr<enddevicetest::SimulatedWatch> sim;
    std::shared_ptr<BenchMoa> device;
};

InProcess& inProcess() {
    static InProcess instance;
    return instance;
}

std::uint32_t logId() { return Vellum::LogbookUtil::timeToId(legacysim::SimMoaWatch::kLogTime); }

void BM_ServiceRoutePut9000Points(benchmark::State& state) {
    const std::string request =
        requestText("PUT", std::string("kelvor://KDX/Routes/") + kSerial, clientRoutes());
    BlockingClient& client = service().client();
    for (auto _ : state) {
        const std::string answer = client.ask(request);
        if (!succeeded(answer)) return state.SkipWithError(answer.substr(0, 300).c_str());
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
}
BENCHMARK(BM_ServiceRoutePut9000Points)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_DriverSaveRoutes9000Points(benchmark::State& state) {
    auto device = inProcess().device;
    if (!device) return state.SkipWithError("no simulated watch");
    const ltjson::Json routes = driverRoutes();
    for (auto _ : state) {
        std::string checksum;
        if (device->saveRoutes(routes, checksum) != DEVICE_RESULT_OK)
            return state.SkipWithError("the driver did not save the routes");
        benchmark::DoNotOptimize(checksum);
    }
}
BENCHMARK(BM_DriverSaveRoutes9000Points)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A GET of route 1 after the PUT: the watch answers two area checksums, the routes come from
// the cache.
std::size_t gAnswerBytes = 0;

void BM_ServiceCachedRouteGet1000Points(benchmark::State& state) {
    BlockingClient& client = service().client();
    const std::string put =
        requestText("PUT", std::string("kelvor://KDX/Routes/") + kSerial, clientRoutes());
    if (!succeeded(client.ask(put))) return state.SkipWithError("the PUT failed");
    const std::string request =
        requestText("GET", std::string("kelvor://KDX/Routes/") + kSerial + "/1", ltjson::Json(""));
    const unsigned rawReads = service().watch().count(11, 23);
    const unsigned tableReads = service().watch().count(11, 33);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string answer = client.ask(request);
        if (!succeeded(answer)) return state.SkipWithError(answer.substr(0, 300).c_str());
        bytes = answer.size();
    }
    gAnswerBytes = bytes;
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["raw_reads"] = benchmark::Counter(
        double(service().watch().count(11, 23) - rawReads), benchmark::Counter::kAvgIterations);
    state.counters["table_reads"] = benchmark::Counter(
        double(service().watch().count(11, 33) - tableReads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServiceCachedRouteGet1000Points)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2);

// The baseline of the GET: a message of the answer's size echoed by a bare WebSocket server.
void BM_EchoOfTheSameSize(benchmark::State& state) {
    static const std::uint16_t port = freePort();
    static WsEchoServer echo(port);
    if (gAnswerBytes == 0) return state.SkipWithError("run after the GET");
    BlockingClient client(port);
    const std::string message(gAnswerBytes, 'x');
    for (auto _ : state) {
        const std::string answer = client.ask(message);
        benchmark::DoNotOptimize(answer.size());
    }
    state.counters["answer_bytes"] = static_cast<double>(gAnswerBytes);
}
BENCHMARK(BM_EchoOfTheSameSize)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// The samples in an exercise's JSON, to show both sides of the pair read the same exercise.
double samplesIn(const std::string& json) {
    const std::string key = "\"TimeISO8601\"";
    std::size_t count = 0;
    for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1))
        ++count;
    return static_cast<double>(count);
}

// The exercise through the logbook node, answered inline.
void BM_ServiceLogEntryData(benchmark::State& state) {
    BlockingClient& client = service().client();
    const std::string request = requestText("GET",
                                            std::string("kelvor://KDX/Logbook/") + kSerial +
                                                "/byid/" + std::to_string(logId()) + "/data",
                                            ltjson::Json(""));
    std::string answer;
    for (auto _ : state) {
        answer = client.ask(request);
        if (!succeeded(answer)) return state.SkipWithError(answer.substr(0, 300).c_str());
    }
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
    state.counters["samples"] = samplesIn(answer);
}
BENCHMARK(BM_ServiceLogEntryData)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_DriverLoadLogEntryToStreams(benchmark::State& state) {
    auto device = inProcess().device;
    if (!device) return state.SkipWithError("no simulated watch");
    std::string json;
    for (auto _ : state) {
        std::ostringstream out;
        if (device->loadLogEntryToStreams(logId(), out, nullptr) != DEVICE_RESULT_OK)
            return state.SkipWithError("the driver did not read the log");
        json = out.str();
    }
    state.counters["json_bytes"] = static_cast<double>(json.size());
    state.counters["samples"] = samplesIn(json);
}
BENCHMARK(BM_DriverLoadLogEntryToStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
