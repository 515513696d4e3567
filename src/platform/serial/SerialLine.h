#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

// One serial line opened for exclusive raw use at any rate the driver takes (512000 baud and
// the like). Closing drains the output (for at most the write time-out, then the rest is
// dropped) and puts back the settings the line had before.
class SerialLine {
public:
    enum class Parity { None, Odd, Even, Mark, Space };
    enum class StopBits { One, OneAndHalf, Two };
    enum class FlowControl { None, Software, Hardware };

    struct Settings {
        uint32_t baudRate = 9600;
        uint8_t dataBits = 8;  // 5 to 8
        Parity parity = Parity::None;
        StopBits stopBits = StopBits::One;
        FlowControl flowControl = FlowControl::None;
        // A read that sees no byte for this long returns empty. The line counts in tenths of a
        // second (at most 25.5 s); the value is rounded up.
        std::chrono::milliseconds readTimeout{1000};
        // One write (a frame) that the line does not take whole within this fails. A line
        // whose write ran out refuses later writes at once until it is writable again.
        std::chrono::milliseconds writeTimeout{5000};
    };

    // Null when the device cannot be opened or a setting is not supported (rate 0, data bits
    // outside 5..8, mark or space parity, one and a half stop bits); error tells why.
    static std::unique_ptr<SerialLine> open(const std::string& path, const Settings& settings,
                                            std::error_code* error = nullptr);

    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Applies the settings again to the open line, read time-out included. On failure the line
    // keeps what it had and error tells why.
    bool configure(const Settings& settings, std::error_code* error = nullptr);
    // Sets the modem control lines to exactly RTS (on) or to none, then writes the settings back
    // so they take effect at once. False only when the settings cannot be read or written;
    // whether the modem lines took (a pseudo-terminal has none) goes to modemLinesSet.
    bool setRts(bool on, bool* modemLinesSet = nullptr);
    // The output speed as a number of baud; false when the settings cannot be read.
    bool outputSpeed(uint32_t& rate) const;
    // Ends a read in progress at once, and every later read returns at once with nothing:
    // for closing a line whose reader waits out its time-out on another thread.
    void interrupt();

    // Writes every byte within the write time-out; false as soon as a write fails or the time
    // runs out (what was written stays written). After a write that ran out, writes do not wait
    // until one goes out whole: a peer that stopped reading holds the writer one time-out, not
    // one a frame.
    bool write(const void* data, size_t length);
    // One read: the count, 0 after the read time-out of silence or once interrupted, -1 on
    // error (a line that hung up too).
    long readSome(void* buffer, size_t length);
    // Reads until length bytes arrived or the line stayed silent; length becomes the count.
    // False on a read error, length then unchanged.
    bool read(void* buffer, size_t& length);

private:
    struct SavedSettings;
    SerialLine(int fd, int wake, std::unique_ptr<SavedSettings> saved,
               std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout);
    // Waits at most timeoutMs for room to write: 1 room, 0 none came, -1 the line failed.
    int waitWritable(long long timeoutMs) const;

    int mFd;
    int mWake;  // an eventfd that interrupt() makes readable
    std::unique_ptr<SavedSettings> mSaved;
    std::atomic<long long> mReadTimeoutMs;
    std::atomic<long long> mWriteTimeoutMs;
    std::atomic<bool> mStalled{false};  // the last write ran out of time
};

}  // namespace platform
