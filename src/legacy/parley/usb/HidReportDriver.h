#pragma once

#include "legacy/parley/usb/UsbDriver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Parley {

// What the HID watch drivers share: bytes go out and come in as 64-byte reports (byte 0 the
// report id 0x3F, byte 1 the payload length, then the payload), and a read thread of its own
// keeps a receive buffer filled that port reads take from.
class HidReportDriver : public UsbDriver {
public:
    static constexpr std::size_t kReportSize = 64;
    static constexpr std::size_t kMaxPayload = kReportSize - 2;
    static constexpr std::uint8_t kReportId = 0x3F;
    // Bytes kept for a reader that does not come; more is dropped with a log line.
    static constexpr std::size_t kMaxBuffered = 4 * 1024 * 1024;
    using Clock = std::chrono::steady_clock;

    // Opens the device and starts the read thread; `name` is the driver's catalogue name.
    HidReportDriver(const UsbPortInfo& info, UsbPortHost* host, const char* name);
    ~HidReportDriver() override;

    const char* getDriverName() override { return mName; }
    bool configure() override { return true; }
    bool write(const std::uint8_t* data, unsigned length, unsigned* written) override;
    // Waits up to the read wait for bytes; true with 0 bytes when none came. False once after
    // the read thread failed.
    bool read(std::uint8_t* buffer, unsigned length, unsigned* received) override;

    // When the last report arrived (or, for a driver that counts its writes, was sent); the
    // clock's epoch before the first.
    Clock::time_point getLastDataTime() const {
        return Clock::time_point(Clock::duration(mLastData));
    }
    bool isReading() const { return mRunning; }

protected:
    // Stops the read thread and joins it; the text of a failed join, empty on success.
    std::string stopReading();
    void emptyBuffer();
    void markData() { mLastData = Clock::now().time_since_epoch().count(); }

private:
    void readLoop();

    static constexpr std::chrono::milliseconds kReadWait{10};

    const char* const mName;
    std::deque<std::uint8_t> mBuffer;
    std::mutex mBufferLock;
    std::condition_variable mDataArrived;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mReadError{false};
    std::atomic<Clock::rep> mLastData{0};
    bool mOverflowLogged = false;
};

}  // namespace Parley
