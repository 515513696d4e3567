#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/ltport/LtPort.h"

// A created thread's record is shared by the thread and its owner: the trampoline drops its
// reference when the entry returns, LtThreadDelete drops the other after the join.
struct LtThread {
    std::atomic<bool> running{true};
    std::atomic<bool> terminating{false};
    std::atomic<int> references{1};
    // Set once the creator has stored the thread's handle: the entry waits for it, so that a
    // thread that deletes itself at once finds its handle in place.
    std::atomic<bool> handleStored{false};
    std::string name;
    LtThreadEntry entry = nullptr;
    void* argument = nullptr;
    std::thread thread;
    bool external = false;
};

namespace {

thread_local LtThread* tCurrentThread = nullptr;

constexpr size_t kMaxSystemThreadName = 15;

// A thread deleted from its own entry cannot join itself: it is handed here, and a thread of
// the reaper's own joins it once its entry has returned. Nothing is left detached; at exit the
// reaper joins what it still holds before it ends.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }

    void hand(std::thread thread) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending.push_back(std::move(thread));
        if (!mWorker.joinable()) mWorker = std::thread(&Reaper::run, this);
        mWake.notify_one();
    }

    size_t joined() const { return mJoined.load(std::memory_order_acquire); }

    ~Reaper() {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
            worker = std::move(mWorker);
        }
        mWake.notify_one();
        if (worker.joinable()) worker.join();
    }

private:
    Reaper() = default;

    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mWake.wait(lock, [this] { return mStopping || !mPending.empty(); });
            while (!mPending.empty()) {
                std::thread ending = std::move(mPending.front());
                mPending.pop_front();
                lock.unlock();
                ending.join();
                mJoined.fetch_add(1, std::memory_order_release);
                lock.lock();
            }
            if (mStopping) return;
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::thread> mPending;
    std::thread mWorker;
    bool mStopping = false;
    std::atomic<size_t> mJoined{0};
};

void release(LtThread* thread) {
    if (thread->references.fetch_sub(1) == 1) {
        std::unique_ptr<LtThread> owned(thread);
        if (owned->thread.joinable()) Reaper::instance().hand(std::move(owned->thread));
    }
}

void trampoline(LtThread* thread) {
    while (!thread->handleStored.load(std::memory_order_acquire)) std::this_thread::yield();
    tCurrentThread = thread;
    pthread_setname_np(pthread_self(), thread->name.substr(0, kMaxSystemThreadName).c_str());
    thread->entry(thread->argument);
    thread->running = false;
    tCurrentThread = nullptr;
    release(thread);
}

int schedulingPriority(LtThreadPriority priority) {
    return priority <= 2 ? 10 + 20 * priority : priority;
}

}  // namespace

LtThread* LtThreadCreate(const char* name, uint16_t /*stackSize*/, LtThreadPriority priority,
                         LtThreadEntry entry, void* argument) {
    if (entry == nullptr) {
        return nullptr;
    }
    std::unique_ptr<LtThread> record(new (std::nothrow) LtThread());
    if (!record) {
        return nullptr;
    }
    record->name = name != nullptr ? name : "";
    record->entry = entry;
    record->argument = argument;
    record->references = 2;
    try {
        record->thread = std::thread(trampoline, record.get());
    } catch (...) {
        return nullptr;
    }
    // Real-time priorities need a privilege the service may not have: a refusal is ignored.
    sched_param param{};
    param.sched_priority = schedulingPriority(priority);
    (void)pthread_setschedparam(record->thread.native_handle(), SCHED_RR, &param);
    record->handleStored.store(true, std::memory_order_release);
    return record.release();
}

LtThread* LtThreadGetCurrent() { return tCurrentThread; }

LtThread* LtThreadAttachExternal() {
    if (tCurrentThread == nullptr) {
        std::unique_ptr<LtThread> record(new (std::nothrow) LtThread());
        if (!record) {
            return nullptr;
        }
        record->name = "<External>";
        record->external = true;
        tCurrentThread = record.release();
    }
    return tCurrentThread;
}

void LtThreadDetachExternal() {
    LtThread* record = tCurrentThread;
    if (record != nullptr && record->external) {
        tCurrentThread = nullptr;
        std::unique_ptr<LtThread> owned(record);
    }
}

void LtThreadDelete(LtThread* thread) {
    if (thread == nullptr) {
        return;
    }
    thread->terminating = true;
    if (thread->external) {
        return;  // an attached thread is not ours to join; LtThreadDetachExternal lets it go
    }
    if (thread->thread.get_id() == std::this_thread::get_id()) {
        // Deleted from its own entry: it cannot join itself; the reaper joins it once it ends.
        Reaper::instance().hand(std::move(thread->thread));
    } else if (thread->thread.joinable()) {
        thread->thread.join();
    }
    release(thread);
}

size_t LtThreadJoinedByReaper() { return Reaper::instance().joined(); }

const char* LtThreadGetName(const LtThread* thread) {
    return thread != nullptr ? thread->name.c_str() : nullptr;
}

bool LtThreadIsCurrentThreadTerminating() {
    return tCurrentThread != nullptr && tCurrentThread->terminating;
}

void LtThreadSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void LtThreadYield() { LtThreadSleepMs(1); }
