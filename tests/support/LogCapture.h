/*
 * Installs a static callback in the debug log, stores each line that reaches it with its level,
 * and lets tests search the lines by level and substring. The buffer and its mutex are static, so
 * instances share them: constructing or destroying one clears the lines for all. Read the results
 * while the instance lives.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/DebugLog.h"

namespace testsupport {

// Collects the debug log's lines (all levels) while it lives. Shared by the unit tests of
// every component.
class LogCapture {
public:
    LogCapture() {
        clear();
        Vellum::setDebugLevel(LOG_LEVEL_TRACE);
        Vellum::setDebugLogCallback(&LogCapture::capture);
    }
    ~LogCapture() {
        // Detach before clearing, so that lines logged afterwards do not refill the buffer. The
        // level goes to INFO whatever it was before.
        Vellum::setDebugLogCallback(nullptr);
        Vellum::setDebugLevel(LOG_LEVEL_INFO);
        clear();
    }
    // How many lines of `level` hold `text`.
    static size_t count(LogLevel level, const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex());
        size_t n = 0;
        // The level must match exactly: a line of a more severe level is not counted.
        for (const auto& line : lines())
            n += line.first == level && line.second.find(text) != std::string::npos;
        return n;
    }
    static bool has(LogLevel level, const std::string& text) { return count(level, text) != 0; }
    static size_t total() {
        std::lock_guard<std::mutex> guard(mutex());
        return lines().size();
    }
    static void clear() {
        std::lock_guard<std::mutex> guard(mutex());
        lines().clear();
    }

private:
    static bool capture(LogLevel level, const char* line) {
        std::lock_guard<std::mutex> guard(mutex());
        lines().emplace_back(level, line);
        return false;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<LogLevel, std::string>>& lines() {
        static std::vector<std::pair<LogLevel, std::string>> l;
        return l;
    }
};

}  // namespace testsupport
