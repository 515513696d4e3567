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
#include <thread>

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
    // Non-blocking for good: the open does not hang on a line without carrier, and no write
    // waits past its deadline (reads wait in poll()).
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
    if (ioctl(fd, TIOCEXCL) != 0) {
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
        new SerialLine(fd, wake, std::move(saved), settings.readTimeout, settings.writeTimeout));
}

SerialLine::SerialLine(int fd, int wake, std::unique_ptr<SavedSettings> saved,
                       std::chrono::milliseconds readTimeout,
                       std::chrono::milliseconds writeTimeout)
    : mFd(fd),
      mWake(wake),
      mSaved(std::move(saved)),
      mReadTimeoutMs(readTimeout.count()),
      mWriteTimeoutMs(writeTimeout.count()) {}

SerialLine::~SerialLine() {
    // Drained for at most one write time-out (a blocking drain waits for a peer that stopped
    // reading for ever); what is left is dropped so that closing does not wait for it either.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(mWriteTimeoutMs.load());
    int pending = 0;
    while (!mStalled && ioctl(mFd, TIOCOUTQ, &pending) == 0 && pending > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)ioctl(mFd, TCFLSH, TCOFLUSH);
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
    mWriteTimeoutMs = settings.writeTimeout.count();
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

int SerialLine::waitWritable(long long timeoutMs) const {
    pollfd fd{mFd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&fd, 1,
                       timeoutMs > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeoutMs));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return 0;
    }
    return ready > 0 && (fd.revents & POLLOUT) != 0 && (fd.revents & (POLLERR | POLLHUP)) == 0
               ? 1
               : -1;
}

bool SerialLine::write(const void* data, size_t length) {
    const long long timeoutMs = mWriteTimeoutMs.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        ssize_t written = ::write(mFd, p, length);
        if (written > 0) {
            p += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // A line that ran out of time on a write waits no more until it takes a whole one again:
        // a peer that does not read, or reads a trickle, costs one wait, not one a frame.
        if (mStalled) {
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int ready = left > 0 ? waitWritable(left) : 0;
        if (ready <= 0) {
            mStalled = ready == 0;
            return false;
        }
    }
    mStalled = false;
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
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;  // taken by nobody else, but the line may report readiness spuriously
    }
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
