#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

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
    int mMaster = -1;
    int mSlave = -1;
    std::string mSlavePath;
};
