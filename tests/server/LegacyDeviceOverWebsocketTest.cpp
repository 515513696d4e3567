// A legacy watch on a network row of the shipped catalogue reaches the API through the whole
// assembly: the legacy library finds it, the legacy device service reports it, its client
// hands it to the device connector, and a WebSocket client sees it come and go.
#include "LegacyOverWebsocket.h"
#include "ServerOverWebsocket.h"
#include "support/WsTestClient.h"

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/parley/protocols/NspHost.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"

#include <unistd.h>

namespace KDX::test {
namespace {

namespace fs = boost::filesystem;

// The shipped "Kelvor Strata" row of the "Wren" class, copied onto a network port.
void writeCatalogue(const fs::path& to, std::uint16_t port) {
    writeNetworkCatalogue(to, port, "Wren", {"Kelvor Strata"});
}

class LegacyDeviceOverWebsocket : public ServerOverWebsocket {
protected:
    void SetUp() override {
        makeFolders("kdx-legacy-");
        serial = "WRSIM" + std::to_string(getpid() % 100000);
        device = std::make_unique<legacysim::SimNspDevice>(wrenIdentity(serial));
        watch.attach(*device);
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        // The watch listens once the test has subscribed to the connection events.
        simPort = lattice::test::freePort(SOCK_STREAM);

        useSettings(
            "<threadPoolSize>2</threadPoolSize><latticeEnabled>false</latticeEnabled>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>");
        fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
        ASSERT_NO_FATAL_FAILURE(writeCatalogue(dir / "data" / "Devices.xml", simPort));
        ASSERT_NO_FATAL_FAILURE(startServer());
        shortenNetworkRetry(std::chrono::milliseconds(200));
    }

    void TearDown() override {
        if (endpoint) endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    // The device's record in the connected-devices list; null when it is not listed.
    ltjson::Json listed(testsupport::WsTestClient& client, int id) {
        const auto answer = client.request(id, "GET", "kelvor://KDX/ConnectedDevices");
        EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
        return answer["Body"][serial];
    }

    // Waits for an event on the subscription that names the serial, with the body's text.
    bool eventAbout(testsupport::WsTestClient& client, const std::string& location,
                    const std::string& needle) {
        return client.waitMessage([&](const ltjson::Json& message) {
            const std::string text = message.dump();
            return message["Type"].string_value() == "Request" &&
                   message["Uri"].string_value() == location &&
                   text.find(serial) != std::string::npos && text.find(needle) != std::string::npos;
        });
    }

    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch watch;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
    std::uint16_t simPort = 0;
};

TEST_F(LegacyDeviceOverWebsocket, AWatchOnTheNetworkComesAndGoes) {
    testsupport::WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const auto subscribed =
        client.request(1, "POST", "kelvor://KDX/EventListener",
                       ltjson::Json::object{{"Uri", "kelvor://KDX/ConnectingDevices"}});
    ASSERT_EQ(200, subscribed["Status"].int_value()) << subscribed.dump();
    const std::string location = subscribed["Location"].string_value();

    ASSERT_TRUE(endpoint->listen(simPort));
    ASSERT_TRUE(eventAbout(client, location, "FinishConnect"));
    // The event goes out before the record is posted to the list: wait for the record.
    ltjson::Json record;
    ASSERT_TRUE(testsupport::waitFor([&] {
        record = listed(client, 2);
        return record.type() == ltjson::Json::OBJECT;
    })) << record.dump();
    const auto info = record["DeviceInfo"];
    EXPECT_EQ("Wren", info["variant"].string_value()) << info.dump();
    EXPECT_EQ("1.6.3", info["SwVersion"].string_value()) << info.dump();
    EXPECT_EQ("1.6.3", info["sw"].string_value()) << info.dump();
    EXPECT_EQ("71.0.0", info["hw"].string_value()) << info.dump();
    EXPECT_EQ("Legacy", record["Connection"]["Type"].string_value()) << record.dump();
    // The legacy service keeps it as its current device and the log library knows it.
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasDevice(serial));

    endpoint->stop();
    ASSERT_TRUE(eventAbout(client, location, "Disconnected"));
    ASSERT_TRUE(
        testsupport::waitFor([&] { return listed(client, 3).type() == ltjson::Json::NUL; }));
}

}  // namespace
}  // namespace KDX::test
