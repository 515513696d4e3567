#include "core/common/DebugLog.h"
#include "core/common/DebugLogDetail.h"

#include "core/common/Singleton.h"
#include "platform/file/AppendFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

constexpr uint64_t kDefaultRotationThreshold = 1056784;
constexpr size_t kFormatBufferSize = 8189;
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLevelTags[] = {"[TRACE] ", "[DEBUG] ", "[INFO] ", "[SUCCESS] ", "[ERROR] "};

struct LogState : Util::Singleton<LogState> {
    std::mutex logMutex;
    std::atomic<int> debugLevel{0};
    // The log file, opened for appending; closed while it could not be opened.
    AppendFile logFile;
    // Lines go to `logFileName`; otherwise to standard output.
    bool toFile = false;
    std::string logFileName;
    uint64_t maxAllowedToSink = kDefaultRotationThreshold;
    uint64_t logRotationAge = 0;
    bool first = false;
    int curDate = -2;
    std::string output;
    // What one line puts into the log: the empty line before it, if due, and the line.
    std::string text;
    // Lines the log file did not take since it last did; told with the next line it takes.
    uint64_t droppedLines = 0;
    Vellum::DebugLogCallback debugLogCallback = nullptr;
    Vellum::DebugRotationCallback debugRotationCallback = nullptr;
    void* rotationHandlerCallbackData = nullptr;
    bool pipeToOSLogging = false;
    Vellum::detail::DebugLogClocks clocks;
    std::chrono::steady_clock::time_point lastOpenAttempt;

    std::chrono::steady_clock::time_point steadyNow() const {
        return clocks.steadyClock ? clocks.steadyClock() : std::chrono::steady_clock::now();
    }

    bool openLogFile() {
        lastOpenAttempt = steadyNow();
        toFile = true;
        return logFile.open(logFileName);
    }

    void closeLogFile() { logFile.close(); }
};

LogState& logState() { return *LogState::instance(); }

// Tells the rotation callback about rotated files on a thread of its own, so that a slow
// callback never holds up logging. Joined when static objects are destroyed at exit.
class RotationNotifier {
public:
    ~RotationNotifier() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        if (mThread.joinable()) mThread.join();
    }

    void post(std::string rotatedFile) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(std::move(rotatedFile));
            if (!mThread.joinable()) mThread = std::thread([this] { run(); });
        }
        mWake.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mWake.wait(lock, [this] { return mStop || !mQueue.empty(); });
            if (mQueue.empty()) return;
            std::string file = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            notify(file);
            lock.lock();
        }
    }

    static void notify(const std::string& file) {
        LogState& s = logState();
        Vellum::DebugRotationCallback callback;
        void* data;
        uint64_t age;
        {
            std::lock_guard<std::mutex> lock(s.logMutex);
            callback = s.debugRotationCallback;
            data = s.rotationHandlerCallbackData;
            age = s.logRotationAge;
        }
        if (callback) callback(file, data);
        if (age == 0) {
            boost::system::error_code ec;
            boost::filesystem::remove(file, ec);
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::string> mQueue;
    bool mStop = false;
    std::thread mThread;
};

RotationNotifier& rotationNotifier() {
    static RotationNotifier notifier;
    return notifier;
}

// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t secondsOf(const std::tm& t) {
    return daysFromCivil(t.tm_year + 1900LL, t.tm_mon + 1, t.tm_mday) * 86400 + t.tm_hour * 3600 +
           t.tm_min * 60 + t.tm_sec;
}

void appendPrefix(std::string& output, const std::tm& local, const std::tm& utc) {
    int64_t offset = secondsOf(local) - secondsOf(utc);
    if (offset < 0) offset = -offset;  // the offset is written without a sign
    char buffer[96];
    const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    std::snprintf(buffer, sizeof buffer, "[%04d-%s-%02d %02d:%02d:%02d %02lld:%02lld:%02lld] ",
                  local.tm_year + 1900, kMonths[month], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long long>(offset / 3600),
                  static_cast<long long>(offset / 60 % 60), static_cast<long long>(offset % 60));
    output += buffer;
}

std::string rotatedName(const boost::filesystem::path& log, uint64_t number) {
    return (log.parent_path() / log.stem()).string() + "." + std::to_string(number) +
           log.extension().string();
}

// Runs under the log mutex with the log file open.
void rotate(LogState& s) {
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    s.closeLogFile();
    const fs::path log(s.logFileName);
    const uint64_t age = s.logRotationAge;
    if (age >= 1) {
        fs::remove(rotatedName(log, age), ec);
        for (uint64_t k = age - 1; k >= 1; --k) {
            fs::rename(rotatedName(log, k), rotatedName(log, k + 1), ec);
        }
        fs::rename(log, rotatedName(log, 1), ec);
    } else if (s.debugRotationCallback) {
        fs::rename(log, rotatedName(log, 1), ec);
    }
    if (s.debugRotationCallback) rotationNotifier().post(rotatedName(log, 1));
    s.openLogFile();
    s.first = false;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); }
bool isLocalPartChar(char c) {
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool isDomainChar(char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; }

// End of the address whose "@" stands at `at`, or npos. Gives the same match as the greedy
// backtracking pattern "@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,63}" would, in linear time: the domain run
// gives back characters until a dot followed by at least two letters remains.
size_t addressEnd(const std::string& text, size_t at) {
    const size_t begin = at + 1;
    size_t end = begin;
    while (end < text.size() && isDomainChar(text[end])) ++end;
    for (size_t dot = end; dot > begin + 1;) {
        --dot;
        if (text[dot] != '.') continue;
        size_t letters = 0;
        while (letters < 63 && dot + 1 + letters < end && isAsciiLetter(text[dot + 1 + letters]))
            ++letters;
        if (letters >= 2) return dot + 1 + letters;
    }
    return std::string::npos;
}

}  // namespace

void ____debugOut(LogLevel level, const char* /*file*/, int /*line*/, const char* format, ...) {
    LogState& s = logState();
    if (s.debugLevel.load(std::memory_order_relaxed) > level) return;

    std::lock_guard<std::mutex> lock(s.logMutex);

    const std::time_t now = s.clocks.wallClock ? s.clocks.wallClock() : std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);

    // A log file that could not be opened is tried again now and then, never renamed.
    if (s.toFile && !s.logFile.isOpen() &&
        s.steadyNow() - s.lastOpenAttempt >= s.clocks.reopenInterval) {
        if (s.openLogFile()) s.first = false;
    }

    const bool wasFirst = s.first;
    const int lastDate = s.curDate;
    s.text.clear();
    if (!s.debugLogCallback) {
        const int today = static_cast<int>(
            daysFromCivil(local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday));
        if (!s.first || today != s.curDate) {
            s.text += '\n';
            s.curDate = today;
            s.first = true;
        }
    }

    s.output.clear();
    appendPrefix(s.output, local, utc);
    if (s.droppedLines > 0 && s.logFile.isOpen()) {
        // Told in front of the next line the file takes; dropped again with it if it does not.
        s.text += s.output;
        s.text += kLevelTags[LOG_LEVEL_ERROR];
        s.text += "The log file could not be written: " + std::to_string(s.droppedLines) +
                  (s.droppedLines == 1 ? " line lost\n" : " lines lost\n");
    }
    if (level >= LOG_LEVEL_TRACE && level <= LOG_LEVEL_ERROR) s.output += kLevelTags[level];

    char buffer[kFormatBufferSize];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) buffer[0] = '\0';
    s.output += Util::HideEmails(std::string(buffer));
    if (length >= static_cast<int>(kFormatBufferSize)) s.output += "...";

    const bool shown = !s.debugLogCallback || s.debugLogCallback(level, s.output.c_str());
    if (shown) {
        s.text += s.output;
        s.text += '\n';
    }

    if (!s.toFile) {
        if (shown) {
            std::cout << s.text;
            std::cout.flush();
        }
        // Standard output cannot tell its position: every line there gets its empty line.
        s.first = false;
        return;
    }
    if (!s.logFile.isOpen()) return;
    if (shown) {
        if (!s.logFile.append(s.text)) {
            // A file that takes no more (a full disk) keeps what it holds: the line is dropped
            // and counted, its empty line is still due, and nothing rotates.
            ++s.droppedLines;
            s.first = wasFirst;
            s.curDate = lastDate;
            return;
        }
        s.droppedLines = 0;
    }
    // A file that cannot tell its position counts as full.
    const uint64_t position = s.logFile.position();
    if (position < s.maxAllowedToSink) return;
    rotate(s);
}

namespace Vellum {

void setDebugLevel(int level) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.debugLevel.store(level, std::memory_order_relaxed);
}

int getDebugLevel() { return logState().debugLevel.load(std::memory_order_relaxed); }

void setDebugOutput(const std::string& path, size_t threshold, size_t age) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.closeLogFile();
    s.toFile = false;
    s.logFileName = path;
    if (!path.empty()) {
        s.openLogFile();
        s.maxAllowedToSink = threshold;
        s.logRotationAge = age;
    }
}

void resetDebugOutput() {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.first = false;
}

std::string getDebugOutputFilePath() {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    if (s.logFileName.empty()) {
        boost::system::error_code ec;
        const boost::filesystem::path cwd = boost::filesystem::current_path(ec);
        s.logFileName = (cwd / "kelvorapp.log").string();
    }
    return s.logFileName;
}

void setRotationThreshosld(const size_t& threshold) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.maxAllowedToSink = threshold;
}

void setRotationAge(const size_t& age) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.logRotationAge = age;
}

void setDebugLogCallback(DebugLogCallback callback) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.debugLogCallback = callback;
}

void setDebugRotationCallback(DebugRotationCallback callback, void* data) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.debugRotationCallback = callback;
    s.rotationHandlerCallbackData = data;
}

void setPipeToOSLogging(bool pipe) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.pipeToOSLogging = pipe;
}

namespace detail {

void setDebugLogClocks(DebugLogClocks clocks) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.clocks = std::move(clocks);
}

void resetDebugLog() {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.logMutex);
    s.closeLogFile();
    s.toFile = false;
    s.droppedLines = 0;
    s.logFileName.clear();
    s.debugLevel.store(0, std::memory_order_relaxed);
    s.maxAllowedToSink = kDefaultRotationThreshold;
    s.logRotationAge = 0;
    s.first = false;
    s.curDate = -2;
    s.debugLogCallback = nullptr;
    s.debugRotationCallback = nullptr;
    s.rotationHandlerCallbackData = nullptr;
    s.pipeToOSLogging = false;
    s.clocks = DebugLogClocks{};
    s.lastOpenAttempt = {};
}

}  // namespace detail
}  // namespace Vellum

namespace Util {

std::string HideEmails(const std::string& text) {
    if (text.find('@') == std::string::npos) return text;
    std::string result;
    size_t copied = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (!isLocalPartChar(text[i])) {
            ++i;
            continue;
        }
        // Every start inside this run meets the same "@" (or none), so one try covers them all.
        size_t at = i;
        while (at < text.size() && isLocalPartChar(text[at])) ++at;
        if (at < text.size() && text[at] == '@') {
            const size_t end = addressEnd(text, at);
            if (end != std::string::npos) {
                result.append(text, copied, i - copied);
                result += "***";
                copied = i = end;
                continue;
            }
        }
        i = at;
    }
    result.append(text, copied, std::string::npos);
    return result;
}

}  // namespace Util
