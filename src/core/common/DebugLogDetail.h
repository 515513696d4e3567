#pragma once

#include <chrono>
#include <ctime>
#include <functional>

namespace Vellum {
namespace detail {

// Seams for tests and for hosts that need a different clock.
struct DebugLogClocks {
    // Wall time of the line stamps and of the day separator.
    std::function<std::time_t()> wallClock;
    // Paces the attempts to reopen a log file that could not be opened.
    std::function<std::chrono::steady_clock::time_point()> steadyClock;
    std::chrono::milliseconds reopenInterval{1000};
};
void setDebugLogClocks(DebugLogClocks clocks);

// Back to the state at process start: standard output, threshold 0, no hook or callback,
// default clocks. Tests use it to run independently of one another.
void resetDebugLog();

}  // namespace detail
}  // namespace Vellum
