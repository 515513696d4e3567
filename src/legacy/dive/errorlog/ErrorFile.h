#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/common/Singleton.h"
#include "legacy/dive/errorlog/TMutex.h"

namespace Kelvor {

// The error log's file: its path, the file once opened, the append mode, the origin of the
// time stamps and the mutex that guards them all. The file is opened on the first write and
// stays open; every line is flushed at once, so nothing is lost when the process ends.
class ErrorFile : public Util::Singleton<ErrorFile> {
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<std::uint32_t()>;

    ErrorFile();

    // The caller holds the mutex for all of these.
    // The open file, opening it (and writing the header) when none is; null when it cannot be
    // opened, and the next write tries again.
    std::FILE* file();
    void close();
    // Milliseconds since the timer's origin, wrapping as 32-bit numbers do.
    std::uint32_t elapsed() const;
    void resetTimer();
    void setClock(Clock clock);

    Os::TMutex mutex;
    std::string path = "ErrorLog.txt";
    bool appendMode = false;

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    std::unique_ptr<std::FILE, Closer> mFile;
    Clock mClock;
    std::uint32_t mTimer = 0;
};

}  // namespace Kelvor
