/*
 * Drives SerialLine over a pseudo-terminal: the line under test opens the slave by its path, the
 * test acts as the device on the master, and probeLine reads the resulting settings through the
 * test's own slave descriptor. Framing is checked separately on a termios2 record filled by
 * configureTermios, without a terminal. The timing tests pair a timeout with looser bounds on the
 * measured time, so that they show which event ended a call without depending on exact scheduling.
 */
#include "platform/serial/SerialLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/serial/PtyPair.h"
#include "platform/serial/SerialTermios.h"
#include "platform/serial/TermiosProbe.h"

using platform::SerialLine;
using namespace std::chrono_literals;

namespace {

// The base that tests adjust field by field; fields not set here keep the defaults of Settings.
// The short read timeout keeps reads that end in silence quick.
SerialLine::Settings settingsAt(uint32_t rate) {
    SerialLine::Settings s;
    s.baudRate = rate;
    s.readTimeout = 100ms;
    return s;
}

class SerialLineTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a pair that
    // did not open.
    void SetUp() override { ASSERT_TRUE(mPty.ok()); }
    PtyPair mPty;
};

TEST_F(SerialLineTest, SetsExactRatesIncludingNonStandardOnes) {
    // 115199 sits right beside a standard rate, so rounding to the nearest standard one would
    // show. The line closes at the end of each pass, which frees the terminal for the next open.
    for (uint32_t rate : {512000u, 115200u, 115199u, 300000u, 9600u, 30u}) {
        SCOPED_TRACE(rate);
        auto line = SerialLine::open(mPty.slavePath(), settingsAt(rate));
        ASSERT_TRUE(line);
        // Settings belong to the terminal and not to a descriptor, so the test's own slave shows
        // what was set through the line.
        LineState state = probeLine(mPty.slave());
        EXPECT_EQ(rate, state.outputRate);
        EXPECT_EQ(rate, state.inputRate);
    }
}

// A pseudo-terminal forces 8 data bits without parity, so framing is checked on the settings
// the layer composes; what a pseudo-terminal keeps is checked on the line itself.
TEST(SerialTermiosTest, ComposesRawModeFramingAndFlowControl) {
    struct Case {
        uint8_t dataBits;
        SerialLine::Parity parity;
        SerialLine::StopBits stopBits;
        SerialLine::FlowControl flow;
    };
    const Case cases[] = {
        {8, SerialLine::Parity::None, SerialLine::StopBits::One, SerialLine::FlowControl::None},
        {7, SerialLine::Parity::Even, SerialLine::StopBits::Two, SerialLine::FlowControl::Software},
        {5, SerialLine::Parity::Odd, SerialLine::StopBits::One, SerialLine::FlowControl::Hardware},
        {6, SerialLine::Parity::None, SerialLine::StopBits::Two, SerialLine::FlowControl::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.dataBits));
        SerialLine::Settings s = settingsAt(512000);
        s.dataBits = c.dataBits;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        s.flowControl = c.flow;
        s.readTimeout = 1000ms;
        // Start from a cooked line with everything set that the layer must clear.
        termios2 tio{};
        tio.c_lflag = ICANON | ECHO | ISIG;
        tio.c_oflag = OPOST;
        tio.c_iflag = ICRNL | IXON | IXOFF;
        tio.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS | B9600;
        ASSERT_EQ(std::errc(), platform::configureTermios(tio, s));
        EXPECT_EQ(0u, tio.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_EQ(0u, tio.c_oflag & OPOST);
        EXPECT_EQ(0u, tio.c_iflag & ICRNL);
        EXPECT_EQ(0, tio.c_cc[VMIN]);
        // VTIME counts tenths of a second: 1000 ms gives 10. With VMIN at 0 a read may then return
        // without a byte once that time is over.
        EXPECT_EQ(10, tio.c_cc[VTIME]);
        EXPECT_EQ(512000u, tio.c_ospeed);
        // BOTHER in the rate bits tells the kernel to take the number in c_ospeed; 512000 has no
        // code of its own.
        EXPECT_EQ(tcflag_t(BOTHER), tio.c_cflag & CBAUD);
        const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        // 5 to 8 data bits map to indexes 0 to 3, so 7 bits picks sizes[2], CS7.
        EXPECT_EQ(sizes[c.dataBits - 5], tio.c_cflag & CSIZE);
        EXPECT_EQ(c.parity != SerialLine::Parity::None, (tio.c_cflag & PARENB) != 0);
        EXPECT_EQ(c.parity == SerialLine::Parity::Odd, (tio.c_cflag & PARODD) != 0);
        EXPECT_EQ(c.stopBits == SerialLine::StopBits::Two, (tio.c_cflag & CSTOPB) != 0);
        EXPECT_EQ(c.flow == SerialLine::FlowControl::Hardware, (tio.c_cflag & CRTSCTS) != 0);
        // Software flow control counts as on only with both bits set; for the other modes this
        // accepts any state in which at least one is clear.
        EXPECT_EQ(c.flow == SerialLine::FlowControl::Software,
                  (tio.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF));
    }
}

TEST(SerialTermiosTest, StandardRatesUseTheirCodeAndTheReadTimeOutRoundsUp) {
    SerialLine::Settings s = settingsAt(115200);
    s.readTimeout = 150ms;
    termios2 tio{};
    ASSERT_EQ(std::errc(), platform::configureTermios(tio, s));
    EXPECT_EQ(tcflag_t(B115200), tio.c_cflag & CBAUD);
    // 150 ms is 1.5 tenths and becomes 2; cutting it down to 1 would end the wait before the
    // requested time.
    EXPECT_EQ(2, tio.c_cc[VTIME]);
}

TEST_F(SerialLineTest, AppliesRawModeStopBitsAndFlowControlToTheLine) {
    // Each pass opens the same terminal anew, so a flow control mode left over from the pass
    // before would fail the checks at the end.
    for (auto flow : {SerialLine::FlowControl::None, SerialLine::FlowControl::Software,
                      SerialLine::FlowControl::Hardware}) {
        SerialLine::Settings s = settingsAt(512000);
        s.flowControl = flow;
        s.stopBits = SerialLine::StopBits::Two;
        s.readTimeout = 1000ms;
        auto line = SerialLine::open(mPty.slavePath(), s);
        ASSERT_TRUE(line);
        LineState state = probeLine(mPty.slave());
        EXPECT_TRUE(state.raw);
        EXPECT_EQ(0, state.vmin);
        EXPECT_EQ(10, state.vtime);
        EXPECT_TRUE(state.twoStopBits);
        EXPECT_EQ(flow == SerialLine::FlowControl::Hardware, state.hardwareFlow);
        EXPECT_EQ(flow == SerialLine::FlowControl::Software, state.softwareFlow);
    }
}

TEST_F(SerialLineTest, RefusesUnsupportedSettingsAndLeavesTheLineAsItWas) {
    LineState before = probeLine(mPty.slave());
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the list could not be deduced.
    const auto modify = {
        +[](SerialLine::Settings& s) { s.parity = SerialLine::Parity::Mark; },
        +[](SerialLine::Settings& s) { s.parity = SerialLine::Parity::Space; },
        +[](SerialLine::Settings& s) { s.stopBits = SerialLine::StopBits::OneAndHalf; },
        +[](SerialLine::Settings& s) { s.dataBits = 9; },
        +[](SerialLine::Settings& s) { s.dataBits = 4; },
        +[](SerialLine::Settings& s) { s.baudRate = 0; },
    };
    for (auto change : modify) {
        SerialLine::Settings s = settingsAt(115200);
        change(s);
        std::error_code error;
        EXPECT_FALSE(SerialLine::open(mPty.slavePath(), s, &error));
        EXPECT_EQ(std::errc::invalid_argument, error);
        LineState after = probeLine(mPty.slave());
        EXPECT_EQ(before.outputRate, after.outputRate);
        EXPECT_EQ(before.cflag, after.cflag);
        // The exclusive mark sits on the terminal, which the test's descriptor keeps open, so a
        // refused open that left it set would still be seen here.
        EXPECT_FALSE(after.exclusive);
    }
}

TEST_F(SerialLineTest, OpeningAMissingDeviceFails) {
    std::error_code error;
    EXPECT_FALSE(SerialLine::open("/dev/no-such-serial-line", settingsAt(9600), &error));
    EXPECT_EQ(std::errc::no_such_file_or_directory, error);
}

TEST_F(SerialLineTest, HoldsTheLineExclusivelyWhileOpen) {
    {
        auto line = SerialLine::open(mPty.slavePath(), settingsAt(512000));
        ASSERT_TRUE(line);
        EXPECT_TRUE(probeLine(mPty.slave()).exclusive);
        if (geteuid() != 0) {  // root passes exclusive locks
            EXPECT_FALSE(SerialLine::open(mPty.slavePath(), settingsAt(512000)));
        }
    }
    // The terminal stays open through the test's own slave, so the mark does not vanish with a
    // last close; closing the line has to take it off.
    EXPECT_FALSE(probeLine(mPty.slave()).exclusive);
}

TEST_F(SerialLineTest, CloseRestoresThePreviousSettings) {
    LineState before = probeLine(mPty.slave());
    ASSERT_FALSE(before.raw);  // a fresh terminal is canonical
    {
        auto line = SerialLine::open(mPty.slavePath(), settingsAt(512000));
        ASSERT_TRUE(line);
        // Proves that the settings did change in between; otherwise the comparison with before
        // would pass even if nothing had been restored.
        ASSERT_TRUE(probeLine(mPty.slave()).raw);
    }
    LineState after = probeLine(mPty.slave());
    EXPECT_EQ(before.outputRate, after.outputRate);
    EXPECT_EQ(before.cflag, after.cflag);
    EXPECT_FALSE(after.raw);
}

TEST_F(SerialLineTest, WritesEveryByteAndReadsWhatArrives) {
    auto line = SerialLine::open(mPty.slavePath(), settingsAt(512000));
    ASSERT_TRUE(line);
    std::string frame(3000, '\0');
    // 7 is odd, so the values run through all 256 bytes before they repeat; i = 37 gives 259,
    // stored as 3. The frame thus holds the control bytes that a line not in raw mode would alter.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
    std::string received;
    // The device reads while the line writes, so the frame need not fit into the terminal's
    // buffer. received may be looked at only after the join.
    std::thread device([&] { received = mPty.readMaster(frame.size()); });
    EXPECT_TRUE(line->write(frame.data(), frame.size()));
    device.join();
    EXPECT_EQ(frame, received);

    // The length is given because the text starts with a zero byte. Carriage return, line feed and
    // the flow control bytes 0x11 and 0x13 must arrive unchanged.
    ASSERT_TRUE(mPty.writeMaster(std::string("\x00\xA5\r\n\x11\x13", 6)));
    char buffer[6];
    // length goes in as the room in the buffer and comes back as the number of bytes read.
    size_t length = sizeof buffer;
    ASSERT_TRUE(line->read(buffer, length));
    EXPECT_EQ(std::string("\x00\xA5\r\n\x11\x13", 6), std::string(buffer, length));
}

TEST_F(SerialLineTest, ReadReturnsWhatCameAfterTheLineStaysSilent) {
    auto line = SerialLine::open(mPty.slavePath(), settingsAt(115200));
    ASSERT_TRUE(line);
    ASSERT_TRUE(mPty.writeMaster("abc"));
    char buffer[16];
    size_t length = sizeof buffer;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(line->read(buffer, length));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ("abc", std::string(buffer, length));
    // Three bytes do not fill the buffer of 16, so the read waits out the 100 ms of silence before
    // it returns; 90 ms leaves some slack for the clock.
    EXPECT_GE(elapsed, 90ms);
    EXPECT_LT(elapsed, 900ms);

    // The first read left 3 in length, so the full room is set again. Silence alone is a success
    // with zero bytes, not an error.
    length = sizeof buffer;
    ASSERT_TRUE(line->read(buffer, length));
    EXPECT_EQ(0u, length);
}

TEST_F(SerialLineTest, SettingsAreAppliedAgainToAnOpenLine) {
    auto line = SerialLine::open(mPty.slavePath(), settingsAt(115200));
    ASSERT_TRUE(line);
    for (uint32_t rate : {250000u, 9600u, 7200u}) {
        SCOPED_TRACE(rate);
        SerialLine::Settings s = settingsAt(rate);
        s.stopBits = SerialLine::StopBits::Two;
        s.readTimeout = 5000ms;
        ASSERT_TRUE(line->configure(s));
        LineState state = probeLine(mPty.slave());
        EXPECT_EQ(rate, state.outputRate);
        EXPECT_TRUE(state.twoStopBits);
        // 5000 ms are 50 tenths of a second, which differs from the 1 set at opening, so the
        // timeout is seen to change along with the rate.
        EXPECT_EQ(50, state.vtime);
        uint32_t speed = 0;
        ASSERT_TRUE(line->outputSpeed(speed));
        EXPECT_EQ(rate, speed);
    }
    // The rate is valid and differs from the last one applied, 7200. If configure set the rate
    // before it refused the data bits, the probe below would show 2400.
    SerialLine::Settings bad = settingsAt(2400);
    bad.dataBits = 9;
    std::error_code error;
    EXPECT_FALSE(line->configure(bad, &error));
    EXPECT_EQ(std::errc::invalid_argument, error);
    EXPECT_EQ(7200u, probeLine(mPty.slave()).outputRate);
}

// A pseudo-terminal has no modem lines: the request fails, the settings stay readable.
TEST_F(SerialLineTest, RtsOnALineWithoutModemLinesLeavesTheSettings) {
    auto line = SerialLine::open(mPty.slavePath(), settingsAt(9600));
    ASSERT_TRUE(line);
    for (bool on : {true, false}) {
        // Starts as true, so the false below must have been written by setRts. The call itself
        // still succeeds: missing modem lines are reported only through this flag.
        bool modemLinesSet = true;
        EXPECT_TRUE(line->setRts(on, &modemLinesSet));
        EXPECT_FALSE(modemLinesSet);
        EXPECT_EQ(9600u, probeLine(mPty.slave()).outputRate);
    }
}

TEST_F(SerialLineTest, InterruptEndsAWaitingReadAndEveryLaterOne) {
    SerialLine::Settings s = settingsAt(115200);
    // Far above the 5 s allowed below, so a read that ends in time was ended by interrupt() and
    // not by its timeout.
    s.readTimeout = 20000ms;
    auto line = SerialLine::open(mPty.slavePath(), s);
    ASSERT_TRUE(line);
    char buffer[8];
    // Neither 0 nor the -1 of a failed read, so a result that was never assigned cannot pass.
    long result = -2;
    auto start = std::chrono::steady_clock::now();
    std::thread reader([&] { result = line->readSome(buffer, sizeof buffer); });
    // Gives the reader time to enter its wait. Should the interrupt come first after all, the read
    // still answers 0, as interruption lasts.
    std::this_thread::sleep_for(50ms);
    line->interrupt();
    reader.join();
    EXPECT_EQ(0, result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A byte is now waiting, yet the read answers 0: the interrupted state outweighs data that has
    // arrived.
    ASSERT_TRUE(mPty.writeMaster("x"));
    EXPECT_EQ(0, line->readSome(buffer, sizeof buffer));
}

// A peer that stopped reading: the write that does not fit fails at its deadline, the next one
// at once while the line has no room, and writes go again once the peer has read; closing the
// line does not wait for the peer either.
TEST_F(SerialLineTest, AWriteThatTheLineDoesNotTakeFailsAtItsDeadline) {
    SerialLine::Settings s = settingsAt(115200);
    s.writeTimeout = 200ms;
    auto line = SerialLine::open(mPty.slavePath(), s);
    ASSERT_TRUE(line);
    // Makes the test's slave descriptor non-blocking, which does not carry over to the line, as
    // that was opened separately. With no room left, the write below has to wait for its deadline.
    ASSERT_TRUE(mPty.fillTowardsMaster());
    const std::string frame(520, 'f');
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(line->write(frame.data(), frame.size()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(line->write(frame.data(), frame.size()));
    // Less than the 200 ms deadline, so this write cannot have waited it out a second time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);

    // The peer reads what the line held: the next frame goes out whole.
    std::string drained;
    // Ends after 8192 bytes or once 200 ms pass without any, so some filler may still be left in
    // the line.
    while (drained.size() < 8192) {
        const std::string part = mPty.readMaster(4096, 200);
        if (part.empty()) break;
        drained += part;
    }
    std::string received;
    std::thread device([&] {
        std::string tail;
        // Searches instead of comparing, because older bytes may come before the frame. The filler
        // is 'x' and the frame 'f', so filler cannot be taken for it.
        while (tail.find(frame) == std::string::npos) {
            const std::string part = mPty.readMaster(4096, 2000);
            if (part.empty()) break;
            tail += part;
        }
        received = tail;
    });
    EXPECT_TRUE(line->write(frame.data(), frame.size()));
    device.join();
    EXPECT_NE(std::string::npos, received.find(frame));

    // Filled again so that the line is closed with output nobody reads; closing a terminal can
    // otherwise wait for such output to drain.
    ASSERT_TRUE(mPty.fillTowardsMaster());
    EXPECT_FALSE(line->write(frame.data(), frame.size()));
    start = std::chrono::steady_clock::now();
    line.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// An unplugged adapter: the other end goes, and reads fail at once instead of reading silence.
TEST(SerialLineHangUpTest, AHungUpLineReadsAsAnError) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialLine::Settings s = settingsAt(115200);
    s.readTimeout = 20000ms;
    auto line = SerialLine::open(pty.slavePath(), s);
    ASSERT_TRUE(line);
    // With the master closed the kernel hangs up the slave. The read must answer -1, distinct from
    // the 0 of an interrupted read, and long before its 20 s timeout.
    pty.closeMaster();
    char buffer[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, line->readSome(buffer, sizeof buffer));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(line->write("a", 1));
}

}  // namespace
