#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

// Levels of the debug log; callers pass them as plain integers too.
enum LogLevel {
    LOG_LEVEL_TRACE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_SUCCESS = 3,
    LOG_LEVEL_ERROR = 4,
};

// Writes one printf-style line to the debug log when `level` passes the threshold. `file` and
// `line` name the caller's source and are not written. Never throws on a write failure.
void ____debugOut(LogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

namespace Vellum {

// A hook that sees every line first; the line reaches the stream only when it returns true.
// It runs under the log's lock and must not log itself.
using DebugLogCallback = bool (*)(LogLevel level, const char* line);
// Told of each rotation with the name of the newest rotated file, on the notifier thread.
using DebugRotationCallback = void (*)(const std::string& rotatedFile, void* data);

void setDebugLevel(int level);
int getDebugLevel();

// An empty path sends the log to standard output and leaves threshold and age as they were.
void setDebugOutput(const std::string& path, size_t threshold, size_t age);
// The next line is preceded by an empty line.
void resetDebugOutput();
std::string getDebugOutputFilePath();
void setRotationThreshosld(const size_t& threshold);
void setRotationAge(const size_t& age);
void setDebugLogCallback(DebugLogCallback callback);
void setDebugRotationCallback(DebugRotationCallback callback, void* data);
void setPipeToOSLogging(bool pipe);

// Fills the machine model, the operating-system version and the processor name; a source
// that cannot be read leaves its string unchanged.
void getSystemInfo(std::string& model, std::string& osVersion, std::string& cpu);

namespace detail {

// Seams for tests and for hosts that need a different clock.
struct DebugLogClocks {
    // Wall time of the line stamps and of the day separator.
    std::function<std::time_t()> wallClock;
    // Paces the attempts to reopen a log file that could not be opened.
    std::function<std::chrono::steady_clock::time_point()> steadyClock;
    std::chrono::milliseconds reopenInterval{1000};
};
void setDebugLogClocks(DebugLogClocks clocks);

// Back to the state at process start: standard output, threshold 0, no hook or callback,
// default clocks. Tests use it to run independently of one another.
void resetDebugLog();

}  // namespace detail
}  // namespace Vellum

namespace Util {

// Replaces every e-mail address in the text by "***".
std::string HideEmails(const std::string& text);

}  // namespace Util
