/*
 * Gives the port layer its process-wide critical section, heap blocks and clocks. One lazily
 * created mutex backs the critical section, so LtPortInit must succeed before
 * LtCriticalSectionEnter, which hands the pointer on without a null check. The IP stack hooks have
 * nothing to set up and simply report success.
 */
#include "platform/ltport/LtPort.h"

#include <chrono>
#include <cstdlib>

namespace {
LtMutex* gLtCriticalSection = nullptr;
}  // namespace

LtMutex* LtPortInit() {
    if (gLtCriticalSection == nullptr) {
        gLtCriticalSection = LtMutexCreate();
    }
    return gLtCriticalSection;
}

void LtPortShutdown() {
    LtMutexDelete(gLtCriticalSection);
    // Cleared so that a later LtPortInit creates a new mutex instead of returning the deleted one.
    gLtCriticalSection = nullptr;
}

bool LtBspInit() { return LtIpStackInitialize(); }

void LtBspShutdown() { LtIpStackDeinitialize(); }

bool LtIpStackInitialize() { return true; }

void LtIpStackDeinitialize() {}

bool LtIsIpStackInitialized() { return true; }

bool LtIsLoggingAllowed() { return true; }

void LtCriticalSectionEnter() { LtMutexLock(gLtCriticalSection); }

void LtCriticalSectionExit() { LtMutexUnlock(gLtCriticalSection); }

void* LtMemAlloc(size_t size) { return std::malloc(size); }

void LtMemFree(void* block) { std::free(block); }

void* LtMemAllocAlignedAlways(size_t size, size_t alignment) {
    // The distance to the block start is kept in one byte just before the result.
    constexpr size_t kMaxAlignment = 128;
    size_t a = alignment < 8 ? 8 : alignment;
    if ((a & (a - 1)) != 0 || a > kMaxAlignment || size > SIZE_MAX - a) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(LtMemAlloc(size + a));
    if (block == nullptr) {
        return nullptr;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    // Rounds up past the start even when it is already aligned, so a byte is always free for the
    // distance. With a = 16, start 0x1008 gives 0x1010 and distance 8, while 0x1010 gives 0x1020
    // and distance 16.
    uintptr_t result = (start + a) & ~(uintptr_t(a) - 1);
    size_t distance = result - start;  // 1..a
    block[distance - 1] = static_cast<unsigned char>(distance);
    return block + distance;
}

void LtMemFreeAlignedAlways(void* block) {
    if (block == nullptr) {
        return;
    }
    auto* p = static_cast<unsigned char*>(block);
    LtMemFree(p - p[-1]);
}

void LtTimeGetTimespec(timespec& out) { clock_gettime(CLOCK_REALTIME, &out); }

uint64_t LtTimeGet() {
    timespec ts{};
    LtTimeGetTimespec(ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint32_t LtTimestampGet() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

uint32_t LtRelativeTimeGet() { return LtTimestampGet(); }

uint32_t LtTimestampIncrementMs(uint32_t timestamp, uint32_t ms) { return timestamp + ms; }

int32_t LtTimestampDifferenceMs(uint32_t from, uint32_t to) {
    // Unsigned subtraction survives the wrap of the 32-bit counter: from 0xFFFFFFF0 to 0x10 gives
    // 32, and the reverse gives -32.
    return static_cast<int32_t>(to - from);
}
