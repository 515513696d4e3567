#include "platform/serial/SerialLine.h"

// termios2 (arbitrary rates) comes from the kernel headers, which clash with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/serial/SerialTermios.h"

namespace platform {

struct SerialLine::SavedSettings {
    termios2 settings;
};

namespace {

void setError(std::error_code* error, std::error_code code) {
    if (error != nullptr) {
        *error = code;
    }
}

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::unique_ptr<SerialLine> SerialLine::open(const std::string& path, const Settings& settings,
                                             std::error_code* error) {
    setError(error, std::error_code());
    // Non-blocking only for the open itself, so a line without carrier does not hang it.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setError(error, lastError());
        return nullptr;
    }
    auto fail = [fd, error](std::error_code code) {
        setError(error, code);
        ::close(fd);
        return nullptr;
    };
    if (ioctl(fd, TIOCEXCL) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        return fail(lastError());
    }
    auto saved = std::make_unique<SavedSettings>();
    if (ioctl(fd, TCGETS2, &saved->settings) != 0) {
        return fail(lastError());
    }
    termios2 tio = saved->settings;
    if (std::errc result = configureTermios(tio, settings); result != std::errc()) {
        ioctl(fd, TIOCNXCL);
        return fail(std::make_error_code(result));
    }
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        std::error_code code = lastError();
        ioctl(fd, TIOCNXCL);
        return fail(code);
    }
    if (settings.flowControl == FlowControl::Hardware) {
        // Raise DTR and RTS so the peer may send; lines without modem control refuse it.
        int lines = TIOCM_DTR | TIOCM_RTS;
        (void)ioctl(fd, TIOCMBIS, &lines);
    }
    return std::unique_ptr<SerialLine>(new SerialLine(fd, std::move(saved)));
}

SerialLine::SerialLine(int fd, std::unique_ptr<SavedSettings> saved)
    : mFd(fd), mSaved(std::move(saved)) {}

SerialLine::~SerialLine() {
    (void)ioctl(mFd, TCSBRK, 1);  // drain
    (void)ioctl(mFd, TCSETS2, &mSaved->settings);
    (void)ioctl(mFd, TIOCNXCL);
    ::close(mFd);
}

bool SerialLine::write(const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        ssize_t written = ::write(mFd, p, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

long SerialLine::readSome(void* buffer, size_t length) {
    ssize_t received;
    do {
        received = ::read(mFd, buffer, length);
    } while (received < 0 && errno == EINTR);
    return static_cast<long>(received);
}

bool SerialLine::read(void* buffer, size_t& length) {
    auto* p = static_cast<unsigned char*>(buffer);
    size_t total = 0;
    while (total < length) {
        long received = readSome(p + total, length - total);
        if (received < 0) {
            return false;
        }
        if (received == 0) {
            break;
        }
        total += static_cast<size_t>(received);
    }
    length = total;
    return true;
}

}  // namespace platform
