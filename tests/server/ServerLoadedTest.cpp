#include "server/ServerLoaded.h"

#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "lattice/glue/TvxVersionProvider.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/DeviceConnector.h"
#include "resources/firmware/FirmwareProvider.h"
#include "server/StandIns.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace KDX;
namespace fs = boost::filesystem;

namespace {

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
    void start(const std::string& settings) {
        writeSettings(settings);
        const std::string data = path("data"), config = path("config"), tmp = path("tmp");
        server = std::make_unique<ServerLoaded>(data, config, tmp);
        const auto service =
            std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(data, config,
                                                                                       tmp);
        server->init(service, ServerLoaded::kFeatureMask, nullptr);
        // A second init adds nothing twice.
        server->init(service, ServerLoaded::kFeatureMask, nullptr);
    }
    std::string path(const char* sub) const { return (mDir / sub).string(); }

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

    fs::path mDir;
    std::unique_ptr<ServerLoaded> server;
};

TEST_F(ServerLoadedTest, AssemblesTheResourcesByTheMiddlewareSetting) {
    const std::vector<std::string> core = {
        "KDX/Version", "KDX/EventListener", "KDX/ConnectedDevices", "KDX/Devices",
        "KDX/Devices/Routes", "KDX/ConnectingDevices",
        // By the shipped feature mask.
        "KDX/Firmware", "KDX/Firmware/Version", "KDX/Firmware/Status", "KDX/Firmware/Transfer"};
    const std::vector<std::string> data = {"KDX/Logbook",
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
        auto names = services(*server);
        std::vector<std::string> expected = core;
        if (c.middleware) {
            expected.insert(expected.begin() + 1, "KDX/Lattice");
            expected.insert(expected.end(), data.begin(), data.end());
        }
        // The listing, in no set order, holds the root and the top node besides.
        std::vector<std::string> resources;
        for (const auto& name : names) {
            if (name.rfind("KDX/", 0) == 0) resources.push_back(name);
        }
        std::sort(expected.begin(), expected.end());
        std::sort(resources.begin(), resources.end());
        EXPECT_EQ(expected, resources);
        EXPECT_EQ(expected.size() + 2, names.size());
        EXPECT_EQ(c.middleware, !server->getLattice().expired());
        // The provider of the firmware node lives on the middleware.
        EXPECT_EQ(c.middleware, server->getFirmwareProvider() != nullptr);
        EXPECT_FALSE(server->getConnectedDevices().expired());
        EXPECT_FALSE(server->getDeviceConnector().expired());
        EXPECT_EQ(c.middleware,
                  server->addProvider(std::make_unique<LT::TvxVersionProvider>(), {}, {}));
        server.reset();
    }
}

TEST_F(ServerLoadedTest, TheServerFactoriesMakeTheAssembledServer) {
    writeSettings("<latticeEnabled>false</latticeEnabled>");
    const std::string data = path("data"), config = path("config"), tmp = path("tmp");
    // The middleware switched off: the root, the top node, five core and device nodes, the
    // device routes and the firmware node with its version, status and transfer.
    EXPECT_EQ(12u, services(*Server::createRaw(data, config, tmp)).size());
    EXPECT_EQ(12u, services(*Base::create(data, config, tmp)).size());
    const auto service = std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
        data, config, tmp);
    EXPECT_EQ(12u, services(*Server::create(service, data, config, tmp)).size());
    EXPECT_EQ("KDX", Vellum::getApiRoot());
}

}  // namespace
