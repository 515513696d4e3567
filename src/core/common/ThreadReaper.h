#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Util {

// The owner of threads whose last owner let go of them on the thread itself, where they
// cannot be joined. Its own thread joins each one once it has ended; `joinAll` waits for all
// of them before the program's main returns, so no thread outlives it. The process-wide one
// lives as long as the process.
class ThreadReaper {
public:
    static ThreadReaper& instance();

    ThreadReaper() = default;
    ThreadReaper(const ThreadReaper&) = delete;
    ThreadReaper& operator=(const ThreadReaper&) = delete;
    ~ThreadReaper();

    // Takes the thread; one that is not joinable is ignored.
    void adopt(std::thread thread);
    // Joins every thread taken so far and the reaper's own; later ones start it again.
    void joinAll();
    // Threads taken and not yet joined.
    std::size_t pending() const;

private:
    void run();

    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::thread> mAdopted;
    std::size_t mJoining = 0;
    bool mStopping = false;
    std::thread mReaper;
};

}  // namespace Util
