#pragma once

// A resource server with the middleware node and the device resources, in this process, with
// a simulated watch connected over TCP and known to the server as a device, so that the
// watch's status events reach subscribers: for the tests of the settings backup and restore.
// The watch's files are the simulator's --fsroot folder; its commands and language are driven
// through the simulator's settings controls.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/kdx/Events.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/TaskManager.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/ServerCall.h"
#include "lattice/glue/Sync.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceConnector.h"
#include "support/WaitFor.h"

namespace KDX::test {

// The device registry and connector beside the middleware node, as the server assembly has
// them, so that a connected watch's resources can be subscribed to.
class DeviceServer : public ServerImpl {
public:
    DeviceServer(const std::string& data, const std::string& config, const std::string& tmp)
        : ServerImpl(data, config, tmp, "KDX",
                     [](const Server* owner, std::weak_ptr<TaskManager> tasks)
                         -> std::shared_ptr<LT::LatticeBase> {
                         return std::make_shared<LT::Lattice>(owner, std::move(tasks));
                     }) {}
    ~DeviceServer() override {
        if (const auto tasks = getTaskManager().lock()) tasks->join();
    }

    std::shared_ptr<ConnectedDevices> connected;
    std::shared_ptr<DeviceConnector> connector;

protected:
    void addResources(const std::shared_ptr<Node>& root) override {
        const std::weak_ptr<LT::LatticeBase> lattice = getLattice();
        connected = std::make_shared<ConnectedDevices>(this, getTaskManager(), lattice);
        setConnectedDevices(connected);
        root->createChild(connected);
        connector = std::make_shared<DeviceConnector>(this, connected, lattice);
        setDeviceConnector(connector);
        connected->setDeviceConnector(connector);
        std::dynamic_pointer_cast<Events>(root->find("KDX/EventListener", true))
            ->setConnectedDevices(connected);
    }
};

class SettingsSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = makeServerFolders("kdx-settings-");
        mServer = std::make_unique<DeviceServer>(path("data"), path("config"), path("tmp"));
        mServer->init();
        mLattice = std::dynamic_pointer_cast<LT::Lattice>(mServer->getLattice().lock());
        ASSERT_TRUE(mLattice);
        mSerial = "SETSIM" + std::to_string(getpid() % 100000);
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        mAddress = "127.0.0.1:" + std::to_string(port);
        boost::filesystem::create_directories(fsroot());
        ASSERT_TRUE(mSimulator.start({"--serial", mSerial, "--port", std::to_string(port),
                                      "--fsroot", fsroot().string() + "/"},
                                     (mDir / "sim").string()));
        mServer->connector->setModeSwitchPauses(std::chrono::milliseconds(0),
                                                std::chrono::milliseconds(0));
        mServer->connector->doLtDeviceDiscovered(LT::ConnectionType::Tcp, mSerial, "Simulator",
                                                 mAddress, mAddress);
        std::map<std::string, ltjson::Json> options;
        ASSERT_TRUE(mLattice->addRoute(mSerial, LT::ConnectionType::Tcp, mAddress, options));
        ASSERT_TRUE(testsupport::waitFor([&] {
            const auto device = mServer->connector->findDevice(mSerial);
            return device != nullptr && device->connected();
        }));
    }

    void TearDown() override {
        if (mLattice) mLattice->removeRoute(mSerial, LT::ConnectionType::Tcp, mAddress);
        mLattice.reset();
        mServer.reset();
        if (mSimulator.running()) {
            EXPECT_EQ(mSimulator.stop(), 0);
        }
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mDir, ignored);
    }

    // The watch's settings script (/SimSettings/Script); answers the status.
    Status script(const std::string& body) {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        return sync.put("/net/" + mSerial + "/SimSettings/Script", body, 10000).status();
    }

    // What the watch was told: "backup", "restore", "language=<n>", in order.
    std::string commandLog() {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        return sync.get("/net/" + mSerial + "/SimSettings/Log", "", 10000)
            .mBody["Content"]
            .string_value();
    }

    // A file of the watch, relative to its root.
    void putFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const auto file = fsroot() / name;
        boost::filesystem::create_directories(file.parent_path());
        std::ofstream(file.string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    void putFile(const std::string& name, const std::string& text) const {
        putFile(name, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    std::vector<std::uint8_t> file(const std::string& name) const {
        std::ifstream in((fsroot() / name).string(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool exists(const std::string& name) const {
        return boost::filesystem::exists(fsroot() / name);
    }

    std::string path(const char* sub) const { return (mDir / sub).string(); }
    boost::filesystem::path fsroot() const { return mDir / "sim" / "fsroot"; }

    boost::filesystem::path mDir;
    std::unique_ptr<DeviceServer> mServer;
    std::shared_ptr<LT::Lattice> mLattice;
    std::string mSerial;
    std::string mAddress;
    lattice::test::SimulatorProcess mSimulator;
};

}  // namespace KDX::test
