// Descriptors read from the device simulator over a route of the middleware node, as the
// data resources read them: once from the device, then from memory, then from the store after
// a restart; descriptors the codec refuses are dropped and read afresh.
#include "resources/data/DescriptorUtil.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimDescriptors.h"
#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/common/Paths.h"
#include "core/kdx/ServerImpl.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/ServerCall.h"
#include "lattice/glue/Sync.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds a server whose middleware node is linked over TCP to a simulator process, then sends
// requests through mSync along that route. The tests judge by the bytes returned, the files in the
// store and the simulator's own count of transfers.
class DescriptorsFromSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = test::makeServerFolders("kdx-desc-");
        mServer = std::make_unique<ServerImpl>(
            path("data"), path("config"), path("tmp"), "KDX",
            [this](const Server* owner, std::weak_ptr<TaskManager> tasks) {
                auto made = std::make_shared<LT::Lattice>(owner, std::move(tasks));
                // The fixture keeps only a weak pointer, so it does not hold the node alive once
                // mServer is reset.
                mNode = made;
                return made;
            });
        mServer->init();
        Vellum::setDataDirectory(fs::path(path("data")));
        const auto node = mNode.lock();
        ASSERT_TRUE(node);

        // The process id makes the serial differ between test processes running side by side; id
        // 1234567 gives DESCSIM34567. The remainder keeps the number to at most five digits.
        mSerial = "DESCSIM" + std::to_string(getpid() % 100000);
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        fs::create_directories(mDir / "sim");
        ASSERT_TRUE(mSimulator.start({"--serial", mSerial, "--port", std::to_string(port),
                                      "--fsroot", (mDir / "sim" / "fsroot/").string()},
                                     (mDir / "sim").string()));
        std::map<std::string, ltjson::Json> options;
        ASSERT_TRUE(node->addRoute(mSerial, LT::ConnectionType::Tcp,
                                   "127.0.0.1:" + std::to_string(port), options));
        // A true result from addRoute() does not mean the link is up. Requests sent before the
        // route is established could fail, so setup ends only once it is.
        ASSERT_TRUE(testsupport::waitFor([&] { return lattice::test::routeEstablished(mSerial); }));
        mSync = std::make_unique<LT::Sync<JsonBody>>(mNode, std::set<Status>{}, 1, 0);
    }
    void TearDown() override {
        // The Sync goes first because it works through the server's node, then the server, and the
        // simulator last. The running() check covers a setup that stopped before the simulator was
        // started.
        mSync.reset();
        mServer.reset();
        if (mSimulator.running()) {
            EXPECT_EQ(mSimulator.stop(), 0);
        }
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    // The cache is a parameter so that a test can pass a new, empty one and play a restart against
    // the same store.
    Response getMove(const std::string& sw, DescriptorUtil::Cache& cache, Bytes& out) {
        const DescriptorUtil::Reader reader = [this](Bytes& bytes) {
            return DescriptorUtil::readDescriptorsFromDevice(*mSync, mSerial, "MOVE", bytes);
        };
        return DescriptorUtil::getDescriptors(mSerial, sw, cache, reader, mMutex, out, "MOVE");
    }
    // The descriptor transfers the simulated watch has started.
    std::int64_t deviceReads() {
        // The count is kept by the simulator, so it shows transfers that really reached it. Asking
        // for it is not itself a transfer and leaves the number as it was.
        const auto answer = mSync->get("/net/" + mSerial + "/SimDescriptors/Reads", "", 5000);
        EXPECT_EQ(answer.status(), OK);
        return answer.mBody["Content"].int_value();
    }
    // The parser refuses input by throwing, which becomes false here; exceptions not derived from
    // std::exception would still escape and fail the test.
    static bool decodes(const Bytes& descriptors) {
        try {
            BKFL::KflParser parser;
            parser.decode(descriptors.data(), descriptors.size());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    fs::path stored(const std::string& sw) const {
        return mDir / "data" / "desc-store" / mSerial / sw / "MOVE";
    }
    std::string path(const char* sub) const { return (mDir / sub).string(); }

    fs::path mDir;
    std::unique_ptr<ServerImpl> mServer;
    std::weak_ptr<LT::Lattice> mNode;
    std::unique_ptr<LT::Sync<JsonBody>> mSync;
    std::string mSerial;
    lattice::test::SimulatorProcess mSimulator;
    std::mutex mMutex;
};

TEST_F(DescriptorsFromSimulator, ReadOnceStoredAndServedAfterARestart) {
    // These folders are in place before the first read, because cleanup happens when a version is
    // written: storing 2.5.0 must remove the two lower versions and keep 3.0.0.
    for (const char* older : {"2.4.9", "1.9.9", "3.0.0"}) {
        fs::create_directories(stored(older).parent_path());
        std::ofstream(stored(older).string()) << "old";
    }
    const Bytes expected = lattice::peer::SimDescriptors::descriptorSet("MOVE");
    // A set larger than one part forces the transfer to be split, so the comparison with the
    // expected bytes also proves that the parts were joined in order with none lost.
    ASSERT_GT(expected.size(), lattice::peer::SimDescriptors::kPartSize);  // several parts
    EXPECT_TRUE(decodes(lattice::peer::SimDescriptors::descriptorSet("MOVE_HEADERS")));

    DescriptorUtil::Cache cache;
    Bytes first;
    const Response answer = getMove("2.5.0", cache, first);
    EXPECT_EQ(answer.status(), OK) << answer.errorText();
    EXPECT_EQ(first, expected);
    EXPECT_TRUE(decodes(first));
    // One transfer counts once however many parts it takes: this set needs several, and the count
    // is 1.
    EXPECT_EQ(deviceReads(), 1);
    std::ifstream file(stored("2.5.0").string(), std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
              expected);
    EXPECT_FALSE(fs::exists(stored("2.4.9").parent_path()));
    EXPECT_FALSE(fs::exists(stored("1.9.9").parent_path()));
    EXPECT_TRUE(fs::exists(stored("3.0.0")));

    Bytes again;
    EXPECT_EQ(getMove("2.5.0", cache, again).status(), OK);
    DescriptorUtil::Cache afterRestart;
    Bytes fromStore;
    EXPECT_EQ(getMove("2.5.0", afterRestart, fromStore).status(), OK);
    EXPECT_EQ(again, expected);
    EXPECT_EQ(fromStore, expected);
    // The second request was answered from memory and the third, with its empty cache, from the
    // file. The count is therefore still 1.
    EXPECT_EQ(deviceReads(), 1);
}

TEST_F(DescriptorsFromSimulator, RefusedDescriptorsAreReadAfreshNextTime) {
    ASSERT_EQ(
        mSync->put("/net/" + mSerial + "/SimDescriptors/Broken", R"({"broken": 1})", 5000).status(),
        OK);
    DescriptorUtil::Cache cache;
    Bytes descriptors;
    // Getting descriptors does not decode them, so the broken set comes back with OK and is kept
    // like a good one. Finding out that it is unusable is left to the caller.
    ASSERT_EQ(getMove("2.5.0", cache, descriptors).status(), OK);
    ASSERT_FALSE(decodes(descriptors));
    // What a resource does when the codec refuses them.
    DescriptorUtil::removeDescriptors(mSerial, "2.5.0", mMutex, cache, "MOVE");
    EXPECT_FALSE(fs::exists(stored("2.5.0")));

    // The simulator sends good bytes again from here on. Without the removal above, the kept
    // copies would go on answering with the broken set and this change would never be seen.
    ASSERT_EQ(
        mSync->put("/net/" + mSerial + "/SimDescriptors/Broken", R"({"broken": 0})", 5000).status(),
        OK);
    Bytes afresh;
    EXPECT_EQ(getMove("2.5.0", cache, afresh).status(), OK);
    EXPECT_TRUE(decodes(afresh));
    // One transfer for the broken set and one for the good set.
    EXPECT_EQ(deviceReads(), 2);
}

TEST_F(DescriptorsFromSimulator, AnUnknownSetPassesTheDeviceStatusOn) {
    DescriptorUtil::Cache cache;
    Bytes descriptors;
    // getMove() always asks for MOVE, so this test builds its own reader for a set the simulator
    // does not have.
    const DescriptorUtil::Reader reader = [this](Bytes& bytes) {
        return DescriptorUtil::readDescriptorsFromDevice(*mSync, mSerial, "NOSUCHSET", bytes);
    };
    const Response answer = DescriptorUtil::getDescriptors(mSerial, "2.5.0", cache, reader, mMutex,
                                                           descriptors, "NOSUCHSET");
    EXPECT_EQ(answer.status(), NOT_FOUND);
    EXPECT_EQ(answer.errorText(), "Failed to read descriptors");
    EXPECT_TRUE(cache.empty());
    // A failed read returns before anything is kept: the cache stays empty and not even the store
    // folder is created.
    EXPECT_FALSE(fs::exists(mDir / "data" / "desc-store"));
}

}  // namespace
}  // namespace KDX
