#pragma once

#include <mutex>

namespace Os {

// One non-recursive mutex. A failing lock or unlock is reported on the standard error stream
// and not retried: the error log must never stop the program.
class TMutex {
public:
    TMutex() = default;
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void obtain();
    void release();

private:
    std::mutex mMutex;
};

}  // namespace Os
