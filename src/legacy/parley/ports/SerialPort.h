#pragma once

#include "legacy/parley/base/PortBase.h"
#include "platform/serial/SerialLine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Parley {

class SerialPortInfo;

// The waits of a serial port's writes and its read deadline; tests shorten or record them.
struct SerialTiming {
    // Sleeps the calling thread; empty: std::this_thread::sleep_for.
    std::function<void(std::chrono::milliseconds)> sleep;
    // A read waits this long at most, so close never waits longer for the read thread.
    std::chrono::milliseconds readTimeout{5000};
    // After a failed read (an unplugged adapter) before the next one.
    std::chrono::milliseconds readErrorPause{100};
};

// A USB serial adapter's line as a port: the catalogue's line settings, a read thread that
// queues what arrives, and writes that turn the line around with RTS for the half-duplex
// adapters of the ACW cables.
class SerialPort : public PortBase {
public:
    enum DuplexMode : std::uint8_t { DUPLEX = 0, ACW = 1, ACW2 = 2 };

    using Timing = SerialTiming;

    explicit SerialPort(const SerialPortInfo* info, Timing timing = Timing());
    ~SerialPort() override;

    // Opens the device path as a raw line with the default settings and starts the read
    // thread; false when the line cannot be opened (isAlive is false then).
    bool open() override;
    // Applies the options tree: "stopbits", "baudrate", "parity", "flow", "bits", "duplex".
    bool configure() override;
    // Ends the read thread; the line stays open until the port goes.
    void close() override;
    bool write(const uint8_t* data, unsigned length, unsigned* written) override;
    // What the read thread keeps for the host at most; past it the port has failed.
    static constexpr std::size_t kMaxBacklog = 1024 * 1024;

    // Takes what the read thread queued; never waits. False after close, and once the backlog
    // went past its bound (a host that does not poll, a line that never stops).
    bool read(uint8_t* buffer, unsigned capacity, unsigned* received) override;
    const char* getName() override { return "serial"; }
    // Whether the last open or write succeeded.
    bool isAlive() override;
    // Sets the modem lines to exactly RTS (on) or none; false when the line's settings
    // cannot be read or written back.
    virtual bool RTS(bool on);

    std::uint8_t getDuplexMode() const { return mDuplexMode; }
    // The line settings the last configure composed.
    platform::SerialLine::Settings getLineSettings() const;
    const std::string& getDevicePath() const { return mDevicePath; }
    const std::string& getDescription() const { return mDescription; }

    // The rates whose output speed the line reports as a standard one.
    static bool isStandardRate(std::uint32_t rate);

private:
    static void readThreadCB(SerialPort* port);
    void readThread();
    void sleep(std::chrono::milliseconds wait);
    // Writes all bytes; stores the outcome as the last error.
    void send(const uint8_t* data, unsigned length);

    std::atomic<std::uint8_t> mDuplexMode{DUPLEX};
    std::atomic<bool> mRunning{true};
    std::thread mReadThread;
    std::mutex mReceiveLock;
    std::deque<std::uint8_t> mReceiveQueue;
    std::atomic<bool> mOverflowed{false};
    std::string mDevicePath;
    std::string mDescription;
    std::unique_ptr<platform::SerialLine> mLine;
    std::atomic<int> mLastError{0};
    Timing mTiming;
    mutable std::mutex mSettingsLock;
    platform::SerialLine::Settings mSettings;
    std::mutex mStopLock;
    std::condition_variable mStopped;
};

}  // namespace Parley
