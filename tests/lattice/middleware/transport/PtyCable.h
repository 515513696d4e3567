/*
 * Joins two pseudo-terminals by a background thread that polls both masters and writes what it
 * reads on one to the other, so ports opened on the two slaves can talk as over a wire.
 */
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/serial/PtyPair.h"

namespace lattice::test {

// Two pseudo-terminals whose masters are wired together: a cable between two serial ports.
class Cable {
public:
    Cable() : mThread([this] { run(); }) {}
    ~Cable() {
        mStop = true;
        mThread.join();
    }
    PtyPair& left() { return mLeft; }
    PtyPair& right() { return mRight; }

private:
    void run() {
        while (!mStop) {
            pollfd fds[2] = {{mLeft.master(), POLLIN, 0}, {mRight.master(), POLLIN, 0}};
            // The 20 ms limit lets a quiet line notice mStop, for which the destructor's join
            // waits.
            if (poll(fds, 2, 20) <= 0) continue;
            copy(fds[0], mRight.master());
            copy(fds[1], mLeft.master());
        }
    }
    static void copy(const pollfd& from, int to) {
        if ((from.revents & POLLIN) == 0) return;
        char buffer[256];
        const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
        if (n > 0) {
            EXPECT_EQ(n, ::write(to, buffer, static_cast<std::size_t>(n)));
        }
    }

    PtyPair mLeft;
    PtyPair mRight;
    std::atomic<bool> mStop{false};
    // Declared last, so the thread starts after the members it uses exist.
    std::thread mThread;
};

}  // namespace lattice::test
