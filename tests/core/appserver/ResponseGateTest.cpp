#include "core/appserver/ResponseGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using KDX::Response;
using KDX::ResponseGate;

namespace {

Response answer(KDX::Status status, std::string body = {}) {
    return Response(status, std::move(body), {}, {});
}

}  // namespace

TEST(ResponseGateTest, AnswerThatOvertakesTheWaiterIsKeptForIt) {
    ResponseGate gate(5s);
    const auto ticket = gate.expect(1, 10);
    EXPECT_TRUE(gate.setResponse(10, 1, answer(KDX::OK, "first")));
    // Only one answer per wait: a second one finds no open wait.
    EXPECT_FALSE(gate.setResponse(10, 1, answer(KDX::OK, "second")));
    const auto result = gate.waitForResponse(ticket);
    EXPECT_EQ(result.status(), KDX::OK);
    EXPECT_EQ(result.message(), "first");
}

TEST(ResponseGateTest, AnswersAreMatchedByConnectionAndRequestId) {
    ResponseGate gate(5s);
    const auto fromA = gate.expect(1, 10);
    const auto fromB = gate.expect(1, 20);
    // Another connection cannot answer for A.
    EXPECT_FALSE(gate.setResponse(30, 1, answer(KDX::OK, "intruder")));
    EXPECT_TRUE(gate.setResponse(20, 1, answer(KDX::CREATED, "b")));
    EXPECT_TRUE(gate.setResponse(10, 1, answer(KDX::ACCEPTED, "a")));
    EXPECT_EQ(gate.waitForResponse(fromA).message(), "a");
    EXPECT_EQ(gate.waitForResponse(fromB).message(), "b");
}

TEST(ResponseGateTest, LateAnswerIsDroppedNotHandedToTheNextWait) {
    ResponseGate gate(20ms);
    const auto first = gate.expect(1, 10);
    EXPECT_EQ(gate.waitForResponse(first).status(), KDX::REQUEST_TIMEOUT);
    EXPECT_FALSE(gate.setResponse(10, 1, answer(KDX::OK, "late")));

    const auto second = gate.expect(1, 10);
    EXPECT_EQ(gate.waitForResponse(second).status(), KDX::REQUEST_TIMEOUT);
}

TEST(ResponseGateTest, ClosingFailsWaitsNowAndLater) {
    ResponseGate gate(5s);
    const auto ticket = gate.expect(1, 10);
    const auto other = gate.expect(1, 20);
    auto waiter = std::async(std::launch::async, [&] { return gate.waitForResponse(ticket); });
    std::this_thread::sleep_for(10ms);
    gate.close(10);
    EXPECT_EQ(waiter.get().status(), KDX::SERVICE_UNAVAILABLE);
    // Closed before the wait: no waiting at all.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.waitForResponse(gate.expect(2, 10)).status(), KDX::SERVICE_UNAVAILABLE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // An answer already delivered wins over the close.
    EXPECT_TRUE(gate.setResponse(20, 1, answer(KDX::OK, "in time")));
    gate.close();
    EXPECT_EQ(gate.waitForResponse(other).message(), "in time");
    EXPECT_EQ(gate.waitForResponse(gate.expect(3, 20)).status(), KDX::SERVICE_UNAVAILABLE);
}

TEST(ResponseGateTest, DestructionWakesWaitersAndWaitsForThem) {
    std::future<Response> waiter;
    {
        ResponseGate gate(10s);
        const auto ticket = gate.expect(1, 10);
        waiter = std::async(std::launch::async,
                            [&gate, ticket] { return gate.waitForResponse(ticket); });
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiter.get().status(), KDX::SERVICE_UNAVAILABLE);
}

TEST(ResponseGateTest, ErasedTicketTakesNoAnswer) {
    ResponseGate gate(5s);
    const auto ticket = gate.expect(4, 10);
    gate.erase(ticket);
    EXPECT_FALSE(gate.setResponse(10, 4, answer(KDX::OK)));
}
