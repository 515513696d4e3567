#pragma once

#include "SimLink.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

class PtyPair;

namespace legacysim {

// Puts a simulated serial device (CSP, ACW) on the master side of a pseudo-terminal, whose
// slave path stands in for a USB serial adapter. One thread, owned and joined here. The
// careless device: garbage bytes on the line, and the adapter pulled out.
class SimSerialEndpoint {
public:
    explicit SimSerialEndpoint(
        SimLink& device, std::chrono::milliseconds checkInterval = std::chrono::milliseconds(10));
    ~SimSerialEndpoint();
    SimSerialEndpoint(const SimSerialEndpoint&) = delete;
    SimSerialEndpoint& operator=(const SimSerialEndpoint&) = delete;

    // Empty when no pseudo-terminal could be made.
    std::string slavePath() const;
    // Sends bytes the device did not mean, as a noisy line does.
    bool inject(const Bytes& bytes);
    // The adapter goes: the line hangs up and the device thread ends.
    void unplug();
    // Bytes that came from the computer.
    std::size_t received() const { return mReceived; }

private:
    void run();

    SimLink& mDevice;
    std::chrono::milliseconds mCheckInterval;
    std::unique_ptr<PtyPair> mPty;
    std::thread mThread;
    std::atomic<bool> mRunning{true};
    std::atomic<std::size_t> mReceived{0};
};

}  // namespace legacysim
