/*
 * Turns a byte stream into fixed-size HID reports and back. Writes cut the bytes into payloads and
 * send them on the caller's thread, while a read thread waits on the device and appends incoming
 * payloads to a buffer that read() drains. mBufferLock guards that buffer, and mDataArrived wakes
 * a reader when a report or an error comes. The thread uses the base's handle, so it has to be
 * joined before the base closes the device.
 */
#include "legacy/parley/usb/HidReportDriver.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/usb/UsbPortHost.h"

#include <algorithm>
#include <exception>

namespace Parley {

HidReportDriver::HidReportDriver(const UsbPortInfo& info, UsbPortHost* host, const char* name)
    : UsbDriver(info, host), mName(name) {
    // The thread reads the endpoint and mRunning as soon as it starts, so they are set before it
    // is made; with mRunning still false the loop would end at once.
    mWriteEndpoint = 0x02;
    mReadEndpoint = 0x82;
    mInterface = 1;
    mReadError = false;
    mRunning = true;
    // A thread that cannot be made throws std::system_error; the base closes the device.
    mThread = std::thread([this] { readLoop(); });
}

HidReportDriver::~HidReportDriver() { stopReading(); }

std::string HidReportDriver::stopReading() {
    // Cleared before the wake, so that the woken loop sees it and leaves instead of starting
    // another read without a time-out. A later call finds the thread already joined and returns
    // empty.
    mRunning = false;
    if (!mThread.joinable()) return {};
    mHost->wakeRead(mHandle);
    try {
        mThread.join();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

void HidReportDriver::readLoop() {
    std::uint8_t report[kReportSize];
    while (mRunning) {
        int count = 0;
        // Waits for the device without a time-out: an idle watch costs no wake-ups, and
        // stopping wakes the read.
        const int result = mHost->read(mHandle, mReadEndpoint, report, sizeof report, &count,
                                       UsbPortHost::kWaitForInput);
        if (result < 0) {
            mReadError = true;
            mRunning = false;
            // Taking the lock before notifying closes the gap between a reader's check of
            // mReadError and its going to sleep.
            std::lock_guard<std::mutex> guard(mBufferLock);
            mDataArrived.notify_all();
            return;
        }
        if (result == 0) continue;
        // Byte 1 is the device's word: never take more than the report read holds.
        const std::size_t got =
            std::min<std::size_t>(static_cast<std::size_t>(result), sizeof report);
        // The got < 2 test keeps the unsigned subtraction from wrapping on a short report. With 5
        // bytes read and a stated length of 62, the payload is 3.
        const std::size_t payload =
            got < 2 ? 0 : std::min<std::size_t>({report[1], kMaxPayload, got - 2});
        {
            std::lock_guard<std::mutex> guard(mBufferLock);
            // A payload that does not fit is dropped whole, and one log line covers the run of
            // drops until a payload fits again.
            if (mBuffer.size() + payload <= kMaxBuffered) {
                mBuffer.insert(mBuffer.end(), report + 2, report + 2 + payload);
                mOverflowLogged = false;
            } else if (!mOverflowLogged) {
                mOverflowLogged = true;
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "%s: receive buffer full, dropping device data", mName);
            }
            mDataArrived.notify_all();
        }
        markData();
    }
}

bool HidReportDriver::write(const std::uint8_t* data, unsigned length, unsigned* written) {
    unsigned sent = 0;
    std::uint8_t report[kReportSize];
    while (sent < length) {
        // 100 bytes go out as two reports, with payloads of 62 and 38.
        const auto payload =
            static_cast<std::uint8_t>(std::min<unsigned>(kMaxPayload, length - sent));
        // The whole report is sent, so the tail is zeroed lest it carry bytes of the chunk before.
        std::fill(std::begin(report), std::end(report), 0);
        report[0] = kReportId;
        report[1] = payload;
        std::copy(data + sent, data + sent + payload, report + 2);
        int count = 0;
        if (mHost->write(mHandle, mWriteEndpoint, report, sizeof report, &count, mWriteTimeout) <
            0) {
            // Counts the payload of the reports sent before this one. The failure also ends the
            // read loop, so isReading() turns false.
            if (written) *written = sent;
            mRunning = false;
            mHost->wakeRead(mHandle);
            return false;
        }
        sent += payload;
    }
    if (written) *written = length;
    return true;
}

bool HidReportDriver::read(std::uint8_t* buffer, unsigned length, unsigned* received) {
    if (received) *received = 0;
    // The exchange clears the flag, so one failure is reported once, and ahead of bytes still
    // buffered.
    if (mReadError.exchange(false)) return false;
    std::unique_lock<std::mutex> lock(mBufferLock);
    mDataArrived.wait_for(lock, kReadWait, [this] { return !mBuffer.empty() || mReadError; });
    if (mBuffer.empty()) {
        // An error that came during the wait is told apart here from a plain time-out.
        if (mReadError.exchange(false)) return false;
        return true;
    }
    // Bytes beyond `length` stay buffered for the next call.
    const std::size_t count = std::min<std::size_t>(length, mBuffer.size());
    std::copy_n(mBuffer.begin(), count, buffer);
    mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(count));
    if (received) *received = static_cast<unsigned>(count);
    return true;
}

void HidReportDriver::emptyBuffer() {
    std::lock_guard<std::mutex> guard(mBufferLock);
    mBuffer.clear();
}

}  // namespace Parley
