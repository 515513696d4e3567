#pragma once

#include <libudev.h>

#include <memory>
#include <mutex>

namespace platform {

// libudev writes process-wide state without a lock (its hash seed, filled from whichever thread
// gets there first), and this layer calls it from several threads: every call of this layer's
// sources into libudev holds this lock. Recursive, so a handle may be released under it.
inline std::recursive_mutex& udevMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
using UdevGuard = std::lock_guard<std::recursive_mutex>;

// Owning handles of udev objects, for this layer's own sources.
struct UdevDeleter {
    void operator()(udev* p) const {
        UdevGuard guard(udevMutex());
        udev_unref(p);
    }
    void operator()(udev_monitor* p) const {
        UdevGuard guard(udevMutex());
        udev_monitor_unref(p);
    }
    void operator()(udev_enumerate* p) const {
        UdevGuard guard(udevMutex());
        udev_enumerate_unref(p);
    }
    void operator()(udev_device* p) const {
        UdevGuard guard(udevMutex());
        udev_device_unref(p);
    }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

}  // namespace platform
