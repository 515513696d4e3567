// The communication context against a scripted remote lattice speaking the wire bytes over
// real loopback sockets: handshake, requests and results both ways, subscriptions,
// don't-understand, keep-alive, liveness and reconnection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/engine/CommTestPeer.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/TcpReadProbe.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/SerialAdapter.h"
#include "lattice/middleware/transport/SerialLink.h"
#include "lattice/middleware/transport/TcpIpServer.h"
#include "platform/ltport/LtPort.h"
#include "platform/serial/PtyPair.h"

namespace lattice::test {
namespace {

using metadata::kNone;

// Also sent back by a peer in the UDP test, where a hello with this lattice's own serial must be
// refused.
constexpr const char* kOwnSerial = "COMMTEST1";

// Serves the one resource the peers ask for: a GET is answered at once from mValue, and update
// pushes a notification to subscribers.
class ValueProvider : public ResourceProvider {
public:
    ValueProvider() : ResourceProvider("value", kKdx) {}

    // Keeps the id of the lattice that went away. The test thread polls it while the call arrives
    // elsewhere, hence the atomic; 0 means no loss was reported.
    void onRemoteLatticeDisconnected(std::uint8_t latticeId) override { mLost = latticeId; }

    void onGetRequest(Request& request, const ParameterList&) override {
        returnResultInternal(request, 200, Value(INT32, Value::kLocalFlags, 0, &mValue));
    }
    // To be run on the kdx context, as the tests do through onContext. The number goes into a
    // member of its own, so a notification of 99 leaves the 7 that a GET answers untouched.
    Result update(std::uint16_t resource, std::int32_t value) {
        mUpdate = value;
        return updateResourceInternal(resource, Value(INT32, Value::kLocalFlags, 0, &mUpdate),
                                      ParameterList::Empty);
    }

    std::int32_t mValue = 7;
    std::int32_t mUpdate = 0;
    std::atomic<std::uint8_t> mLost{0};
};

// An adapter is disabled before its reference is given up, so that it stops working its routes
// first. Calling releaseReference alone would skip that step.
struct AdapterDeleter {
    void operator()(CommAdapter* adapter) const {
        adapter->disable(true);
        adapter->releaseReference();
    }
};
using AdapterPtr = std::unique_ptr<CommAdapter, AdapterDeleter>;

// Builds a small lattice with the single resource /kdx/value and plays the remote side over real
// sockets. The timings are cut to fractions of a second so that keep-alive, liveness and
// reconnection can be seen within a test.
class CommPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Turns on logging for the communication component; the liveness and UDP tests search the
        // captured lines for its messages. TearDown sets it back to 0.
        LtSetSystemEventLogging(COMM, 2);
        ASSERT_EQ(lattice::initialize(kOwnSerial, Config()), 200u);
        MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
        // The strings become the context records further down, in this same order: application,
        // kdx, kdxtest, syncclient.
        const std::uint16_t names[] = {builder.addString("application"), builder.addString("kdx"),
                                       builder.addString("kdxtest"),
                                       builder.addString("syncclient")};
        const std::uint16_t ok = builder.addResponseList(builder.addResponse(200, INT32));
        const std::uint16_t get =
            builder.addOperation(metadata::OPERATION_GET, builder.addParameterList(), ok, 0x1);
        // Subscribing is answered with 200 and no value; the INT32 values follow later as
        // notifications.
        const std::uint16_t sub = builder.addOperation(
            metadata::OPERATION_SUBSCRIBE, builder.addParameterList(),
            builder.addResponseList(builder.addResponse(200, kNone),
                                    builder.addNotification(INT32, builder.addParameterList())),
            0x1);
        // The list has a fixed place for each kind of operation, and kNone fills the places the
        // resource does not support.
        const std::uint16_t ops = builder.addOperationList(get, kNone, kNone, kNone, sub, kNone);
        // Root, then kdx, then value: this nesting is what makes the path "/kdx/value" resolve in
        // the peer's requests.
        const std::uint16_t root = builder.addRoot();
        const std::uint16_t kdx =
            builder.addResource(builder.addString("kdx"), kKdx, root, kNone, 0, kNone);
        // Keeps the id the builder assigned, which the provider registers below and the request
        // test compares with the id the peer is given.
        mValue = builder.addResource(builder.addString("value"), kKdx, kdx, ops, 0, kNone);
        std::unique_ptr<DynamicMetadataMap> built = builder.finish();
        ASSERT_NE(built, nullptr);
        mWords =
            withContexts(*built, {contextRecord(names[0], 0, 0), contextRecord(names[1], 0, 0),
                                  contextRecord(names[2], 0, 0), contextRecord(names[3], 0, 0)});
        // The map is built on the words' own memory, and its size is in bytes, four to a word.
        // mWords must therefore not be resized or destroyed while the map is in use; it is
        // declared ahead of mMap, so it is destroyed after it.
        mMap = std::make_unique<MetadataMap>(mWords.data(), mWords.size() * 4);
        ASSERT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *mMap), 200u);
        mProvider = std::make_unique<ValueProvider>();
        // The provider belongs to the kdx context, so its resource is registered while running on
        // that context.
        onContext(kKdx, [&] { EXPECT_EQ(mProvider->registerProviderResources(1, &mValue), 200u); });
        // Comes after initialize, since the communication object is fetched from the running
        // instance.
        comm().setTimingForTest(kKeepAliveMs, kLivenessMs, kReconnectMs);
    }

    // The adapter goes first, while the lattice is still up, then client and provider on their own
    // contexts. Shutdown comes last because the steps before it need the instance and its
    // contexts.
    void TearDown() override {
        mAdapter.reset();
        releaseOnContext(mClient);
        releaseOnContext(mProvider);
        lattice::shutdown();
        LtSetSystemEventLogging(COMM, 0);
    }

    static LatticeCommunication& comm() { return *Lattice::getInstance().getCommunication(); }

    // The state of the route to a serial; NOT_USED when there is none.
    static RouteState stateOf(const char* serial) {
        KelvorSerial wanted;
        wanted.reset(serial);
        RoutingTable& table = comm().getRoutingTable();
        // The state is copied out under the table's lock, because the communication side can
        // change or free the entry once the lock is released.
        LtRecursiveMutexLock(&table.getMutex());
        const RoutingTableEntry* entry = table.getEntry(wanted);
        const RouteState state = entry != nullptr ? entry->routeState : ROUTE_STATE_NOT_USED;
        LtRecursiveMutexUnlock(&table.getMutex());
        return state;
    }

    static std::size_t routeCount() {
        RoutingTable& table = comm().getRoutingTable();
        std::size_t count = 0;
        LtRecursiveMutexLock(&table.getMutex());
        // Ids start at 1. The counter is wider than the 8-bit id, because an 8-bit one would wrap
        // to 0 after 255 and the loop could not end on a table of that size.
        for (std::uint16_t id = 1; id <= table.getSize(); ++id) {
            count += table.getEntry(static_cast<std::uint8_t>(id)) != nullptr ? 1 : 0;
        }
        LtRecursiveMutexUnlock(&table.getMutex());
        return count;
    }

    // A TCP client route to the listener, through its hello, up to ESTABLISHED.
    PeerSocket establishTcp(PeerListener& listener, const char* serial) {
        // The route is added along with the adapter. Once an adapter exists, a further call
        // accepts another connection but adds no route for a new serial.
        if (!mAdapter) {
            mAdapter.reset(Communication::createTcpIpClientInterface());
            RoutingTableEntryHandle handle;
            const std::string address = "127.0.0.1:" + std::to_string(listener.port());
            EXPECT_EQ(200u, mAdapter->addRoute(address.c_str(), serial, 0, false, handle));
            EXPECT_EQ(200u, mAdapter->enable());
        }
        PeerSocket link = listener.accept();
        EXPECT_TRUE(link.isOpen());
        const Bytes hello = link.readFrameOfType(18);
        // 38 bytes are the 6-byte header and the 32-byte hello body.
        EXPECT_EQ(38u, hello.size());
        // Type 18 is the hello and type 19 its acknowledgement. The route becomes ESTABLISHED
        // after the acknowledgement, which is handled on another thread, hence the polling.
        EXPECT_TRUE(link.sendAll(helloFrame(19, serial)));
        EXPECT_TRUE(eventually([&] { return stateOf(serial) == ROUTE_STATE_ESTABLISHED; }));
        return link;
    }

    // Meant to be called once in a test: a second call would destroy the first client here, off
    // its context, and leave earlier references dangling.
    RecordingClient& client() {
        mClient = std::make_unique<RecordingClient>(kApplication);
        return *mClient;
    }

    static constexpr std::uint32_t kKeepAliveMs = 300;
    // Four keep-alive periods, so a silent peer is sent keep-alives before its route is given up.
    static constexpr std::uint32_t kLivenessMs = 1200;
    static constexpr std::uint32_t kReconnectMs = 300;

    // The metadata words that mMap reads in place.
    std::vector<std::uint32_t> mWords;
    std::unique_ptr<MetadataMap> mMap;
    std::unique_ptr<ValueProvider> mProvider;
    std::unique_ptr<RecordingClient> mClient;
    AdapterPtr mAdapter;
    // The resource's local id, not the number it serves; that one is the provider's own mValue.
    std::uint16_t mValue = 0;
    // Together these speak for the remote lattice: one builds the frames it sends, the other takes
    // apart those it receives.
    Encoder mEncoder;
    Decoder mDecoder;
};

// Goes through the handshake by hand instead of using establishTcp, so that the hello and the
// state before the acknowledgement can be looked at.
TEST_F(CommPeerTest, TcpHandshakeCarriesTheWireHelloAndReachesEstablished) {
    PeerListener listener;
    mAdapter.reset(Communication::createTcpIpClientInterface());
    RoutingTableEntryHandle handle;
    const std::string address = "127.0.0.1:" + std::to_string(listener.port());
    ASSERT_EQ(200u, mAdapter->addRoute(address.c_str(), "PEER01", 0, false, handle));
    ASSERT_EQ(200u, mAdapter->enable());

    PeerSocket link = listener.accept();
    ASSERT_TRUE(link.isOpen());
    const Bytes frame = link.readFrameOfType(18);
    ASSERT_EQ(38u, frame.size());
    EXPECT_EQ(0, DataMessageHeader::getRequestId(frame.data()));
    HelloMessage hello;
    // The body begins after the 6 header bytes.
    ASSERT_TRUE(HelloMessage::read(frame.data() + 6, 32, hello));
    EXPECT_EQ(9, hello.version);
    EXPECT_EQ(9, hello.highestVersion);
    // The hello tells the peer the id this side gave the route. The acknowledgement below does the
    // same in the other direction.
    EXPECT_EQ(handle.getId(), hello.routeByte);
    EXPECT_TRUE(hello.serial == kOwnSerial);
    EXPECT_EQ(Bytes({4, 1, 2, 0, 0, 0, 0, 0}),
              Bytes(hello.latticeVersion, hello.latticeVersion + 8));
    EXPECT_EQ(HelloMessage::linkFlagsOf(CommAdapter::Traits::kInitiator), hello.linkFlags);
    // The peer has not answered yet, so the route must not count as established.
    EXPECT_EQ(ROUTE_STATE_HANDSHAKING, stateOf("PEER01"));

    // The last two arguments are link flags 0 and lattice id 7. The 7 reappears below as the id
    // this lattice has in the peer's scope.
    ASSERT_TRUE(link.sendAll(helloFrame(19, "PEER01", 9, 9, 0, 7)));
    ASSERT_TRUE(eventually([&] { return stateOf("PEER01") == ROUTE_STATE_ESTABLISHED; }));
    RoutingTable& table = comm().getRoutingTable();
    // The entry is looked at directly, so the lock is held for as long as the pointer is used.
    LtRecursiveMutexLock(&table.getMutex());
    const RoutingTableEntry* entry = table.getEntry(handle);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(9, entry->protocolVersion);
    EXPECT_EQ(7, entry->localLatticeIdInRemoteScope);
    // The peer's flags 0: supervise with keep-alive, and it may be reconnected.
    EXPECT_EQ(RoutingTableEntry::kFlagKeepAlive | RoutingTableEntry::kFlagInitiator |
                  RoutingTableEntry::kFlagPeerReconnects,
              entry->flags & 0x0F);
    LtRecursiveMutexUnlock(&table.getMutex());
}

TEST_F(CommPeerTest, PeerRequestsReachTheProviderAndUnknownContextsGetDontUnderstand) {
    PeerListener listener;
    PeerSocket link = establishTcp(listener, "PEER02");
    // The 5 is the local client id. It must come back in the refusal and in the notification,
    // since the peer uses it to find its own client.
    const ClientId peerClient(5, 0, 3, 0);

    // Path to resource id, then a GET of it; the GET's frame arrives in three pieces, and the
    // subscription travels in one write with another request behind it.
    ASSERT_TRUE(link.sendAll(mEncoder.getResource(11, "/kdx/value", peerClient)));
    Decoded found = mDecoder.decode(link.readFrameOfType(2));
    ASSERT_EQ(Decoded::RESULT, found.kind);
    EXPECT_EQ(11, found.requestId);
    EXPECT_EQ(200u, found.result);
    EXPECT_EQ(mValue, found.resourceId.getLocalResourceId());

    const Bytes get = mEncoder.request(REQUEST_GET, 12, peerClient, found.resourceId);
    // The first three bytes are half of the 6-byte header, so the receiver has to keep an
    // incomplete header between reads.
    ASSERT_TRUE(link.sendAll(Bytes(get.begin(), get.begin() + 3)));
    // Without these waits TCP could join the pieces, and the receiver would read a whole frame at
    // once.
    ASSERT_TRUE(waitUntilOtherEndHasRead(link.fd())) << "part of a header read alone";
    ASSERT_TRUE(link.sendAll(Bytes(get.begin() + 3, get.end() - 1)));
    ASSERT_TRUE(waitUntilOtherEndHasRead(link.fd())) << "a frame but its last byte read";
    ASSERT_TRUE(link.sendAll(Bytes(get.end() - 1, get.end())));
    Decoded answer = mDecoder.decode(link.readFrameOfType(5));
    ASSERT_EQ(Decoded::RESULT, answer.kind);
    EXPECT_EQ(12, answer.requestId);
    EXPECT_EQ(200u, answer.result);
    EXPECT_EQ(7, answer.value);

    // A GET for a resource of a context this lattice does not have.
    Bytes both = mEncoder.request(REQUEST_SUBSCRIBE, 13, peerClient, found.resourceId);
    // Context 9 has no counterpart among the four contexts of this lattice, so no provider can be
    // asked.
    const Bytes unknown =
        mEncoder.request(REQUEST_GET, 77, peerClient, ResourceId(0x0101, 0, 9, 0));
    both.insert(both.end(), unknown.begin(), unknown.end());
    // Both frames go out in one write, so the receiver has to go on with the bytes left over after
    // the first frame.
    ASSERT_TRUE(link.sendAll(both));
    const Bytes refused = link.readFrameOfType(26);
    ASSERT_EQ(12u, refused.size());
    EXPECT_EQ(77, DataMessageHeader::getRequestId(refused.data()));
    // Numbers are sent low byte first: F5 01 is 0x01F5, or 501, and 5, 0 is the client id 5 of the
    // request.
    EXPECT_EQ(Bytes({0xF5, 0x01, 5, 0, 0, 0}), Bytes(refused.begin() + 6, refused.end()));
    Decoded subscribed = mDecoder.decode(link.readFrameOfType(8));
    ASSERT_EQ(Decoded::RESULT, subscribed.kind);
    EXPECT_EQ(200u, subscribed.result);

    // The subscription delivers the provider's updates to the peer.
    onContext(kKdx, [&] { mProvider->update(mValue, 99); });
    Decoded notified = mDecoder.decode(link.readFrameOfType(1));
    ASSERT_EQ(Decoded::NOTIFY, notified.kind);
    // 99 is the number passed to update; a GET would still have given 7.
    EXPECT_EQ(99, notified.value);
    EXPECT_EQ(5, notified.clientId.getLocalClientId());

    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    comm().getStats(sent, received);
    EXPECT_GT(sent, 0u);
    EXPECT_GT(received, 0u);
}

TEST_F(CommPeerTest, LocalClientReachesTheRemoteProviderThroughNetPath) {
    PeerListener listener;
    PeerSocket link = establishTcp(listener, "PEER03");
    RecordingClient& app = client();

    // 202 means the request was accepted and the answer will follow through the client. The peer
    // is sent the path without its "/net/PEER03" part.
    onContext(kApplication, [&] { EXPECT_EQ(202u, app.asyncGetResource("/net/PEER03/dev/x")); });
    Decoded asked = mDecoder.decode(link.readFrameOfType(10));
    ASSERT_EQ(Decoded::GET_RESOURCE, asked.kind);
    EXPECT_EQ("/dev/x", asked.path);
    // The peer names the resource in its own scope, with lattice id 0. On arrival the id must
    // point at the peer instead, which is why a lattice id other than 0 is expected below.
    ASSERT_TRUE(link.sendAll(mEncoder.result(REQUEST_GET_RESOURCE, asked.requestId, asked.clientId,
                                             ResourceId(0x0102, 0, 1, 0), 200, 0)));
    ASSERT_TRUE(app.waitForAnswers(1));
    // Kept as a copy, because the resolved id is needed for the requests that follow.
    const RecordingClient::Answer resolved = app.answers()[0];
    EXPECT_EQ(200u, resolved.result);
    EXPECT_EQ(0x0102, resolved.resourceId.getLocalResourceId());
    EXPECT_NE(0, resolved.resourceId.getLatticeId());

    onContext(kApplication, [&] {
        EXPECT_EQ(202u, app.asyncRequest(resolved.resourceId, REQUEST_GET,
                                         ResourceClient_AsyncRequestOptions::Empty));
    });
    Decoded request = mDecoder.decode(link.readFrameOfType(13));
    ASSERT_EQ(Decoded::PROVIDER_REQUEST, request.kind);
    EXPECT_EQ(0x0102, request.resourceId.getLocalResourceId());
    ASSERT_TRUE(link.sendAll(mEncoder.result(REQUEST_GET, request.requestId, request.clientId,
                                             request.resourceId, 200, 42)));
    // The count covers the whole test: the first answer was the path lookup, so this one is the
    // second.
    ASSERT_TRUE(app.waitForAnswers(2));
    EXPECT_EQ(200u, app.answers()[1].result);
    EXPECT_EQ(42, app.answers()[1].value);

    // Unanswered: the client hears 408 once the time-out passed, and a late result is dropped.
    ResourceClient_AsyncRequestOptions options;
    options.mTimeoutMs = 200;
    onContext(kApplication, [&] {
        EXPECT_EQ(202u, app.asyncRequest(resolved.resourceId, REQUEST_GET, options));
    });
    // The request still reaches the peer, and its ids are kept to build the result that comes too
    // late.
    Decoded late = mDecoder.decode(link.readFrameOfType(13));
    ASSERT_TRUE(app.waitForAnswers(3));
    EXPECT_EQ(408u, app.answers()[2].result);
    ASSERT_TRUE(link.sendAll(
        mEncoder.result(REQUEST_GET, late.requestId, late.clientId, late.resourceId, 200, 1)));
    // Nothing signals that a frame was dropped, so the test allows it time to arrive before
    // checking that the count is still 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(3u, app.answerCount());

    // A don't-understand answers the request with its result.
    onContext(kApplication, [&] {
        EXPECT_EQ(202u, app.asyncRequest(resolved.resourceId, REQUEST_GET,
                                         ResourceClient_AsyncRequestOptions::Empty));
    });
    Decoded refused = mDecoder.decode(link.readFrameOfType(13));
    const std::uint16_t localClient = refused.clientId.getLocalClientId();
    // The body is the result 0x01F5, 501, followed by the client id with its low byte first. The
    // request id in the header tells which request is refused.
    ASSERT_TRUE(link.sendAll(frameOf(26, refused.requestId,
                                     {0xF5, 0x01, static_cast<std::uint8_t>(localClient & 0xFF),
                                      static_cast<std::uint8_t>(localClient >> 8), 0, 0})));
    ASSERT_TRUE(app.waitForAnswers(4));
    EXPECT_EQ(501u, app.answers()[3].result);

    // Serials longer than 16 characters and unknown serials are answered to the client.
    onContext(kApplication, [&] {
        app.asyncGetResource("/Net/ABCDEFGHJKLMNPQRS/dev");
        app.asyncGetResource("/net/NOSUCH/dev");
    });
    // Neither path leads to a known route, so no peer is involved: the 17-character serial gives
    // 400 and the unknown one 404, in the order they were asked.
    ASSERT_TRUE(app.waitForAnswers(6));
    EXPECT_EQ(400u, app.answers()[4].result);
    EXPECT_EQ(404u, app.answers()[5].result);
}

// A serial device that stopped reading: its line fills, and the frame that does not fit fails
// within the line's write time-out with the route's error, rather than holding the one
// communication thread that every other route needs.
TEST_F(CommPeerTest, SerialPeerThatStopsReadingFailsItsRouteAndOtherRoutesGoOn) {
    // The scripted TCP peer sends no keep-alives: its route must outlive the test's waits.
    comm().setTimingForTest(kKeepAliveMs, 60000, kReconnectMs);
    // The adapter opens the slave side as its serial port, while the test holds the master side
    // and plays the device.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Short enough that the stalled write fails while the test waits for its answers.
    constexpr std::uint32_t kWriteTimeoutMs = 300;
    AdapterPtr serial(SerialAdapter::create(pty.slavePath().c_str(), 512000, LT_SERIAL_DATA_BITS_8,
                                            LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                            LT_SERIAL_FLOW_CONTROL_NONE, nullptr,
                                            kWriteTimeoutMs));
    ASSERT_TRUE(serial);
    RoutingTableEntryHandle handle;
    // A serial line leads to a single device, so the route needs no address.
    ASSERT_EQ(200u, serial->addRoute(nullptr, "SERSTALL", 0, false, handle));
    ASSERT_EQ(200u, serial->enable());
    // The device acknowledges the hello (its own sits unread in the line), as a serial one does.
    Bytes ack(SerialLink::kLinkHeaderSize, 0);
    // On a serial line a link header goes in front of the frame. This one is zero except for the
    // sync byte.
    ack[0] = SerialLink::kSyncByte;
    const Bytes hello = helloFrame(19, "SERSTALL", 9, 9, HelloMessage::linkFlagsOf(0x05));
    ack.insert(ack.end(), hello.begin(), hello.end());
    ASSERT_TRUE(pty.writeMaster(std::string(ack.begin(), ack.end())));
    ASSERT_TRUE(eventually([&] { return stateOf("SERSTALL") == ROUTE_STATE_ESTABLISHED; }));

    // Then it reads nothing more, and the line fills up.
    ASSERT_TRUE(pty.fillTowardsMaster());
    PeerListener listener;
    PeerSocket link = establishTcp(listener, "PEER09");

    // The stalled route is asked first, so the request for PEER09 has to get past a write that
    // cannot finish.
    RecordingClient& app = client();
    onContext(kApplication, [&] {
        EXPECT_EQ(202u, app.asyncGetResource("/net/SERSTALL/dev/x"));
        EXPECT_EQ(202u, app.asyncGetResource("/net/PEER09/dev/y"));
    });
    // The other route's request goes out and is answered while the device still reads nothing.
    Decoded asked = mDecoder.decode(link.readFrameOfType(10));
    ASSERT_EQ(Decoded::GET_RESOURCE, asked.kind);
    EXPECT_EQ("/dev/y", asked.path);
    ASSERT_TRUE(link.sendAll(mEncoder.result(REQUEST_GET_RESOURCE, asked.requestId, asked.clientId,
                                             ResourceId(0x0102, 0, 1, 0), 200, 0)));
    ASSERT_TRUE(app.waitForAnswers(2));
    std::vector<RecordingClient::Answer> answers = app.answers();
    // The two answers may arrive in either order. Sorting by result puts the 200 from PEER09 ahead
    // of the 503 from the stalled line.
    std::sort(answers.begin(), answers.end(),
              [](const auto& a, const auto& b) { return a.result < b.result; });
    EXPECT_EQ(200u, answers[0].result);
    EXPECT_EQ(503u, answers[1].result);
    // The stalled link has failed: its route is down, and a request for it is answered at once.
    EXPECT_EQ(CommAdapter::ADAPTER_ERROR, serial->getState());
    EXPECT_NE(ROUTE_STATE_ESTABLISHED, stateOf("SERSTALL"));
    onContext(kApplication, [&] { app.asyncGetResource("/net/SERSTALL/dev/x"); });
    ASSERT_TRUE(app.waitForAnswers(3));
    // Checked just for not being a success, as the exact error is not the point here.
    EXPECT_NE(200u, app.answers()[2].result);
    // The TCP route has to come through the serial failure untouched.
    EXPECT_EQ(ROUTE_STATE_ESTABLISHED, stateOf("PEER09"));
}

TEST_F(CommPeerTest, SilentPeerIsDroppedAfterLivenessAndReconnected) {
    PeerListener listener;
    PeerSocket link = establishTcp(listener, "PEER04");

    // Nothing is sent on the route: a keep-alive follows after the keep-alive period.
    const Bytes keepAlive = link.readFrameOfType(20, 2000);
    // A keep-alive is a bare header without a body.
    ASSERT_EQ(6u, keepAlive.size());

    // The peer never answers: liveness ends the route, which then reconnects by itself.
    DebugCapture capture;
    // The capture begins before the liveness time runs out, so the message about the broken
    // connection is not missed. 3000 ms leaves ample room above the 1200 ms limit.
    ASSERT_TRUE(eventually([&] { return stateOf("PEER04") != ROUTE_STATE_ESTABLISHED; }, 3000));
    // The same listener gets a second connection although the test added no further route. A full
    // handshake follows, as on the first.
    PeerSocket again = listener.accept(3000);
    ASSERT_TRUE(again.isOpen());
    EXPECT_EQ(38u, again.readFrameOfType(18).size());
    ASSERT_TRUE(again.sendAll(helloFrame(19, "PEER04")));
    EXPECT_TRUE(eventually([&] { return stateOf("PEER04") == ROUTE_STATE_ESTABLISHED; }));
    const std::vector<std::string> lines = capture.take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Connection broken - no messages received") != std::string::npos;
    }));
    // The instance observes the table: providers heard that the peer's lattice went away.
    EXPECT_TRUE(eventually([&] { return mProvider->mLost.load() != 0; }));
}

TEST_F(CommPeerTest, PeerThatClosesItsLinkIsReconnectedWhenItReturns) {
    PeerListener listener;
    PeerSocket link = establishTcp(listener, "PEER05");
    // The peer goes away without a word, so this lattice has to notice it from the socket rather
    // than from silence.
    link.close();
    // The keep-alive meets the closed link (no signal kills the process); the route rests and
    // comes back once the peer listens again.
    ASSERT_TRUE(eventually([&] { return stateOf("PEER05") != ROUTE_STATE_ESTABLISHED; }, 3000));
    PeerSocket again = listener.accept(3000);
    ASSERT_TRUE(again.isOpen());
    EXPECT_EQ(38u, again.readFrameOfType(18).size());
    ASSERT_TRUE(again.sendAll(helloFrame(19, "PEER05")));
    // The listener stayed open, so the reconnection attempt finds the same port and the route
    // returns under the same serial.
    EXPECT_TRUE(eventually([&] { return stateOf("PEER05") == ROUTE_STATE_ESTABLISHED; }));
}

TEST_F(CommPeerTest, ServerConnectionLearnsItsSerialFromTheHelloAndEndsWithItsLink) {
    std::uint32_t loopback = 0;
    ASSERT_TRUE(LtIPv4ResolveAddress("127.0.0.1", loopback));
    std::uint16_t port = 0;
    ICommServer* server = nullptr;
    // Tries up to 200 ports until one can be bound. The start depends on the process id, to keep
    // parallel test runs apart: process 1000 begins at 23000 + 41000 % 30000 = 34000, then tries
    // 34007.
    for (std::uint16_t candidate = 0; server == nullptr && candidate < 200; ++candidate) {
        port = static_cast<std::uint16_t>(23000 + (getpid() * 41 + candidate * 7) % 30000);
        server = Communication::createTcpIpServerInterface(loopback, port);
    }
    ASSERT_NE(nullptr, server);
    ASSERT_EQ(200u, server->enable());

    PeerSocket link(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopbackAddress(port);
    ASSERT_EQ(0, ::connect(link.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    // Here the peer connects and speaks first, so it sends type 18 and this lattice answers with
    // type 19. No route was added beforehand: the serial in the hello creates it.
    ASSERT_TRUE(link.sendAll(helloFrame(18, "PEERS9")));
    const Bytes ack = link.readFrameOfType(19);
    ASSERT_EQ(38u, ack.size());
    EXPECT_TRUE(eventually([] { return stateOf("PEERS9") == ROUTE_STATE_ESTABLISHED; }));

    // Requests flow on the accepted link too.
    ASSERT_TRUE(link.sendAll(mEncoder.getResource(3, "/kdx/value", ClientId(9, 0, 2, 0))));
    EXPECT_EQ(200u, mDecoder.decode(link.readFrameOfType(2)).result);

    link.close();
    // A route that came from an accepted link is removed with that link. One added by addRoute is
    // kept and reconnected.
    EXPECT_TRUE(eventually([] { return stateOf("PEERS9") == ROUTE_STATE_NOT_USED; }));
    // Freed after the connection has ended and its route is gone.
    Communication::freeTcpIpServerInterface(server);
}

TEST_F(CommPeerTest, HellosOverUdpAreCheckedBeforeTheRouteIsEstablished) {
    std::uint16_t port = 0;
    std::uint32_t loopback = 0;
    ASSERT_TRUE(LtIPv4ResolveAddress("127.0.0.1", loopback));
    // Ends when an adapter was created or 200 ports were tried; the process id spreads the start
    // between 21000 and 50999.
    for (std::uint16_t candidate = 0; !mAdapter && candidate < 200; ++candidate) {
        port = static_cast<std::uint16_t>(21000 + (getpid() * 37 + candidate * 7) % 30000);
        mAdapter.reset(Communication::createUdpIpInterface(loopback, port));
    }
    ASSERT_TRUE(mAdapter);
    ASSERT_EQ(200u, mAdapter->enable());

    // One hello and the reaction expected to it.
    struct Case {
        const char* name;
        Bytes hello;
        const char* logged;  // the route error, or null when the hello is accepted
    };
    // This lattice speaks version 9. The hello with 9 and 10 asks for more than that, so the local
    // side is reported as too old; with 8 and 8 it is the remote side.
    const Case cases[] = {
        {"accepted", helloFrame(18, "PEERU1"), nullptr},
        {"peer needs newer", helloFrame(18, "PEERU2", 9, 10), "Local Lattice needs to be upgraded"},
        {"peer too old", helloFrame(18, "PEERU3", 8, 8), "Remote Lattice needs to be upgraded"},
        {"own serial", helloFrame(18, kOwnSerial), "Invalid serial number"},
        {"no serial", helloFrame(18, ""), "Invalid serial number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case, since two cases expect the same message and the first one's
        // line must not satisfy the second.
        DebugCapture capture;
        PeerUdp peer;
        ASSERT_TRUE(peer.sendTo(port, c.hello));
        // An expected acknowledgement may take up to 3000 ms. For a refused hello the full time is
        // waited out, so 300 ms keeps the test short.
        const Bytes ack = peer.readFrameOfType(19, c.logged == nullptr ? 3000 : 300);
        if (c.logged == nullptr) {
            ASSERT_EQ(38u, ack.size());
            HelloMessage hello;
            ASSERT_TRUE(HelloMessage::read(ack.data() + 6, 32, hello));
            EXPECT_EQ(9, hello.version);
            EXPECT_TRUE(hello.serial == kOwnSerial);
            EXPECT_TRUE(eventually([] { return stateOf("PEERU1") == ROUTE_STATE_ESTABLISHED; }));
        } else {
            EXPECT_TRUE(ack.empty());
            // The refusal is logged on the receiver thread, which a slow build may not have
            // reached yet.
            EXPECT_TRUE(eventually([&] {
                const std::vector<std::string> lines = capture.take();
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.find(c.logged) != std::string::npos;
                });
            }));
        }
    }
    EXPECT_EQ(ROUTE_STATE_NOT_USED, stateOf("PEERU2"));  // refused: the serial was not taken

    // An acknowledgement from an address without a route adds none.
    const std::size_t routes = routeCount();
    PeerUdp stranger;
    ASSERT_TRUE(stranger.sendTo(port, helloFrame(19, "PEERU9")));
    // An ignored frame leaves no sign to wait for, so the receiver is given 150 ms before the
    // routes are counted again.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(routes, routeCount());
}

// A peer that restarted sends a new hello while this side still holds the route as established;
// the route must be set up anew rather than left as it was.
TEST_F(CommPeerTest, SecondHelloOnAnEstablishedRouteReconnectsIt) {
    std::uint16_t port = 0;
    std::uint32_t loopback = 0;
    ASSERT_TRUE(LtIPv4ResolveAddress("127.0.0.1", loopback));
    for (std::uint16_t candidate = 0; !mAdapter && candidate < 200; ++candidate) {
        port = static_cast<std::uint16_t>(22000 + (getpid() * 31 + candidate * 7) % 30000);
        mAdapter.reset(Communication::createUdpIpInterface(loopback, port));
    }
    ASSERT_TRUE(mAdapter);
    ASSERT_EQ(200u, mAdapter->enable());
    PeerUdp peer;
    ASSERT_TRUE(peer.sendTo(port, helloFrame(18, "PEERU5")));
    ASSERT_EQ(38u, peer.readFrameOfType(19).size());
    KelvorSerial serial;
    serial.reset("PEERU5");
    RoutingTable& table = comm().getRoutingTable();
    LtRecursiveMutexLock(&table.getMutex());
    // The number is copied under the lock, to be compared once the second hello has been handled.
    const std::uint8_t version = table.getEntry(serial)->entryVersion;
    LtRecursiveMutexUnlock(&table.getMutex());

    // Sent from the same socket with the same serial, so it meets the existing route and not a new
    // one.
    ASSERT_TRUE(peer.sendTo(port, helloFrame(18, "PEERU5")));
    ASSERT_EQ(38u, peer.readFrameOfType(19).size());
    EXPECT_TRUE(eventually([] { return stateOf("PEERU5") == ROUTE_STATE_ESTABLISHED; }));
    LtRecursiveMutexLock(&table.getMutex());
    // The state is ESTABLISHED both before and after, so the changed entry version is what shows
    // that the route was really renewed.
    EXPECT_NE(version, table.getEntry(serial)->entryVersion);
    LtRecursiveMutexUnlock(&table.getMutex());
}

}  // namespace
}  // namespace lattice::test
