/*
 * Formats debug lines and system events into one shared buffer and passes the finished line to a
 * replaceable hook, which by default prints to stdout. System events add a module and severity
 * prefix and then take the same path as plain debug output. One mutex covers both formatting and
 * the hook call, so lines from different threads do not mix.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/ltport/LtPort.h"

namespace {

constexpr size_t kDebugBufferSize = 2048;
// Prefix, text and the newline together; the buffer keeps room for the terminator.
constexpr size_t kDebugTextRoom = 2044;

// Atomic because the hook is exchanged without taking the debug mutex.
std::atomic<LtDebugOutHook> s_DebugOutHook{&LtDebugOutDefaultImplementation};
char s_DebugBuffer[kDebugBufferSize];

std::mutex& debugMutex() {
    static std::mutex s_DebugMutex;
    return s_DebugMutex;
}

}  // namespace

extern "C" void LtDebugOutDefaultImplementation(bool, const char* text) {
    // fputs adds no newline; LtDebugOutArgs has already put one at the end.
    std::fputs(text, stdout);
}

extern "C" LtDebugOutHook LtDebugOutSetHookC(LtDebugOutHook hook) {
    LtDebugOutHook installed = hook != nullptr ? hook : &LtDebugOutDefaultImplementation;
    s_DebugOutHook.store(installed);
    // This is the new hook, not the previous one, so the result cannot be used to restore the old
    // hook.
    return installed;
}

LtDebugOutHook LtDebugOutSetHook(LtDebugOutHook hook) { return LtDebugOutSetHookC(hook); }

void LtDebugOutArgs(bool flag, const char* prefix, size_t prefixLength, const char* format,
                    va_list args) {
    // Held until the hook returns: a hook must not print through these functions itself, since the
    // mutex is not recursive, and must copy the text if it needs it later.
    std::lock_guard<std::mutex> lock(debugMutex());
    size_t used = 0;
    if (prefix != nullptr) {
        used = prefixLength < kDebugTextRoom - 1 ? prefixLength : kDebugTextRoom - 1;
        std::memcpy(s_DebugBuffer, prefix, used);
    }
    // The text may take what is left but one byte, which the newline takes.
    size_t room = kDebugTextRoom - used;
    int written = std::vsnprintf(s_DebugBuffer + used, room, format, args);
    if (written > 0) {
        // vsnprintf returns the untruncated length. With a 12-byte prefix room is 2032, so a
        // 3000-character text counts as 2031; the newline then lands at 2043 and the terminator at
        // 2044.
        used += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
    }
    s_DebugBuffer[used] = '\n';
    s_DebugBuffer[used + 1] = '\0';
    s_DebugOutHook.load()(flag, s_DebugBuffer);
}

void LtDebugOut(bool flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LtDebugOutArgs(flag, nullptr, 0, format, args);
    va_end(args);
}

namespace lattice {

// Indexed by the enum values, so the order must follow LtSystemEventModule.
const char* const MODULES[kSystemEventModuleCount] = {"API",  "COMM", "DEVD", "MAIN",
                                                      "PORT", "ELAS", "JAVA"};
const char* const SEVERITY[kSystemEventSeverityCount] = {"ERR", "WRN", "EVT", "TRC"};

bool gSystemEventEnabled[kSystemEventModuleCount][kSystemEventSeverityCount] = {
    {true, true, false, false}, {true, true, false, false}, {true, true, false, false},
    {true, true, false, false}, {true, true, false, false}, {true, true, false, false},
    {true, true, false, false}};

void LtSystemEvent(LtSystemEventModule module, LtSystemEventSeverity severity, const char* format,
                   ...) {
    // The enable table is not consulted here; an event sent without testing it is printed
    // regardless.
    const char* moduleName = module < kSystemEventModuleCount ? MODULES[module] : "?";
    const char* severityName = severity < kSystemEventSeverityCount ? SEVERITY[severity] : "?";
    char prefix[32];
    int length = std::snprintf(prefix, sizeof prefix, "LT%s %s: ", moduleName, severityName);
    va_list args;
    va_start(args, format);
    LtDebugOutArgs(false, prefix, length > 0 ? static_cast<size_t>(length) : 0, format, args);
    va_end(args);
}

void LtSetSystemEventLogging(LtSystemEventModule module, uint8_t level) {
    if (module >= kSystemEventModuleCount) {
        return;
    }
    for (size_t severity = 0; severity < kSystemEventSeverityCount; ++severity) {
        gSystemEventEnabled[module][severity] = severity <= level;
    }
}

}  // namespace lattice
