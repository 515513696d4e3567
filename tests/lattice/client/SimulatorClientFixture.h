#pragma once

// A JSON client on this process's middleware with a TCP route to a device simulator of its
// own (a fresh serial, file system and cache folder per test).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "lattice/client/ResourceClient.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/RoutingTable.h"
#include "support/WaitFor.h"

namespace ltclient::test {

class SimulatorClientFixture : public ::testing::Test {
protected:
    static constexpr std::uint8_t kClientContext = 1;

    void SetUp() override {
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid()) + "S" + std::to_string(++counter);
        mSerial = "SC" + tag;
        mRoot = std::filesystem::temp_directory_path() / ("kdx-simclient-" + tag);
        std::filesystem::create_directories(mRoot / "work");
        std::filesystem::create_directories(mRoot / "cache");
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        ASSERT_TRUE(mSimulator.start({"--serial", mSerial, "--port", std::to_string(port),
                                      "--fsroot", fsRoot().string() + "/"},
                                     (mRoot / "work").string()));
        ASSERT_EQ(lattice::initialize("CLIENT01", lattice::Config{}), 200u);
        mAdapter = lattice::Communication::createTcpIpClientInterface();
        ASSERT_NE(mAdapter, nullptr);
        lattice::RoutingTableEntryHandle handle = lattice::RoutingTableEntryHandle::Invalid;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(mAdapter->addRoute(address.c_str(), mSerial.c_str(), 0, false, handle), 200u);
        ASSERT_EQ(mAdapter->enable(), 200u);
        ASSERT_TRUE(testsupport::waitFor([&] { return lattice::test::routeEstablished(mSerial); }));
        onContext([&] {
            mClient = std::make_unique<ResourceClient>("kdx", (mRoot / "cache").string(), "4.1.0",
                                                       "CLIENT01", 3000, kClientContext);
        });
    }

    void TearDown() override {
        if (mClient) {
            onContext([&] { mClient.reset(); });
        }
        if (mAdapter != nullptr) {
            mAdapter->disable(true);
            lattice::Communication::freeTcpIpClientInterface(mAdapter);
        }
        lattice::shutdown();
        if (mSimulator.running()) {
            EXPECT_EQ(mSimulator.stop(), 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(mRoot, ignored);
    }

    template <typename F>
    static void onContext(F f) {
        lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(kClientContext, f, false);
        ASSERT_TRUE(call.wasRun());
    }

    // The simulator's file system as a folder of this computer.
    std::filesystem::path fsRoot() const { return mRoot / "fsroot"; }
    // A device path of the simulator.
    std::string devicePath(const std::string& resource) const {
        return "/net/" + mSerial + resource;
    }

    std::string mSerial;
    std::filesystem::path mRoot;
    lattice::test::SimulatorProcess mSimulator;
    lattice::CommAdapter* mAdapter = nullptr;
    std::unique_ptr<ResourceClient> mClient;
};

}  // namespace ltclient::test
