#include "core/kdx/ThreadPool.h"

namespace KDX {

ThreadPool::ThreadPool(unsigned workers) {
    mWorkers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) mWorkers.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    close();
    join();
}

bool ThreadPool::submit(Job job) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return false;
        mJobs.push_back(std::move(job));
        // A busy worker takes the job when it is done; no need to wake anyone.
        wake = mSleeping > 0;
    }
    // Outside the lock: the woken worker does not block on it at once.
    if (wake) mReady.notify_one();
    return true;
}

void ThreadPool::close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
    }
    mReady.notify_all();
}

bool ThreadPool::closed() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed;
}

void ThreadPool::join() {
    std::lock_guard<std::mutex> lock(mJoinMutex);
    for (auto& worker : mWorkers) {
        if (worker.joinable()) worker.join();
    }
}

void ThreadPool::work() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (!mJobs.empty()) {
            Job job = std::move(mJobs.front());
            mJobs.pop_front();
            lock.unlock();
            job();
            // Whatever the job holds goes before the lock is taken again.
            job = nullptr;
            lock.lock();
            continue;
        }
        if (mClosed) return;
        ++mSleeping;
        mReady.wait(lock);
        --mSleeping;
    }
}

}  // namespace KDX
