#pragma once

// A serial line at its baud rate between two pseudo-terminals: a pseudo-terminal passes bytes as
// fast as they come, whatever the baud rate, so the benches that time a serial protocol put this
// relay between the two ends.

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace benchline {

inline void makeRaw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(fd, TCSANOW, &settings);
    }
}

// Passes bytes between two descriptors at the line's pace, each way on a thread of its own,
// as a UART would: a byte leaves one byte time after the one before it while bytes wait.
// Counts the bytes each way.
class PacedRelay {
public:
    PacedRelay(int a, int b, double bytesPerSecond)
        : mForward(a, b, bytesPerSecond, mStop), mBackward(b, a, bytesPerSecond, mStop) {}
    ~PacedRelay() {
        mStop = true;
        mForward.join();
        mBackward.join();
    }
    PacedRelay(const PacedRelay&) = delete;
    PacedRelay& operator=(const PacedRelay&) = delete;

    std::uint64_t forwardBytes() const { return mForward.bytes; }
    std::uint64_t backwardBytes() const { return mBackward.bytes; }
    void resetCounts() { mForward.bytes = mBackward.bytes = 0; }

private:
    using Clock = std::chrono::steady_clock;

    struct Direction {
        Direction(int from, int to, double bytesPerSecond, const std::atomic<bool>& stop)
            : thread([this, from, to, bytesPerSecond, &stop] {
                  run(from, to, bytesPerSecond, stop);
              }) {}
        void join() { thread.join(); }
        void run(int from, int to, double bytesPerSecond, const std::atomic<bool>& stop) {
            // Small pieces keep the added latency near that of a real line.
            char buffer[16];
            auto lineFree = Clock::now();
            while (!stop) {
                // Bytes already waiting keep the line busy on its schedule (a late thread
                // catches up, within reason); bytes that had to be waited for start it anew.
                pollfd p{from, POLLIN, 0};
                const bool waiting = ::poll(&p, 1, 0) > 0;
                if (!waiting && (::poll(&p, 1, 5) <= 0 || (p.revents & POLLIN) == 0)) continue;
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0) continue;
                const auto now = Clock::now();
                lineFree = std::max(lineFree, waiting ? now - std::chrono::milliseconds(20) : now);
                lineFree += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(n) / bytesPerSecond));
                std::this_thread::sleep_until(lineFree);
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w =
                        ::write(to, buffer + done, static_cast<std::size_t>(n - done));
                    if (w <= 0) break;
                    done += w;
                }
                bytes += static_cast<std::uint64_t>(n);
            }
        }
        std::atomic<std::uint64_t> bytes{0};
        std::thread thread;
    };

    std::atomic<bool> mStop{false};
    Direction mForward;
    Direction mBackward;
};

}  // namespace benchline
