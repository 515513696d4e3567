#pragma once

// The assembled server behind its WebSocket front end, in this process, with a folder of its
// own (data/ for the server, sim/ for a device simulator the test may start).

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "SimulatorProcess.h"
#include "core/appserver/WebsocketServer.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/DeviceConnector.h"
#include "server/ServerLoaded.h"
#include "support/WaitFor.h"

namespace KDX::test {

// `text` parsed as JSON, which it must be.
inline ltjson::Json parsed(const std::string& text) {
    std::string error;
    const ltjson::Json json = ltjson::Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return json;
}

// The whole of a file, empty if it cannot be read.
inline std::string readFile(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServerOverWebsocket : public ::testing::Test {
protected:
    void makeFolders(const std::string& prefix) {
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path(prefix + "%%%%%%%%");
        for (const char* sub : {"data", "sim"}) boost::filesystem::create_directories(dir / sub);
    }

    // The server's settings file with `settings` as its settings, made the one in use.
    void useSettings(const std::string& settings) {
        std::ofstream((dir / "data" / "VellumSettings.xml").string())
            << "<vellum><settings>" << settings << "</settings></vellum>";
        Vellum::setConfigDirectory(dir / "data");
        Vellum::Settings::reset();
    }

    // The server on `data` with every feature, kept as `server`; the front end's factory.
    std::shared_ptr<ServerLoaded> loadServer(const std::string& data) {
        auto made = std::make_shared<ServerLoaded>(data, data, data);
        made->init(std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
                       data, data, data),
                   ServerLoaded::kFeatureMask, nullptr);
        server = made;
        return made;
    }

    // The front end on a free port, run by a thread of its own; returns once it serves.
    void startServer() {
        const std::string data = (dir / "data").string();
        port = lattice::test::freePort(SOCK_STREAM);
        network = std::thread(
            [this, data] { front.Run([this, data] { return loadServer(data); }, port); });
        ASSERT_TRUE(testsupport::waitFor([&] { return front.getKDX() != nullptr; }));
    }

    void stopServer() {
        if (network.joinable()) {
            front.Stop();
            network.join();
        }
    }

    void TearDown() override {
        stopServer();
        if (simulator.running()) {
            EXPECT_EQ(0, simulator.stop());
        }
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
    }

    boost::filesystem::path dir;
    std::string serial;
    std::uint16_t port = 0;
    lattice::test::SimulatorProcess simulator;
    std::shared_ptr<ServerLoaded> server;
    WebsocketServer front;
    std::thread network;
};

}  // namespace KDX::test
