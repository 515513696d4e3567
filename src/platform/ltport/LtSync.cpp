#include <chrono>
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
    std::mutex mutex;
    std::condition_variable condition;
    uint32_t count = 0;
};

namespace {

// The standard library waits on the monotonic clock when given a steady_clock deadline.
std::chrono::steady_clock::time_point deadlineAfter(uint32_t ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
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

void LtSemaphoreWait(LtSemaphore* semaphore) {
    std::unique_lock<std::mutex> lock(semaphore->mutex);
    semaphore->condition.wait(lock, [semaphore] { return semaphore->count > 0; });
    --semaphore->count;
}

bool LtSemaphoreTryWait(LtSemaphore* semaphore, uint32_t ms) {
    auto deadline = deadlineAfter(ms);
    std::unique_lock<std::mutex> lock(semaphore->mutex);
    const auto available = [semaphore] { return semaphore->count > 0; };
    // A look without waiting costs no call into the kernel (a wait until now would).
    if (ms == 0 ? !available() : !semaphore->condition.wait_until(lock, deadline, available)) {
        return false;
    }
    --semaphore->count;
    return true;
}

void LtSemaphoreRelease(LtSemaphore* semaphore) {
    {
        std::lock_guard<std::mutex> lock(semaphore->mutex);
        ++semaphore->count;
    }
    semaphore->condition.notify_one();
}

LtEventGroup::LtEventGroup(uint32_t numberOfFlags)
    : mMask(numberOfFlags < 32 ? (uint32_t(1) << numberOfFlags) - 1 : 0xFFFFFFFFu), mFlags(0) {}

LtEventGroup::~LtEventGroup() = default;

void LtEventGroup::setFlags(uint32_t flags) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        uint32_t before = mFlags;
        mFlags |= flags;
        wake = mFlags != before;
    }
    if (wake) {
        mCondition.notify_all();
    }
}

uint32_t LtEventGroup::waitForFlags(bool waitAll, uint32_t timeoutMs) {
    auto deadline = deadlineAfter(timeoutMs);
    std::unique_lock<std::mutex> lock(mMutex);
    auto satisfied = [this, waitAll] { return waitAll ? (mFlags & mMask) == mMask : mFlags != 0; };
    if (timeoutMs == 0 ? !satisfied() : !mCondition.wait_until(lock, deadline, satisfied)) {
        return 0;
    }
    uint32_t flags = mFlags;
    mFlags = 0;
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
