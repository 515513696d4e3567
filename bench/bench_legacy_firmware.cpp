// A 1 MB KFI image through KDX/Firmware of the assembled server (no WebSocket front end) to
// the simulated watch on TCP loopback, with the boot waits shortened by the test time scale:
// loader command, restart into the loader, upload start, 2048 chunks of 512 bytes, finish and
// restart into the application, no settings kept. Beside it, in the same run and over the same
// link to the same watch, the same 2048 chunks sent by Task::NSP::FirmwareUploadData alone.
// The ratio of the two byte rates is what the update adds to its transfer (its restarts and
// boot waits included).

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/FirmwareListener.h"
#include "core/kdx/FirmwareListenerRegistry.h"
#include "core/kdx/Sync.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nsp/NspFirmwareTasks.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/MobileApp.h"
#include "resources/legacy/KelvorDeviceServiceClient.h"
#include "server/ServerLoaded.h"
#include "sim/legacy/SimLoader.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"

namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

constexpr std::size_t kBody = 1024 * 1024;
constexpr std::size_t kChunk = 512;
constexpr const char* kSerial = "WRBENCH00000001";

// The shipped rows of the watch and of its loader on the watch's network port.
void writeCatalogue(const fs::path& to, std::uint16_t port) {
    ptree document;
    boost::property_tree::read_xml(std::string(KDX_CONFIG_DIR) + "/Devices.xml", document);
    std::vector<ptree> rows;
    for (const auto& entry : document.get_child("devices")) {
        const std::string name = entry.second.get<std::string>("<xmlattr>.name", "");
        if (entry.first == "device" &&
            entry.second.get<std::string>("<xmlattr>.type", "") == "Wren" &&
            (name == "Kelvor Strata" || name == "Kelvor Strata Family BSL")) {
            rows.push_back(entry.second);
        }
    }
    for (ptree& row : rows) {
        ptree network;
        network.put("<xmlattr>.type", "NETWORK");
        network.put("match.type", "network");
        network.put("options.tcpaddress", "127.0.0.1");
        network.put("options.tcpport", std::to_string(port));
        row.put_child("port", network);
        document.get_child("devices").add_child("device", row);
    }
    boost::property_tree::write_xml(to.string(), document);
}

// Waits for the end of each update.
class EndWaiter : public KDX::FirmwareListener {
public:
    void doUpdateProgress(int, const std::string&) override {}
    void doUpdateFinished(int result, const std::string&, const std::string& details) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnds.push_back({result, details});
        mChanged.notify_all();
    }
    // The result of the `n`-th end with its details; -1 when it does not come in time.
    std::pair<int, std::string> waitEnd(std::size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::minutes(5), [&] { return mEnds.size() >= n; }))
            return {-1, "no end"};
        return mEnds[n - 1];
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::pair<int, std::string>> mEnds;
};

// The server, the watch and its loader, set up once for both benchmarks.
struct Bench {
    Bench() {
        dir = fs::temp_directory_path() / fs::unique_path("kdx-bench-fw-%%%%%%%%");
        fs::create_directories(dir);
        std::ofstream((dir / "VellumSettings.xml").string())
            << "<vellum><settings><threadPoolSize>2</threadPoolSize>"
               "<latticeEnabled>false</latticeEnabled>"
               "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
               "<testTimeScale>0.02</testTimeScale>"
               "<NSPTasks><defaultTimeout>2000</defaultTimeout></NSPTasks></settings></vellum>";
        Vellum::setConfigDirectory(dir);
        Vellum::Settings::reset();
        fs::copy_file(std::string(KDX_CONFIG_DIR) + "/ServiceAdapter.xml",
                      dir / "ServiceAdapter.xml");

        legacysim::SimIdentity identity;
        identity.name = "Wren";
        identity.serial = kSerial;
        identity.sw[0] = 1, identity.sw[1] = 6, identity.sw[2] = 3;
        identity.hw[0] = 71;
        identity.maxDataSize = 1024;
        device = std::make_unique<legacysim::SimNspDevice>(identity);
        watch.attach(*device);
        // An idle application status, as the simulator's own program answers: without it the
        // service's status polls time out and retry over the link the update uses.
        watch.setReply(38, {0, 0, 0, 0, 0});
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        loader = std::make_unique<legacysim::SimLoader>(*device, watch, *endpoint);
        if (!endpoint->listen(0)) return;
        writeCatalogue(dir / "Devices.xml", endpoint->port());

        const std::string data = dir.string();
        service = std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
            data, data, data);
        server = std::make_shared<KDX::ServerLoaded>(data, data, data);
        server->init(service, KDX::ServerLoaded::kFeatureMask, nullptr);
        Vellum::setDebugLevel(LOG_LEVEL_ERROR);
        if (auto host = std::dynamic_pointer_cast<Parley::NetworkPortHost>(
                Parley::PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_NETWORK))) {
            host->setRetryInterval(std::chrono::milliseconds(20));
        }
        if (auto registry = std::dynamic_pointer_cast<KDX::FirmwareListenerRegistry>(
                service->getClient().lock())) {
            registry->appendFirmwareListener(ends);
        }

        std::vector<std::uint8_t> bytes{'K', 'F', 'I', '1'};
        bytes.resize(32, 0xA5);
        for (std::size_t i = 0; i < kBody; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
        image = dir / "bench.kfi";
        std::ofstream(image.string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        body.assign(bytes.begin() + 32, bytes.end());
        ready = waitConnected();
    }
    ~Bench() {
        server.reset();
        service.reset();
        loader.reset();
        endpoint->stop();
        boost::system::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The watch known to the resource side with its application driver.
    bool waitConnected() {
        KDX::Sync<KDX::JsonBody> client({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            const auto listed = client.get("kelvor://KDX/ConnectedDevices", "", 5000);
            const auto driver = service->getDevice(kSerial);
            if (listed.mBody[kSerial].type() == ltjson::Json::OBJECT && driver &&
                driver->hasOption("firmware.bootupdate"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path dir;
    fs::path image;
    std::vector<std::uint8_t> body;
    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch watch;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
    std::unique_ptr<legacysim::SimLoader> loader;
    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service;
    std::shared_ptr<KDX::ServerLoaded> server;
    std::shared_ptr<EndWaiter> ends = std::make_shared<EndWaiter>();
    bool ready = false;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_KfiThroughFirmwareNode(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("the watch did not connect");
        return;
    }
    KDX::Sync<KDX::JsonBody> client({1, std::chrono::milliseconds(0), {}}, {}, b.server.get());
    const std::string request =
        ltjson::Json(ltjson::Json::object{{"Serial", kSerial},
                                          {"FirmwareFileURI", "file://" + b.image.string()},
                                          {"BackupRestore", false}})
            .dump();
    std::size_t updates = 0;
    for (auto _ : state) {
        // The resource side may still be busy with the watch's return.
        auto started = client.post("kelvor://KDX/Firmware", request, 10000);
        for (int tries = 0; started.status() == KDX::CONFLICT && tries < 300; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            started = client.post("kelvor://KDX/Firmware", request, 10000);
        }
        if (started.status() != KDX::ACCEPTED) {
            state.SkipWithError("the update did not start");
            break;
        }
        const auto end = b.ends->waitEnd(++updates);
        if (end.first != 0) {
            state.SkipWithError(("the update failed: " + end.second).c_str());
            break;
        }
        // The resource side frees the device once the update's job returned.
        if (!b.waitConnected()) {
            state.SkipWithError("the watch did not come back");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

void BM_UploadDataTasksAlone(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("the watch did not connect");
        return;
    }
    const std::shared_ptr<EndDevice> device = b.service->getDevice(kSerial);
    if (!device) {
        state.SkipWithError("no driver for the watch");
        return;
    }
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kBody; sent += kChunk) {
            Task::NSP::FirmwareUploadData chunk(b.body.data() + sent, kChunk, device.get());
            if (chunk.runTask() != Task::TASK_RESULT_OK) {
                state.SkipWithError("a chunk failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

BENCHMARK(BM_KfiThroughFirmwareNode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UploadDataTasksAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
