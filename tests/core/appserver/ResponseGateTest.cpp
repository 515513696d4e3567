#include "core/appserver/ResponseGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using KDX::Response;
using KDX::ResponseGate;

namespace {

Response answer(KDX::Status status, std::string body = {}) {
    return Response(status, std::move(body), {}, {});
}

// Collects what the gate hands over for each wait.
class Results {
public:
    ResponseGate::Done slot() {
        mResults.emplace_back();
        auto& result = mResults.back();
        return [&result](Response response) {
            EXPECT_FALSE(result) << "a wait ended twice";
            result = std::move(response);
        };
    }
    const std::optional<Response>& operator[](std::size_t index) const { return mResults[index]; }

private:
    // A deque keeps its elements in place as it grows.
    std::deque<std::optional<Response>> mResults;
};

const auto kLongAfter = ResponseGate::Clock::now() + 1h;

}  // namespace

TEST(ResponseGateTest, AnswersAreMatchedByConnectionAndRequestIdAndTakenOnce) {
    ResponseGate gate(5s);
    Results results;
    gate.open(10);
    gate.open(20);
    gate.expect(1, 10, results.slot());
    gate.expect(1, 20, results.slot());
    // Another connection cannot answer for A.
    EXPECT_FALSE(gate.setResponse(30, 1, answer(KDX::OK, "intruder")));
    EXPECT_TRUE(gate.setResponse(20, 1, answer(KDX::CREATED, "b")));
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(gate.setResponse(10, 1, answer(KDX::ACCEPTED, "a")));
    // Only one answer per wait: a second one finds no open wait.
    EXPECT_FALSE(gate.setResponse(10, 1, answer(KDX::OK, "second")));
    EXPECT_EQ(results[0]->message(), "a");
    EXPECT_EQ(results[1]->message(), "b");
    EXPECT_EQ(results[1]->status(), KDX::CREATED);
    // Ids are matched on all 64 bits: 2^32 + 1 is not 1.
    const std::uint64_t wide = (std::uint64_t{1} << 32) + 1;
    gate.expect(wide, 10, results.slot());
    gate.expect(1, 10, results.slot());
    EXPECT_TRUE(gate.setResponse(10, wide, answer(KDX::OK, "wide")));
    EXPECT_EQ(results[2]->message(), "wide");
    EXPECT_FALSE(results[3]);
    EXPECT_TRUE(gate.setResponse(10, 1, answer(KDX::OK, "narrow")));
    // Nothing left to time out.
    EXPECT_FALSE(gate.expire(kLongAfter));
}

TEST(ResponseGateTest, WaitsTimeOutInOrderAndLateAnswersAreDropped) {
    ResponseGate gate(4s);
    Results results;
    gate.open(10);
    const auto start = ResponseGate::Clock::now();
    gate.expect(1, 10, results.slot());
    gate.expect(2, 10, results.slot());
    // Not yet: the first deadline is about four seconds away.
    const auto next = gate.expire(start);
    ASSERT_TRUE(next);
    EXPECT_GE(*next - start, 4s);
    EXPECT_LT(*next - start, 5s);
    EXPECT_FALSE(results[0]);

    EXPECT_FALSE(gate.expire(kLongAfter));
    EXPECT_EQ(results[0]->status(), KDX::REQUEST_TIMEOUT);
    EXPECT_EQ(results[1]->status(), KDX::REQUEST_TIMEOUT);
    EXPECT_FALSE(gate.setResponse(10, 1, answer(KDX::OK, "late")));

    // A later wait for the same id does not get the late answer.
    gate.expect(1, 10, results.slot());
    EXPECT_FALSE(results[2]);
    gate.expire(kLongAfter);
    EXPECT_EQ(results[2]->status(), KDX::REQUEST_TIMEOUT);
}

TEST(ResponseGateTest, ClosingFailsWaitsNowAndLater) {
    ResponseGate gate(5s);
    Results results;
    gate.open(10);
    gate.open(20);
    gate.expect(1, 10, results.slot());
    gate.expect(1, 20, results.slot());
    gate.close(10);
    EXPECT_EQ(results[0]->status(), KDX::SERVICE_UNAVAILABLE);
    EXPECT_FALSE(results[1]);
    // Closed before the wait: it ends at once.
    gate.expect(2, 10, results.slot());
    EXPECT_EQ(results[2]->status(), KDX::SERVICE_UNAVAILABLE);

    // An answer delivered before the close is not undone by it.
    EXPECT_TRUE(gate.setResponse(20, 1, answer(KDX::OK, "in time")));
    gate.expect(3, 20, results.slot());
    gate.close();
    EXPECT_EQ(results[1]->message(), "in time");
    EXPECT_EQ(results[3]->status(), KDX::SERVICE_UNAVAILABLE);
    gate.expect(4, 20, results.slot());
    EXPECT_EQ(results[4]->status(), KDX::SERVICE_UNAVAILABLE);
}

TEST(ResponseGateTest, DestructionEndsOpenWaitsAndErasedOnesAreNotCalled) {
    Results results;
    {
        ResponseGate gate(10s);
        gate.open(10);
        gate.expect(1, 10, results.slot());
        const auto erased = gate.expect(4, 10, results.slot());
        gate.erase(erased);
        EXPECT_FALSE(gate.setResponse(10, 4, answer(KDX::OK)));
    }
    EXPECT_EQ(results[0]->status(), KDX::SERVICE_UNAVAILABLE);
    EXPECT_FALSE(results[1]);
}

// A service that runs for weeks sees millions of connections: the gate keeps state only for
// those still open, and one that never opened or has closed gets no wait.
TEST(ResponseGateTest, KeepsNothingOfClosedConnections) {
    ResponseGate gate(5s);
    Results results;
    for (int connection = 1; connection <= 1000; ++connection) {
        gate.open(connection);
        gate.expect(1, connection, results.slot());
        gate.close(connection);
    }
    EXPECT_EQ(gate.openConnections(), 0u);
    EXPECT_EQ(results[999]->status(), KDX::SERVICE_UNAVAILABLE);

    gate.open(1001);
    EXPECT_EQ(gate.openConnections(), 1u);
    gate.expect(1, 1002, results.slot());
    EXPECT_EQ(results[1000]->status(), KDX::SERVICE_UNAVAILABLE);
    gate.expect(1, 500, results.slot());
    EXPECT_EQ(results[1001]->status(), KDX::SERVICE_UNAVAILABLE);
    gate.expect(1, 1001, results.slot());
    EXPECT_FALSE(results[1002]);

    // After the gate closes nothing opens again.
    gate.close();
    gate.open(1003);
    EXPECT_EQ(gate.openConnections(), 0u);
    EXPECT_EQ(results[1002]->status(), KDX::SERVICE_UNAVAILABLE);
}
