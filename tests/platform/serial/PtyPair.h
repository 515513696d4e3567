#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include <string>
#include <vector>

// A pseudo-terminal standing in for a serial device: the code under test opens slavePath(),
// the test plays the device on the master. The test keeps its own slave descriptor open, so the
// line's settings can be read back and closing the line under test does not hang it up.
class PtyPair {
public:
    PtyPair() {
        mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) {
            return;
        }
        char name[128];
        if (ptsname_r(mMaster, name, sizeof name) != 0) {
            return;
        }
        mSlavePath = name;
        mSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }

    ~PtyPair() {
        if (mSlave >= 0) ::close(mSlave);
        if (mMaster >= 0) ::close(mMaster);
    }

    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return mMaster >= 0 && mSlave >= 0; }
    const std::string& slavePath() const { return mSlavePath; }
    int master() const { return mMaster; }
    int slave() const { return mSlave; }

    // The device goes away: the line hangs up.
    void closeMaster() {
        if (mMaster >= 0) ::close(mMaster);
        mMaster = -1;
    }

    // The device stops reading: what goes towards it fills the line until not one more byte
    // fits. The device's end is made raw (a canonical reader drops what overflows a line, so
    // the line would never fill) and the test's own descriptor is left non-blocking.
    bool fillTowardsMaster() {
        if (!makeMasterRaw()) return false;
        if (::fcntl(mSlave, F_SETFL, O_NONBLOCK) != 0) return false;
        const std::string filler(4096, 'x');
        // The terminal moves what it holds into the reader's buffer as that has room, and
        // reports room for a write only past a threshold: full once a byte is refused after a
        // wait without room.
        for (;;) {
            while (::write(mSlave, filler.data(), filler.size()) > 0) {
            }
            while (::write(mSlave, filler.data(), 1) > 0) {
            }
            pollfd room{mSlave, POLLOUT, 0};
            if (::poll(&room, 1, 200) == 0 && ::write(mSlave, filler.data(), 1) < 0) {
                return true;
            }
        }
    }

    bool writeMaster(const std::string& bytes) {
        return ::write(mMaster, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads from the master until count bytes arrived or timeoutMs passed without a byte.
    std::string readMaster(size_t count, int timeoutMs = 1000) {
        std::string out;
        while (out.size() < count) {
            pollfd p{mMaster, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) break;
            std::vector<char> buffer(count - out.size());
            ssize_t n = ::read(mMaster, buffer.data(), buffer.size());
            if (n <= 0) break;
            out.append(buffer.data(), static_cast<size_t>(n));
        }
        return out;
    }

private:
    // The kernel's own settings record (TCGETS), as <termios.h> clashes with the kernel's
    // headers that some tests include: input, output and local modes cleared as raw mode does.
    bool makeMasterRaw() {
        struct {
            std::uint32_t iflag, oflag, cflag, lflag;
            std::uint8_t line;
            std::uint8_t cc[19];
        } modes{};
        if (::ioctl(mMaster, TCGETS, &modes) != 0) return false;
        modes.iflag &= ~std::uint32_t{0x05eb};  // IGNBRK BRKINT PARMRK ISTRIP INLCR IGNCR ICRNL IXON
        modes.oflag &= ~std::uint32_t{0x0001};  // OPOST
        modes.lflag &= ~std::uint32_t{0x804b};  // ISIG ICANON ECHO ECHONL IEXTEN
        return ::ioctl(mMaster, TCSETS, &modes) == 0;
    }

    int mMaster = -1;
    int mSlave = -1;
    std::string mSlavePath;
};
