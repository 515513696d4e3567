#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/ResourceClient.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/metadata/MetadataTestBlob.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/resources/MetadataBuilder.h"
#include "lattice/middleware/value/Value.h"

namespace lattice::test {

// The contexts of the service's built-in metadata, plus one whose clients may not use
// operations guarded by bit 0x2.
enum : std::uint8_t { kApplication = 0, kKdx = 1, kKdxTest = 2, kSyncClient = 3, kRestricted = 4 };
constexpr std::uint32_t kSecretBit = 0x2;

inline metadata::ExecutionContext contextRecord(std::uint16_t name, std::uint32_t mask,
                                                std::uint16_t stackSize = 1024) {
    return {name,
            30,
            24,
            32,
            0x04,
            stackSize,
            static_cast<std::uint16_t>(mask),
            static_cast<std::uint16_t>(mask >> 16)};
}

// A builder blob with a context table appended (the builder cannot write one).
inline std::vector<std::uint32_t> withContexts(const MetadataMap& built,
                                               const std::vector<metadata::ExecutionContext>& c) {
    std::vector<std::uint32_t> words(built.getSize() / 4 + c.size() * 3);
    std::memcpy(words.data(), built.getBlob(), built.getSize());
    std::memcpy(reinterpret_cast<std::uint8_t*>(words.data()) + built.getSize(), c.data(),
                c.size() * sizeof(metadata::ExecutionContext));
    metadata::Header header;
    std::memcpy(&header, words.data(), sizeof header);
    header.executionContextOffset = static_cast<std::uint32_t>(built.getSize());
    header.executionContextCount = static_cast<std::uint16_t>(c.size());
    header.size = static_cast<std::uint32_t>(words.size() * 4);
    std::memcpy(words.data(), &header, sizeof header);
    TestBlob::resign(words);
    return words;
}

// Runs f on the thread of a context and waits for it. The call is deferred, so it runs once
// the events queued before it have been handled.
template <typename F>
void onContext(std::uint8_t contextId, F f) {
    DpcFunctor::SyncDpcFunctionCallWrapper call(contextId, f, false);
    ASSERT_TRUE(call.wasRun());
}

// Frees a provider or client on the thread of its context: freed from another thread, it
// could be handed a notification while its derived part is already gone.
template <typename T>
void releaseOnContext(std::unique_ptr<T>& object) {
    if (object != nullptr) {
        onContext(object->getExecutionContextId(), [&] { object.reset(); });
    }
}

class RecordingClient : public ResourceClient {
public:
    struct Answer {
        std::uint8_t type;
        std::uint16_t requestId;
        ResourceId resourceId;
        Result result;
        std::int32_t value;
    };

    explicit RecordingClient(std::uint8_t contextId) : ResourceClient("test", contextId) {}

    void onGetResourceResult(std::uint16_t id, ResourceId r, Result result) override {
        record({REQUEST_GET_RESOURCE, id, r, result, -1});
    }
    void onGetResult(std::uint16_t id, ResourceId r, Result result, const Value& v) override {
        record({REQUEST_GET, id, r, result, valueOf(v)});
    }
    void onPutResult(std::uint16_t id, ResourceId r, Result result, const Value& v) override {
        record({REQUEST_PUT, id, r, result, valueOf(v)});
    }
    void onSubscribeResult(std::uint16_t id, ResourceId r, Result result, const Value& v) override {
        record({REQUEST_SUBSCRIBE, id, r, result, valueOf(v)});
    }
    void onUnsubscribeResult(std::uint16_t id, ResourceId r, Result result,
                             const Value& v) override {
        record({REQUEST_UNSUBSCRIBE, id, r, result, valueOf(v)});
    }
    void onNotify(ResourceId, const Value& v, const ParameterList&) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mNotifications.push_back(valueOf(v));
            mChanged.notify_all();
        }
        if (mOnNotify) {
            mOnNotify();
        }
    }
    void onResourceUnavailable(ResourceId r) override { record({REQUEST_NOTIFY, 0, r, 0, -1}); }

    bool waitForAnswers(std::size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return mAnswers.size() >= n; });
    }
    bool waitForNotifications(std::size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return mNotifications.size() >= n; });
    }
    std::vector<Answer> answers() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAnswers;
    }
    std::vector<std::int32_t> notifications() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNotifications;
    }
    std::size_t answerCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAnswers.size();
    }

    std::function<void()> mOnNotify;

private:
    static std::int32_t valueOf(const Value& v) {
        return v.getType() == NONE ? -1 : v.castTo<std::int32_t>();
    }
    void record(const Answer& a) {
        // Notified under the lock: a waiter that sees the answer may free the client.
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswers.push_back(a);
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Answer> mAnswers;
    std::vector<std::int32_t> mNotifications;
};

// Answers a GET with its first parameter, or 0 without one.
class Echo : public ResourceProvider {
public:
    Echo() : ResourceProvider("echo", kKdx) {}
    void onGetRequest(Request& request, const ParameterList& parameters) override {
        mAnswer = parameters.getCount() > 0 ? parameters.getValue(0)->castTo<std::int32_t>() : 0;
        returnResultInternal(request, 200, Value(INT32, Value::kLocalFlags, 0, &mAnswer));
    }
    std::int32_t mAnswer = 0;
};

// A byte-stream value over a block of its own, for a PUT.
struct StreamBlock {
    explicit StreamBlock(const std::vector<std::uint8_t>& bytes)
        : block(ByteStream::kHeaderSize + bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), block.begin() + ByteStream::kHeaderSize);
        ByteStream::init(block.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    Value value() { return Value(LIST_OF_BYTES, Value::kLocalFlags, 0, block.data()); }
    std::vector<std::uint8_t> block;
};

}  // namespace lattice::test
