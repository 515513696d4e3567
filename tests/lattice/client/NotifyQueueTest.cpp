// The queue that hands a client's notifications to its owner on a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lattice/client/ResourceClient.h"
#include "support/WaitFor.h"

namespace ltclient {

// Whether the queue still wants its thread (false once its destructor began).
struct NotifyCBQueueTestAccess {
    static bool running(ResourceClient::NotifyCBQueue& queue) {
        std::lock_guard<std::mutex> lock(queue.mQueueMutex);
        return queue.mRunning;
    }
};

namespace {

using Queue = ResourceClient::NotifyCBQueue;

ltjson::Json numbered(int n) { return ltjson::Json(ltjson::Json::object{{"n", n}}); }

TEST(NotifyQueueTest, DeliversInOrderAndDropsWhatIsStillQueuedWhenItGoes) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> delivered;
    std::vector<std::tuple<std::string, int, int>> routes;
    bool holdFirst = false;
    bool destroying = false;
    Queue* queue = nullptr;
    const auto notify = [&](std::uint32_t, const ltjson::Json& notification) {
        std::unique_lock<std::mutex> lock(mutex);
        delivered.push_back(notification["n"].int_value());
        changed.notify_all();
        if (holdFirst && delivered.size() == 1) {
            // Held until the queue is being destroyed and has let go of its thread.
            changed.wait(lock, [&] { return destroying; });
            lock.unlock();
            EXPECT_TRUE(
                testsupport::waitFor([&] { return !NotifyCBQueueTestAccess::running(*queue); },
                                     std::chrono::milliseconds(20000)));
        }
    };
    const auto route = [&](const std::string& serial, std::uint8_t latticeId, std::uint8_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        routes.emplace_back(serial, latticeId, type);
        changed.notify_all();
    };

    // Notifications and route changes, in push order.
    queue = new Queue(notify, route);
    queue->push(numbered(1));
    queue->push("SERIAL1", 7, 1);
    queue->push(numbered(2));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return delivered.size() == 2; }));
        EXPECT_EQ(delivered, (std::vector<int>{1, 2}));
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0], std::make_tuple(std::string("SERIAL1"), 7, 1));
    }
    delete queue;

    // The first delivery blocks; what is pushed meanwhile is still queued when the queue goes.
    delivered.clear();
    holdFirst = true;
    queue = new Queue(notify, nullptr);
    queue->push(numbered(1));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return delivered.size() == 1; }));
    }
    for (int n = 2; n <= 4; ++n) {
        queue->push(numbered(n));
    }
    // A route change without a route callback is not queued at all.
    queue->push("SERIAL1", 7, 0);
    std::thread destroyer([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            destroying = true;
        }
        changed.notify_all();
        delete queue;
    });
    destroyer.join();
    // Joined: no callback runs any more.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(delivered, (std::vector<int>{1}));
}

}  // namespace
}  // namespace ltclient
