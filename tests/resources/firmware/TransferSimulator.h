/*
 * SetUp brings up the server in a fresh folder, starts the simulator process on a free local port
 * and adds a route to it, then waits until that route is established. A test steers the simulator
 * with control, reads its tallies with counts and can compare installedImage with bytes from
 * makeImage. These requests travel through the server's node and address the simulator by mSerial,
 * so they need both sides up. TearDown drops the server before it stops the simulator.
 */
#pragma once

// A resource server with the middleware node, routed over TCP to a device simulator of its
// own, for the tests of the firmware image transfer: the simulator's transfer controls, what
// it counted and the image it keeps.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SimKofTransfer.h"
#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/TaskManager.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/ServerCall.h"
#include "lattice/glue/Sync.h"
#include "support/WaitFor.h"

namespace KDX::test {

class TransferSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = makeServerFolders("kdx-fwtransfer-");
        mServer = std::make_unique<ServerImpl>(
            path("data"), path("config"), path("tmp"), "KDX",
            [this](const Server* owner, std::weak_ptr<TaskManager> tasks) {
                auto made = std::make_shared<LT::Lattice>(owner, std::move(tasks));
                // The fixture keeps only a weak reference, so it does not prolong the node's life
                // past the reset of mServer.
                mLattice = made;
                return made;
            });
        mServer->init();
        const auto node = mLattice.lock();
        ASSERT_TRUE(node);
        // Built from the process id so that test processes running side by side seldom share a
        // serial: pid 1234567 gives FWSIM34567.
        mSerial = "FWSIM" + std::to_string(getpid() % 100000);
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        boost::filesystem::create_directories(mDir / "sim");
        // By now mSerial is set and the sim folder exists, but fsroot has not been created here,
        // so an override that puts files there makes the folder itself.
        beforeSimulatorStarts();
        ASSERT_TRUE(mSimulator.start({"--serial", mSerial, "--port", std::to_string(port),
                                      "--fsroot", fsroot().string() + "/"},
                                     (mDir / "sim").string()));
        std::map<std::string, ltjson::Json> options;
        ASSERT_TRUE(node->addRoute(mSerial, LT::ConnectionType::Tcp,
                                   "127.0.0.1:" + std::to_string(port), options));
        // A successful addRoute does not mean the route is established yet; without this wait the
        // first request of a test would race the connection.
        ASSERT_TRUE(testsupport::waitFor([&] { return lattice::test::routeEstablished(mSerial); }));
    }

    // What a test puts into the simulator's folders before it starts.
    virtual void beforeSimulatorStarts() {}

    void TearDown() override {
        mServer.reset();
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the simulator may never
        // have started.
        if (mSimulator.running()) {
            EXPECT_EQ(mSimulator.stop(), 0);
        }
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mDir, ignored);
    }

    // A control of the simulator's transfer (/Sim/Kof/<name>); answers the status.
    Status control(const std::string& name, const std::string& body) {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        return sync.put("/net/" + mSerial + "/Sim/Kof/" + name, body, 10000).status();
    }

    // The requests the simulator took per command since its last Setup.
    std::map<std::string, int> counts() {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        const auto answer = sync.get("/net/" + mSerial + "/Sim/Kof/Counts", "", 10000);
        std::map<std::string, int> result;
        std::istringstream words(answer.mBody["Content"].string_value());
        // Splits at whitespace and then at the first equals sign: "a=1 b=12 c" gives a 1 and b 12,
        // and c is skipped. A repeated name keeps its last number, and a value that is no number
        // makes std::stoi throw.
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) {
                result[word.substr(0, equals)] = std::stoi(word.substr(equals + 1));
            }
        }
        return result;
    }

    // The last image the simulator installed.
    std::vector<std::uint8_t> installedImage() const {
        std::ifstream in((fsroot() / lattice::peer::SimKofTransfer::kImageFile).string(),
                         std::ios::binary);
        // A missing file reads as an empty vector, the same as an empty one.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Fills the image from a generator with a fixed seed, so equal sizes give equal bytes and a
    // longer image begins with the shorter one. The multiplication wraps at 32 bits by design, and
    // the byte is taken from bits 16 to 23 because the lowest bits of such a generator repeat
    // after short periods.
    static std::vector<std::uint8_t> makeImage(std::size_t size) {
        std::vector<std::uint8_t> image(size);
        std::uint32_t x = 0x4B4F4632;
        for (auto& byte : image) {
            x = x * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>(x >> 16);
        }
        return image;
    }

    std::string path(const char* sub) const { return (mDir / sub).string(); }
    boost::filesystem::path fsroot() const { return mDir / "sim" / "fsroot"; }

    boost::filesystem::path mDir;
    std::unique_ptr<ServerImpl> mServer;
    std::weak_ptr<LT::Lattice> mLattice;
    std::string mSerial;
    lattice::test::SimulatorProcess mSimulator;
};

}  // namespace KDX::test
