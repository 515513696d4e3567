#include "platform/file/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) ::close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

RegularFile::Outcome openFailure(int error) {
    if (error == ENOENT || error == ENOTDIR) return RegularFile::Outcome::kMissing;
    // A socket cannot be opened at all.
    if (error == ENXIO) return RegularFile::Outcome::kNotRegular;
    return RegularFile::Outcome::kUnreadable;
}

// Opens a regular file of at most `limit` bytes; fd -1 otherwise. Anything else at the path
// is refused by its status before it is opened, since opening a device can act on it; the
// open itself does not block (a FIFO swapped in meanwhile) and what was opened is checked
// again.
RegularFile::Outcome openRegular(const std::string& path, std::uint64_t limit, int& fd,
                                 std::uint64_t& size) {
    fd = -1;
    size = 0;
    if (path.empty()) return RegularFile::Outcome::kMissing;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return openFailure(errno);
    if (!S_ISREG(info.st_mode)) return RegularFile::Outcome::kNotRegular;
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) return openFailure(errno);
    const auto refuse = [opened](RegularFile::Outcome outcome) {
        ::close(opened);
        return outcome;
    };
    if (::fstat(opened, &info) != 0) return refuse(RegularFile::Outcome::kUnreadable);
    if (!S_ISREG(info.st_mode)) return refuse(RegularFile::Outcome::kNotRegular);
    if (info.st_size < 0) return refuse(RegularFile::Outcome::kUnreadable);
    size = static_cast<std::uint64_t>(info.st_size);
    if (size > limit) return refuse(RegularFile::Outcome::kTooLarge);
    fd = opened;
    return RegularFile::Outcome::kRead;
}

}  // namespace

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

RegularFile::Outcome RegularFile::check(const std::string& path, std::uint64_t limit,
                                        std::uint64_t* size) {
    int fd = -1;
    std::uint64_t found = 0;
    const Outcome outcome = openRegular(path, limit, fd, found);
    if (fd >= 0) ::close(fd);
    if (size) *size = found;
    return outcome;
}

RegularFile::Outcome RegularFile::read(const std::string& path, std::uint64_t limit,
                                       std::vector<std::uint8_t>& bytes, std::uint64_t* size) {
    bytes.clear();
    int opened = -1;
    std::uint64_t found = 0;
    const Outcome outcome = openRegular(path, limit, opened, found);
    if (size) *size = found;
    if (outcome != Outcome::kRead) return outcome;
    const Fd fd(opened);
    std::vector<std::uint8_t> content(static_cast<std::size_t>(found));
    std::size_t held = 0;
    for (;;) {
        std::uint8_t spare[4096];
        // Past the size taken at the open, into a small buffer: the file may have grown.
        const bool beyond = held == content.size();
        std::uint8_t* into = beyond ? spare : content.data() + held;
        const std::size_t room = beyond ? sizeof spare : content.size() - held;
        const ssize_t n = ::read(fd.get(), into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Outcome::kUnreadable;
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        if (held + got > limit) return Outcome::kTooLarge;
        if (beyond) content.insert(content.end(), spare, spare + got);
        held += got;
    }
    // A file that shrank meanwhile is what it now holds.
    content.resize(held);
    bytes.swap(content);
    return Outcome::kRead;
}

RegularFile::Outcome RegularFile::readInto(const std::string& path, std::uint64_t limit,
                                           const Sink& sink, std::uint64_t* size) {
    int opened = -1;
    std::uint64_t found = 0;
    const Outcome outcome = openRegular(path, limit, opened, found);
    if (size) *size = found;
    if (outcome != Outcome::kRead) return outcome;
    const Fd fd(opened);
    std::vector<std::uint8_t> piece(64 * 1024);
    std::uint64_t held = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Outcome::kUnreadable;
        if (n == 0) return Outcome::kRead;
        const auto got = static_cast<std::size_t>(n);
        if (held + got > limit) return Outcome::kTooLarge;
        held += got;
        if (!sink(piece.data(), got)) return Outcome::kUnreadable;
    }
}
