#pragma once

// This process's middleware node linked to a device simulator of its own over a TCP route:
// a fresh serial and folder per use, the simulator's file system in <folder>/fsroot. Test
// fixtures derive from it and call linkSimulator in SetUp, unlinkSimulator in TearDown.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/RoutingTable.h"
#include "support/WaitFor.h"

namespace lattice::test {

class SimulatorTcpLink {
protected:
    // Call through ASSERT_NO_FATAL_FAILURE. `folders` are made under the folder first;
    // `beforeRoute` runs once the node is up, before the route to the simulator is added.
    void linkSimulator(const std::string& serialPrefix, const std::string& folderPrefix,
                       const char* nodeSerial, std::initializer_list<const char*> folders,
                       bool announce, const std::function<void()>& beforeRoute = {}) {
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid()) + "L" + std::to_string(++counter);
        mSerial = serialPrefix + tag;
        mRoot = std::filesystem::temp_directory_path() / (folderPrefix + tag);
        std::filesystem::create_directories(mRoot / "work");
        for (const char* folder : folders) std::filesystem::create_directories(mRoot / folder);
        const std::uint16_t port = freePort(SOCK_STREAM);
        std::vector<std::string> arguments = {"--serial", mSerial, "--port", std::to_string(port)};
        if (!announce) arguments.push_back("--no-announce");
        arguments.push_back("--fsroot");
        arguments.push_back((mRoot / "fsroot").string() + "/");
        ASSERT_TRUE(mSimulator.start(arguments, (mRoot / "work").string()));
        ASSERT_EQ(lattice::initialize(nodeSerial, Config{}), 200u);
        if (beforeRoute) {
            beforeRoute();
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
        mAdapter = Communication::createTcpIpClientInterface();
        ASSERT_NE(mAdapter, nullptr);
        RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(mAdapter->addRoute(address.c_str(), mSerial.c_str(), 0, false, handle), 200u);
        ASSERT_EQ(mAdapter->enable(), 200u);
        ASSERT_TRUE(testsupport::waitFor([&] { return routeEstablished(mSerial); }));
    }

    void unlinkSimulator(bool expectCleanExit = true) {
        if (mAdapter != nullptr) {
            mAdapter->disable(true);
            Communication::freeTcpIpClientInterface(mAdapter);
            mAdapter = nullptr;
        }
        lattice::shutdown();
        if (mSimulator.running()) {
            const int status = mSimulator.stop();
            if (expectCleanExit) {
                EXPECT_EQ(status, 0);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(mRoot, ignored);
    }

    std::string mSerial;
    std::filesystem::path mRoot;
    SimulatorProcess mSimulator;
    CommAdapter* mAdapter = nullptr;
};

}  // namespace lattice::test
