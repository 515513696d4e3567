#include "core/common/Timer.h"

Timer::Timer(Clock clock) : mClock(std::move(clock)) { restart(); }

std::chrono::steady_clock::time_point Timer::now() const {
    return mClock ? mClock() : std::chrono::steady_clock::now();
}

void Timer::restart() {
    const auto start = std::chrono::floor<std::chrono::seconds>(now());
    mStart = std::chrono::steady_clock::time_point(start).time_since_epoch().count();
}

double Timer::elapsed() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        now().time_since_epoch() - std::chrono::steady_clock::duration(mStart.load()));
    return static_cast<double>(ms.count()) / 1000.0;
}
