#pragma once

#include "SimNspDevice.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/hid/HidDeviceInfo.h"

namespace platform {
class TestHidTransport;
}

namespace legacysim {

// Puts a simulated device on the in-memory HID transport: it takes the reports written to it,
// hands their payload to the device and queues the device's answer as input reports of 64
// bytes (byte 0 the report id 0x3F, byte 1 the payload length, at most 62). One thread, owned
// and joined here, from `plugIn` to `unplug`.
class SimHidWatch {
public:
    static constexpr std::size_t kReportSize = 64;
    static constexpr std::size_t kMaxPayload = 62;

    SimHidWatch(SimNspDevice& device, std::shared_ptr<platform::TestHidTransport> transport,
                platform::HidDeviceInfo info,
                std::chrono::milliseconds checkInterval = std::chrono::milliseconds(1));
    ~SimHidWatch();
    SimHidWatch(const SimHidWatch&) = delete;
    SimHidWatch& operator=(const SimHidWatch&) = delete;

    // Adds the device to the transport and starts answering; false when its path is taken.
    bool plugIn();
    // Takes the device out of the transport: its open handles fail from now on.
    void unplug();

    const std::string& path() const { return mInfo.path; }
    // Reports taken from the computer so far.
    unsigned reportsIn() const { return mReportsIn; }

    // The input reports that carry `bytes`.
    static std::vector<Bytes> toReports(const Bytes& bytes);

private:
    void run();

    SimNspDevice& mDevice;
    std::shared_ptr<platform::TestHidTransport> mTransport;
    platform::HidDeviceInfo mInfo;
    std::chrono::milliseconds mCheckInterval;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<unsigned> mReportsIn{0};
};

}  // namespace legacysim
