#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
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
    std::string name;
    LtThreadEntry entry = nullptr;
    void* argument = nullptr;
    std::thread thread;
    bool external = false;
};

namespace {

thread_local LtThread* tCurrentThread = nullptr;

constexpr size_t kMaxSystemThreadName = 15;

void release(LtThread* thread) {
    if (thread->references.fetch_sub(1) == 1) {
        std::unique_ptr<LtThread> owned(thread);
        if (owned->thread.joinable()) {
            owned->thread.detach();  // only when the owner deleted it from the thread itself
        }
    }
}

void trampoline(LtThread* thread) {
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
        return;  // an attached thread is not ours to join; it detaches itself
    }
    if (thread->thread.get_id() == std::this_thread::get_id()) {
        // Deleted from its own entry: nobody can join it, it ends on its own.
        thread->thread.detach();
    } else if (thread->thread.joinable()) {
        thread->thread.join();
    }
    release(thread);
}

const char* LtThreadGetName(const LtThread* thread) {
    return thread != nullptr ? thread->name.c_str() : nullptr;
}

bool LtThreadIsCurrentThreadTerminating() {
    return tCurrentThread != nullptr && tCurrentThread->terminating;
}

void LtThreadSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void LtThreadYield() { LtThreadSleepMs(1); }
