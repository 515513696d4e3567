#pragma once

#include "platform/ltport/LtPort.h"

namespace lattice {

// Holds a port recursive mutex for a scope.
class RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(LtRecursiveMutex* mutex) : mMutex(mutex) {
        LtRecursiveMutexLock(mMutex);
    }
    ~RecursiveMutexLock() { LtRecursiveMutexUnlock(mMutex); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    LtRecursiveMutex* mMutex;
};

}  // namespace lattice
