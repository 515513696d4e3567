#pragma once

// The assembled server behind its WebSocket front end with the device simulator as a watch at
// the far end of a TCP route, and a client of the front end. A test names the serials and
// folders it needs, starts the simulator and connects.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimulatorProcess.h"
#include "core/appserver/WebsocketServer.h"
#include "core/common/Json.h"
#include "lattice/glue/Lattice.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceConnector.h"
#include "server/ServerOverWebsocket.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX::test {

class WatchOverWebsocket : public ServerOverWebsocket {
protected:
    // Folders named by `prefix`, a server with `threads` threads, the simulator as watch
    // `code`SIM<pid> with the folders `simFolders` under sim/ made first, and connected.
    void setUpWatch(const std::string& prefix, const std::string& code, int threads,
                    const std::vector<std::string>& simFolders) {
        makeFolders(prefix);
        useSettings("<threadPoolSize>" + std::to_string(threads) +
                    "</threadPoolSize><latticeSerial>" + code +
                    "KDX0001</latticeSerial>"
                    "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>");
        serial = code + "SIM" + std::to_string(getpid() % 100000);
        for (const auto& sub : simFolders) boost::filesystem::create_directories(dir / "sim" / sub);
        ASSERT_NO_FATAL_FAILURE(startSimulator());
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // A request to the resource under `resourceUri`, `path` below it.
    ltjson::Json call(const char* method, const std::string& path,
                      const ltjson::Json& body = ltjson::Json("")) {
        return client->request(++requestId, method, resourceUri + path, body);
    }

    // The simulator as watch `serial` on a free port, its file system under sim/fsroot.
    void startSimulator() {
        simPort = lattice::test::freePort(SOCK_STREAM);
        ASSERT_TRUE(simulator.start({"--serial", serial, "--port", std::to_string(simPort),
                                     "--fsroot", (dir / "sim" / "fsroot/").string()},
                                    (dir / "sim").string()));
    }

    std::string simAddress() const { return "127.0.0.1:" + std::to_string(simPort); }

    // The server behind a front end of its own (a restart makes both afresh), and the
    // simulator registered as a connected watch.
    void connect() {
        const std::string data = (dir / "data").string();
        port = lattice::test::freePort(SOCK_STREAM);
        frontEnd = std::make_unique<WebsocketServer>();
        running = std::thread(
            [this, data] { frontEnd->Run([this, data] { return loadServer(data); }, port); });
        ASSERT_TRUE(testsupport::waitFor([&] { return frontEnd->getKDX() != nullptr; }));
        node = std::dynamic_pointer_cast<LT::Lattice>(server->getLattice().lock());
        const auto connector =
            std::dynamic_pointer_cast<DeviceConnector>(server->getDeviceConnector().lock());
        ASSERT_NE(node, nullptr);
        ASSERT_NE(connector, nullptr);
        connector->setModeSwitchPauses(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        const std::string address = simAddress();
        connector->doLtDeviceDiscovered(LT::ConnectionType::Tcp, serial, "Simulator", address,
                                        address);
        std::map<std::string, ltjson::Json> options;
        ASSERT_TRUE(node->addRoute(serial, LT::ConnectionType::Tcp, address, options));
        ASSERT_TRUE(testsupport::waitFor([&] {
            device = connector->findDevice(serial);
            return device != nullptr && device->connected();
        }));
        client = std::make_unique<testsupport::WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
    }

    void disconnect() {
        client.reset();
        device.reset();
        if (running.joinable()) {
            frontEnd->Stop();
            running.join();
        }
        frontEnd.reset();
        if (node) node->removeRoute(serial, LT::ConnectionType::Tcp, simAddress());
        node.reset();
        server.reset();
    }

    void TearDown() override {
        disconnect();
        ServerOverWebsocket::TearDown();
    }

    std::uint16_t simPort = 0;
    std::shared_ptr<LT::Lattice> node;
    std::shared_ptr<Device> device;  // the connected watch, between connect and disconnect
    std::unique_ptr<WebsocketServer> frontEnd;
    std::thread running;
    std::unique_ptr<testsupport::WsTestClient> client;
    int requestId = 0;
    std::string resourceUri;  // what call() puts before its path
};

}  // namespace KDX::test
