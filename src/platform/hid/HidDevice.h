#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// An open HID interface; destroying it closes the device. One thread may read while others
// write and ask for the device strings.
class HidDevice {
public:
    virtual ~HidDevice() = default;

    // Reads one input report into data (a longer report is cut to length). Waits at most
    // timeoutMs milliseconds for one, 0 not at all, a negative time until one comes or wake()
    // is called; returns at once when a report is queued. Answers the number of bytes read, 0
    // when no report came in time or the wait was woken, -1 when the device failed (it was
    // unplugged, say). Writes and string queries never wait for a read.
    virtual int read(std::uint8_t* data, std::size_t length, int timeoutMs) = 0;

    // Ends the read waiting in another thread at once, or else the next read: a wake-up is
    // kept until a read takes it.
    virtual void wake() = 0;

    // Writes one output report; data[0] is the report id. Answers the number of bytes
    // written or -1.
    virtual int write(const std::uint8_t* data, std::size_t length) = 0;

    // The device strings in UTF-8; false when the device does not answer.
    virtual bool manufacturer(std::string& out) = 0;
    virtual bool product(std::string& out) = 0;
    virtual bool serialNumber(std::string& out) = 0;

protected:
    HidDevice() = default;
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;
};

}  // namespace platform
