#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lattice::cxx11 {

// A counting semaphore over the standard library's mutex and condition variable.
class semaphore {
public:
    void notify() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mCondition.notify_one();
    }

    // Takes one count when it becomes available within the time; false when it did not.
    template <class Rep, class Period>
    bool wait_for(const std::chrono::duration<Rep, Period>& timeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCondition.wait_for(lock, timeout, [this] { return mCount > 0; })) {
            return false;
        }
        --mCount;
        return true;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    unsigned mCount = 0;
};

}  // namespace lattice::cxx11
