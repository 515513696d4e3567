// PUTs whose last parameter is a byte stream, between a client and a provider of this process
// on two contexts: the stream travels in parts, each part as its own message.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "support/WaitFor.h"

namespace lattice::test {
namespace {

using metadata::kNone;

// The i / 251 term breaks the 256-byte period that i * 31 alone would have: byte 0 is 0, while
// byte 256 is 7936 + 1, which is 1 in its low byte. Parts swapped, repeated or dropped therefore
// show up when the gathered bytes are compared.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    }
    return bytes;
}

// Serves /kdx/file: the first PUT names the offset and is answered as the test says, the
// parts that follow are gathered and answered 100 until the last.
class FileProvider : public ResourceProvider {
public:
    // READY asks for the stream with 100, HOLD leaves the first PUT unanswered until release(),
    // REFUSE answers 404, and ALWAYS_CONTINUE asks for more even after the last part.
    enum Mode { READY, HOLD, REFUSE, ALWAYS_CONTINUE };

    FileProvider() : ResourceProvider("file", kKdx) {}

    void onPutRequest(Request& request, const ParameterList& parameters) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // A PUT without parameters is recorded as -1, so the entry count still tells how often a
        // first PUT arrived.
        mOffsets.push_back(parameters.getCount() > 0 ? parameters.getValue(0)->castTo<int>() : -1);
        switch (mMode) {
            case HOLD:
                // Returning without a result keeps the transfer open, and its slot taken, until
                // release() answers the kept request.
                mHeld.emplace_back(request);
                return;
            case REFUSE:
                returnResult(request, kNotFound);
                return;
            // READY and ALWAYS_CONTINUE share this branch; they differ only in how onPutStream
            // answers the last part.
            default:
                returnResult(request, kContinue);
                return;
        }
    }

    void onPutStream(Request& request, const Value& value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // The cast relies on SetUp declaring the data parameter with the byte stream type.
        const auto* part = static_cast<const ByteStream*>(value.getData());
        const std::uint32_t count = part->getChunkLength();
        mBytes.insert(mBytes.end(), part->getData(), part->getData() + count);
        ++mParts;
        // The position already includes this part: a one-byte stream ends with its first part at
        // position 1 of 1. An empty stream gives 0 >= 0, so its single empty part counts as the
        // last.
        const bool last = part->getPosition() >= part->getTotalLength();
        returnResult(request, mMode == ALWAYS_CONTINUE || !last ? kContinue : kOk);
    }

    // Answers the first PUTs held so far; on the provider's thread.
    void release(Result result) {
        // The mutex is not recursive, so the caller must not hold it when calling release().
        std::lock_guard<std::mutex> lock(mMutex);
        for (Request& request : mHeld) {
            returnResult(request, result);
        }
        // Emptied so that a second release() does not answer the same requests again.
        mHeld.clear();
    }

    // Guards the recorded data, which the provider's thread writes and the test's thread reads.
    // The tests change mMode either under this lock or on the provider's thread, where it is read.
    std::mutex mMutex;
    Mode mMode = READY;
    std::vector<Request> mHeld;
    std::vector<int> mOffsets;
    std::vector<std::uint8_t> mBytes;
    int mParts = 0;
};

// Builds a fresh middleware, a tree with /kdx/file and its provider for each test. Clients are
// added as a test asks for them and are released in TearDown.
class StreamPutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lattice::initialize("STREAM01", Config()), 200u);
        MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
        const std::uint16_t offset =
            builder.addParameter(builder.addString("offset"), false, UINT32);
        const std::uint16_t data =
            builder.addParameter(builder.addString("data"), true, metadata::kByteStreamDataTypeId);
        // The parameter list puts the offset before the stream, and put() has to be given its
        // arguments in that order. The responses are the three results the provider gives: 100,
        // 200 and 404.
        const std::uint16_t put =
            builder.addOperation(metadata::OPERATION_PUT, builder.addParameterList(offset, data),
                                 builder.addResponseList(builder.addResponse(100, kNone),
                                                         builder.addResponse(200, kNone),
                                                         builder.addResponse(404, kNone)),
                                 0x1);
        const std::uint16_t ops = builder.addOperationList(kNone, put, kNone, kNone, kNone, kNone);
        const std::uint16_t root = builder.addRoot();
        const std::uint16_t kdx =
            builder.addResource(builder.addString("kdx"), kKdx, root, kNone, 0, kNone);
        mFile = builder.addResource(builder.addString("file"), kKdx, kdx, ops, 0, kNone);
        // The fixture owns the map, so it outlives the shutdown in TearDown. The null check must
        // stay before the registration, which dereferences it.
        mBuilt = builder.finish();
        ASSERT_NE(mBuilt, nullptr);
        ASSERT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *mBuilt),
                  200u);
        mProvider = std::make_unique<FileProvider>();
        // Registration runs in kKdx, the provider's own context, and passes the address of mFile
        // as an array of one id.
        onContext(kKdx, [&] { EXPECT_EQ(mProvider->registerProviderResources(1, &mFile), 200u); });
    }

    void TearDown() override {
        for (auto& client : mClients) {
            releaseOnContext(client);
        }
        releaseOnContext(mProvider);
        // Read after the clients and the provider are gone and before the shutdown, so a slot
        // leaked by any test of this fixture fails here.
        EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 0u);
        lattice::shutdown();
    }

    RecordingClient& client() {
        // The vector holds pointers, so references returned earlier stay valid when it grows;
        // tests keep several clients at once.
        mClients.push_back(std::make_unique<RecordingClient>(kApplication));
        return *mClients.back();
    }

    // Sends a stream PUT from the client's context; the immediate result and the request id.
    template <typename... Args>
    Result put(RecordingClient& c, std::uint16_t& id, ResourceId resource, const Args&... args) {
        Result result = 0;
        ResourceClient_AsyncRequestOptions options;
        options.mRequestId = &id;
        // The lambda captures locals by reference, so this relies on onContext returning after the
        // call has run. The id is written through options.mRequestId into the caller's variable.
        onContext(c.getExecutionContextId(),
                  [&] { result = c.asyncRequest(resource, REQUEST_PUT, options, args...); });
        return result;
    }

    ResourceId file() const { return ResourceId(mFile, 0, kKdx); }

    std::uint8_t slotOf(RecordingClient& c) {
        std::uint8_t slot = 0;
        // Read in the client's own context, so that the value is not taken while that thread is
        // changing it.
        onContext(c.getExecutionContextId(), [&] { slot = c.getStreamSlot(); });
        return slot;
    }

    std::unique_ptr<DynamicMetadataMap> mBuilt;
    std::uint16_t mFile = 0;
    std::unique_ptr<FileProvider> mProvider;
    std::vector<std::unique_ptr<RecordingClient>> mClients;
};

TEST_F(StreamPutTest, StreamArrivesWholeInOrderUnderTheFirstRequestId) {
    const std::size_t kPart = ByteStream::kMaxChunkLength;
    // The sizes lie around the part limit, and an empty stream still travels as one empty part.
    // The fixed count of 45 for 20000 bytes holds for a limit of 445 to 454 bytes, so another
    // kMaxChunkLength may need a new number here.
    const struct {
        std::size_t size;
        int parts;
    } cases[] = {{0, 1}, {1, 1}, {kPart, 1}, {kPart + 1, 2}, {3 * kPart + 17, 4}, {20000, 45}};
    // One client runs every case, so each transfer after the first also shows that the previous
    // one left the client free.
    RecordingClient& c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.size);
        {
            std::lock_guard<std::mutex> lock(mProvider->mMutex);
            mProvider->mBytes.clear();
            mProvider->mParts = 0;
            mProvider->mOffsets.clear();
        }
        const std::vector<std::uint8_t> bytes = pattern(k.size);
        // The block lives to the end of the loop body, past the wait for the answer, as parts may
        // still be taken from it after put() has returned.
        StreamBlock stream(bytes);
        const std::size_t before = c.answerCount();
        std::uint16_t id = 0;
        // 202 means accepted; the outcome arrives later as an answer, at index before.
        EXPECT_EQ(put(c, id, file(), std::uint32_t{77}, stream.value()), 202u);
        ASSERT_TRUE(c.waitForAnswers(before + 1));
        const RecordingClient::Answer answer = c.answers()[before];
        EXPECT_EQ(answer.type, REQUEST_PUT);
        EXPECT_EQ(answer.requestId, id);
        EXPECT_EQ(answer.result, 200u);
        {
            std::lock_guard<std::mutex> lock(mProvider->mMutex);
            // A single entry shows that the later parts went to onPutStream and did not start the
            // PUT again.
            EXPECT_EQ(mProvider->mOffsets, std::vector<int>{77});
            EXPECT_EQ(mProvider->mParts, k.parts);
            EXPECT_EQ(mProvider->mBytes, bytes);
        }
        EXPECT_EQ(slotOf(c), ResourceClient::kNoStreamSlot);
        EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 0u);
    }
    // Only the final answer reached the client.
    EXPECT_EQ(c.answerCount(), std::size(cases));
}

TEST_F(StreamPutTest, FailuresEndTheTransferAndFreeTheSlot) {
    // The second case fails inside the send itself, so there is no answer to wait for. In the
    // third, both parts of the 600 bytes are answered 100, the stream has nothing left to give,
    // and the client gets 502.
    const struct {
        const char* name;
        FileProvider::Mode mode;
        bool unknownContext;
        Result sent;
        Result answered;  // 0: no answer
    } cases[] = {
        {"refused first", FileProvider::REFUSE, false, 202u, 404u},
        {"no context to send to", FileProvider::READY, true, 404u, 0},
        {"more asked than there is", FileProvider::ALWAYS_CONTINUE, false, 202u, 502u},
    };
    RecordingClient& c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard<std::mutex> lock(mProvider->mMutex);
            mProvider->mMode = k.mode;
            // Reset for each case, so that the check after the loop counts the parts of the last
            // case alone.
            mProvider->mParts = 0;
        }
        StreamBlock stream(pattern(600));
        const std::size_t before = c.answerCount();
        std::uint16_t id = 0;
        const ResourceId target = k.unknownContext ? ResourceId(mFile, 0, 9) : file();
        EXPECT_EQ(put(c, id, target, std::uint32_t{0}, stream.value()), k.sent);
        if (k.answered != 0) {
            ASSERT_TRUE(c.waitForAnswers(before + 1));
            EXPECT_EQ(c.answers()[before].requestId, id);
            EXPECT_EQ(c.answers()[before].result, k.answered);
        }
        EXPECT_EQ(slotOf(c), ResourceClient::kNoStreamSlot);
        EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 0u);
        // Catches a surplus answer, such as one that follows a send already refused with 404.
        EXPECT_EQ(c.answerCount(), before + (k.answered != 0 ? 1 : 0));
    }
    std::lock_guard<std::mutex> lock(mProvider->mMutex);
    EXPECT_EQ(mProvider->mParts, 2);  // the last case's two parts, then no empty ones
}

// Four slots by default: the fifth transfer is refused at once, and a second transfer of one
// client is refused without disturbing its first.
TEST_F(StreamPutTest, BusyClientAndExhaustedPoolAreRefusedAtOnce) {
    onContext(kKdx, [&] { mProvider->mMode = FileProvider::HOLD; });
    StreamBlock streams[] = {StreamBlock(pattern(500)), StreamBlock(pattern(500)),
                             StreamBlock(pattern(500)), StreamBlock(pattern(500))};
    std::vector<RecordingClient*> holders;
    std::uint16_t id = 0;
    for (StreamBlock& stream : streams) {
        holders.push_back(&client());
        EXPECT_EQ(put(*holders.back(), id, file(), std::uint32_t{0}, stream.value()), 202u);
    }
    ASSERT_TRUE(testsupport::waitFor([&] {
        // Locked anew at each poll, so the provider can take in the next request between two
        // looks.
        std::lock_guard<std::mutex> lock(mProvider->mMutex);
        return mProvider->mHeld.size() == 4;
    }));
    EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 4u);

    StreamBlock other(pattern(10));
    // The pool is full at this moment too, so 423 rather than 507 shows that a busy client is
    // detected before the lack of slots.
    EXPECT_EQ(put(*holders[0], id, file(), std::uint32_t{0}, other.value()), 423u);
    RecordingClient& late = client();
    EXPECT_EQ(put(late, id, file(), std::uint32_t{0}, other.value()), 507u);
    EXPECT_EQ(slotOf(late), ResourceClient::kNoStreamSlot);

    onContext(kKdx, [&] {
        // The parts of the held transfers do not look at HOLD; the mode matters for the late
        // client's PUT at the end, which would otherwise be held as well.
        mProvider->mMode = FileProvider::READY;
        mProvider->release(kContinue);
    });
    for (RecordingClient* holder : holders) {
        ASSERT_TRUE(holder->waitForAnswers(1));
        // The first holder's answer belongs to its first transfer, as the send refused with 423
        // produced none.
        EXPECT_EQ(holder->answers().back().result, 200u);
    }
    EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 0u);
    {
        std::lock_guard<std::mutex> lock(mProvider->mMutex);
        // Parts of the four transfers may be mixed in mBytes, so only the sum is checked: 2000
        // bytes, with none of the refused 10-byte stream.
        EXPECT_EQ(mProvider->mBytes.size(), 4 * 500u);
    }
    // The same client and stream that got 507 now succeed, as the finished transfers gave their
    // slots back.
    EXPECT_EQ(put(late, id, file(), std::uint32_t{0}, other.value()), 202u);
    ASSERT_TRUE(late.waitForAnswers(1));
    EXPECT_EQ(late.answers()[0].result, 200u);
}

TEST_F(StreamPutTest, ClientGoneMidTransferFreesItsSlot) {
    onContext(kKdx, [&] { mProvider->mMode = FileProvider::HOLD; });
    StreamBlock stream(pattern(2000));
    std::uint16_t id = 0;
    EXPECT_EQ(put(client(), id, file(), std::uint32_t{0}, stream.value()), 202u);
    // Once the request is held, the first message has arrived and the transfer stands midway, with
    // no part sent yet.
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard<std::mutex> lock(mProvider->mMutex);
        return mProvider->mHeld.size() == 1;
    }));
    EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 1u);
    releaseOnContext(mClients.back());
    // Checked before the provider answers, so the slot must be freed by the client's removal and
    // not by the end of the transfer.
    EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 0u);
    // The answer finds no client and nothing else happens; the stream is not touched.
    stream.block.clear();
    // clear() alone keeps the memory; this asks for it to be given back, so that a late read of
    // the block would not find the old bytes still in place.
    stream.block.shrink_to_fit();
    onContext(kKdx, [&] { mProvider->release(kContinue); });
    // An empty call through the client's context gives the late answer its turn there before the
    // parts are counted.
    onContext(kApplication, [] {});
    std::lock_guard<std::mutex> lock(mProvider->mMutex);
    EXPECT_EQ(mProvider->mParts, 0);
}

}  // namespace
}  // namespace lattice::test
