#include "platform/file/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::string RegularFile::readHead(const std::string& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.resize(limit);
        std::size_t held = 0;
        while (held < limit) {
            const ssize_t n = ::read(fd, &text[held], limit - held);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            held += static_cast<std::size_t>(n);
        }
        text.resize(held);
    }
    ::close(fd);
    return text;
}
