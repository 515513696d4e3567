#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ltport/LtPort.h"

namespace lattice::test {

// Collects what the middleware writes through the port's debug output while it lives. The
// logging levels a test sets meanwhile are undone with it, so later tests see the defaults.
class DebugCapture {
public:
    DebugCapture() {
        std::memcpy(mLevels, gSystemEventEnabled, sizeof mLevels);
        lines().clear();
        LtDebugOutSetHook(&record);
    }
    ~DebugCapture() {
        LtDebugOutSetHook(nullptr);
        // Only the levels that changed: the middleware's threads read them meanwhile.
        for (std::size_t module = 0; module < kSystemEventModuleCount; ++module) {
            for (std::size_t severity = 0; severity < kSystemEventSeverityCount; ++severity) {
                if (gSystemEventEnabled[module][severity] != mLevels[module][severity]) {
                    gSystemEventEnabled[module][severity] = mLevels[module][severity];
                }
            }
        }
    }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

private:
    bool mLevels[kSystemEventModuleCount][kSystemEventSeverityCount];

    static void record(bool, const char* text) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(text);
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> sLines;
        return sLines;
    }
    static std::mutex& mutex() {
        static std::mutex sMutex;
        return sMutex;
    }
};

}  // namespace lattice::test
