#pragma once

// A JSON client on this process's middleware with a TCP route to a device simulator of its
// own (a fresh serial, file system and cache folder per test).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "SimulatorTcpLink.h"
#include "lattice/client/ResourceClient.h"
#include "lattice/middleware/engine/DpcFunctor.h"

namespace ltclient::test {

class SimulatorClientFixture : public ::testing::Test, protected lattice::test::SimulatorTcpLink {
protected:
    static constexpr std::uint8_t kClientContext = 1;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            linkSimulator("SC", "kdx-simclient-", "CLIENT01", {"cache"}, /*announce=*/true));
        onContext([&] {
            mClient = std::make_unique<ResourceClient>("kdx", (mRoot / "cache").string(), "4.1.0",
                                                       "CLIENT01", 3000, kClientContext);
        });
    }

    void TearDown() override {
        if (mClient) {
            onContext([&] { mClient.reset(); });
        }
        unlinkSimulator();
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

    std::unique_ptr<ResourceClient> mClient;
};

}  // namespace ltclient::test
