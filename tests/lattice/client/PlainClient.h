/*
 * Turns asynchronous middleware requests into blocking calls for a test thread. resolve() and
 * get() send on the client's execution context and then wait until the matching callback has
 * appended its result. One mutex guards the result lists and the container settings, which the
 * test thread and the callbacks share. Results are matched by their position in the list and not
 * by request id, so a test should have one request under way at a time.
 */
#pragma once

// A plain middleware client for the tests: resolves a path (local or /net/<serial>/...), sends
// GET requests and keeps each answer, converted to JSON with a device's metadata container
// while the value is still valid, and its byte list fed to a multi-container when asked.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattice/client/LtValueToJson.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/client/MultiMetadataContainer.h"
#include "lattice/client/StreamValue.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/ResourceClient.h"

namespace ltclient::test {

// When sending fails or the wait times out, only result is set, to the send code or 408, and the
// other fields keep their defaults.
struct PlainAnswer {
    std::uint16_t requestId = 0;
    lattice::Result result = 0;
    std::uint16_t type = 0;
    bool fedToContainer = false;
    // The bytes a byte list carried.
    std::size_t byteCount = 0;
    // The dumped {"Content": ...} member, "" without one, "<failed>" when conversion failed.
    std::string json;
};

class PlainClient final : public lattice::ResourceClient {
public:
    explicit PlainClient(std::uint8_t contextId) : ResourceClient("plain", contextId) {}

    // The container that names structure members, and where byte lists go (serial as key).
    void setContainer(std::shared_ptr<MetadataContainer> container) {
        std::lock_guard<std::mutex> lock(mMutex);
        mContainer = std::move(container);
    }
    // The cache is not owned and must outlive the answers fed to it. Null ends the feeding.
    void feedStreamTo(MultiMetadataContainer<std::string>* cache, const std::string& serial) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCache = cache;
        mSerial = serial;
    }

    // Returns the send code when nothing was sent, 408 after ten seconds without an answer, and
    // otherwise the callback's code. id is written only in that last case, even if the code is an
    // error.
    lattice::Result resolve(const std::string& path, lattice::ResourceId& id) {
        lattice::Result sent = 0;
        // Counted before sending, because the callback may run before the wait begins; the wait
        // then finds its condition already true.
        const std::size_t before = count(mResolved);
        run([&] { sent = asyncGetResource(path.c_str()); });
        if (sent != 200 && sent != 202) {
            return sent;
        }
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::seconds(10),
                               [&] { return mResolved.size() > before; })) {
            return 408;
        }
        id = mResolved[before].second;
        return mResolved[before].first;
    }

    template <typename... Args>
    PlainAnswer get(lattice::ResourceId id, const Args&... args) {
        lattice::Result sent = 0;
        const std::size_t before = count(mAnswers);
        run([&] {
            sent = asyncRequest(id, lattice::REQUEST_GET, AsyncRequestOptions::Empty, args...);
        });
        if (sent != 200 && sent != 202) {
            PlainAnswer failed;
            failed.result = sent;
            return failed;
        }
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::seconds(10),
                               [&] { return mAnswers.size() > before; })) {
            PlainAnswer late;
            late.result = 408;
            return late;
        }
        // Copied while the lock is still held, since a later answer may make the vector move its
        // elements.
        return mAnswers[before];
    }

    void onGetResourceResult(std::uint16_t, lattice::ResourceId id,
                             lattice::Result result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mResolved.emplace_back(result, id);
        mChanged.notify_all();
    }

    void onGetResult(std::uint16_t requestId, lattice::ResourceId, lattice::Result result,
                     const lattice::Value& value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        PlainAnswer answer;
        answer.requestId = requestId;
        answer.result = result;
        answer.type = value.getType();
        const std::uint8_t* data = nullptr;
        // A value that is not a readable byte list must not leave a stray count behind.
        if (!readByteList(value, data, answer.byteCount)) {
            answer.byteCount = 0;
        }
        // The cache comes first: while one is set, a byte list is fed to it and gets no JSON, even
        // if a container is set too.
        if (mCache != nullptr && value.getType() == lattice::LIST_OF_BYTES) {
            answer.fedToContainer = mCache->deserialize(mSerial, value);
        } else if (mContainer != nullptr) {
            std::unordered_map<std::string, ltjson::Json> out;
            if (!ltValueToJson(value, mContainer, out)) {
                answer.json = "<failed>";
            } else if (!out.empty()) {
                answer.json = out.at("Content").dump();
            }
        }
        mAnswers.push_back(answer);
        mChanged.notify_all();
    }

    // Frees the client on its own context.
    static void release(std::unique_ptr<PlainClient>& client) {
        // A null client is accepted, so a teardown can call this even if the client was never
        // created.
        if (client != nullptr) {
            const std::uint8_t contextId = client->getExecutionContextId();
            auto free = [&] { client.reset(); };
            lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(contextId, free, false);
        }
    }

private:
    template <typename F>
    void run(F f) {
        // The call waits until f has run, so f may capture the caller's locals by reference. If it
        // was not run, the assertion leaves only this method; the caller's sent is still 0, which
        // it returns at once without waiting.
        lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(getExecutionContextId(), f, false);
        ASSERT_TRUE(call.wasRun());
    }
    template <typename List>
    std::size_t count(const List& list) {
        // Takes the lock itself, so it must not be called with mMutex held: the mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(mMutex);
        return list.size();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::pair<lattice::Result, lattice::ResourceId>> mResolved;
    std::vector<PlainAnswer> mAnswers;
    std::shared_ptr<MetadataContainer> mContainer;
    MultiMetadataContainer<std::string>* mCache = nullptr;
    std::string mSerial;
};

// Reads a whole metadata stream (GET with the first answer's request id for every further
// chunk) into the client's multi-container; answers the chunks' result codes.
inline std::vector<lattice::Result> readMetadataStream(PlainClient& client,
                                                       lattice::ResourceId stream) {
    std::vector<lattice::Result> codes;
    PlainAnswer answer = client.get(stream);
    // Kept apart because answer is overwritten by each chunk, while further requests must carry
    // the first id.
    const std::uint16_t owner = answer.requestId;
    // The bound ends the test if a stream keeps answering 100.
    for (int guard = 0; guard < 1000; ++guard) {
        codes.push_back(answer.result);
        EXPECT_TRUE(answer.fedToContainer) << "chunk " << codes.size();
        // 100 means that more follows. Any other code, the final 200 or an error, ends the loop
        // and is the last one in the list.
        if (answer.result != 100) {
            break;
        }
        answer = client.get(stream, owner);
    }
    return codes;
}

}  // namespace ltclient::test
