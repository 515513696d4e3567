#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls until the condition holds; false once the deadline passed. Tests wait for what they
// expect with a generous deadline rather than sleeping a fixed time: only a failing test waits
// the whole deadline.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(20),
             std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace testsupport
