#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace Kelvor {

// The older dive code's own error log: failed checks and trace texts, stamped with the seconds
// since start-up, in a plain text file ("ErrorLog.txt" in the working directory unless moved).
// Every operation is serialised by the file's mutex, so lines of several threads never mix.
class ErrorLogger {
public:
    ErrorLogger() = delete;

    // Writes the VERIFY line of a failed check; false in every case, so that a check can
    // answer with it.
    static bool assert_failed(const char* expression, const char* file, int line);
    // Writes the text as it stands, after the time stamp.
    static void debug_trace(const char* text);
    static void enable(bool on);
    // Whether an existing file is continued; answers the previous mode.
    static bool setAppendMode(bool on);
    static void resetTimer();
    // Moves the log: the old file's lines are copied behind the new file's header.
    static void setErrorLogPath(const char* path);
    // Replaces the millisecond clock (tests); the time stamps count from this call.
    static void setClock(std::function<std::uint32_t()> clock);

private:
    static std::atomic<bool> s_isEnabled;
};

}  // namespace Kelvor

// A check of the older dive code: false, and a VERIFY line, when the condition fails.
#define KELVOR_VERIFY(condition) \
    ((condition) || ::Kelvor::ErrorLogger::assert_failed(#condition, __FILE__, __LINE__))
