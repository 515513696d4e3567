#include "core/appserver/ResponseGate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using KDX::Response;
using KDX::ResponseGate;

namespace {

Response answer(KDX::Status status, std::string body = {}) {
    return Response(status, std::move(body), {}, {});
}

// Waits (up to five seconds) until the thread with this id sleeps in the kernel: a waiter
// that was started is then blocked in its wait, not still on its way to it.
bool waitUntilAsleep(const std::atomic<pid_t>& thread) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (thread != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(thread.load()) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const auto end = text.rfind(") ");  // the state follows the thread's name
            if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') {
                return true;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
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
    std::atomic<pid_t> thread{0};
    auto waiter = std::async(std::launch::async, [&] {
        thread = gettid();
        return gate.waitForResponse(ticket);
    });
    ASSERT_TRUE(waitUntilAsleep(thread));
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
        std::atomic<pid_t> thread{0};
        waiter = std::async(std::launch::async, [&gate, &thread, ticket] {
            thread = gettid();
            return gate.waitForResponse(ticket);
        });
        ASSERT_TRUE(waitUntilAsleep(thread));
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
