// A stop of the service while a legacy firmware update waits for its watch to restart: the
// watch took the update-mode command and never came back. The stop must not sit out the
// restart wait: the server is gone within seconds, the update ends with its error, and the
// service starts again at once.
#include "LegacyOverWebsocket.h"
#include "ServerOverWebsocket.h"
#include "UpdateEnds.h"
#include "support/WsTestClient.h"

#include "core/kdx/FirmwareListener.h"
#include "resources/legacy/KelvorDeviceServiceClient.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"
#include "support/LogCapture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace KDX::test {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using ltjson::Json;
using testsupport::LogCapture;
using testsupport::WsTestClient;
using Vellum::MobileService::KelvorDeviceServiceImplementation;

class LegacyUpdateStop : public ServerOverWebsocket {
protected:
    void SetUp() override {
        makeFolders("kdx-legacy-stop-");
        serial = "WRST" + std::to_string(getpid() % 100000);
        device = std::make_unique<legacysim::SimNspDevice>(wrenIdentity(serial));
        watch.attach(*device);
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        // The watch takes the update-mode command; the test then takes it away for good.
        watch.setRestartHook([this](std::uint8_t subId) {
            if (subId == 2) updateModeTaken = true;
        });
        const std::uint16_t simPort = lattice::test::freePort(SOCK_STREAM);
        // Scaled, the restart wait is 15 s: three times what the stop may take.
        useSettings(
            "<threadPoolSize>2</threadPoolSize><latticeEnabled>false</latticeEnabled>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<testTimeScale>0.05</testTimeScale>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>");
        fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
        ASSERT_NO_FATAL_FAILURE(
            writeNetworkCatalogue(dir / "data" / "Devices.xml", simPort, "Wren",
                                  {"Kelvor Strata", "Kelvor Strata Family BSL"}));
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(endpoint->listen(simPort));
    }

    void TearDown() override {
        client.reset();
        stop();
        watch.setRestartHook(nullptr);
        if (endpoint) endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    // The service as its program runs it: the front end with the assembled server, which goes
    // with the front end.
    void start() {
        const std::string data = (dir / "data").string();
        port = lattice::test::freePort(SOCK_STREAM);
        app = std::make_unique<WebsocketServer>();
        running = std::thread([this, data] {
            app->Run(
                [this, data] {
                    auto service =
                        std::make_shared<KelvorDeviceServiceImplementation>(data, data, data);
                    legacyService = service;
                    auto made = std::make_shared<ServerLoaded>(data, data, data);
                    made->init(service, ServerLoaded::kFeatureMask, nullptr);
                    return made;
                },
                port);
        });
        ASSERT_TRUE(testsupport::waitFor([&] { return app->getKDX() != nullptr; }));
        shortenNetworkRetry(100ms);
        client = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
    }

    // As at a signal: the front end stops, then goes, and the server with it.
    void stop() {
        if (!app) return;
        app->Stop();
        running.join();
        app.reset();
    }

    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch watch;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
    std::atomic<bool> updateModeTaken{false};
    std::unique_ptr<WebsocketServer> app;
    std::thread running;
    std::weak_ptr<KelvorDeviceServiceImplementation> legacyService;
    std::unique_ptr<WsTestClient> client;
};

TEST_F(LegacyUpdateStop, AStopDuringTheRestartWaitEndsTheUpdateAndTheServerAtOnce) {
    int id = 1;
    ASSERT_TRUE(testsupport::waitFor([&] {
        const Json listed = client->request(++id, "GET", "kelvor://KDX/ConnectedDevices");
        return listed["Body"][serial].type() == Json::OBJECT;
    }));
    const auto ends = std::make_shared<UpdateEnds>();
    const auto reports = std::dynamic_pointer_cast<KelvorDeviceServiceClient>(
        legacyService.lock()->getClient().lock());
    ASSERT_NE(nullptr, reports);
    reports->appendFirmwareListener(ends);
    LogCapture log;

    // A KFI1 image: the 32-byte header and a short body.
    std::string image = "KFI1";
    image.resize(32 + 100, 'k');
    const fs::path file = dir / "image.kfi";
    std::ofstream(file.string(), std::ios::binary) << image;
    const Json started = client->request(
        ++id, "POST", "kelvor://KDX/Firmware",
        Json::object{{"Serial", serial}, {"FirmwareFileURI", "file://" + file.string()}});
    ASSERT_EQ(202, started["Status"].int_value()) << started.dump();

    // The acknowledgement goes out before the watch leaves; it never comes back.
    ASSERT_TRUE(testsupport::waitFor([&] { return updateModeTaken.load(); }, 20s));
    endpoint->stop();
    ASSERT_TRUE(testsupport::waitFor(
        [] { return LogCapture::has(LOG_LEVEL_DEBUG, "waiting for device restart"); }));

    client.reset();
    const auto stopping = std::chrono::steady_clock::now();
    stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopping);
    EXPECT_LT(took, 5s) << "the stop took " << took.count() << " ms";
    EXPECT_EQ(std::vector<std::string>{"6 " + serial + " Timeout waiting for device restart"},
              ends->ends());
    EXPECT_EQ(1u, watch.count(2, 2));
    EXPECT_EQ(0u, watch.count(14, 0));

    // The next start serves at once.
    const auto starting = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(200,
              client->request(++id, "GET", "kelvor://KDX/ConnectedDevices")["Status"].int_value());
    const auto restarted = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - starting);
    EXPECT_LT(restarted, 5s) << "the start took " << restarted.count() << " ms";
}

}  // namespace
}  // namespace KDX::test
