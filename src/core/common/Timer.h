#pragma once

#include <atomic>
#include <chrono>
#include <functional>

// Measures the time since its start on the steady clock, so that a change of the wall clock
// never stretches or cuts a time-out. The clock can be replaced in tests. One thread may
// restart it while another reads it.
class Timer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit Timer(Clock clock = {});
    virtual ~Timer() = default;

    // Starts again now, at the exact time point, as the construction does.
    void restart();
    // Seconds since the start, cut to whole milliseconds (1500 ms gives 1.5).
    virtual double elapsed() const;

private:
    std::chrono::steady_clock::time_point now() const;

    Clock mClock;
    std::atomic<std::chrono::steady_clock::rep> mStart{0};
};
