#pragma once

// Shared by the source files of LatticeCommunication, and by nothing else.

#include <algorithm>
#include <cstdint>

#include "lattice/middleware/base/DebugCheck.h"
#include "lattice/middleware/base/RecursiveMutexLock.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace communication_internal {

constexpr std::int32_t kNoWait = 2147483646;

// Later minus earlier on the wrapping millisecond clock; due when below 1.
inline std::int32_t remaining(std::uint32_t deadline, std::uint32_t now) {
    return LtTimestampDifferenceMs(now, deadline);
}

inline std::uint32_t clampMs(std::uint64_t ms) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kNoWait));
}

inline Buffer* bufferOf(const LtEvent& event) {
    return reinterpret_cast<Buffer*>(static_cast<std::uintptr_t>(event.mWord8));
}

inline void debugCheck(Result result, const char* file, unsigned line) {
    LtDebugCheckFail(result, file, line, 0, nullptr);
}

inline bool isQuietResult(Result result) {
    return result == kContinue || result == kOk || result == kAccepted || result == kNoContent;
}

using Lock = RecursiveMutexLock;

}  // namespace communication_internal

// Lets go of the lock (held exactly once by the caller) around a call into an adapter.
class LatticeCommunication::Unlock {
public:
    explicit Unlock(LtRecursiveMutex* mutex) : mMutex(mutex) { LtRecursiveMutexUnlock(mMutex); }
    ~Unlock() { LtRecursiveMutexLock(mMutex); }
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;

private:
    LtRecursiveMutex* mMutex;
};

}  // namespace lattice
