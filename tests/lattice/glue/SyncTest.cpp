// Blocking requests through the middleware node, with the node's answers scripted.
#include "lattice/glue/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattice/glue/Lattice.h"
#include "support/LogCapture.h"

namespace KDX::LT::test {
namespace {

// The node as the helper sees it: every answer comes from the script, the last one repeats.
class ScriptedLattice : public Lattice {
public:
    ScriptedLattice() : Lattice(nullptr, {}) {}

    // In echo mode the script is left alone and the answer carries its own request: path
    // "/net/X/3" with body "17" comes back as Content "/net/X/317". Otherwise the status comes
    // from next() and the body is an empty JSON object.
    Response doSync(ltclient::Operation op, const std::string& path, const std::string& body,
                    unsigned long) override {
        ++calls;
        lastOperation = op;
        if (echo) return Response(OK, R"({"Content":")" + path + body + R"("})", {}, {});
        return Response(next(), "{}", {}, {});
    }
    Status streamResourceRequest(ltclient::Operation, const std::string&, const std::string&,
                                 std::vector<std::uint8_t>& data, unsigned long,
                                 StreamFunction callback, bool) override {
        ++calls;
        // Leaves one byte as evidence of the callback: the length of its reply, so "{}" gives 2,
        // and a null callback gives 0 instead of being invoked.
        data.push_back(static_cast<std::uint8_t>(callback ? callback(7).size() : 0));
        return next();
    }

    // The last entry is never popped, so front() stays valid for any number of calls as long as
    // the script starts non-empty. A script of SERVICE_UNAVAILABLE, OK yields SERVICE_UNAVAILABLE
    // once and OK from then on.
    Status next() {
        std::lock_guard<std::mutex> guard(mutex);
        const Status status = script.front();
        if (script.size() > 1) script.pop_front();
        return status;
    }

    // Guards the script inside next() only. The tests assign the script directly, which is fine
    // only while no request is running.
    std::mutex mutex;
    std::deque<Status> script{OK};
    // Atomic, as is lastOperation, because the threaded test enters doSync from eight threads at
    // once.
    std::atomic<int> calls{0};
    std::atomic<ltclient::Operation> lastOperation{ltclient::Operation::GET};
    // A plain bool, so it has to be set before any thread starts sending.
    bool echo = false;
};

TEST(SyncTest, RetriesWhileTheStatusIsNotAccepted) {
    const auto node = std::make_shared<ScriptedLattice>();
    const struct {
        std::deque<Status> script;
        std::set<Status> accepted;
        std::uint32_t attempts;
        Status expected;
        int calls;
    } cases[] = {
        {{SERVICE_UNAVAILABLE}, {OK}, 3, INTERNAL_SERVER_ERROR, 3},  // tries used up
        {{SERVICE_UNAVAILABLE, OK}, {OK}, 3, OK, 2},
        {{NOT_FOUND}, {}, 3, NOT_FOUND, 1},  // no accepted statuses: the first answer
    };
    for (const auto& c : cases) {
        node->script = c.script;
        node->calls = 0;
        // The accepted set and the number of tries are fixed at construction, so each row needs
        // its own helper, while the node is shared and has its script and counter reset above.
        Sync<JsonBody> sync(node, c.accepted, c.attempts, 1);
        const Sync<JsonBody>::TResponse answer = sync.get("/net/X/Dev/Info", "", 1000);
        EXPECT_EQ(answer.status(), c.expected);
        EXPECT_EQ(node->calls, c.calls);
        // Once the tries are used up the caller gets the helper's own answer, not the last one
        // received: three times SERVICE_UNAVAILABLE ends as INTERNAL_SERVER_ERROR, recognisable by
        // this URI.
        if (c.expected == INTERNAL_SERVER_ERROR) {
            EXPECT_EQ(answer.mHeader.mUri, "sync_wait_error");
        }
    }

    // The stream form answers the status alone and leaves the bytes in the vector.
    node->script = {OK};
    Sync<JsonBody> sync(node, {}, 1, 0);
    std::vector<std::uint8_t> data;
    const auto streamed = sync.streamOp(
        ltclient::Operation::GET, "/net/X/f", "{}", 1000, data,
        [](std::uint32_t) { return std::string("{}"); }, false);
    EXPECT_EQ(streamed.status(), OK);
    EXPECT_EQ(streamed.mHeader.mContentLength, 0u);
    EXPECT_EQ(data, std::vector<std::uint8_t>{2});
}

TEST(SyncTest, EachOperationGoesAsItsOwnAndNothingWithoutTheNode) {
    auto node = std::make_shared<ScriptedLattice>();
    Sync<JsonBody> sync(node, {OK}, 3, 0);
    using Call = Sync<JsonBody>::TResponse (Sync<JsonBody>::*)(const std::string&,
                                                               const std::string&, unsigned long);
    // Member pointers let the same four calls run twice, first with the node alive and then after
    // it is gone.
    const std::pair<Call, ltclient::Operation> calls[] = {
        {&Sync<JsonBody>::get, ltclient::Operation::GET},
        {&Sync<JsonBody>::put, ltclient::Operation::PUT},
        {&Sync<JsonBody>::post, ltclient::Operation::POST},
        {&Sync<JsonBody>::del, ltclient::Operation::DELETE},
    };
    for (const auto& call : calls) {
        EXPECT_EQ((sync.*call.first)("/net/X/a", "{}", 1000).status(), OK);
        EXPECT_EQ(node->lastOperation, call.second);
    }

    // A weak pointer observes the node without prolonging its life, so after the reset only a
    // strong reference inside the helper could keep it from expiring.
    std::weak_ptr<ScriptedLattice> watched = node;
    node.reset();
    ASSERT_TRUE(watched.expired());  // the helper does not keep it
    for (const auto& call : calls) {
        const auto answer = (sync.*call.first)("/net/X/a", "{}", 1000);
        EXPECT_EQ(answer.status(), INTERNAL_SERVER_ERROR);
        EXPECT_EQ(answer.mHeader.mUri, "sync_wait_error");
    }
    std::vector<std::uint8_t> data;
    EXPECT_EQ(sync.streamOp(ltclient::Operation::GET, "/net/X/f", "{}", 1000, data, nullptr, false)
                  .status(),
              INTERNAL_SERVER_ERROR);
}

TEST(SyncTest, ThreadsSharingOneHelperEachGetTheirOwnAnswer) {
    const auto node = std::make_shared<ScriptedLattice>();
    node->echo = true;
    Sync<JsonBody> sync(node, {OK}, 1, 0);
    // Each thread writes only its own element, so the counters need no lock.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const std::string path = "/net/X/" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                // Thread and iteration together make every request text unique, so an answer
                // handed to the wrong thread cannot match.
                const auto answer = sync.get(path, std::to_string(i), 1000);
                wrong[t] +=
                    answer.mBody["Content"].string_value() == path + std::to_string(i) ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(SyncTest, RequestTextIsLoggedAsItStands) {
    testsupport::LogCapture log;
    const auto node = std::make_shared<ScriptedLattice>();
    Sync<JsonBody> sync(node, {}, 1, 0);
    // The %s and %n would be taken as conversions if this text were ever used as a printf format,
    // so it must reach the log as an argument.
    sync.put("/net/X/%s", R"({"x":"50% %n"})", 1000);
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG,
                        R"(KDX::LT::Sync request uri: /net/X/%s, contract: {"x":"50% %n"})"));
}

}  // namespace
}  // namespace KDX::LT::test
