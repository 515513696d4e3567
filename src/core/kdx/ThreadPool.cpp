#include "core/kdx/ThreadPool.h"

namespace KDX {

// Each worker sleeps on its own condition, so that a job wakes exactly the one chosen.
struct ThreadPool::Worker {
    std::condition_variable mWake;
    // Set, under the pool's mutex, when the worker was taken off the idle list for a job.
    bool mWoken = false;
};

ThreadPool::ThreadPool(unsigned workers) {
    mWorkers.reserve(workers);
    mStates.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) mStates.push_back(std::make_unique<Worker>());
    for (unsigned i = 0; i < workers; ++i) {
        Worker* state = mStates[i].get();
        mWorkers.emplace_back([this, state] { work(*state); });
    }
}

ThreadPool::~ThreadPool() {
    close();
    join();
}

bool ThreadPool::submit(Job job) {
    Worker* idle = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return false;
        mJobs.push_back(std::move(job));
        if (!mIdle.empty()) {
            idle = mIdle.back();
            mIdle.pop_back();
            idle->mWoken = true;
        }
    }
    // Outside the lock: the woken worker does not block on it at once.
    if (idle) idle->mWake.notify_one();
    return true;
}

void ThreadPool::close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        mIdle.clear();
    }
    for (auto& state : mStates) state->mWake.notify_one();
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

void ThreadPool::work(Worker& self) {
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
        self.mWoken = false;
        mIdle.push_back(&self);
        self.mWake.wait(lock, [&] { return self.mWoken || mClosed; });
    }
}

}  // namespace KDX
