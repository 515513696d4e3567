/*
 * Makes the asynchronous ResourceClient usable from a test in a straight line: send, wait, look at
 * the answer. Requests are sent on the client's own context, while the calling thread waits on a
 * condition variable. The callbacks decode the received value into a ServiceAnswer and append it
 * to a list under the mutex. Answers, notifications and resolved paths have separate lists that
 * only grow, so a waiter notes the size before sending and takes the entry at that index. This
 * matches an answer to its request as long as one request is under way at a time.
 */
#pragma once

// A running middleware with the built-in metadata and a client that keeps what the built-in
// services answer: result, scalar or text, the fields of a record, the bytes of a stream chunk.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/engine/ResourceClient.h"
#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/services/IMetadataReceiver.h"
#include "lattice/middleware/services/RecordFields.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"

namespace lattice::test {

// A plain copy of what one callback delivered. Just the member that fits the value's type is
// filled, the others keep their defaults. A result of 0 on an answer means that none came in time.
struct ServiceAnswer {
    std::uint16_t requestId = 0;
    Result result = 0;
    std::uint16_t type = NONE;
    std::int64_t number = 0;
    std::string text;
    // The flat fields of a record as text (numbers in decimal): each property its presence
    // ("1" or "0") and its value, each array its count and its items.
    std::vector<std::string> fields;
    std::vector<std::uint8_t> bytes;
    // A notification rather than an answer; its parameters as numbers.
    bool notification = false;
    std::vector<std::int64_t> parameters;
};

class ServiceClient : public ResourceClient {
public:
    // records: the metadata whose data types the answered records have (a remote node's own
    // types need its map).
    explicit ServiceClient(std::uint8_t contextId, const MetadataMap& records = LtMetadata)
        : ResourceClient("svc", contextId), mRecords(records) {}

    void onGetResult(std::uint16_t id, ResourceId, Result result, const Value& v) override {
        record(id, result, v);
    }
    void onPutResult(std::uint16_t id, ResourceId, Result result, const Value& v) override {
        record(id, result, v);
    }
    void onSubscribeResult(std::uint16_t id, ResourceId, Result result, const Value& v) override {
        record(id, result, v);
    }
    void onUnsubscribeResult(std::uint16_t id, ResourceId, Result result, const Value& v) override {
        record(id, result, v);
    }
    // Resolved paths don't go into the answer list, so looking up a remote path leaves
    // answerCount() as it was.
    void onGetResourceResult(std::uint16_t, ResourceId resource, Result result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mResolved.emplace_back(result, resource);
        mChanged.notify_all();
    }
    // A notification carries no request id and no result, hence the two zeros. The flag must be
    // set before push(), which picks the list by it.
    void onNotify(ResourceId, const Value& v, const ParameterList& parameters) override {
        ServiceAnswer answer = decode(0, 0, v);
        answer.notification = true;
        for (std::uint64_t i = 0; i < parameters.getCount(); ++i) {
            answer.parameters.push_back(parameters.getValue(i)->castTo<std::int64_t>());
        }
        push(answer);
    }

    // Sends and waits for the next answer (not a notification).
    template <typename... Args>
    ServiceAnswer request(const char* path, std::uint8_t type, const Args&... args) {
        ResourceId resource;
        Result found = 0;
        onContext(getExecutionContextId(), [&] { found = getResource(path, resource); });
        // With position 0, rfind can match only at the start, so this is a prefix test. It is
        // case-sensitive: "/net/SL1/Info" goes to the remote node, "/Net/Info" is a local resource
        // and keeps its local result.
        if (found != kOk && std::string(path).rfind("/net/", 0) == 0) {
            found = resolveRemote(path, resource);
        }
        if (found != kOk) {
            ServiceAnswer failed;
            failed.result = found;
            return failed;
        }
        // Counted before sending, since the answer may arrive before this thread gets to wait.
        // With 3 answers so far, the wait is for the entry at index 3.
        const std::size_t before = answerCount();
        Result sent = 0;
        onContext(getExecutionContextId(), [&] {
            sent = asyncRequest(resource, type, AsyncRequestOptions::Empty, args...);
        });
        // A request that wasn't sent gets no answer to wait for. Its error is returned as the
        // result, so a caller checks both kinds of failure in the same way.
        if (sent != kOk && sent != kAccepted) {
            ServiceAnswer failed;
            failed.result = sent;
            return failed;
        }
        return waitForAnswer(before);
    }
    template <typename... Args>
    ServiceAnswer get(const char* path, const Args&... args) {
        return request(path, REQUEST_GET, args...);
    }

    // A remote node's path is resolved by that node.
    Result resolveRemote(const char* path, ResourceId& resource) {
        std::size_t before = 0;
        {
            // The lock ends with this block: the callbacks need the same mutex, and the request
            // below has to run on the client's context.
            std::lock_guard<std::mutex> lock(mMutex);
            before = mResolved.size();
        }
        Result sent = 0;
        onContext(getExecutionContextId(), [&] { sent = asyncGetResource(path); });
        if (sent != kOk && sent != kAccepted) {
            return sent;
        }
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::seconds(5),
                               [&] { return mResolved.size() > before; })) {
            // No reply within five seconds. request() hands this 0 on as the result.
            return 0;
        }
        resource = mResolved[before].second;
        return mResolved[before].first;
    }

    // Takes the entry at the given index, not the newest, so a later answer can't take its place.
    // If it is already there the call returns at once; after five seconds without it the default
    // answer comes back.
    ServiceAnswer waitForAnswer(std::size_t before) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mAnswers.size() > before; });
        return mAnswers.size() > before ? mAnswers[before] : ServiceAnswer{};
    }
    // The count is the total since the client was created, and more than that also passes. A test
    // that wants no further notification must compare the size of the list itself.
    bool waitForNotifications(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return mNotifications.size() >= count; });
    }
    // Returns a copy, so a test can walk through it while callbacks go on appending to the list.
    std::vector<ServiceAnswer> notifications() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNotifications;
    }
    std::size_t answerCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAnswers.size();
    }

private:
    // Copies the contents out of the value, so that the answer can be read on the test's thread
    // after the callback has returned.
    ServiceAnswer decode(std::uint16_t id, Result result, const Value& v) const {
        ServiceAnswer answer;
        answer.requestId = id;
        answer.result = result;
        answer.type = v.getType();
        // Result and type are already set here, so an answer without data still shows both.
        if (v.getType() == NONE || v.getData() == nullptr) {
            return answer;
        }
        if (v.getType() == STRING) {
            answer.text = static_cast<const char*>(v.getData());
        } else if (v.getType() == LIST_OF_BYTES) {
            const auto* stream = static_cast<const ByteStream*>(v.getData());
            answer.bytes.assign(stream->getData(), stream->getData() + stream->getChunkLength());
        } else if (v.isStructure()) {
            services::RecordFields fields;
            const UnknownStructure structure =
                Value::ConversionHelper<UnknownStructure>::convertTo(v);
            // If the record can't be read with this metadata, fields stays empty while result and
            // type remain valid. Tests that index into fields should check the size or the result
            // first.
            if (structure.deserialize(false, mRecords, fields.visitor())) {
                std::int64_t n = 0;
                const char* t = nullptr;
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    // Each field is tried as a number first and then as text. A present property
                    // takes two entries, so the value of a record's first property is at index 1,
                    // not 0.
                    if (fields.nextNumber(n)) {
                        answer.fields.push_back(std::to_string(n));
                    } else if (fields.nextText(t)) {
                        answer.fields.push_back(t);
                    }
                }
            }
        } else {
            answer.number = v.castTo<std::int64_t>();
        }
        return answer;
    }
    void record(std::uint16_t id, Result result, const Value& v) { push(decode(id, result, v)); }
    void push(const ServiceAnswer& answer) {
        std::lock_guard<std::mutex> lock(mMutex);
        (answer.notification ? mNotifications : mAnswers).push_back(answer);
        // Waiters for answers, notifications and paths share this condition variable, each with
        // its own predicate, so all of them have to be woken.
        mChanged.notify_all();
    }

    // Held by reference: the map passed to the constructor must outlive the client.
    const MetadataMap& mRecords;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<ServiceAnswer> mAnswers;
    std::vector<ServiceAnswer> mNotifications;
    std::vector<std::pair<Result, ResourceId>> mResolved;
};

// Counts the records of a parsed metadata stream by kind, in the order of the stream's sections.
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
    // One counter for each overload above. The simulator's stream test reads 1 (resources), 5
    // (data types) and 7 (strings).
    std::size_t counts[8] = {};
};

}  // namespace lattice::test
