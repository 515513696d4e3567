/*
 * Runs a thread that polls the master side of a pseudo-terminal, hands what arrives to the device
 * and writes its answer back. mRunning is the signal to stop, seen after at most one poll interval
 * when the thread is idle.
 */
#include "SimSerialEndpoint.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "PtyPair.h"

namespace legacysim {

SimSerialEndpoint::SimSerialEndpoint(SimLink& device, std::chrono::milliseconds checkInterval)
    : mDevice(device), mCheckInterval(checkInterval), mPty(std::make_unique<PtyPair>()) {
    // Without a pseudo-terminal no thread starts, and unplug then has nothing to join.
    if (!mPty->ok()) return;
    mDevice.resetLink();
    mThread = std::thread(&SimSerialEndpoint::run, this);
}

SimSerialEndpoint::~SimSerialEndpoint() { unplug(); }

std::string SimSerialEndpoint::slavePath() const { return mPty->ok() ? mPty->slavePath() : ""; }

bool SimSerialEndpoint::inject(const Bytes& bytes) {
    return mRunning && mPty->writeMaster(std::string(bytes.begin(), bytes.end()));
}

void SimSerialEndpoint::unplug() {
    mRunning = false;
    // The thread uses the master descriptor, so it must have ended before that is closed.
    if (mThread.joinable()) mThread.join();
    mPty->closeMaster();
}

void SimSerialEndpoint::run() {
    std::uint8_t buffer[1024];
    while (mRunning) {
        pollfd ready{mPty->master(), POLLIN, 0};
        const int count = ::poll(&ready, 1, static_cast<int>(mCheckInterval.count()));
        if (count <= 0 || (ready.revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(mPty->master(), buffer, sizeof buffer);
        if (n <= 0) continue;
        mReceived += static_cast<std::size_t>(n);
        const Bytes answer = mDevice.receive(buffer, static_cast<std::size_t>(n));
        std::size_t sent = 0;
        // A write may take only part of the answer; an interrupted one is tried again, another
        // failure drops the rest.
        while (sent < answer.size()) {
            const ssize_t w = ::write(mPty->master(), answer.data() + sent, answer.size() - sent);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
        }
    }
}

}  // namespace legacysim
