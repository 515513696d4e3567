/*
 * Puts a plain handle interface over platform::SerialLine. LtSerialOpen translates the port's enum
 * values into line settings and returns a heap record that owns the opened line. Send and receive
 * work through that record until LtSerialClose destroys it, so a handle must not be used after
 * closing.
 */
#include <memory>
#include <new>

#include "platform/ltport/LtPort.h"
#include "platform/serial/SerialLine.h"

struct LtSerialPort {
    // Never null in a handle given to a caller, since LtSerialOpen hands out the record only once
    // the line is open. Send and receive therefore check the handle but not the line.
    std::unique_ptr<platform::SerialLine> line;
};

namespace {

bool toParity(LtSerialParity parity, platform::SerialLine::Parity& out) {
    switch (parity) {
        case LT_SERIAL_PARITY_NONE:
            out = platform::SerialLine::Parity::None;
            return true;
        case LT_SERIAL_PARITY_ODD:
            out = platform::SerialLine::Parity::Odd;
            return true;
        case LT_SERIAL_PARITY_EVEN:
            out = platform::SerialLine::Parity::Even;
            return true;
        default:
            // A value outside the enum is refused and leaves `out` untouched, which makes
            // LtSerialOpen fail rather than open with a default.
            return false;
    }
}

bool toStopBits(LtSerialStopBits stopBits, platform::SerialLine::StopBits& out) {
    switch (stopBits) {
        case LT_SERIAL_STOP_BITS_ONE:
            out = platform::SerialLine::StopBits::One;
            return true;
        case LT_SERIAL_STOP_BITS_TWO:
            out = platform::SerialLine::StopBits::Two;
            return true;
        default:
            return false;
    }
}

bool toFlowControl(LtSerialFlowControl flowControl, platform::SerialLine::FlowControl& out) {
    switch (flowControl) {
        case LT_SERIAL_FLOW_CONTROL_NONE:
            out = platform::SerialLine::FlowControl::None;
            return true;
        case LT_SERIAL_FLOW_CONTROL_SOFTWARE:
            out = platform::SerialLine::FlowControl::Software;
            return true;
        case LT_SERIAL_FLOW_CONTROL_HARDWARE:
            out = platform::SerialLine::FlowControl::Hardware;
            return true;
        default:
            return false;
    }
}

}  // namespace

LtSerialPort* LtSerialOpen(const char* path, uint32_t baudRate, LtSerialDataBits dataBits,
                           LtSerialParity parity, LtSerialStopBits stopBits,
                           LtSerialFlowControl flowControl, uint32_t readTimeoutMs,
                           uint32_t writeTimeoutMs) {
    platform::SerialLine::Settings settings;
    settings.baudRate = baudRate;
    // Passed on as a number without a check here, unlike parity, stop bits and flow control.
    settings.dataBits = static_cast<uint8_t>(dataBits);
    settings.readTimeout = std::chrono::milliseconds(readTimeoutMs);
    settings.writeTimeout = std::chrono::milliseconds(writeTimeoutMs);
    // The helpers check and fill in the settings in one pass, so all three must succeed before the
    // settings are used.
    if (path == nullptr || !toParity(parity, settings.parity) ||
        !toStopBits(stopBits, settings.stopBits) ||
        !toFlowControl(flowControl, settings.flowControl)) {
        return nullptr;
    }
    std::unique_ptr<LtSerialPort> port(new (std::nothrow) LtSerialPort());
    if (!port) {
        return nullptr;
    }
    port->line = platform::SerialLine::open(path, settings);
    // If the line did not open, `port` still owns the record and frees it on return.
    return port->line ? port.release() : nullptr;
}

// Takes ownership back, so the record and its line are destroyed at the end of the body; null does
// nothing.
void LtSerialClose(LtSerialPort* port) { std::unique_ptr<LtSerialPort> owned(port); }

bool LtSerialSend(LtSerialPort* port, const void* data, uint32_t length) {
    if (port == nullptr || (data == nullptr && length > 0)) {
        return false;
    }
    return port->line->write(data, length);
}

bool LtSerialReceive(LtSerialPort* port, void* buffer, uint32_t& length) {
    if (port == nullptr || (buffer == nullptr && length > 0)) {
        return false;
    }
    // `length` carries the buffer size in and the number of bytes read out. Working on a copy
    // leaves the caller's value unchanged when the read fails.
    size_t count = length;
    if (!port->line->read(buffer, count)) {
        return false;
    }
    length = static_cast<uint32_t>(count);
    return true;
}
