// Round trips of GET kelvor://KDX/Version through the whole service, against a bare WebSocket
// echo server in the same run. Each client keeps one request in flight (closed loop). On a
// busy machine single runs scatter widely; compare medians:
//   scripts/bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The CPU column is this process's main thread, which only waits; the service's own CPU time
// a round trip (all its threads) is the service_cpu_us counter, steadier than the latency
// when other work shares the machine.

#include <benchmark/benchmark.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WsEchoServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using WsClient = websocketpp::client<websocketpp::config::asio_client>;

namespace {

constexpr int kRoundTripsPerClient = 4000;
constexpr std::uint16_t kServicePort = 19402;
constexpr std::uint16_t kEchoPort = 19403;
const char* const kRequest =
    R"({"Type":"Request","RequestId":1,"Method":"GET","Uri":"kelvor://KDX/Version","Body":""})";

// One connection sending the next request when the answer to the last one has arrived.
class LoadClient {
public:
    explicit LoadClient(std::uint16_t port) : mPort(port) {
        mClient.clear_access_channels(websocketpp::log::alevel::all);
        mClient.clear_error_channels(websocketpp::log::elevel::all);
        mClient.init_asio();
        mClient.set_open_handler([this](websocketpp::connection_hdl hdl) {
            mHdl = hdl;
            sendNext();
        });
        mClient.set_message_handler([this](websocketpp::connection_hdl, WsClient::message_ptr) {
            mLatencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - mSent).count());
            if (mLatencies.size() < kRoundTripsPerClient) {
                sendNext();
            } else {
                mClient.close(mHdl, websocketpp::close::status::normal, "");
            }
        });
    }

    void start() {
        websocketpp::lib::error_code error;
        auto connection = mClient.get_connection("ws://127.0.0.1:" + std::to_string(mPort), error);
        if (error) throw std::runtime_error(error.message());
        mClient.connect(connection);
        mThread = std::thread([this] { mClient.run(); });
    }
    void join() { mThread.join(); }
    const std::vector<double>& latencies() const { return mLatencies; }

private:
    void sendNext() {
        mSent = Clock::now();
        mClient.send(mHdl, kRequest, websocketpp::frame::opcode::text);
    }

    std::uint16_t mPort;
    WsClient mClient;
    websocketpp::connection_hdl mHdl;
    Clock::time_point mSent;
    std::vector<double> mLatencies;
    std::thread mThread;
};

// User and system time of every thread of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) fields >> field;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `server` is the process that answers, when it is not this one.
void measure(benchmark::State& state, std::uint16_t port, pid_t server = -1) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> all;
    double seconds = 0;
    double serverCpu = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<LoadClient>> load;
        for (int i = 0; i < clients; ++i) load.push_back(std::make_unique<LoadClient>(port));
        const double cpuBefore = server > 0 ? cpuSeconds(server) : 0;
        const auto start = Clock::now();
        for (auto& client : load) client->start();
        for (auto& client : load) client->join();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (server > 0) serverCpu += cpuSeconds(server) - cpuBefore;
        for (auto& client : load) {
            all.insert(all.end(), client->latencies().begin(), client->latencies().end());
        }
    }
    std::sort(all.begin(), all.end());
    if (all.empty()) return;
    state.counters["round_trips_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    if (server > 0) {
        state.counters["service_cpu_us"] = serverCpu * 1e6 / static_cast<double>(all.size());
    }
}

// The real program, built beside this benchmark, in a temporary work folder.
class Service {
public:
    Service() {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path binary =
            self.parent_path().parent_path() / "apps/appserver/KDXApplicationServer";
        mDir = fs::temp_directory_path() / ("kdx-bench-" + std::to_string(getpid()));
        fs::create_directories(mDir);
        std::ofstream(mDir / "VellumSettings.xml")
            << "<vellum><settings><latticeEnabled>false</latticeEnabled>"
               "<debugLevel>LOG_LEVEL_ERROR</debugLevel></settings></vellum>\n";
        mPid = fork();
        if (mPid == 0) {
            if (chdir(mDir.c_str()) != 0) _exit(127);
            const std::string port = std::to_string(kServicePort);
            execl(binary.c_str(), binary.c_str(), port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once a request is answered.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            try {
                LoadClient probe(kServicePort);
                probe.start();
                probe.join();
                if (!probe.latencies().empty()) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("service did not start: " + binary.string());
    }
    ~Service() {
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
        fs::remove_all(mDir);
    }
    pid_t pid() const { return mPid; }

private:
    fs::path mDir;
    pid_t mPid = -1;
};

Service& service() {
    static Service instance;
    return instance;
}

// The baseline: a bare echo.
WsEchoServer& echo() {
    static WsEchoServer instance(kEchoPort);
    return instance;
}

void BM_EchoRoundTrip(benchmark::State& state) {
    echo();
    measure(state, kEchoPort);
}

void BM_ServiceVersionRoundTrip(benchmark::State& state) {
    measure(state, kServicePort, service().pid());
}

}  // namespace

BENCHMARK(BM_EchoRoundTrip)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceVersionRoundTrip)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
