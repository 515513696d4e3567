/*
 * Forwards to a std::mutex and turns the system_error of a failed lock into a line on standard
 * error, so obtain() does not throw it.
 */
#include "legacy/dive/errorlog/TMutex.h"

#include <iostream>
#include <system_error>

namespace Os {

void TMutex::obtain() {
    try {
        mMutex.lock();
    } catch (const std::system_error& e) {
        std::cerr << "pthread_mutex_lock() failed: " << e.code().message() << " ("
                  << e.code().value() << ")" << std::endl;
    }
}

void TMutex::release() { mMutex.unlock(); }

}  // namespace Os
