#pragma once

#include <cstring>
#include <new>
#include <utility>

namespace lattice {

// Static room for one object that is made and destroyed at run time, so that the middleware's
// tables need no heap.
template <typename T>
class Reservation {
public:
    template <typename... Args>
    T* construct(Args&&... args) {
        destroy();
        mObject = new (mBytes) T(std::forward<Args>(args)...);
        return mObject;
    }
    void destroy() {
        if (mObject != nullptr) {
            mObject->~T();
            mObject = nullptr;
            std::memset(mBytes, 0, sizeof mBytes);
        }
    }
    T* get() const { return mObject; }

private:
    alignas(T) unsigned char mBytes[sizeof(T)] = {};
    T* mObject = nullptr;
};

}  // namespace lattice
