#include "core/common/Timer.h"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {
struct FakeClock {
    steady_clock::time_point now{};
    Timer::Clock clock() {
        return [this] { return now; };
    }
};
}  // namespace

TEST(Timer, ElapsedIsWholeMillisecondsInSeconds) {
    FakeClock fake;
    fake.now = steady_clock::time_point(seconds(100));
    Timer timer(fake.clock());
    EXPECT_EQ(0.0, timer.elapsed());
    fake.now += microseconds(1500999);
    EXPECT_DOUBLE_EQ(1.5, timer.elapsed());
}

// A start late in a second keeps its fraction: a window opened at x.990 s lasts its whole
// length and does not close at the next whole second.
TEST(Timer, StartKeepsItsExactTimePoint) {
    FakeClock fake;
    fake.now = steady_clock::time_point(milliseconds(100700));
    Timer timer(fake.clock());
    EXPECT_DOUBLE_EQ(0.0, timer.elapsed());
    fake.now = steady_clock::time_point(milliseconds(10990));
    timer.restart();
    fake.now += milliseconds(10);
    EXPECT_DOUBLE_EQ(0.01, timer.elapsed());
    fake.now += milliseconds(989);
    EXPECT_DOUBLE_EQ(0.999, timer.elapsed());
}

TEST(Timer, DefaultClockAdvances) {
    Timer timer;
    const double first = timer.elapsed();
    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, 2.0);
    EXPECT_GE(timer.elapsed(), first);
}
