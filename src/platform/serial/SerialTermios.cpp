/*
 * Translates the serial line's settings into the kernel's termios2 flags without touching a
 * device. Flags a setting may use are cleared first and then set again, so nothing from the
 * earlier configuration mixes in. The caller applies the result only on success, because a refusal
 * can come after some fields have already changed.
 */
#include "platform/serial/SerialTermios.h"

namespace platform {

namespace {

struct RateCode {
    uint32_t rate;
    tcflag_t code;
};

// Drivers know these by code; any other rate goes through BOTHER.
constexpr RateCode kRateCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

void setRate(termios2& tio, uint32_t rate) {
    // BOTHER stays in place when the table has no entry, and makes the driver take the rate from
    // the numeric speed fields: 512000 goes this way, 9600 as B9600.
    tcflag_t code = BOTHER;
    for (const RateCode& entry : kRateCodes) {
        if (entry.rate == rate) {
            code = entry.code;
            break;
        }
    }
    // Input speed follows the output speed.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= code;
    // The numbers are filled in for coded rates too, so both fields hold the requested rate in
    // either case.
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
}

}  // namespace

std::errc configureTermios(termios2& tio, const SerialLine::Settings& s) {
    if (s.baudRate == 0) {
        return std::errc::invalid_argument;  // rate 0 would hang the line up
    }
    // Raw mode.
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    // Without output processing, bytes go out unchanged; a newline byte gains no carriage return.
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE is a field of several bits, so it must be zero before one of the CS values is set
    // below.
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    // Modem lines do not gate reception.
    tio.c_cflag |= CREAD | CLOCAL;

    // Rounds up to tenths of a second: 1 ms gives 1, 1000 ms gives 10, and 0 stays 0. Anything
    // above 25500 ms is held at 255, the most that the one-byte field takes.
    unsigned tenths = static_cast<unsigned>((s.readTimeout.count() + 99) / 100);
    // With no minimum count, a read may end on the timer alone, without a byte.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = static_cast<cc_t>(tenths > 255 ? 255 : tenths);

    setRate(tio, s.baudRate);

    switch (s.dataBits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        case 8:
            tio.c_cflag |= CS8;
            break;
        default:
            return std::errc::invalid_argument;
    }
    switch (s.parity) {
        case SerialLine::Parity::None:
            break;
        case SerialLine::Parity::Odd:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case SerialLine::Parity::Even:
            tio.c_cflag |= PARENB;
            break;
        // Mark and space parity end here, as does a value outside the enumeration.
        default:
            return std::errc::invalid_argument;
    }
    switch (s.stopBits) {
        case SerialLine::StopBits::One:
            break;
        case SerialLine::StopBits::Two:
            tio.c_cflag |= CSTOPB;
            break;
        default:
            return std::errc::invalid_argument;
    }
    switch (s.flowControl) {
        case SerialLine::FlowControl::None:
            break;
        case SerialLine::FlowControl::Software:
            // Works in both directions: the line obeys the peer's stop and start characters and
            // sends its own.
            tio.c_iflag |= IXON | IXOFF;
            break;
        case SerialLine::FlowControl::Hardware:
            tio.c_cflag |= CRTSCTS;
            break;
        default:
            return std::errc::invalid_argument;
    }
    return std::errc();
}

}  // namespace platform
