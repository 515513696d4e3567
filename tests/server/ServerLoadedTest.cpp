#include "server/ServerLoaded.h"

#include "UpdateEnds.h"

#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/FirmwareListener.h"
#include "core/kdx/Sync.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/TvxVersionProvider.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/DeviceConnector.h"
#include "resources/firmware/FirmwareProvider.h"
#include "resources/legacy/KelvorDeviceServiceClient.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace KDX;
namespace fs = boost::filesystem;

namespace {

const fs::path kShipped = fs::path(KDX_TEST_SOURCE_DIR) / ".." / ".." / "config";

using Names = std::vector<std::string>;

// The nodes every server has below the API root, the middleware switched off.
const Names kCore = {"KDX/Version", "KDX/EventListener",  "KDX/ConnectedDevices",
                     "KDX/Devices", "KDX/Devices/Routes", "KDX/ConnectingDevices"};
const Names kLegacyTree = {"LegacyDevice",        "LegacyDevice/Access",    "LegacyDevice/Logbook",
                           "LegacyDevice/Routes", "LegacyDevice/SportMode", "KDX/LegacyPOI"};
const Names kFirmware = {"KDX/Firmware", "KDX/Firmware/Version", "KDX/Firmware/Status",
                         "KDX/Firmware/Transfer"};
const Names kLogs = {"KDX/Logs"};
const Names kSgee = {"KDX/SGEE", "KDX/SGEE/Status", "KDX/SGEE/Version"};
const Names kLibrary = {"DevicesLibrary"};
const Names kAlways = {"KDX/DiveLogs", "KDX/Settings"};

class ServerLoadedTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-assembly-%%%%%%%%");
        for (const char* sub : {"data", "config", "tmp"}) fs::create_directories(mDir / sub);
    }
    void TearDown() override {
        server.reset();
        Vellum::setApiRoot("KDX");
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    void writeSettings(const std::string& settings) {
        std::ofstream((mDir / "config" / "VellumSettings.xml").string())
            << "<vellum><settings><deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            << settings << "</settings></vellum>";
        Vellum::setConfigDirectory(mDir / "config");
        Vellum::Settings::reset();
    }
    // The legacy library's configuration files, so that the legacy device service starts.
    void writeLegacyConfig() {
        for (const char* file : {"ServiceAdapter.xml", "Devices.xml"}) {
            fs::copy_file(kShipped / file, mDir / "config" / file);
        }
    }
    void start(const std::string& settings, int mask = ServerLoaded::kFeatureMask,
               const std::shared_ptr<KelvorDeviceServiceClient>& client = nullptr) {
        writeSettings(settings);
        const std::string data = path("data"), config = path("config"), tmp = path("tmp");
        server = std::make_unique<ServerLoaded>(data, config, tmp);
        service = std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
            data, config, tmp);
        server->init(service, mask, client);
        // A second init adds nothing twice.
        server->init(service, mask, client);
    }
    std::string path(const char* sub) const { return (mDir / sub).string(); }
    std::shared_ptr<ConnectedDevices> connectedDevices() const {
        return std::dynamic_pointer_cast<ConnectedDevices>(server->getConnectedDevices().lock());
    }
    // The server with a watch that the legacy service reports connected through the caller's
    // client: the watch's device, once the registry lists it (null when it does not).
    std::shared_ptr<Device> startWithAWatch(
        const std::shared_ptr<KelvorDeviceServiceClient>& client) {
        writeLegacyConfig();
        start("<latticeEnabled>false</latticeEnabled><threadPoolSize>2</threadPoolSize>",
              ServerLoaded::kFeatureMask, client);
        EXPECT_TRUE(
            client->deviceConnected("Kelvor Strata", "#P123", "Wren", "71.0.0", "1.6.3", "P123"));
        const auto devices = connectedDevices();
        std::shared_ptr<Device> device;
        EXPECT_TRUE(devices && testsupport::waitFor([&] {
                        return (device = devices->findDevice("P123", true)) != nullptr;
                    }));
        return device;
    }

    // The service's own middleware answers /Dev/Time with the computer's time.
    bool answersTheTime() const {
        const auto node = std::dynamic_pointer_cast<LT::Lattice>(server->getLattice().lock());
        if (!node) return false;
        const Response answer =
            node->sync(ltclient::Operation::GET, "", "/Dev/Time", "", 3000, true);
        if (answer.status() != OK) return false;
        std::string error;
        const long long seconds =
            ltjson::Json::parse(answer.message(), error)["Content"].int_value();
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        EXPECT_LE(std::llabs(now - seconds), 5) << answer.message();
        return true;
    }

    // The "Services" list of the API root, in the order the tree lists it.
    static std::vector<std::string> services(const Server& server) {
        auto answer = std::make_shared<std::promise<std::string>>();
        const auto id = server.get(
            "kelvor://KDX", "",
            [answer](std::uint32_t, CallType type, const Header&, const void* body) {
                if (type == RESPONSE) {
                    answer->set_value(body ? *static_cast<const std::string*>(body) : "");
                }
                return Response();
            });
        EXPECT_NE(0u, id);
        auto future = answer->get_future();
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        std::string error;
        std::vector<std::string> names;
        const auto root = ltjson::Json::parse(future.get(), error);
        for (const auto& s : root["Services"].array_items()) {
            names.push_back(s.string_value());
        }
        return names;
    }

    // The nodes of the tree besides the top node and the API root, sorted.
    static Names resources(const Server& server) {
        Names names;
        for (const auto& name : services(server)) {
            if (!name.empty() && name != "KDX") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static Names joined(std::initializer_list<Names> parts) {
        Names all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        std::sort(all.begin(), all.end());
        return all;
    }

    fs::path mDir;
    std::unique_ptr<ServerLoaded> server;
    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service;
};

TEST_F(ServerLoadedTest, AssemblesTheResourcesByTheMiddlewareSetting) {
    const Names data = {"KDX/Logbook",
                        "KDX/POI",
                        "KDX/Routes",
                        "KDX/GNSS",
                        "KDX/Analytics",
                        "KDX/SportMode",
                        "KDX/Planned",
                        "KDX/Planned/Moves",
                        "KDX/Sleep",
                        "KDX/Activity",
                        "KDX/TimeZone",
                        "KDX/ServiceManager",
                        "KDX/ServiceManager/Notification",
                        "KDX/BypassRouter",
                        "KDX/Plugin"};
    struct Case {
        const char* settings;
        bool middleware;
    };
    for (const Case c : {Case{"<latticeEnabled>false</latticeEnabled>", false},
                         Case{"<threadPoolSize>2</threadPoolSize>", true}}) {
        SCOPED_TRACE(c.settings);
        start(c.settings);
        Names expected = joined({kCore, kLegacyTree, kLibrary, kLogs, kSgee, kFirmware, kAlways});
        if (c.middleware) expected = joined({expected, data, {"KDX/Lattice"}});
        EXPECT_EQ(expected, resources(*server));
        EXPECT_EQ(c.middleware, !server->getLattice().expired());
        // The provider of the firmware node lives on the middleware.
        EXPECT_EQ(c.middleware, server->getFirmwareProvider() != nullptr);
        EXPECT_FALSE(server->getConnectedDevices().expired());
        EXPECT_FALSE(server->getDeviceConnector().expired());
        EXPECT_EQ(c.middleware,
                  server->addProvider(std::make_unique<LT::TvxVersionProvider>(), {}, {}));
        if (c.middleware) {
            EXPECT_TRUE(answersTheTime());
        }
        server.reset();
        service.reset();
    }
}

// The time provider is the mask's too.
TEST_F(ServerLoadedTest, WithoutItsBitTheMiddlewareHasNoTime) {
    start("<threadPoolSize>2</threadPoolSize>", ServerLoaded::kFeatureMask & ~0x10);
    EXPECT_FALSE(answersTheTime());
}

TEST_F(ServerLoadedTest, TheServerFactoriesMakeTheAssembledServer) {
    writeSettings("<latticeEnabled>false</latticeEnabled>");
    const std::string data = path("data"), config = path("config"), tmp = path("tmp");
    // The middleware switched off: the core nodes and the shipped feature mask's parts.
    const Names expected = joined({kCore, kLegacyTree, kLibrary, kLogs, kSgee, kFirmware, kAlways});
    EXPECT_EQ(expected, resources(*Server::createRaw(data, config, tmp)));
    EXPECT_EQ(expected, resources(*Base::create(data, config, tmp)));
    const auto own = std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
        data, config, tmp);
    EXPECT_EQ(expected, resources(*Server::create(own, data, config, tmp)));
    EXPECT_EQ("KDX", Vellum::getApiRoot());
}

// The parts the feature mask selects; the service is initialised and accepts devices
// whatever the mask. One process per case: the legacy library starts once per process.
class ServerLoadedMaskTest : public ServerLoadedTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServerLoadedMaskTest, TheMaskChoosesTheParts) {
    writeLegacyConfig();
    start("<latticeEnabled>false</latticeEnabled>", GetParam());
    Names expected = joined({kCore, kAlways});
    if (GetParam() & 0x02) expected = joined({expected, kLegacyTree});
    if (GetParam() & 0x04) expected = joined({expected, kSgee});
    if (GetParam() & 0x08) expected = joined({expected, kFirmware});
    if (GetParam() & 0x40) expected = joined({expected, kLogs});
    if (GetParam() & 0x80) expected = joined({expected, kLibrary});
    EXPECT_EQ(expected, resources(*server));
    EXPECT_TRUE(service->isInit());
    EXPECT_TRUE(DeviceManager::appInstance()->isRunning());
}

// 0x01 and 0x20 select nothing: with them the tree is that of the mask without them.
INSTANTIATE_TEST_SUITE_P(Masks, ServerLoadedMaskTest,
                         ::testing::Values(ServerLoaded::kFeatureMask, 0, 0x21, 0x02 | 0x20,
                                           0x08 | 0x01, 0x40, 0x04, 0x80));

TEST_F(ServerLoadedTest, AServiceThatFailsToStartLeavesTheServerAnsweringWithoutDevices) {
    testsupport::LogCapture log;
    // No ServiceAdapter.xml in the configuration directory.
    start("<latticeEnabled>false</latticeEnabled>");
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "KelvorDeviceServiceImplementation: Failed to initialize: "
                            "ServiceAdapter.xml file is missing."));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "ServerLoaded: Failed to init KelvorDeviceServiceImplementation"));
    EXPECT_EQ(joined({kCore, kLegacyTree, kLibrary, kLogs, kSgee, kFirmware, kAlways}),
              resources(*server));
    EXPECT_FALSE(service->isInit());
    EXPECT_FALSE(DeviceManager::appInstance()->isRunning());
}

// The client the service reports to is the caller's; the device connector listens to it, so
// a legacy device it reports becomes a connected device, its serial without the "#".
TEST_F(ServerLoadedTest, ACallersOwnClientIsKeptAndTheConnectorListensToIt) {
    writeLegacyConfig();
    const auto client = std::make_shared<KelvorDeviceServiceClient>();
    start("<latticeEnabled>false</latticeEnabled><threadPoolSize>2</threadPoolSize>",
          ServerLoaded::kFeatureMask, client);
    EXPECT_EQ(client, service->getClient().lock());
    EXPECT_TRUE(
        client->deviceConnected("Kelvor Strata", "#P123", "Wren", "71.0.0", "1.6.3", "P123"));
    const auto connectedDevices =
        std::dynamic_pointer_cast<ConnectedDevices>(server->getConnectedDevices().lock());
    ASSERT_NE(nullptr, connectedDevices);
    EXPECT_TRUE(testsupport::waitFor([&] {
        return connectedDevices->getDevicesJson(true)["P123"]["DeviceInfo"]["SwVersion"]
                   .string_value() == "1.6.3";
    }));
    client->deviceDisconnected("#P123", "P123");
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return connectedDevices->getDevicesJson(true)["Devices"].array_items().empty(); }));
}

// Without a caller's client the service gets one of the server's own, which the firmware
// node listens to as well.
TEST_F(ServerLoadedTest, WithoutACallersClientTheServiceHoldsTheServersOwn) {
    writeLegacyConfig();
    start("<latticeEnabled>false</latticeEnabled>");
    const auto client =
        std::dynamic_pointer_cast<KelvorDeviceServiceClient>(service->getClient().lock());
    ASSERT_NE(nullptr, client);
    // The service holds it, besides the reference just taken.
    EXPECT_EQ(2, client.use_count());
}

// The legacy device manager reports to the server through the connector: its thread is
// stopped before the server goes, even while the service lives on.
TEST_F(ServerLoadedTest, AStopEndsTheLegacyDeviceManagersThreadBeforeTheServerGoes) {
    writeLegacyConfig();
    const auto client = std::make_shared<KelvorDeviceServiceClient>();
    start("<latticeEnabled>false</latticeEnabled>", ServerLoaded::kFeatureMask, client);
    ASSERT_TRUE(service->isInit());
    EXPECT_TRUE(DeviceManager::appInstance()->isRunning());
    server.reset();
    EXPECT_FALSE(DeviceManager::appInstance()->isRunning());
    // A report that comes later reaches nothing.
    client->deviceDisconnected("#P123", "P123");
}

// A device's job that holds the device, as a report that walks the tree may for a while: only
// the stop of the jobs ends its wait, not the device going. As it ends it reports, unless the
// stop has left it running and the server has gone.
class HeldJob {
public:
    HeldJob(const std::shared_ptr<Device>& device, std::function<void()> report) : mDevice(device) {
        device->startWorking(DeviceWorker::kIdle,
                             [state = mState, device, report](DeviceWorker& worker) {
                                 while (worker.pause(std::chrono::hours(1))) {
                                 }
                                 if (!state->serverGone) report();
                                 state->ended = true;
                             });
    }
    // A job the stop left running is ended without its reports, so that a failure is no
    // crash.
    ~HeldJob() {
        if (mState->ended) return;
        mState->serverGone = true;
        if (const auto left = mDevice.lock()) left->stopJobs();
        EXPECT_TRUE(testsupport::waitFor([this] { return mState->ended.load(); }));
    }
    bool ended() const { return mState->ended; }

private:
    struct State {
        std::atomic<bool> serverGone{false};
        std::atomic<bool> ended{false};
    };
    const std::shared_ptr<State> mState = std::make_shared<State>();
    const std::weak_ptr<Device> mDevice;
};

// A device's job that the stop ends reports as it ends, to the firmware listeners and through
// the server's verbs, as an update ending with its error does. The stop waits for it before
// anything it reports to goes, while the server still serves those reports.
TEST_F(ServerLoadedTest, AStopEndsTheDeviceJobsBeforeTheServerGoesTheirLastReportsServed) {
    const auto client = std::make_shared<KelvorDeviceServiceClient>();
    auto device = startWithAWatch(client);
    ASSERT_NE(nullptr, device);
    const auto ends = std::make_shared<KDX::test::UpdateEnds>();
    client->appendFirmwareListener(ends);

    const auto status = std::make_shared<std::atomic<Status>>(Status(0));
    const Server* const verbs = server.get();
    HeldJob job(device, [status, verbs, client] {
        client->firmwareUpdateFinished(6, "#P123", "Timeout waiting for device restart");
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, verbs);
        *status = sync.get("kelvor://KDX/ConnectedDevices", "", 5000).status();
    });
    device.reset();

    server.reset();
    EXPECT_TRUE(job.ended()) << "the server went while the job still ran";
    EXPECT_EQ(OK, status->load());
    EXPECT_EQ(std::vector<std::string>{"6 #P123 Timeout waiting for device restart"}, ends->ends());
}

// A device that left (disconnected, then posted again with a body that makes no record) is
// out of the registry while its job still runs: the stop ends that job all the same, before
// anything it reports to goes.
TEST_F(ServerLoadedTest, AStopEndsTheJobsOfADeviceOutOfTheRegistryBeforeTheServerGoes) {
    const auto client = std::make_shared<KelvorDeviceServiceClient>();
    auto device = startWithAWatch(client);
    ASSERT_NE(nullptr, device);

    const auto status = std::make_shared<std::atomic<Status>>(Status(0));
    const Server* const verbs = server.get();
    HeldJob job(device, [status, verbs] {
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, verbs);
        *status = sync.get("kelvor://KDX/ConnectedDevices", "", 5000).status();
    });
    client->deviceDisconnected("#P123", "P123");
    ASSERT_TRUE(testsupport::waitFor([&] { return !device->connected(); }));
    Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
    const auto refused =
        sync.post("kelvor://KDX/ConnectedDevices",
                  R"({"Serial":"P123","Connection":{"Type":"TCP","Port":"7000"}})", 5000);
    ASSERT_EQ(BAD_REQUEST, refused.status());
    ASSERT_EQ(nullptr, connectedDevices()->findDevice("P123", false));
    device.reset();

    server.reset();
    EXPECT_TRUE(job.ended()) << "the server went while the job still ran";
    EXPECT_EQ(OK, status->load());
}

}  // namespace
