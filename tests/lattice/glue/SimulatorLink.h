#pragma once

// This process's middleware linked to a device simulator over a TCP route, with the
// simulator's file system in a temporary folder, for the tests of the blocking helpers and
// the device file access.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "SimulatorTcpLink.h"

namespace KDX::LT::test {

class SimulatorLink : public ::testing::Test, protected lattice::test::SimulatorTcpLink {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            linkSimulator("GL", "kdx-glue-", "GLUETEST01", {"fsroot"}, /*announce=*/false));
    }

    void TearDown() override { unlinkSimulator(); }

    std::filesystem::path fsroot() const { return mRoot / "fsroot"; }
    std::string net(const std::string& resource) const { return "/net/" + mSerial + resource; }
};

}  // namespace KDX::LT::test
