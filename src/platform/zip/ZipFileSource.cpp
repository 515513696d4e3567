#include "platform/zip/ZipFileSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace platform {

std::shared_ptr<ZipFileSource> ZipFileSource::open(const std::string& path) {
    // O_NONBLOCK keeps a FIFO or a device node from blocking the open; only regular files
    // are accepted below, for which the flag changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<ZipFileSource>(
        new ZipFileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

ZipFileSource::~ZipFileSource() { ::close(mFd); }

bool ZipFileSource::readAt(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset > mSize || n > mSize - offset) return false;
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(mFd, dst, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file shrank since it was opened.
        if (got <= 0) return false;
        dst += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace platform
