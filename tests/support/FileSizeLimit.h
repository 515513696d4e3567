#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace testsupport {

// While it lives, no file of this process grows past `bytes`: a write that would is cut there
// or fails with EFBIG, as a full disk makes it fail (SIGXFSZ, which would kill the process, is
// ignored meanwhile). Needs no privilege; the limit and the signal's handling come back after.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        mHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &mBefore);
        rlimit limit = mBefore;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        mApplied = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mBefore);
        signal(SIGXFSZ, mHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool applied() const { return mApplied; }

private:
    rlimit mBefore{};
    sighandler_t mHandler = SIG_DFL;
    bool mApplied = false;
};

}  // namespace testsupport
