#pragma once

// The assembled server behind its front end with a simulated watch connected over TCP, the
// long waits of firmware updates shortened by the test time scale, and helpers to write
// images and to drive the simulator.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimulatorRoute.h"
#include "core/common/Json.h"
#include "lattice/glue/Lattice.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceConnector.h"
#include "server/ServerOverWebsocket.h"
#include "support/WaitFor.h"

namespace KDX::test {

class FirmwareOverWebsocket : public ServerOverWebsocket {
protected:
    void SetUp() override {
        makeFolders("kdx-fw-");
        useSettings(
            "<threadPoolSize>2</threadPoolSize><latticeSerial>FWKDX0001</latticeSerial>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<testTimeScale>" +
            timeScale + "</testTimeScale>");
        serial = "FWSIM" + std::to_string(getpid() % 100000);
        const std::uint16_t simPort = lattice::test::freePort(SOCK_STREAM);
        address = "127.0.0.1:" + std::to_string(simPort);
        ASSERT_TRUE(simulator.start({"--serial", serial, "--port", std::to_string(simPort),
                                     "--fsroot", (dir / "sim" / "fsroot/").string()},
                                    (dir / "sim").string()));
        if (apiRoot == "KDX") {
            ASSERT_NO_FATAL_FAILURE(startServer());
        } else {
            // In the process only: the front end speaks for the usual root.
            const std::string data = (dir / "data").string();
            server = std::make_shared<ServerLoaded>(data, data, data, apiRoot);
            server->init(std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
                             data, data, data),
                         ServerLoaded::kFeatureMask, nullptr);
        }
        node = std::dynamic_pointer_cast<LT::Lattice>(server->getLattice().lock());
        connector = std::dynamic_pointer_cast<DeviceConnector>(server->getDeviceConnector().lock());
        ASSERT_NE(node, nullptr);
        ASSERT_NE(connector, nullptr);
        connector->setModeSwitchPauses(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        connector->doLtDeviceDiscovered(LT::ConnectionType::Tcp, serial, "Simulator", address,
                                        address);
        std::map<std::string, ltjson::Json> options;
        ASSERT_TRUE(node->addRoute(serial, LT::ConnectionType::Tcp, address, options));
        ASSERT_TRUE(testsupport::waitFor([&] {
            device = connector->findDevice(serial);
            return device != nullptr && device->connected();
        }));
    }

    void TearDown() override {
        device.reset();
        stopServer();
        if (node) node->removeRoute(serial, LT::ConnectionType::Tcp, address);
        node.reset();
        connector.reset();
        server.reset();
        ServerOverWebsocket::TearDown();
    }

    // A file in the test's folder; its path as a file URI.
    std::string writeImage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const auto path = dir / name;
        std::ofstream(path.string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return "file://" + path.string();
    }

    // A format-2 image of that size: "KOF2" and a pattern that differs from block to block.
    static std::vector<std::uint8_t> image(std::size_t size, std::uint8_t seed = 0) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 4096 + seed) & 0xff);
        }
        const char magic[] = "KOF2";
        std::copy(magic, magic + 4, bytes.begin());
        return bytes;
    }

    // A request to the watch through the middleware node.
    Response onDevice(ltclient::Operation op, const std::string& path, const std::string& body) {
        return node->sync(op, serial, path, body, 5000, false);
    }

    // Set before SetUp for a server under another root.
    std::string apiRoot = "KDX";
    // Set before SetUp for waits shortened less.
    std::string timeScale = "0.01";
    std::string address;
    std::shared_ptr<LT::Lattice> node;
    std::shared_ptr<DeviceConnector> connector;
    std::shared_ptr<Device> device;
};

}  // namespace KDX::test
