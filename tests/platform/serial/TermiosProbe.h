/*
 * Turns the kernel's record of a terminal into plain fields that tests can compare. probeLine only
 * queries, so a line can be probed before, during and after a change; if the record cannot be
 * read, the defaults stay, with valid false.
 */
#pragma once

// Reads a line's settings back with termios2. Kernel headers: do not mix with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

struct LineState {
    bool valid = false;
    uint32_t outputRate = 0;
    uint32_t inputRate = 0;
    int dataBits = 0;
    bool parity = false;
    bool oddParity = false;
    bool twoStopBits = false;
    bool hardwareFlow = false;
    bool softwareFlow = false;
    bool raw = false;
    // c_cc holds unsigned bytes, so -1 cannot be mistaken for a value that was read.
    int vmin = -1;
    int vtime = -1;
    bool exclusive = false;
    tcflag_t cflag = 0;
};

inline LineState probeLine(int fd) {
    LineState state;
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return state;
    state.valid = true;
    // termios2 carries rates as plain numbers, so non-standard ones can be read back too.
    state.outputRate = tio.c_ospeed;
    state.inputRate = tio.c_ispeed;
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            state.dataBits = 5;
            break;
        case CS6:
            state.dataBits = 6;
            break;
        case CS7:
            state.dataBits = 7;
            break;
        // CSIZE has only four values, so what remains here is CS8.
        default:
            state.dataBits = 8;
            break;
    }
    state.parity = (tio.c_cflag & PARENB) != 0;
    state.oddParity = (tio.c_cflag & PARODD) != 0;
    state.twoStopBits = (tio.c_cflag & CSTOPB) != 0;
    state.hardwareFlow = (tio.c_cflag & CRTSCTS) != 0;
    state.softwareFlow = (tio.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF);
    state.raw = (tio.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (tio.c_oflag & OPOST) == 0;
    state.vmin = tio.c_cc[VMIN];
    state.vtime = tio.c_cc[VTIME];
    state.cflag = tio.c_cflag;
    int exclusive = 0;
    // A failed query counts as not exclusive.
    state.exclusive = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    return state;
}
