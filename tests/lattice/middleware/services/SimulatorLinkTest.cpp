// The built-in services and the watch resources of the device simulator, read over a TCP link
// from this process's node, as the device service reads a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SimMetadata.h"
#include "SimulatorProcess.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/services/MetadataStreamParser.h"
#include "lattice/middleware/services/ServiceTestSupport.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/RoutingTable.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kLinkWait{5000};

template <typename Condition>
bool waitFor(Condition condition, milliseconds limit = kLinkWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

RouteState routeState(const std::string& serial) {
    RoutingTable& table = Lattice::getInstance().getCommunication()->getRoutingTable();
    LtRecursiveMutexLock(&table.getMutex());
    const RoutingTableEntry* entry = table.getEntry(KelvorSerial(serial.c_str()));
    const RouteState state =
        entry != nullptr ? static_cast<RouteState>(entry->routeState) : ROUTE_STATE_NOT_USED;
    LtRecursiveMutexUnlock(&table.getMutex());
    return state;
}

// A simulator of its own (folder, serial, port) per test, this node linked to it by TCP.
class SimulatorLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid()) + "X" + std::to_string(++counter);
        mSerial = "SL" + tag;
        mRoot = fs::temp_directory_path() / ("kdx-simlink-" + tag);
        fs::create_directories(mRoot / "work");
        mPort = freePort(SOCK_STREAM);
        ASSERT_TRUE(startSimulator(mSimulator, mSerial, mPort, mSimulatorArguments));
        ASSERT_EQ(initialize("SIMLINK01", Config{}), 200u);
        onContext(kKdx, [&] { mPeer = std::make_unique<ServiceClient>(kKdx, SimMetadata); });
        mAdapter = linkTo(mSerial, mPort);
        ASSERT_NE(mAdapter, nullptr);
        ASSERT_TRUE(waitFor([&] { return routeState(mSerial) == ROUTE_STATE_ESTABLISHED; }));
    }

    void TearDown() override {
        releaseOnContext(mPeer);
        if (mAdapter != nullptr) {
            mAdapter->disable(true);
            Communication::freeTcpIpClientInterface(mAdapter);
        }
        shutdown();
        if (mSimulator.running()) {
            EXPECT_EQ(mSimulator.stop(), 0);
        }
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }

    bool startSimulator(SimulatorProcess& simulator, const std::string& serial,
                        std::uint16_t port, const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{"--serial", serial, "--port", std::to_string(port)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.insert(arguments.end(), {"--fsroot", (mRoot / serial / "fsroot/").string()});
        return simulator.start(arguments, (mRoot / "work").string());
    }

    static CommAdapter* linkTo(const std::string& serial, std::uint16_t port) {
        CommAdapter* adapter = Communication::createTcpIpClientInterface();
        RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        if (adapter != nullptr &&
            (adapter->addRoute(address.c_str(), serial.c_str(), 0, false, handle) != 200u ||
             adapter->enable() != 200u)) {
            Communication::freeTcpIpClientInterface(adapter);
            return nullptr;
        }
        return adapter;
    }

    std::string path(const std::string& resource) const { return "/net/" + mSerial + resource; }

    template <typename... Args>
    ServiceAnswer ask(const std::string& resource, std::uint8_t type, const Args&... args) {
        return mPeer->request(path(resource).c_str(), type, args...);
    }

    fs::path fsroot() const { return mRoot / mSerial / "fsroot"; }

    std::vector<std::string> mSimulatorArguments;
    std::string mSerial;
    fs::path mRoot;
    std::uint16_t mPort = 0;
    SimulatorProcess mSimulator;
    std::unique_ptr<ServiceClient> mPeer;
    CommAdapter* mAdapter = nullptr;
};

class Counting final : public services::IMetadataReceiver {
public:
    void onMetadataValue(const LT_RES::ExecutionContextMetadata&) override { ++counts[0]; }
    void onMetadataValue(const LT_RES::ResourceMetadata&) override { ++counts[1]; }
    void onMetadataValue(const LT_RES::OperationMetadata&) override { ++counts[2]; }
    void onMetadataValue(const LT_RES::ResponseMetadata&) override { ++counts[3]; }
    void onMetadataValue(const LT_RES::ParameterMetadata&) override { ++counts[4]; }
    void onMetadataValue(const LT_RES::DataTypeMetadata&) override { ++counts[5]; }
    void onMetadataValue(const LT_RES::SecurityTagMetadata&) override { ++counts[6]; }
    void onMetadataValue(const LT_RES::StringMetadata&) override { ++counts[7]; }
    std::size_t counts[8] = {};
};

bool contains(const std::vector<std::string>& fields, const std::string& text) {
    return std::find(fields.begin(), fields.end(), text) != fields.end();
}

TEST_F(SimulatorLinkTest, PeerReadsInfoTimeMetadataAndModulesOverTheLink) {
    ServiceAnswer a = ask("/Lattice/Info", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields, (std::vector<std::string>{"1", "4.1.2-00000000", "1", "9", "1", "9"}));

    a = ask("/Lattice/Time", REQUEST_SUBSCRIBE);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.type, INT64);
    ASSERT_TRUE(mPeer->waitForNotifications(1));
    EXPECT_GE(mPeer->notifications()[0].number, a.number);
    EXPECT_EQ(ask("/Lattice/Time", REQUEST_UNSUBSCRIBE).result, 200u);

    // The whole stream parses into the simulator's metadata, its own resources and types too.
    Counting receiver;
    services::MetadataStreamParser parser(nullptr, SimMetadata);
    a = ask("/Meta/MetadataStream", REQUEST_GET);
    const std::uint16_t owner = a.requestId;
    for (int chunks = 0; a.result == 100u && chunks < 500; ++chunks) {
        const std::uint8_t* data = a.bytes.data();
        std::size_t length = a.bytes.size();
        ASSERT_TRUE(parser.deserializeFromBuffer(receiver, data, length));
        a = ask("/Meta/MetadataStream", REQUEST_GET, owner);
    }
    ASSERT_EQ(a.result, 200u);
    const std::uint8_t* data = a.bytes.data();
    std::size_t length = a.bytes.size();
    ASSERT_TRUE(parser.deserializeFromBuffer(receiver, data, length));
    EXPECT_TRUE(parser.isComplete());
    const metadata::Header& header = *SimMetadata.getHeader();
    // The simulator's /peer subtree and its own contexts come on top of the built-in map.
    EXPECT_GE(receiver.counts[1], header.resourceCount);
    EXPECT_GE(receiver.counts[5], header.dataTypeCount);
    EXPECT_GE(receiver.counts[7], SimMetadata.countNumberOfStrings());

    a = ask("/Lattice/System/Launcher", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_TRUE(contains(a.fields, "LtSrv"));
    EXPECT_TRUE(contains(a.fields, "StartupProvider"));
    EXPECT_TRUE(contains(a.fields, "BypassProvider"));

    // Every /Meta request above was counted.
    a = ask("/Sim/MetaRequests", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_GE(a.number, 2);
}

// The simulator keeps a route to a second one, which goes and comes back.
class SimulatorRouteTest : public SimulatorLinkTest {
protected:
    void SetUp() override {
        mOther = "SR" + std::to_string(getpid());
        mOtherPort = freePort(SOCK_STREAM);
        mRoot = fs::temp_directory_path() / ("kdx-simroute-" + std::to_string(getpid()));
        fs::create_directories(mRoot / "work");
        ASSERT_TRUE(startSimulator(mSecond, mOther, mOtherPort));
        mSimulatorArguments = {"--link", mOther + "@127.0.0.1:" + std::to_string(mOtherPort),
                               "--reconnect-ms", "200", "--keepalive-ms", "300",
                               "--liveness-ms", "1200"};
        SimulatorLinkTest::SetUp();
    }
    void TearDown() override {
        SimulatorLinkTest::TearDown();
        mSecond.stop();
        std::error_code ignored;
        fs::remove_all(fs::temp_directory_path() / ("kdx-simroute-" + std::to_string(getpid())),
                       ignored);
    }

    // The notification about the other node of that type (0 NEW, 1 LOST), if one came.
    bool notified(std::int64_t type, std::int64_t* latticeId = nullptr) {
        for (const ServiceAnswer& n : mPeer->notifications()) {
            if (n.text == mOther && n.parameters.size() > 1 && n.parameters[0] == type) {
                if (latticeId != nullptr) {
                    *latticeId = n.parameters[1];
                }
                return true;
            }
        }
        return false;
    }

    std::string mOther;
    std::uint16_t mOtherPort = 0;
    SimulatorProcess mSecond;
};

TEST_F(SimulatorRouteTest, RouteChangesReachNetSubscribersAndSubscriptionsAreListed) {
    ASSERT_EQ(ask("/Net", REQUEST_SUBSCRIBE).result, 200u);
    // The simulator lists both its routes.
    ServiceAnswer a = ask("/Net", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_TRUE(contains(a.fields, "SIMLINK01"));
    EXPECT_TRUE(contains(a.fields, mOther));

    mSecond.stop();
    ASSERT_TRUE(waitFor([&] { return notified(1); }));
    ASSERT_TRUE(startSimulator(mSecond, mOther, mOtherPort));
    std::int64_t latticeId = -1;
    ASSERT_TRUE(waitFor([&] { return notified(0, &latticeId); }));

    // The entry of the new route, as the simulator reads it.
    a = ask("/Net/Info", REQUEST_GET, static_cast<std::uint8_t>(latticeId));
    ASSERT_EQ(a.result, 200u);
    ASSERT_GT(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[1], mOther);

    a = ask("/Lattice/Info/Subscriptions", REQUEST_GET, "/Net");
    ASSERT_EQ(a.result, 200u);
    ASSERT_GT(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[1], "1");  // ours, live
}

}  // namespace
}  // namespace lattice::test
