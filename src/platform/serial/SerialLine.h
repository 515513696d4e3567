#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

// One serial line opened for exclusive raw use at any rate the driver takes (512000 baud and
// the like). Closing drains the output and puts back the settings the line had before.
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
    };

    // Null when the device cannot be opened or a setting is not supported (rate 0, data bits
    // outside 5..8, mark or space parity, one and a half stop bits); error tells why.
    static std::unique_ptr<SerialLine> open(const std::string& path, const Settings& settings,
                                            std::error_code* error = nullptr);

    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Writes every byte; false as soon as a write fails (what was written stays written).
    bool write(const void* data, size_t length);
    // One read: the count, 0 after the read time-out of silence, -1 on error.
    long readSome(void* buffer, size_t length);
    // Reads until length bytes arrived or the line stayed silent; length becomes the count.
    // False on a read error, length then unchanged.
    bool read(void* buffer, size_t& length);

private:
    struct SavedSettings;
    SerialLine(int fd, std::unique_ptr<SavedSettings> saved);

    int mFd;
    std::unique_ptr<SavedSettings> mSaved;
};

}  // namespace platform
