#pragma once

// This process's middleware linked to a device simulator over a TCP route, with the
// simulator's file system in a temporary folder, for the tests of the blocking helpers and
// the device file access.

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <string>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "support/WaitFor.h"

namespace KDX::LT::test {

class SimulatorLink : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid()) + "G" + std::to_string(++counter);
        mSerial = "GL" + tag;
        mRoot = std::filesystem::temp_directory_path() / ("kdx-glue-" + tag);
        std::filesystem::create_directories(mRoot / "work");
        std::filesystem::create_directories(fsroot());
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        ASSERT_TRUE(mSimulator.start({"--serial", mSerial, "--port", std::to_string(port),
                                      "--no-announce", "--fsroot", fsroot().string() + "/"},
                                     (mRoot / "work").string()));
        ASSERT_EQ(lattice::initialize("GLUETEST01", lattice::Config{}), 200u);
        mAdapter = lattice::Communication::createTcpIpClientInterface();
        ASSERT_NE(mAdapter, nullptr);
        lattice::RoutingTableEntryHandle handle = lattice::RoutingTableEntryHandle::Invalid;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(mAdapter->addRoute(address.c_str(), mSerial.c_str(), 0, false, handle), 200u);
        ASSERT_EQ(mAdapter->enable(), 200u);
        ASSERT_TRUE(testsupport::waitFor([&] { return lattice::test::routeEstablished(mSerial); }));
    }

    void TearDown() override {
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

    std::filesystem::path fsroot() const { return mRoot / "fsroot"; }
    std::string net(const std::string& resource) const { return "/net/" + mSerial + resource; }

    std::string mSerial;
    std::filesystem::path mRoot;
    lattice::test::SimulatorProcess mSimulator;
    lattice::CommAdapter* mAdapter = nullptr;
};

}  // namespace KDX::LT::test
