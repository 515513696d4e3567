/*
 * Appends whole texts to a file through one descriptor, cutting a partly written text off again
 * when a write fails. A negative descriptor means closed.
 */
#include "platform/file/AppendFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path) {
    // While a file is open, a further call keeps it, ignores `path` and returns true.
    if (mFd < 0) mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    return mFd >= 0;
}

void AppendFile::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

bool AppendFile::append(const std::string& text) {
    if (mFd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(mFd, text.data() + done, text.size() - done);
        // Interrupted before writing anything: `done` still holds, so the same rest is tried
        // again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (done > 0) {
                // O_APPEND leaves the offset just behind the last bytes written. With 30 bytes
                // done and the offset at 530, the file is cut back to 500.
                const off_t end = ::lseek(mFd, 0, SEEK_CUR);
                if (end >= static_cast<off_t>(done)) {
                    (void)!::ftruncate(mFd, end - static_cast<off_t>(done));
                }
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::uint64_t AppendFile::position() const {
    const off_t position = mFd < 0 ? -1 : ::lseek(mFd, 0, SEEK_CUR);
    // The largest value marks a closed file or failed seek, since 0 is a real position.
    return position < 0 ? std::numeric_limits<std::uint64_t>::max()
                        : static_cast<std::uint64_t>(position);
}
