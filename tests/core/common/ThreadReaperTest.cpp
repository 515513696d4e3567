#include "core/common/ThreadReaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Threads that give themselves up are joined by the reaper: joinAll returns only once each
// has ended, and the reaper starts again for later ones.
TEST(ThreadReaperTest, ThreadsThatGiveThemselvesUpAreJoined) {
    Util::ThreadReaper reaper;
    for (int round = 0; round < 2; ++round) {
        std::atomic<int> ended{0};
        for (int i = 0; i < 3; ++i) {
            std::promise<void> adopted;
            auto handed = adopted.get_future();
            auto holder = std::make_shared<std::thread>();
            std::promise<void> started;
            *holder = std::thread([&reaper, holder, &ended, &adopted,
                                   go = started.get_future().share()] {
                go.wait();
                reaper.adopt(std::move(*holder));  // its last owner lets go on the thread itself
                adopted.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ++ended;
            });
            started.set_value();
            handed.wait();
        }
        reaper.joinAll();
        EXPECT_EQ(3, ended.load());
        EXPECT_EQ(0u, reaper.pending());
    }
    reaper.adopt(std::thread());  // nothing to join
    EXPECT_EQ(0u, reaper.pending());
}

}  // namespace
