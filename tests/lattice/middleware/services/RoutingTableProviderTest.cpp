/*
 * Drives a RoutingTableProvider by moving routes between states in the routing table and checks
 * what a subscriber and a reader of /Net get back. The fixture runs a whole node: the provider
 * lives on the kApplication context, a ServiceClient on kKdx, and routes come from a fake adapter.
 * A test calls start(), subscribes, adds a peer and then changes its state with setState(); the
 * notifications reach the client's list later, on another context, so the tests wait for a count
 * before they look at the contents.
 */
#include "lattice/middleware/services/RoutingTableProvider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/services/ServiceTestSupport.h"
#include "lattice/middleware/transport/CommAdapterFakes.h"

namespace lattice::test {
namespace {

using services::RoutingTableProvider;

class RoutingTableProviderTest : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp(), so that a test can pass its own Config; the
    // overflow test needs a smaller routing table before the node is initialized.
    void start(Config config = Config{}) {
        ASSERT_EQ(initialize("RTP1", config), 200u);
        mCommunication = Lattice::getInstance().getCommunication();
        ASSERT_NE(mCommunication, nullptr);
        // Never enabled: its routes are driven by the test alone.
        mAdapter = new FakeAdapter(*mCommunication);
        // Provider and client are created on the context they belong to, and TearDown() releases
        // them there too.
        onContext(kApplication, [&] {
            mProvider = std::make_unique<RoutingTableProvider>();
            ASSERT_EQ(mProvider->initSubmodule(), 200u);
        });
        onContext(kKdx, [&] { mClient = std::make_unique<ServiceClient>(kKdx); });
    }
    // Undoes start() in reverse: the client, then the provider, then the adapter with its routes,
    // and the node last. The null checks cover a start() that stopped at a failed assertion before
    // it had created everything.
    void TearDown() override {
        releaseOnContext(mClient);
        if (mProvider != nullptr) {
            onContext(kApplication, [&] { mProvider.reset(); });
        }
        if (mAdapter != nullptr) {
            mAdapter->removeRoutes();
            mAdapter->releaseReference();
        }
        shutdown();
    }

    RoutingTableEntry* addPeer(const char* serial, std::uint8_t address) {
        RoutingTableEntryHandle handle =
            mAdapter->addRoute(KelvorSerial(serial), addressOf(address), 0, false);
        return mCommunication->getRoutingTable().getEntry(handle);
    }
    void setState(RoutingTableEntry& entry, RouteState state) {
        RoutingTable& table = mCommunication->getRoutingTable();
        // Disarming the timer and changing the state happen under one hold of the table's mutex,
        // so a thread that takes the same mutex can't act on the route between the two steps.
        LtRecursiveMutexLock(&table.getMutex());
        // Unsupervised: the state machine leaves the route where the test puts it.
        entry.disarmTimer();
        table.changeState(entry, state);
        LtRecursiveMutexUnlock(&table.getMutex());
    }
    ServiceAnswer subscribeNet() { return mClient->request("/Net", REQUEST_SUBSCRIBE); }

    LatticeCommunication* mCommunication = nullptr;
    FakeAdapter* mAdapter = nullptr;
    std::unique_ptr<RoutingTableProvider> mProvider;
    std::unique_ptr<ServiceClient> mClient;
};

TEST_F(RoutingTableProviderTest, RouteChangesNotifySubscribersAndRaiseTheVersion) {
    start();
    ASSERT_EQ(subscribeNet().result, 200u);
    RoutingTableEntry* peer = addPeer("PEER01", 'a');
    ASSERT_NE(peer, nullptr);

    struct Case {
        RouteState from;
        RouteState to;
        int notification;  // -1: none
    };
    // The notification depends on the state the route leaves, not just on the new one: ERROR is
    // reported after CONNECTING but not after NOT_CONNECTED. Moving to a row's from state must
    // itself be silent; the second row starts at ESTABLISHED, where the first one left the route.
    const Case cases[] = {
        {ROUTE_STATE_CONNECTING, ROUTE_STATE_ESTABLISHED,
         RoutingTableProvider::ROUTE_NOTIFICATION_NEW},
        {ROUTE_STATE_ESTABLISHED, ROUTE_STATE_DISCONNECTING,
         RoutingTableProvider::ROUTE_NOTIFICATION_LOST},
        {ROUTE_STATE_CONNECTING, ROUTE_STATE_ERROR, RoutingTableProvider::ROUTE_NOTIFICATION_ERROR},
        {ROUTE_STATE_NOT_CONNECTED, ROUTE_STATE_ERROR, -1},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        setState(*peer, c.from);
        // Read after the move to the from state, so that one change is measured. The cast lets the
        // 8-bit version wrap from 255 to 0. The comparison doesn't wait, so the version has to
        // rise within the state change and not when the notification goes out.
        const std::uint8_t before = mProvider->getVersion();
        setState(*peer, c.to);
        EXPECT_EQ(mProvider->getVersion(), static_cast<std::uint8_t>(before + 1));
        if (c.notification < 0) {
            continue;
        }
        ++expected;
        ASSERT_TRUE(mClient->waitForNotifications(expected)) << int(c.to);
        const ServiceAnswer n = mClient->notifications()[expected - 1];
        EXPECT_EQ(n.text, "PEER01");
        EXPECT_EQ(n.parameters,
                  (std::vector<std::int64_t>{c.notification, peer->remoteLatticeIdInLocalScope}));
    }
    // The last case adds nothing (checked once more after the others had time to arrive).
    setState(*peer, ROUTE_STATE_ESTABLISHED);
    // This later notification serves as a barrier: three cases notified, so the list must now hold
    // exactly 4. A late one from the silent case would make it 5.
    ASSERT_TRUE(mClient->waitForNotifications(expected + 1));
    EXPECT_EQ(mClient->notifications().size(), expected + 1);
    EXPECT_EQ(mClient->notifications().back().parameters[0],
              RoutingTableProvider::ROUTE_NOTIFICATION_NEW);

    // GET /Net reports the version that all of these changes raised.
    const ServiceAnswer table = mClient->get("/Net");
    ASSERT_EQ(table.result, 200u);
    EXPECT_EQ(table.fields[1], std::to_string(mProvider->getVersion()));
}

TEST_F(RoutingTableProviderTest, ChangesFasterThanContextZeroAreAllPublished) {
    start();
    ASSERT_EQ(subscribeNet().result, 200u);
    RoutingTableEntry* peer = addPeer("PEER02", 'b');
    ASSERT_NE(peer, nullptr);
    // Context 0 is held while ten routes come and go: none of them is dropped.
    onContext(kApplication, [&] {
        // Five rounds of two changes make the ten notifications awaited below; the provider's
        // context is busy with this very loop until they have all been made.
        for (int i = 0; i < 5; ++i) {
            setState(*peer, ROUTE_STATE_ESTABLISHED);
            setState(*peer, ROUTE_STATE_DISCONNECTING);
        }
    });
    ASSERT_TRUE(mClient->waitForNotifications(10));
    // The capacity is twice the table size plus one, as in the overflow test, where a table of 2
    // gives 5.
    EXPECT_EQ(mProvider->getRingCapacity(), 2u * 64u + 1u);
}

TEST_F(RoutingTableProviderTest, OverflowBeyondTheRingIsReportedNotSilent) {
    Config config;
    config.mRoutingTableSize = 2;
    start(config);
    gSystemEventEnabled[COMM][ERR] = true;
    DebugCapture capture;
    ASSERT_EQ(subscribeNet().result, 200u);
    RoutingTableEntry* peer = addPeer("PEER03", 'c');
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(mProvider->getRingCapacity(), 5u);
    onContext(kApplication, [&] {
        // Six changes meet a ring of capacity 5 that can't be emptied meanwhile, so some must be
        // lost. The test asks for four that still arrive and for a line in the log about the rest.
        for (int i = 0; i < 3; ++i) {
            setState(*peer, ROUTE_STATE_ESTABLISHED);
            setState(*peer, ROUTE_STATE_DISCONNECTING);
        }
    });
    ASSERT_TRUE(mClient->waitForNotifications(4));
    bool reported = false;
    for (const std::string& line : capture.take()) {
        reported = reported || line.find("Route notifications lost") != std::string::npos;
    }
    EXPECT_TRUE(reported);
}

TEST_F(RoutingTableProviderTest, ListingPagesAndPerPeerQueries) {
    start();
    std::vector<RoutingTableEntry*> peers;
    for (int i = 0; i < 30; ++i) {
        const std::string serial = "P" + std::to_string(100 + i);
        RoutingTableEntry* peer = addPeer(serial.c_str(), static_cast<std::uint8_t>(i + 1));
        ASSERT_NE(peer, nullptr);
        setState(*peer, ROUTE_STATE_ESTABLISHED);
        peers.push_back(peer);
    }
    // Listed in id order, which the table hands out from the top.
    ServiceAnswer a = mClient->get("/Net");
    // 100 means that more pages follow. Field 4 is the number of routes on this page and field 5
    // the serial number of the first. Ids are given from the top downwards, so P129, added last,
    // has the lowest id and leads the list.
    ASSERT_EQ(a.result, 100u);
    EXPECT_EQ(a.fields[4], "26");
    EXPECT_EQ(a.fields[5], "P129");
    // The parameter is the position of the first route wanted: 30 routes less the 26 already
    // listed leave 4, ending with P100.
    a = mClient->get("/Net", std::uint32_t{26});
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields[4], "4");
    EXPECT_EQ(a.fields.back(), "P100");

    // Index 3 was added with serial number P103 and address byte 3 + 1 = 4, which the queries
    // below read back.
    const std::uint8_t id = peers[3]->remoteLatticeIdInLocalScope;
    a = mClient->get("/Net/Info", id);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.type, 269u);
    EXPECT_EQ(a.fields[1], "P103");
    EXPECT_EQ(a.fields[9], std::to_string(ROUTE_STATE_ESTABLISHED));
    EXPECT_EQ(a.fields[26], std::to_string(id));
    EXPECT_EQ(mClient->get("/Net/Info", std::uint8_t{1}).result, 204u);
    EXPECT_EQ(mClient->get("/Net/Info", std::uint8_t{200}).result, 416u);

    const std::string base = "/Net/Info/" + std::to_string(id);
    EXPECT_EQ(mClient->get((base + "/SerialNumber").c_str()).text, "P103");
    EXPECT_EQ(mClient->get((base + "/State").c_str()).number, ROUTE_STATE_ESTABLISHED);
    EXPECT_EQ(mClient->get((base + "/Address").c_str()).text, std::string(1, char(4)));
    EXPECT_EQ(mClient->get("/Net/Info/255/State").result, 416u);
    EXPECT_EQ(mClient->get("/Net/Info/255/SerialNumber").result, 416u);

    a = mClient->get("/Net/Adapter/1/Name");
    EXPECT_EQ(a.result, 200u);
    EXPECT_EQ(a.text, "Fake");
    EXPECT_EQ(mClient->get("/Net/Adapter/1/State").number, CommAdapter::ADAPTER_DISABLED);
    EXPECT_EQ(mClient->get("/Net/Adapter/9/Name").result, 416u);
}

}  // namespace
}  // namespace lattice::test
