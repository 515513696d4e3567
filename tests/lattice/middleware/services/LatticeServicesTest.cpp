// The built-in services as a peer of the node sees them.
#include "lattice/middleware/services/LatticeServicesInstance.h"
#include "lattice/middleware/services/LaunchableModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/services/MetadataStreamParser.h"
#include "lattice/middleware/services/ServiceTestSupport.h"
#include "lattice/middleware/services/StartupClient.h"
#include "lattice/middleware/transport/CommAdapterFakes.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {
namespace {

using services::LatticeServicesInstance;

// Runs the built-in services inside a started middleware and talks to them through a client in the
// kKdx context. The services object has to exist before the start command names it, and the
// teardown undoes the steps from the client inwards, ending with the middleware.
class LatticeServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initialize("SERVICES1", Config{}), 200u);
        mServices = std::make_unique<LatticeServicesInstance>();
        // The list of names has no count, so the null pointer marks its end.
        const char* const names[] = {LatticeServicesInstance::LAUNCHABLE_NAME, nullptr};
        ASSERT_EQ(services::startupCommand(names, MODULE_COMMAND_START), 200u);
        onContext(kKdx, [&] { mPeer = std::make_unique<ServiceClient>(kKdx); });
    }
    void TearDown() override {
        // The client goes first, in the context it was created in, while the middleware it is
        // attached to still runs.
        releaseOnContext(mPeer);
        if (mAdapter != nullptr) {
            // Only the routing test makes an adapter. Its routes are removed before the reference
            // is dropped, so that the routing table keeps none that lead to it.
            mAdapter->removeRoutes();
            mAdapter->releaseReference();
        }
        const char* const names[] = {LatticeServicesInstance::LAUNCHABLE_NAME, nullptr};
        // A test may have freed the services itself; there is then nothing left to deinitialize.
        if (mServices != nullptr) {
            EXPECT_EQ(services::startupCommand(names, MODULE_COMMAND_DEINITIALIZE), 200u);
        }
        mServices.reset();
        shutdown();
    }

    std::unique_ptr<LatticeServicesInstance> mServices;
    std::unique_ptr<ServiceClient> mPeer;
    FakeAdapter* mAdapter = nullptr;
};

TEST_F(LatticeServicesTest, PeerReadsInfoTimeMetadataAndModules) {
    ServiceAnswer a = mPeer->get("/Lattice/Info");
    ASSERT_EQ(a.result, 200u);
    // Values stand at the odd indexes, each preceded by a "1"; later checks pick out fields[1] or
    // fields[5] for that reason.
    EXPECT_EQ(a.fields, (std::vector<std::string>{"1", "4.1.2-00000000", "1", "9", "1", "9"}));

    // Taken before the request, so it is a lower bound for the time in the answer, just as that
    // answer is one for the first notification.
    const std::int64_t before = static_cast<std::int64_t>(LtTimeGet());
    a = mPeer->request("/Lattice/Time", REQUEST_SUBSCRIBE);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.type, INT64);
    EXPECT_GE(a.number, before);
    ASSERT_TRUE(mPeer->waitForNotifications(1));
    EXPECT_GE(mPeer->notifications()[0].number, a.number);
    EXPECT_EQ(mPeer->request("/Lattice/Time", REQUEST_UNSUBSCRIBE).result, 200u);

    Counting receiver;
    services::MetadataStreamParser parser(nullptr, LtMetadata);
    a = mPeer->get("/Meta/MetadataStream");
    // The first answer's request id identifies the stream. Each later request has to pass it, or
    // the provider treats the request as an attempt to open a second stream.
    const std::uint16_t owner = a.requestId;
    // Result 100 means that more chunks follow. The limit of 500 ends the test if the stream never
    // finishes.
    for (int chunks = 0; a.result == 100u && chunks < 500; ++chunks) {
        const std::uint8_t* data = a.bytes.data();
        std::size_t length = a.bytes.size();
        ASSERT_TRUE(parser.deserializeFromBuffer(receiver, data, length));
        a = mPeer->get("/Meta/MetadataStream", owner);
    }
    ASSERT_EQ(a.result, 200u);
    // The chunk that arrives with 200 still carries records, so it has to be parsed after the loop
    // before the totals are compared.
    const std::uint8_t* data = a.bytes.data();
    std::size_t length = a.bytes.size();
    ASSERT_TRUE(parser.deserializeFromBuffer(receiver, data, length));
    EXPECT_TRUE(parser.isComplete());
    const metadata::Header& header = *LtMetadata.getHeader();
    EXPECT_EQ(receiver.counts[1], header.resourceCount);
    EXPECT_EQ(receiver.counts[5], header.dataTypeCount);
    EXPECT_EQ(receiver.counts[7], LtMetadata.countNumberOfStrings());

    a = mPeer->get("/Lattice/System/Launcher");
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields, (std::vector<std::string>{"1", "2", "1", "LtSrv", "1", "2", "1",
                                                  "StartupProvider", "1", "2"}));
}

TEST_F(LatticeServicesTest, RoutesReachNetSubscribersAndSubscriptionsAreListed) {
    ASSERT_EQ(mPeer->request("/Net", REQUEST_SUBSCRIBE).result, 200u);
    LatticeCommunication* communication = Lattice::getInstance().getCommunication();
    mAdapter = new FakeAdapter(*communication);
    RoutingTable& table = communication->getRoutingTable();
    RoutingTableEntry* entry =
        table.getEntry(mAdapter->addRoute(KelvorSerial("DEVICE7"), addressOf('d'), 0, false));
    ASSERT_NE(entry, nullptr);
    // Both steps happen under the table's mutex, so no other holder of it can find the entry with
    // its timer off but not yet established. The timer is disarmed first because the test sets the
    // route's state by hand.
    LtRecursiveMutexLock(&table.getMutex());
    entry->disarmTimer();
    table.changeState(*entry, ROUTE_STATE_ESTABLISHED);
    LtRecursiveMutexUnlock(&table.getMutex());

    // Establishing the route is what triggers this notification; its text is the serial number of
    // the remote node.
    ASSERT_TRUE(mPeer->waitForNotifications(1));
    EXPECT_EQ(mPeer->notifications()[0].text, "DEVICE7");
    // The second argument selects the route by the id the remote node has in the local scope.
    ServiceAnswer a = mPeer->get("/Net/Info", entry->remoteLatticeIdInLocalScope);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields[1], "DEVICE7");

    a = mPeer->get("/Lattice/Info/Subscriptions", "/Net");
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields[1], "1");
    // The subscription listed for "/Net" is the one made at the top of this test, recognized by
    // the peer's own client id.
    EXPECT_EQ(a.fields[5], std::to_string(mPeer->getLocalClientId()));
}

TEST_F(LatticeServicesTest, NoResourceStaysRegisteredOnceTheServicesAreGone) {
    const char* const names[] = {LatticeServicesInstance::LAUNCHABLE_NAME, nullptr};
    ASSERT_EQ(services::startupCommand(names, MODULE_COMMAND_DEINITIALIZE), 200u);
    // What the middleware answers for a resource that nobody serves.
    EXPECT_EQ(mPeer->get("/Lattice/Info").result, 503u);
    mServices.reset();
    // Made again and freed without ever being started.
    mServices = std::make_unique<LatticeServicesInstance>();
    mServices.reset();
    EXPECT_EQ(mPeer->get("/Lattice/System/Launcher").result, 503u);
    EXPECT_EQ(mPeer->get("/Meta/Hash").result, 503u);
}

}  // namespace
}  // namespace lattice::test
