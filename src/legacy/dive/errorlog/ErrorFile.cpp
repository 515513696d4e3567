/*
 * Opens a log file on demand and measures elapsed time with a replaceable clock. file() hands out
 * the same handle until close() drops it, so a changed path or appendMode takes effect only at the
 * next opening.
 */
#include "legacy/dive/errorlog/ErrorFile.h"

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <cstring>
#include <ctime>

namespace Kelvor {

namespace {

std::uint32_t steadyMilliseconds() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The local time as asctime writes it, without its line end.
std::string asctimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = {};
    if (!localtime_r(&now, &local) || !asctime_r(&local, text)) return "";
    text[std::strcspn(text, "\n")] = '\0';
    return text;
}

}  // namespace

ErrorFile::ErrorFile() : mClock(&steadyMilliseconds), mTimer(steadyMilliseconds()) {}

std::FILE* ErrorFile::file() {
    if (mFile) return mFile.get();
    boost::system::error_code error;
    const bool exists = boost::filesystem::exists(path, error);
    // Appending needs both the flag and an existing file; in any other case "w" creates the file
    // or empties it.
    mFile.reset(std::fopen(path.c_str(), appendMode && exists ? "a" : "w"));
    if (mFile) {
        std::fprintf(mFile.get(), "------------------- Error Log %s -------------------\n",
                     asctimeNow().c_str());
        std::fflush(mFile.get());
    }
    return mFile.get();
}

void ErrorFile::close() { mFile.reset(); }

// Unsigned subtraction stays right across a wrap: origin 4294967290 and clock 4 give 10.
std::uint32_t ErrorFile::elapsed() const { return mClock() - mTimer; }

void ErrorFile::resetTimer() { mTimer = mClock(); }

void ErrorFile::setClock(Clock clock) {
    // An empty function brings back the steady clock. The origin is read anew because values of
    // two clocks can't be subtracted meaningfully.
    mClock = clock ? std::move(clock) : Clock(&steadyMilliseconds);
    mTimer = mClock();
}

}  // namespace Kelvor
