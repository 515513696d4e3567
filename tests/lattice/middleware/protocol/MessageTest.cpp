/*
 * Checks the message frames of protocol version 9 in both directions. The message dispatcher
 * builds a frame in a pool buffer, a fake communication layer copies it out and frees the buffer,
 * and a test then compares the bytes or feeds them through the message handler into a recorder.
 * Each send overwrites the captured frame, so it has to be received or copied before the next
 * send. Ids travel without their lattice id, which the receiving side fills in according to the
 * direction of the message. Further tests cover size limits, an empty pool, routing, peeking and
 * damaged input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/protocol/MessageHandler.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/WireBytes.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"
#include "lattice/middleware/value/ValueStorage.h"

namespace lattice {
namespace {

using test::WireBytes;

// Takes finished frames as the communication layer would, copied into 8-aligned storage.
class DispatcherFake : public IMessageDispatcher::IDispatcher {
public:
    // The pool is held by reference and has to outlive this object, which is why the fixture
    // declares mPool ahead of mDispatcher.
    explicit DispatcherFake(IBufferPool& pool) : mPool(pool) {}

    IBufferPool& getBufferPool() override { return mPool; }
    std::uint32_t getPayloadOffset() override { return payloadOffset; }
    // Takes over the buffer. The frame is copied out before the buffer goes back to the pool,
    // because its payload may not be read after the free. The constant 202 comes back through the
    // message dispatcher, so a test can tell a frame that was sent from a refusal such as 413 or
    // 507.
    Result dispatch(std::uint8_t messageType, Buffer* buffer, std::uint8_t protocolVersion,
                    IMessageDispatcher::SendOptions options) override {
        type = messageType;
        version = protocolVersion;
        sent = options;
        frame.assign(buffer->getPayload(), buffer->getPayload() + buffer->mLength);
        ++count;
        mPool.free(buffer);
        return 202;
    }

    // Room to keep free in front of the frame inside its buffer. It counts against the buffer
    // size, so the test of the largest possible frame sets it to 0.
    uint32_t payloadOffset = 3;
    uint8_t type = 0;
    uint8_t version = 0;
    IMessageDispatcher::SendOptions sent;
    std::vector<uint8_t> frame;
    // Grows only when a frame gets as far as dispatch. Tests of refused messages expect it to stay
    // at 0.
    int count = 0;

private:
    IBufferPool& mPool;
};

// A pool that has run dry. allocate always answers null, which makes the message dispatcher return
// 507, and free has nothing to do because no buffer was ever handed out.
class NoBufferPool : public IBufferPool {
public:
    Buffer* allocate(PoolType, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return nullptr;
    }
    void free(Buffer*) override {}
};

// Records what a handled message delivered.
class HandlerRecorder : public IMessageHandler::IHandler {
public:
    // Each callback writes only the fields its message carries and leaves the others as an earlier
    // message set them. A test therefore checks call first and then only the fields that belong to
    // that kind.
    void handleResourceGetRequest(const Request& r, const char* p) override {
        call = "get-resource";
        request = r;
        path = p;
    }
    void handleResourceReleaseRequest(const Request& r) override {
        call = "release";
        request = r;
    }
    void handleProviderRequest(const Request& r, const ParameterList& list) override {
        call = "provider";
        request = r;
        record(list);
    }
    void handleClientOnNotify(ClientId c, ResourceId res, const Value& v,
                              const ParameterList& list) override {
        call = "notify";
        clientId = c;
        resourceId = res;
        value = describe(v);
        record(list);
    }
    void handleClientResult(const Request& r, Result code, const Value& v) override {
        call = "result";
        request = r;
        result = code;
        value = describe(v);
    }

    // Turns a value into text that shows both type and content, so one string comparison covers
    // both. A text gives "s:hello", an int16 of -12 gives "4:-12", and an empty value gives "0:0".
    // The text branch reads up to the terminator, so a STRING value needs terminated data. Keeping
    // strings instead of Value objects means the recorder does not depend on the frame's memory.
    static std::string describe(const Value& v) {
        if (v.getType() == STRING) {
            return std::string("s:") + static_cast<const char*>(v.getData());
        }
        return std::to_string(v.getType()) + ":" + std::to_string(v.castTo<int64_t>());
    }
    void record(const ParameterList& list) {
        // Without this the entries of the previous message would stay in front, and a loop over
        // several message kinds would compare a growing list.
        parameters.clear();
        for (size_t i = 0; i < list.getCount(); ++i) {
            parameters.push_back(describe(*list.getValue(i)));
        }
    }

    std::string call;
    Request request;
    std::string path;
    ClientId clientId;
    ResourceId resourceId;
    std::string value;
    Result result = 0;
    std::vector<std::string> parameters;
};

class MessageTest : public ::testing::Test {
protected:
    MessageTest() : mDispatcher(mPool) { IProtocol::getInstanceForInternalUse(); }

    // Hands the last sent frame to the handler from an 8-aligned copy of exactly its size.
    bool receive(std::uint8_t remoteLatticeId = 2, std::vector<uint8_t> bytes = {}) {
        // An empty vector stands for the last captured frame, so a frame of zero bytes cannot be
        // tested through this method.
        if (bytes.empty()) {
            bytes = mDispatcher.frame;
        }
        // The allocation has no slack behind the frame, so a read past the end leaves the block
        // and a sanitizer can report it. The reset also frees the block of the previous call, and
        // pointers into that one end here.
        mReceived.reset(new (std::align_val_t(8)) uint8_t[bytes.size()]);
        std::memcpy(mReceived.get(), bytes.data(), bytes.size());
        return mHandler.handleMessage(mRecorder, remoteLatticeId, mReceived.get(), bytes.size());
    }

    // Memory from the aligned form of new[] has to go back through the delete[] that takes the
    // same alignment; the default deleter of unique_ptr would call the plain one.
    struct AlignedDelete {
        void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(8)); }
    };

    // The order of these members matters: the pool is built from the config and the fake
    // dispatcher refers to the pool. They are destroyed in reverse, so neither reference outlives
    // its target.
    Config mConfig;
    BufferPool mPool{mConfig};
    DispatcherFake mDispatcher;
    protocol_v9::MessageDispatcher mMessages;
    protocol_v9::MessageHandler mHandler;
    HandlerRecorder mRecorder;
    std::unique_ptr<uint8_t[], AlignedDelete> mReceived;

    // These two ids appear in most expected frames, the resource as F5 02 03 and the client as 83
    // 04 10. Both have lattice 0 here, so any other lattice id in a received request was put there
    // by the handler.
    const ResourceId mResource{0x0203, 0, 5, 15};
    const ClientId mClient{0x0410, 0, 3, ClientId::kNonCriticalSubscription};
};

// Pins down the smallest provider request byte by byte. Header numbers go low byte first, so
// request id 0x0102 becomes 02 01, while the 16-bit part of an id goes high byte first, so 0x0203
// stays 02 03. The length 7 counts only what follows the 6-byte header: 3 for the resource, 3 for
// the client and 1 for the parameter count.
TEST_F(MessageTest, GetRequestWithEmptyListMatchesTheDocumentedBytes) {
    const Request request(Request::KIND_INCOMING, REQUEST_GET, 0x0102, mClient, mResource);
    EXPECT_EQ(202u, mMessages.dispatchProviderRequest(request, ParameterList::Empty, mDispatcher,
                                                      nullptr, false));
    const std::vector<uint8_t> expected = WireBytes()
                                              .bytes({0xA5, 0x0D, 0x07, 0x00, 0x02, 0x01})
                                              .bytes({0xF5, 0x02, 0x03})  // instance 15, context 5
                                              .bytes({0x83, 0x04, 0x10})  // non-critical, context 3
                                              .u8(0);
    EXPECT_EQ(expected, mDispatcher.frame);
    EXPECT_EQ(MESSAGE_GET_REQUEST, mDispatcher.type);
    EXPECT_EQ(9, mDispatcher.version);
    // A provider request goes out as critical even though mClient has the non-critical flag set.
    // For notifications that flag does decide, as a later test shows.
    EXPECT_TRUE(mDispatcher.sent.critical);
}

// The three flag bits are stored in mirrored order: 1 becomes 0x80, 2 becomes 0x40 and 4 becomes
// 0x20, with the context in the low bits. Flags 7 with context 3 thus give 0x80 + 0x40 + 0x20 + 3
// = 0xE3.
TEST_F(MessageTest, ClientIdFlagsTravelInTheTopBits) {
    const struct {
        uint8_t flags;
        uint8_t byte0;
    } cases[] = {{0, 0x03}, {1, 0x83}, {2, 0x43}, {4, 0x23}, {7, 0xE3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        uint8_t wire[3];
        // Lattice 9 is not written. The reader below is told 7 and must return 7, which shows that
        // this part comes from the link and not from the bytes.
        WireId::writeClientId(wire, ClientId(0x1234, 9, 3, c.flags));
        EXPECT_EQ(c.byte0, wire[0]);
        EXPECT_EQ(0x12, wire[1]);
        EXPECT_EQ(0x34, wire[2]);
        EXPECT_EQ(ClientId(0x1234, 7, 3, c.flags), WireId::readClientId(wire, 7));
    }
    // FF FF in the last two bytes makes the whole id invalid. The flags and context in the first
    // byte and the lattice id given by the caller are then ignored, so the result equals the plain
    // invalid constant.
    const uint8_t invalid[3] = {0x83, 0xFF, 0xFF};
    EXPECT_EQ(ClientId(ID_INVALID_CLIENT), WireId::readClientId(invalid, 7));
    EXPECT_EQ(ResourceId(ID_INVALID_RESOURCE), WireId::readResourceId(invalid, 7));
}

TEST_F(MessageTest, EveryProviderRequestTypeRoundTripsWithItsParameters) {
    const ValueStorage number(int16_t(-12));
    const ValueStorage text("hello");
    ParameterListInstance<2> list;
    list[0] = Value(number);
    list[1] = Value(text);
    // The template argument sets only the capacity; the count has to be set as well for both
    // entries to be sent.
    list.setCount(2);
    const struct {
        RequestType type;
        uint8_t message;
    } cases[] = {{REQUEST_GET, 13},    {REQUEST_PUT, 14},       {REQUEST_POST, 22},
                 {REQUEST_DELETE, 23}, {REQUEST_SUBSCRIBE, 16}, {REQUEST_UNSUBSCRIBE, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.message));
        const Request request(Request::KIND_INCOMING, c.type, 77, mClient, mResource);
        ASSERT_EQ(202u,
                  mMessages.dispatchProviderRequest(request, list, mDispatcher, nullptr, true));
        EXPECT_EQ(c.message, mDispatcher.type);
        // The last argument of the dispatch call arrives as the wait option; it is true here and
        // false in the other tests.
        EXPECT_TRUE(mDispatcher.sent.wait);
        ASSERT_TRUE(receive(2));
        EXPECT_EQ("provider", mRecorder.call);
        EXPECT_EQ(c.type, mRecorder.request.getType());
        EXPECT_EQ(Request::KIND_INCOMING, mRecorder.request.getKind());
        EXPECT_EQ(77, mRecorder.request.getRequestId());
        // The receiver's own lattice for the resource, the sender's for the client.
        EXPECT_EQ(ResourceId(0x0203, 0, 5, 15), mRecorder.request.getResourceId());
        EXPECT_EQ(ClientId(0x0410, 2, 3, 1), mRecorder.request.getClientId());
        EXPECT_EQ((std::vector<std::string>{"4:-12", "s:hello"}), mRecorder.parameters);
    }
    // Only provider request types go out as provider requests.
    const Request other(Request::KIND_INCOMING, REQUEST_GET_RESOURCE, 1, mClient, mResource);
    // The type is refused with 400, and the parameter list, valid in the loop above, plays no part
    // in that.
    EXPECT_EQ(400u, mMessages.dispatchProviderRequest(other, list, mDispatcher, nullptr, false));
}

// One frame with all three client flags set is received twice, and what survives depends on the
// lattice it came from. From lattice 4 only bit 0x01 is kept; from lattice 0, the node's own, bit
// 0x02 is kept too. Bit 0x04 is dropped both times.
TEST_F(MessageTest, RequesterFlagsAreTakenOnlyWhereTheyMayBe) {
    const ClientId flagged(0x0410, 0, 3, 0x07);
    const Request request(Request::KIND_INCOMING, REQUEST_PUT, 1, flagged, mResource);
    ASSERT_EQ(202u, mMessages.dispatchProviderRequest(request, ParameterList::Empty, mDispatcher,
                                                      nullptr, false));
    ASSERT_TRUE(receive(4));
    EXPECT_EQ(0x01, mRecorder.request.getClientId().getFlags() & 0x07);
    // No new frame is sent, so receive reuses the captured one and only the lattice id of the
    // sender differs.
    ASSERT_TRUE(receive(0));
    EXPECT_EQ(0x03, mRecorder.request.getClientId().getFlags() & 0x07);
}

// Sends a result for each request type and checks bytes, decoding and strictness about length.
// Getting and releasing a resource id answer with the code alone; the content passed in is left
// out of the frame.
TEST_F(MessageTest, ResultsCarryTheirCodeAndValueExceptForResourceIdResults) {
    const ValueStorage content("done");
    const struct {
        RequestType type;
        uint8_t message;
        bool value;
    } cases[] = {{REQUEST_GET, 5, true},           {REQUEST_PUT, 7, true},
                 {REQUEST_POST, 24, true},         {REQUEST_DELETE, 25, true},
                 {REQUEST_SUBSCRIBE, 8, true},     {REQUEST_UNSUBSCRIBE, 9, true},
                 {REQUEST_GET_RESOURCE, 2, false}, {REQUEST_RELEASE_RESOURCE, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.message));
        const Request request(Request::KIND_INCOMING, c.type, 0x0A0B, mClient, mResource);
        ASSERT_EQ(202u, mMessages.dispatchClientResult(request, 404, Value(content), mDispatcher,
                                                       nullptr, false));
        EXPECT_EQ(c.message, mDispatcher.type);
        WireBytes expected;
        // With a value the payload is 6 bytes of ids, 2 of code, 2 of type and 5 for "done" with
        // its terminator, 15 in all. Without one it ends after the code, at 8.
        expected.u8(0xA5).u8(c.message).u16(c.value ? 15 : 8).u16(0x0A0B);
        expected.bytes({0xF5, 0x02, 0x03, 0x83, 0x04, 0x10}).u16(404);
        if (c.value) {
            expected.u16(STRING).text("done");
        }
        EXPECT_EQ(expected.get(), mDispatcher.frame);

        ASSERT_TRUE(receive(6));
        EXPECT_EQ("result", mRecorder.call);
        EXPECT_EQ(404u, mRecorder.result);
        // Results without content still deliver a value to the handler, an empty one that
        // describes itself as "0:0".
        EXPECT_EQ(c.value ? "s:done" : "0:0", mRecorder.value);
        EXPECT_EQ(c.type, mRecorder.request.getType());
        // The sender's lattice for the resource, this node's for the client.
        EXPECT_EQ(ResourceId(0x0203, 6, 5, 15), mRecorder.request.getResourceId());
        EXPECT_EQ(ClientId(0x0410, 0, 3, 1), mRecorder.request.getClientId());

        // One extra byte with a length field that agrees with it, for example 16 instead of 15.
        // The frame is consistent as a whole, so the refusal has to come from the body leaving a
        // byte unread. Raising the low byte alone is enough because the lengths here are far below
        // 255.
        std::vector<uint8_t> longer = mDispatcher.frame;
        longer.push_back(0);
        longer[2] = static_cast<uint8_t>(longer[2] + 1);
        EXPECT_FALSE(receive(6, longer));
    }
}

// Covers a notification with a value and one parameter, sent once to a critical and once to a
// non-critical client. Ids are completed as for results: the sender's lattice goes into the
// resource and this node's into the client.
TEST_F(MessageTest, NotificationsRoundTripAndAreCriticalUnlessTheClientSaysNot) {
    const ValueStorage level(uint8_t(42));
    const ValueStorage kind(uint8_t(1));
    ParameterListInstance<1> list;
    list[0] = Value(kind);
    list.setCount(1);
    for (const uint8_t flags : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(flags));
        const ClientId client(0x0410, 0, 3, flags);
        ASSERT_EQ(202u, mMessages.dispatchClientOnNotify(client, mResource, Value(level), list,
                                                         mDispatcher, nullptr, false));
        EXPECT_EQ(MESSAGE_NOTIFICATION, mDispatcher.type);
        EXPECT_EQ(flags == 0, mDispatcher.sent.critical);
        // Notifications answer no particular request, so the request id in their header is 0.
        EXPECT_EQ(0, DataMessageHeader::getRequestId(mDispatcher.frame.data()));
        // 6 bytes of header and 6 of ids, then 3 for the value (type and one byte), 1 for the
        // parameter count and 3 for the parameter, 19 in all.
        EXPECT_EQ(12u + 3 + 1 + 3, mDispatcher.frame.size());
        // The same flag can be read back from the finished frame without decoding it, and it gives
        // the opposite of the critical option.
        EXPECT_EQ(flags == 1, mHandler.isNonCriticalResultMessage(mDispatcher.frame.data(),
                                                                  mDispatcher.frame.size()));

        ASSERT_TRUE(receive(6));
        EXPECT_EQ("notify", mRecorder.call);
        EXPECT_EQ("3:42", mRecorder.value);
        EXPECT_EQ(std::vector<std::string>{"3:1"}, mRecorder.parameters);
        EXPECT_EQ(ResourceId(0x0203, 6, 5, 15), mRecorder.resourceId);
        EXPECT_EQ(ClientId(0x0410, 0, 3, flags), mRecorder.clientId);
    }
}

// The path length is a single byte, so 255 is the longest path that can be expressed. The payload
// is then 3 bytes of client id, 1 of length and 255 of path, 259 in all. The path is sent without
// a terminator, yet the handler delivers it as a terminated string.
TEST_F(MessageTest, ResourcePathsUpTo255BytesAreSent) {
    const std::string path(255, 'p');
    ASSERT_EQ(202u, mMessages.dispatchResourceGetRequest(9, path.c_str(), mClient, mDispatcher,
                                                         nullptr, false));
    EXPECT_EQ(MESSAGE_GET_RESOURCE_REQUEST, mDispatcher.type);
    EXPECT_EQ(WireBytes()
                  .u8(0xA5)
                  .u8(10)
                  .u16(259)
                  .u16(9)
                  .bytes({0x83, 0x04, 0x10})
                  .u8(255)
                  .text(path, false)
                  .get(),
              mDispatcher.frame);
    // The peeked pointer comes with a separate length because the path in the frame has no
    // terminator; treating it as a C string would read on past the frame.
    size_t length = 0;
    const char* peeked = mHandler.peekResourceUriFromGetResourceRequest(
        mDispatcher.frame.data(), mDispatcher.frame.size(), length);
    ASSERT_NE(nullptr, peeked);
    EXPECT_EQ(path, std::string(peeked, length));
    ASSERT_TRUE(receive(2));
    EXPECT_EQ("get-resource", mRecorder.call);
    EXPECT_EQ(path, mRecorder.path);
    // There is no resource id yet when a path is being looked up, so the decoded request carries
    // the invalid one.
    EXPECT_EQ(ResourceId(ID_INVALID_RESOURCE), mRecorder.request.getResourceId());
    EXPECT_EQ(REQUEST_GET_RESOURCE, mRecorder.request.getType());

    const std::string tooLong(256, 'p');
    // The counter is cleared because the valid request above has already raised it. A path that is
    // too long must answer 414 without reaching dispatch.
    mDispatcher.count = 0;
    EXPECT_EQ(414u, mMessages.dispatchResourceGetRequest(9, tooLong.c_str(), mClient, mDispatcher,
                                                         nullptr, false));
    EXPECT_EQ(0, mDispatcher.count);
}

// The payload is just the two ids, so the length field is 6. This is the one request here that has
// neither a parameter count nor a path behind the ids.
TEST_F(MessageTest, ReleaseRequestIsTwelveBytes) {
    ASSERT_EQ(202u, mMessages.dispatchResourceReleaseRequest(3, mResource, mClient, mDispatcher,
                                                             nullptr, false));
    EXPECT_EQ(
        WireBytes().bytes({0xA5, 11, 6, 0, 3, 0}).bytes({0xF5, 0x02, 0x03, 0x83, 0x04, 0x10}).get(),
        mDispatcher.frame);
    ASSERT_TRUE(receive(2));
    EXPECT_EQ("release", mRecorder.call);
    EXPECT_EQ(ResourceId(0x0203, 0, 5, 15), mRecorder.request.getResourceId());
}

// Checks both reasons for not getting a frame out. With 500 characters a result needs 6 + 6 + 2 +
// 2 + 501 = 517 bytes, and a notification or request 516, all above the 512 a buffer can hold.
TEST_F(MessageTest, OversizedFramesAnswer413AndNoBufferAnswers507) {
    const std::string text(500, 'x');
    const ValueStorage big(text.c_str());
    const Request request(Request::KIND_INCOMING, REQUEST_GET, 1, mClient, mResource);
    EXPECT_EQ(413u, mMessages.dispatchClientResult(request, 200, Value(big), mDispatcher, nullptr,
                                                   false));
    EXPECT_EQ(413u,
              mMessages.dispatchClientOnNotify(mClient, mResource, Value(big), ParameterList::Empty,
                                               mDispatcher, nullptr, false));
    ParameterListInstance<1> list;
    list[0] = Value(big);
    list.setCount(1);
    EXPECT_EQ(413u, mMessages.dispatchProviderRequest(request, list, mDispatcher, nullptr, false));
    EXPECT_EQ(0, mDispatcher.count);

    // 495 characters make a frame of exactly 512 (the largest buffer holds no link header
    // in front of that).
    mDispatcher.payloadOffset = 0;
    // 6 bytes of header, 6 of ids, 2 of code, 2 of type and 496 of text with its terminator add up
    // to exactly 512.
    const std::string fits(495, 'x');
    const ValueStorage largest(fits.c_str());
    EXPECT_EQ(202u, mMessages.dispatchClientResult(request, 200, Value(largest), mDispatcher,
                                                   nullptr, false));
    EXPECT_EQ(512u, mDispatcher.frame.size());

    // Uses a separate dispatcher, because the pool is bound at construction. The messages are
    // small, so size cannot be the cause of the refusal.
    NoBufferPool empty;
    DispatcherFake starved(empty);
    EXPECT_EQ(507u, mMessages.dispatchProviderRequest(request, ParameterList::Empty, starved,
                                                      nullptr, false));
    EXPECT_EQ(507u,
              mMessages.dispatchResourceGetRequest(1, "/a", mClient, starved, nullptr, false));
    EXPECT_EQ(0, starved.count);
}

// Passing routing information puts a block between header and body: 12 bytes of destination
// serial, 12 of source serial and one byte that is 0 here. The own serial is global state, set
// before the send because it fills the source field.
TEST_F(MessageTest, RoutedFramesCarryTheRoutingBlock) {
    KelvorSerial::setOwnSerial("SRC1");
    IMessageDispatcher::RoutingInfo routing;
    routing.routed = true;
    routing.destination = KelvorSerial("DEST42");
    const Request request(Request::KIND_INCOMING, REQUEST_GET, 5, mClient, mResource);
    ASSERT_EQ(202u, mMessages.dispatchProviderRequest(request, ParameterList::Empty, mDispatcher,
                                                      &routing, false));
    const std::vector<uint8_t>& frame = mDispatcher.frame;
    // 6 bytes of header, 25 of routing block and the usual 7 of an empty get request. The length
    // field counts the block too, hence 32.
    ASSERT_EQ(38u, frame.size());
    // The routed form keeps the message number 13 (0x0D) and adds the top bit, 0x80.
    EXPECT_EQ(0x8D, frame[1]);
    EXPECT_EQ(32, frame[2]);
    EXPECT_EQ(0, std::memcmp(frame.data() + 6, routing.destination.getData(), 12));
    EXPECT_EQ(0, std::memcmp(frame.data() + 18, KelvorSerial("SRC1").getData(), 12));
    EXPECT_EQ(0, frame[30]);
    EXPECT_EQ(0xF5, frame[31]);
    // The general header check answers 501 for a routed frame, although the message handler
    // accepts the same bytes below. Code that calls the check first will not get routed frames
    // through to the handler.
    EXPECT_EQ(501u, DataMessageHeader::check(frame.data(), frame.size()));
    // The handler itself reads the body behind the block.
    ASSERT_TRUE(receive(2));
    EXPECT_EQ("provider", mRecorder.call);
    // Clears the global serial again so that tests running later in the same process do not see
    // it.
    KelvorSerial::setOwnSerial(nullptr);
}

// Peeking reads class, ids and result code straight from the bytes and never calls the recorder.
// The arguments 4 and 0 are the sender's lattice and this node's, and for a result they go into
// the resource and the client respectively.
TEST_F(MessageTest, PeekReadsIdsAndResultsWithoutDecoding) {
    const ValueStorage content(uint32_t(5));
    const Request request(Request::KIND_INCOMING, REQUEST_GET, 1, mClient, mResource);
    ASSERT_EQ(202u, mMessages.dispatchClientResult(request, 416, Value(content), mDispatcher,
                                                   nullptr, false));
    ResourceId resource;
    ClientId client;
    Result result = 0;
    const auto& frame = mDispatcher.frame;
    EXPECT_EQ(CLASS_RESULT,
              mHandler.peekMessage(frame.data(), frame.size(), 4, 0, resource, client, result));
    EXPECT_EQ(ResourceId(0x0203, 4, 5, 15), resource);
    EXPECT_EQ(ClientId(0x0410, 0, 3, 1), client);
    EXPECT_EQ(416u, result);
    ClientId peeked;
    EXPECT_TRUE(mHandler.peekClientIdFromResultMessage(frame.data(), frame.size(), peeked));
    EXPECT_EQ(client, peeked);

    // Too short a payload leaves the ids invalid.
    std::vector<uint8_t> cut(frame.begin(), frame.begin() + 8);
    // The cut frame has 6 bytes of header and 2 of payload, too few for even one id. The length is
    // set to match, so the short payload is the only thing wrong. The class still comes out, since
    // it depends on the message type alone, and the ids filled in above are overwritten with
    // invalid ones.
    cut[2] = 2;
    EXPECT_EQ(CLASS_RESULT,
              mHandler.peekMessage(cut.data(), cut.size(), 4, 0, resource, client, result));
    EXPECT_EQ(ResourceId(ID_INVALID_RESOURCE), resource);
    EXPECT_EQ(ClientId(ID_INVALID_CLIENT), client);
    EXPECT_FALSE(mHandler.peekClientIdFromResultMessage(cut.data(), cut.size(), peeked));

    // A bare header with no payload. The class is known, but the message handler does not process
    // link control and refuses the frame at the end of this test.
    const std::vector<uint8_t> keepAlive = WireBytes().bytes({0xA5, 20, 0, 0, 0, 0});
    EXPECT_EQ(CLASS_LINK_CONTROL, mHandler.peekMessage(keepAlive.data(), keepAlive.size(), 4, 0,
                                                       resource, client, result));
    const std::vector<uint8_t> unused = WireBytes().bytes({0xA5, 27, 0, 0, 0, 0});
    EXPECT_EQ(CLASS_NONE,
              mHandler.peekMessage(unused.data(), unused.size(), 4, 0, resource, client, result));
    EXPECT_FALSE(receive(4, keepAlive));
}

// Every truncation of every message kind, and random damage to them, is refused or handled
// without reading outside the frame (the sanitizer build checks the reads).
TEST_F(MessageTest, DamagedFramesAreRefusedWithoutReadingOutside) {
    const ValueStorage number(uint64_t(99));
    const ValueStorage text("abc");
    ParameterListInstance<2> list;
    list[0] = Value(number);
    list[1] = Value(text);
    list.setCount(2);
    const Request get(Request::KIND_INCOMING, REQUEST_GET, 1, mClient, mResource);
    const Request getResource(Request::KIND_INCOMING, REQUEST_GET_RESOURCE, 1, mClient, mResource);
    // Copies are collected because the next send overwrites the captured frame. The set covers
    // results with and without a value, since these end at different places.
    std::vector<std::vector<uint8_t>> frames;
    mMessages.dispatchProviderRequest(get, list, mDispatcher, nullptr, false);
    frames.push_back(mDispatcher.frame);
    mMessages.dispatchClientResult(get, 200, Value(text), mDispatcher, nullptr, false);
    frames.push_back(mDispatcher.frame);
    mMessages.dispatchClientResult(getResource, 200, Value(), mDispatcher, nullptr, false);
    frames.push_back(mDispatcher.frame);
    mMessages.dispatchClientOnNotify(mClient, mResource, Value(number), list, mDispatcher, nullptr,
                                     false);
    frames.push_back(mDispatcher.frame);
    mMessages.dispatchResourceGetRequest(1, "/Dev/Name", mClient, mDispatcher, nullptr, false);
    frames.push_back(mDispatcher.frame);
    mMessages.dispatchResourceReleaseRequest(1, mResource, mClient, mDispatcher, nullptr, false);
    frames.push_back(mDispatcher.frame);

    // A constant seed makes every run damage the same bytes, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (const auto& whole : frames) {
        SCOPED_TRACE(int(whole[1]));
        // The intact frame has to be accepted first; otherwise the refusals below would prove
        // nothing.
        ASSERT_TRUE(receive(1, whole));
        // Starts at 1 because receive would take an empty vector as a request for the last
        // captured frame and accept it.
        for (size_t n = 1; n < whole.size(); ++n) {
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
            if (n >= DataMessageHeader::kSize) {
                // The length field agrees with the cut, as the frame reader demands.
                cut[2] = static_cast<uint8_t>(n - 6);
                cut[3] = static_cast<uint8_t>((n - 6) >> 8);
            }
            EXPECT_FALSE(receive(1, cut)) << n;
            ResourceId resource;
            ClientId client;
            Result result = 0;
            // The answers of both peek calls are ignored. They run on every cut, whatever its
            // message kind, only to have their reads checked.
            mHandler.peekMessage(cut.data(), cut.size(), 1, 0, resource, client, result);
            size_t length = 0;
            mHandler.peekResourceUriFromGetResourceRequest(cut.data(), cut.size(), length);
        }
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> damaged = whole;
            // One to three bytes are overwritten, all behind the header, so type and length stay
            // valid and the damage reaches the body decoding. A new byte can happen to equal the
            // old one.
            const int flips = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < flips; ++i) {
                damaged[6 + random() % (damaged.size() - 6)] = static_cast<uint8_t>(random());
            }
            // The outcome is not checked, because a changed id or number can still form a valid
            // message.
            receive(1, damaged);
        }
    }
}

}  // namespace
}  // namespace lattice
