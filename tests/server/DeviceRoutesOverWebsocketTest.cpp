// Device routes added, listed and removed by a client over the WebSocket front end of the
// assembled server, with the device simulator at the far end of a TCP route or a serial line.
#include "core/appserver/WebsocketServer.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceConnector.h"
#include "server/ServerLoaded.h"
#include "server/ServerOverWebsocket.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using testsupport::LogCapture;
using testsupport::waitFor;
using testsupport::WsTestClient;

const std::string kRoutes = "kelvor://KDX/Devices/Routes";

// Starts the server for each test with discovery switched off, so the routes that the tests post
// are the only way to the simulator. The simulator is not started here, since one test wants it on
// a TCP port and the other on a pseudo-terminal.
class DeviceRoutesOverWebsocket : public test::ServerOverWebsocket {
protected:
    // Folders and settings have to be ready before startServer, so that the server comes up
    // without discovery and with the address restriction in force.
    void SetUp() override {
        makeFolders("kdx-routes-");
        writeSettings(false);
        serial = "RTSIM" + std::to_string(getpid() % 100000);
        ASSERT_NO_FATAL_FAILURE(startServer());
    }

    // Writes the complete settings each time, with only routesAllowAnyAddress varying. The serial
    // line test calls it again while the server is running and expects the next request to follow
    // the new value.
    void writeSettings(bool allowAny) {
        useSettings(std::string("<threadPoolSize>2</threadPoolSize>"
                                "<latticeSerial>RTKDX0001</latticeSerial>"
                                "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
                                "<routesAllowAnyAddress>") +
                    (allowAny ? "true" : "false") + "</routesAllowAnyAddress>");
    }
};

// Follows the route numbers through one server: the TCP route takes 1, the refused USB route uses
// up 2, and the UART route gets 3. The listing, the lookups and the removals after that are
// checked against exactly these numbers.
TEST_F(DeviceRoutesOverWebsocket, RoutesAreNumberedListedAndRemovedAndATcpRouteReachesTheDevice) {
    const std::uint16_t simPort = lattice::test::freePort(SOCK_STREAM);
    ASSERT_TRUE(simulator.start({"--serial", serial, "--port", std::to_string(simPort), "--fsroot",
                                 (dir / "sim" / "fsroot/").string()},
                                (dir / "sim").string()));
    // Created before the route is posted, so that the connector's error line, awaited further
    // down, falls within the capture.
    LogCapture log;
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    // A second connection takes the events, which keeps them apart from the answers to client. It
    // subscribes before the route exists, because the failed connect may be published soon after
    // the POST.
    WsTestClient listener(port);
    ASSERT_TRUE(listener.waitOpen());
    const Json subscribed =
        listener.request(1, "POST", "kelvor://KDX/EventListener",
                         Json::object{{"Uri", "kelvor://KDX/ConnectingDevices"}});
    ASSERT_EQ(200, subscribed["Status"].int_value()) << subscribed.dump();
    int id = 0;
    // Gives each request a fresh id. Requests without content, the GET and DEL calls here, send an
    // empty string as body.
    const auto call = [&](const char* method, const std::string& uri, const Json& body = Json("")) {
        return client.request(++id, method, uri, body);
    };

    Json answer = call("GET", kRoutes);
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(Json(Json::array{}), answer["Body"]) << answer.dump();

    const std::string address = "127.0.0.1:" + std::to_string(simPort);
    answer = call("POST", kRoutes,
                  Json::object{{"Type", "TCP"}, {"Serial", serial}, {"Address", address}});
    EXPECT_EQ(201, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("KDX/Devices/Routes/1", answer["Location"].string_value()) << answer.dump();
    // The 201 only says that the route was accepted; the link to the simulator is polled for
    // separately.
    EXPECT_TRUE(waitFor([&] { return lattice::test::routeEstablished(serial); }));
    answer = call("GET", "kelvor://KDX/Lattice/net/" + serial + "/Info");
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(serial, answer["Body"]["Content"]["serial"].string_value()) << answer.dump();
    // Without discovery nothing tells the connect sequence what device is at the address.
    EXPECT_TRUE(listener.waitMessage([&](const Json& event) {
        // Searching the dumped text finds the state and the serial at whatever depth the event
        // carries them.
        const std::string text = event.dump();
        return text.find("FailedToConnect") != std::string::npos &&
               text.find(serial) != std::string::npos;
    }));
    EXPECT_TRUE(waitFor([&] {
        return LogCapture::has(
            LOG_LEVEL_ERROR,
            "DeviceConnector::connectToLtDevice: Connection info missing for " + serial);
    }));
    // The device stays reachable through the middleware node all the same.
    answer = call("GET", "kelvor://KDX/Lattice/net/" + serial + "/Info");
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();

    // Refused by the middleware: the handle is used up. Refused for its target: it is not.
    struct Refused {
        Json body;
        int status;
    };
    const Refused refused[] = {
        {Json::object{{"Type", "USB"}, {"PortName", "/dev/ttyUSB0"}}, 500},
        {Json::object{{"Type", "TCP"}, {"Address", "192.0.2.7:7000"}}, 403},
        {Json::object{{"Type", "UDP"}, {"Address", "example.invalid:7000"}}, 403},
        {Json::object{{"Type", "TCP"}, {"Address", "127.0.0.1.example.invalid"}}, 403},
        {Json::object{{"PortName", "/dev/pts/0"}}, 403},
        {Json::object{{"PortName", "/dev/tty/../sda"}}, 403},
        {Json::object{{"PortName", "/dev/serial/by-id/../../sda"}}, 403},
    };
    for (const Refused& r : refused) {
        answer = call("POST", kRoutes, r.body);
        EXPECT_EQ(r.status, answer["Status"].int_value()) << r.body.dump() << answer.dump();
    }
    // A serial route without a port opens nothing; it takes the handle after the refused one.
    answer = call("POST", kRoutes, Json::object{{"Type", "UART"}});
    EXPECT_EQ(201, answer["Status"].int_value()) << answer.dump();
    // Shows which refusals used a number: the 500 took 2 and the six 403s took none. Had they all
    // counted, this route would be number 9.
    EXPECT_EQ("KDX/Devices/Routes/3", answer["Location"].string_value()) << answer.dump();

    // The listing carries an empty PortName even for a route posted without one, whereas Serial
    // and Address are missing from the UART entry, which was posted without them.
    const Json first = Json::object{{"PortName", ""},
                                    {"Serial", serial},
                                    {"Type", "TCP"},
                                    {"Address", address},
                                    {"Uri", "KDX/Devices/Routes/1"}};
    const Json third =
        Json::object{{"PortName", ""}, {"Type", "UART"}, {"Uri", "KDX/Devices/Routes/3"}};
    answer = call("GET", kRoutes);
    EXPECT_EQ(Json(Json::array{first, third}), answer["Body"]) << answer.dump();
    // No number after the node's path reads as the collection.
    answer = call("GET", kRoutes + "/abc");
    EXPECT_EQ(Json(Json::array{first, third}), answer["Body"]) << answer.dump();
    answer = call("GET", kRoutes + "/3");
    EXPECT_EQ(third, answer["Body"]) << answer.dump();
    // Number 2 went to the refused USB route, so it is used up but names no route.
    answer = call("GET", kRoutes + "/2");
    EXPECT_EQ(404, answer["Status"].int_value()) << answer.dump();

    // Deleting the collection is refused and removes nothing: routes 3 and 1 can still be deleted
    // one by one below.
    EXPECT_EQ(404, call("DEL", kRoutes)["Status"].int_value());
    EXPECT_EQ(200, call("DEL", kRoutes + "/3")["Status"].int_value());
    answer = call("DEL", kRoutes + "/3");
    EXPECT_EQ(404, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(200, call("DEL", kRoutes + "/1")["Status"].int_value());
    // Removing the route also takes the link down, though not necessarily before the DEL is
    // answered, hence the polling.
    EXPECT_TRUE(waitFor([&] { return !lattice::test::routeEstablished(serial); }));
    EXPECT_EQ(Json(Json::array{}), call("GET", kRoutes)["Body"]);
}

// Posts the same serial route twice, before and after the setting is changed, so that the setting
// alone explains the different answers. Then follows the device from the established link to the
// list that clients see.
TEST_F(DeviceRoutesOverWebsocket, ASerialRouteToAPseudoTerminalNeedsTheSettingAndComesUp) {
    ASSERT_TRUE(simulator.start(
        {"--serial", serial, "--transport", "pty", "--fsroot", (dir / "sim" / "fsroot/").string()},
        (dir / "sim").string()));
    // The simulator prints the path of its pseudo-terminal after a fixed prefix. The path runs
    // from the end of that prefix to the line break, or to the end of the output if there is none,
    // as substr clamps the length.
    const std::string& output = simulator.output();
    const auto at = output.find(lattice::peer::kPtyLinePrefix);
    ASSERT_NE(at, std::string::npos) << output;
    const auto start = at + std::strlen(lattice::peer::kPtyLinePrefix);
    const std::string line = output.substr(start, output.find('\n', start) - start);

    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const Json body = Json::object{{"Type", "UART"},
                                   {"Serial", serial},
                                   {"PortName", line},
                                   {"BaudRate", static_cast<int>(lattice::peer::kPtyBaudRate)}};
    // A pseudo-terminal is no serial device node.
    Json answer = client.request(1, "POST", kRoutes, body);
    EXPECT_EQ(403, answer["Status"].int_value()) << answer.dump();

    // The server is not restarted: the same body must now be accepted on the same connection.
    writeSettings(true);
    answer = client.request(2, "POST", kRoutes, body);
    EXPECT_EQ(201, answer["Status"].int_value()) << answer.dump();
    // Still number 1, because the 403 above did not use up a number.
    EXPECT_EQ("KDX/Devices/Routes/1", answer["Location"].string_value()) << answer.dump();
    EXPECT_TRUE(waitFor([&] { return lattice::test::routeEstablished(serial); }));
    answer = client.request(3, "GET", "kelvor://KDX/Lattice/net/" + serial + "/Info");
    EXPECT_EQ(serial, answer["Body"]["Content"]["serial"].string_value()) << answer.dump();

    // A serial line has no address to look up, so the device connects with a placeholder.
    const auto connector =
        std::dynamic_pointer_cast<DeviceConnector>(server->getDeviceConnector().lock());
    ASSERT_NE(connector, nullptr);
    std::shared_ptr<Device> device;
    // The connect sequence runs on after the link is up, so the device is polled for before its
    // details are read.
    ASSERT_TRUE(waitFor([&] { return (device = connector->findDevice(serial)) != nullptr; }));
    EXPECT_EQ("Unknown device", device->getDeviceInfo()["Description"].string_value())
        << device->getDeviceInfo().dump();
    EXPECT_EQ("AUTO", device->getConnectionInfo()["Type"].string_value())
        << device->getConnectionInfo().dump();
    // Asks over the WebSocket as well, since the checks above looked only at the connector inside
    // this process.
    EXPECT_TRUE(waitFor([&] {
        const Json listed = client.request(4, "GET", "kelvor://KDX/ConnectedDevices");
        return listed.dump().find(serial) != std::string::npos;
    }));
    EXPECT_EQ(200, client.request(5, "DEL", kRoutes + "/1")["Status"].int_value());
}

}  // namespace
}  // namespace KDX
