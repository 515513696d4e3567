#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <new>

#include "platform/ltport/LtPort.h"

struct LtMutex {
    std::mutex mutex;
};

struct LtRecursiveMutex {
    std::recursive_mutex mutex;
};

struct LtSemaphore {
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> waiters{0};
};

namespace {

using Clock = std::chrono::steady_clock;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

uint32_t* wordOf(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while the word still holds `expected`, until woken or the deadline passes (the
// kernel measures the relative time-out on the monotonic clock, as steady_clock does).
// Spurious returns are fine: callers look at the word again.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(seconds.count());
    relative.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    ::syscall(SYS_futex, wordOf(word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void futexWaitForever(std::atomic<uint32_t>& word, uint32_t expected) {
    ::syscall(SYS_futex, wordOf(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
    ::syscall(SYS_futex, wordOf(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

Clock::time_point deadlineAfter(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Takes one permit if there is one, without waiting.
bool takePermit(LtSemaphore* semaphore) {
    uint32_t count = semaphore->count.load();
    while (count > 0) {
        if (semaphore->count.compare_exchange_weak(count, count - 1)) {
            return true;
        }
    }
    return false;
}

// Waits for a permit; forever when `deadline` is null. The waiter count is raised before the
// count is looked at again, and a releaser raises the count before it looks at the waiters
// (both sequentially consistent), so either the releaser wakes or the waiter sees the permit.
bool waitForPermit(LtSemaphore* semaphore, const Clock::time_point* deadline) {
    if (takePermit(semaphore)) {
        return true;
    }
    semaphore->waiters.fetch_add(1);
    bool taken = false;
    for (;;) {
        if (takePermit(semaphore)) {
            taken = true;
            break;
        }
        if (deadline == nullptr) {
            futexWaitForever(semaphore->count, 0);
        } else if (Clock::now() >= *deadline) {
            break;
        } else {
            futexWait(semaphore->count, 0, *deadline);
        }
    }
    semaphore->waiters.fetch_sub(1);
    return taken;
}

template <typename T>
T* makeRecord() {
    return std::unique_ptr<T>(new (std::nothrow) T()).release();
}

template <typename T>
void freeRecord(T* record) {
    std::unique_ptr<T> owned(record);
}

}  // namespace

LtMutex* LtMutexCreate() { return makeRecord<LtMutex>(); }

void LtMutexDelete(LtMutex* mutex) { freeRecord(mutex); }

void LtMutexLock(LtMutex* mutex) { mutex->mutex.lock(); }

bool LtMutexTryLock(LtMutex* mutex) { return mutex->mutex.try_lock(); }

void LtMutexUnlock(LtMutex* mutex) { mutex->mutex.unlock(); }

LtRecursiveMutex* LtRecursiveMutexCreate() { return makeRecord<LtRecursiveMutex>(); }

void LtRecursiveMutexDelete(LtRecursiveMutex* mutex) { freeRecord(mutex); }

void LtRecursiveMutexLock(LtRecursiveMutex* mutex) { mutex->mutex.lock(); }

bool LtRecursiveMutexTryLock(LtRecursiveMutex* mutex) { return mutex->mutex.try_lock(); }

void LtRecursiveMutexUnlock(LtRecursiveMutex* mutex) { mutex->mutex.unlock(); }

LtSemaphore* LtSemaphoreCreate(uint32_t initialCount, uint32_t /*maximumCount*/) {
    LtSemaphore* semaphore = makeRecord<LtSemaphore>();
    if (semaphore != nullptr) {
        semaphore->count = initialCount;
    }
    return semaphore;
}

void LtSemaphoreDelete(LtSemaphore* semaphore) { freeRecord(semaphore); }

void LtSemaphoreWait(LtSemaphore* semaphore) { waitForPermit(semaphore, nullptr); }

bool LtSemaphoreTryWait(LtSemaphore* semaphore, uint32_t ms) {
    // A look without waiting costs no call into the kernel.
    if (ms == 0) {
        return takePermit(semaphore);
    }
    const Clock::time_point deadline = deadlineAfter(ms);
    return waitForPermit(semaphore, &deadline);
}

void LtSemaphoreRelease(LtSemaphore* semaphore) {
    semaphore->count.fetch_add(1);
    if (semaphore->waiters.load() != 0) {
        futexWake(semaphore->count, 1);
    }
}

LtEventGroup::LtEventGroup(uint32_t numberOfFlags)
    : mMask(numberOfFlags < 32 ? (uint32_t(1) << numberOfFlags) - 1 : 0xFFFFFFFFu) {}

LtEventGroup::~LtEventGroup() = default;

void LtEventGroup::setFlags(uint32_t flags) {
    const uint32_t before = mFlags.fetch_or(flags);
    // Sequentially consistent on both sides, as for the semaphore: a waiter that is not woken
    // here sees the flags before it sleeps (or its sleep returns at once, the word changed).
    if ((before | flags) != before && mWaiters.load() != 0) {
        futexWake(mFlags, INT_MAX);
    }
}

uint32_t LtEventGroup::waitForFlags(bool waitAll, uint32_t timeoutMs) {
    const auto satisfied = [this, waitAll](uint32_t v) {
        return waitAll ? (v & mMask) == mMask : v != 0;
    };
    // Takes every flag when the wait is satisfied.
    const auto take = [this, &satisfied](uint32_t& taken) {
        uint32_t v = mFlags.load();
        while (satisfied(v)) {
            if (mFlags.compare_exchange_weak(v, 0)) {
                taken = v;
                return true;
            }
        }
        return false;
    };
    uint32_t flags = 0;
    if (take(flags) || timeoutMs == 0) {
        return flags;
    }
    const Clock::time_point deadline = deadlineAfter(timeoutMs);
    mWaiters.fetch_add(1);
    for (;;) {
        const uint32_t seen = mFlags.load();
        if (take(flags) || Clock::now() >= deadline) {
            break;
        }
        futexWait(mFlags, seen, deadline);
    }
    mWaiters.fetch_sub(1);
    return flags;
}

LtEventGroup* LtEventGroupCreate(uint32_t numberOfFlags) {
    return std::unique_ptr<LtEventGroup>(new (std::nothrow) LtEventGroup(numberOfFlags)).release();
}

void LtEventGroupDelete(LtEventGroup* group) { freeRecord(group); }

void LtEventGroupSetFlags(LtEventGroup* group, uint32_t flags) { group->setFlags(flags); }

uint32_t LtEventGroupWait(LtEventGroup* group, bool waitAll, uint32_t timeoutMs) {
    return group->waitForFlags(waitAll, timeoutMs);
}

LtThreadNotification* LtThreadNotificationInitialize(LtThread* /*thread*/) {
    return LtEventGroupCreate(32);
}

void LtThreadNotificationDeinitialize(LtThreadNotification* notification) {
    LtEventGroupDelete(notification);
}

uint32_t LtThreadNotificationWait(LtThreadNotification* notification, uint32_t timeoutMs) {
    return LtEventGroupWait(notification, false, timeoutMs);
}

void LtThreadNotificationSetFlags(LtThreadNotification* notification, uint32_t flags) {
    LtEventGroupSetFlags(notification, flags);
}
