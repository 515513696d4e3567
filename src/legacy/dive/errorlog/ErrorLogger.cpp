/*
 * Writes failed checks and trace texts, each behind a time stamp, to the one file that
 * ErrorFile::instance() holds. A logging call takes the file's mutex through Held, tests the
 * enabled flag, asks for the open file and gives up quietly if either is missing. Whatever it
 * writes is flushed before the mutex is released. The mutex is not recursive, so no method here
 * may call another locking one while its own Held is alive.
 */
#include "legacy/dive/errorlog/ErrorLogger.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "legacy/dive/errorlog/ErrorFile.h"

namespace Kelvor {

// Atomic because enable() stores it without taking the mutex, while the logging calls read it from
// other threads.
std::atomic<bool> ErrorLogger::s_isEnabled{true};

namespace {

// The time stamps count from start-up, before main.
const bool kStarted = (ErrorFile::instance(), true);

// Ties the mutex to a scope, so the early returns below release it too.
class Held {
public:
    explicit Held(ErrorFile& file) : mFile(file) { mFile.mutex.obtain(); }
    ~Held() { mFile.mutex.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    ErrorFile& mFile;
};

// The checkout this file was built from, as the compiler names it (this file's own path
// without its place in the tree): paths of the tree's files are written from there on, so a
// line never carries the folders of the machine that built it.
constexpr char kOwnPath[] = "src/legacy/dive/errorlog/ErrorLogger.cpp";

// Cuts the known tail off this file's own path: "/b/src/legacy/dive/errorlog/ErrorLogger.cpp"
// gives "/b/". If the path does not end that way, the root is empty and treePath() leaves paths
// whole.
std::string sourceRoot() {
    const std::string own = __FILE__;
    const std::size_t length = sizeof kOwnPath - 1;
    if (own.size() < length || own.compare(own.size() - length, length, kOwnPath) != 0) return {};
    return own.substr(0, own.size() - length);
}

// The result points into the argument, so it lives only as long as that does.
const char* treePath(const char* file) {
    static const std::string root = sourceRoot();
    if (!root.empty() && std::strncmp(file, root.c_str(), root.size()) == 0) {
        return file + root.size();
    }
    return file;
}

// Takes milliseconds: 5007 becomes "[5.007] ", the padding keeping the zeros.
void stamp(std::FILE* out, std::uint32_t t) { std::fprintf(out, "[%u.%03u] ", t / 1000, t % 1000); }

}  // namespace

bool ErrorLogger::assert_failed(const char* expression, const char* file, int line) {
    (void)kStarted;
    ErrorFile& log = *ErrorFile::instance();
    Held held(log);
    if (!s_isEnabled) return false;
    std::FILE* out = log.file();
    if (!out) return false;
    const char* name = file ? treePath(file) : "";
    // Paths with backslashes are cut to the bare file name.
    if (const char* slash = std::strrchr(name, '\\')) name = slash + 1;
    stamp(out, log.elapsed());
    std::fprintf(out, "VERIFY(%s) failed: file: %s, line: %d\n", expression ? expression : "", name,
                 line);
    std::fflush(out);
    return false;
}

void ErrorLogger::debug_trace(const char* text) {
    if (!text) return;
    ErrorFile& log = *ErrorFile::instance();
    Held held(log);
    if (!s_isEnabled) return;
    std::FILE* out = log.file();
    if (!out) return;
    stamp(out, log.elapsed());
    std::fputs(text, out);
    std::fflush(out);
}

void ErrorLogger::enable(bool on) { s_isEnabled = on; }

bool ErrorLogger::setAppendMode(bool on) {
    ErrorFile& log = *ErrorFile::instance();
    Held held(log);
    const bool previous = log.appendMode;
    log.appendMode = on;
    return previous;
}

void ErrorLogger::resetTimer() {
    // Must come before Held, since debug_trace() locks the same mutex; the line still carries the
    // old time.
    debug_trace("reset time\n");
    ErrorFile& log = *ErrorFile::instance();
    Held held(log);
    log.resetTimer();
}

void ErrorLogger::setErrorLogPath(const char* path) {
    if (!path) return;
    ErrorFile& log = *ErrorFile::instance();
    Held held(log);
    if (log.path == path) return;
    const std::string old = log.path;
    log.path = path;
    // The new path is already set here, so the file() call that follows works with it.
    log.close();
    std::FILE* out = log.file();
    if (!out) return;
    if (std::FILE* in = std::fopen(old.c_str(), "r")) {
        // A line of more than 999 characters is copied in several pieces, which join up again
        // because fputs adds no line break.
        char line[1000];
        while (std::fgets(line, sizeof line, in)) std::fputs(line, out);
        std::fclose(in);
    }
    stamp(out, log.elapsed());
    std::fprintf(out, "ErrorLogFile changed '%s' -> '%s'\n", old.c_str(), path);
    std::fflush(out);
}

void ErrorLogger::setClock(std::function<std::uint32_t()> clock) {
    ErrorFile& log = *ErrorFile::instance();
    Held held(log);
    log.setClock(std::move(clock));
}

}  // namespace Kelvor
