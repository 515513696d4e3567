#include "platform/serial/SerialLine.h"

// termios2 (arbitrary rates) comes from the kernel headers, which clash with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

void raiseModemLinesForFlowControl(int fd, const SerialLine::Settings& settings) {
    if (settings.flowControl == SerialLine::FlowControl::Hardware) {
        // Raise DTR and RTS so the peer may send; lines without modem control refuse it.
        int lines = TIOCM_DTR | TIOCM_RTS;
        (void)ioctl(fd, TIOCMBIS, &lines);
    }
}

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
    raiseModemLinesForFlowControl(fd, settings);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        std::error_code code = lastError();
        (void)ioctl(fd, TCSETS2, &saved->settings);
        ioctl(fd, TIOCNXCL);
        return fail(code);
    }
    return std::unique_ptr<SerialLine>(
        new SerialLine(fd, wake, std::move(saved), settings.readTimeout));
}

SerialLine::SerialLine(int fd, int wake, std::unique_ptr<SavedSettings> saved,
                       std::chrono::milliseconds readTimeout)
    : mFd(fd), mWake(wake), mSaved(std::move(saved)), mReadTimeoutMs(readTimeout.count()) {}

SerialLine::~SerialLine() {
    (void)ioctl(mFd, TCSBRK, 1);  // drain
    (void)ioctl(mFd, TCSETS2, &mSaved->settings);
    (void)ioctl(mFd, TIOCNXCL);
    ::close(mFd);
    ::close(mWake);
}

bool SerialLine::configure(const Settings& settings, std::error_code* error) {
    setError(error, std::error_code());
    termios2 tio{};
    if (ioctl(mFd, TCGETS2, &tio) != 0) {
        setError(error, lastError());
        return false;
    }
    if (std::errc result = configureTermios(tio, settings); result != std::errc()) {
        setError(error, std::make_error_code(result));
        return false;
    }
    if (ioctl(mFd, TCSETS2, &tio) != 0) {
        setError(error, lastError());
        return false;
    }
    raiseModemLinesForFlowControl(mFd, settings);
    mReadTimeoutMs = settings.readTimeout.count();
    return true;
}

bool SerialLine::setRts(bool on, bool* modemLinesSet) {
    termios2 tio{};
    if (ioctl(mFd, TCGETS2, &tio) != 0) {
        return false;
    }
    // Sets every modem line at once: DTR drops too.
    int lines = on ? TIOCM_RTS : 0;
    const bool set = ioctl(mFd, TIOCMSET, &lines) == 0;
    if (modemLinesSet != nullptr) {
        *modemLinesSet = set;
    }
    return ioctl(mFd, TCSETS2, &tio) == 0;
}

bool SerialLine::outputSpeed(uint32_t& rate) const {
    termios2 tio{};
    if (ioctl(mFd, TCGETS2, &tio) != 0) {
        return false;
    }
    rate = tio.c_ospeed;
    return true;
}

void SerialLine::interrupt() {
    const uint64_t one = 1;
    // Fails only on a full counter, which stays readable anyway.
    (void)!::write(mWake, &one, sizeof one);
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
    // The wait is a poll beside the wake-up event, so interrupt() cuts it short; the line's
    // own time-out then never holds a read that has something to take.
    pollfd fds[2] = {{mFd, POLLIN, 0}, {mWake, POLLIN, 0}};
    const long long timeout = mReadTimeoutMs.load();
    int ready;
    do {
        ready = ::poll(fds, 2, timeout > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeout));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return -1;
    }
    if (ready == 0 || (fds[1].revents & POLLIN) != 0) {
        return 0;
    }
    ssize_t received;
    do {
        received = ::read(mFd, buffer, length);
    } while (received < 0 && errno == EINTR);
    if (received == 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        // A line that hung up reads as empty at once, for ever: an error, not silence.
        errno = EIO;
        return -1;
    }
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
