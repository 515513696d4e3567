#include "core/common/ThreadReaper.h"

#include <utility>

namespace Util {

ThreadReaper& ThreadReaper::instance() {
    // Never destroyed: a thread may still hand itself over while the statics of a program
    // that did not call joinAll (a test) are being destroyed.
    static ThreadReaper* const reaper = new ThreadReaper();
    return *reaper;
}

ThreadReaper::~ThreadReaper() { joinAll(); }

void ThreadReaper::adopt(std::thread thread) {
    if (!thread.joinable()) return;
    std::lock_guard<std::mutex> guard(mMutex);
    mAdopted.push_back(std::move(thread));
    if (!mReaper.joinable()) mReaper = std::thread(&ThreadReaper::run, this);
    mCondition.notify_all();
}

void ThreadReaper::joinAll() {
    std::thread reaper;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mStopping = true;
        mCondition.notify_all();
        reaper = std::move(mReaper);
    }
    if (reaper.joinable()) reaper.join();
    std::lock_guard<std::mutex> guard(mMutex);
    mStopping = false;
}

std::size_t ThreadReaper::pending() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mAdopted.size() + mJoining;
}

void ThreadReaper::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mCondition.wait(lock, [this] { return mStopping || !mAdopted.empty(); });
        if (mAdopted.empty()) return;  // stopping, and nothing left to wait for
        std::thread next = std::move(mAdopted.front());
        mAdopted.pop_front();
        ++mJoining;
        // The thread gave itself up as its last act: it ends soon, without this lock.
        lock.unlock();
        next.join();
        lock.lock();
        --mJoining;
    }
}

}  // namespace Util
