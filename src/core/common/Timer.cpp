#include "core/common/Timer.h"

Timer::Timer(Clock clock) : mClock(std::move(clock)) { restart(); }

std::chrono::steady_clock::time_point Timer::now() const {
    return mClock ? mClock() : std::chrono::steady_clock::now();
}

// The exact time point, as the construction takes it: a wait of n ms after a restart lasts
// n ms, whatever the fraction of the second it starts in.
void Timer::restart() {
    mStart = now().time_since_epoch().count();
}

double Timer::elapsed() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        now().time_since_epoch() - std::chrono::steady_clock::duration(mStart.load()));
    return static_cast<double>(ms.count()) / 1000.0;
}
