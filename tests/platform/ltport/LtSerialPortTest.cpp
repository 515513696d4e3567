/*
 * Tests the serial port functions on a pseudo-terminal pair, so no hardware is needed. The port
 * under test opens the slave side by its path, the test plays the device on the master side, and
 * probeLine() reads back the settings that the open left on the line. Every port opened has to be
 * closed before the next open, because an open port holds the line exclusively.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/ltport/LtPort.h"
#include "platform/serial/PtyPair.h"
#include "platform/serial/TermiosProbe.h"

namespace {

class LtSerialTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running without a terminal.
    void SetUp() override { ASSERT_TRUE(mPty.ok()); }
    // Varies only rate and flow control; the frame format stays 8 data bits, no parity, one stop
    // bit. The caller closes the port.
    LtSerialPort* open(uint32_t rate, LtSerialFlowControl flow = LT_SERIAL_FLOW_CONTROL_NONE) {
        return LtSerialOpen(mPty.slavePath().c_str(), rate, LT_SERIAL_DATA_BITS_8,
                            LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE, flow);
    }
    PtyPair mPty;
};

TEST_F(LtSerialTest, OpensExclusivelyAtTheRequestedRate) {
    // 512000 has no termios speed constant on Linux, while 115200 has one, so both ways of setting
    // a rate are covered.
    for (uint32_t rate : {512000u, 115200u}) {
        SCOPED_TRACE(rate);
        LtSerialPort* port = open(rate);
        ASSERT_NE(nullptr, port);
        LineState state = probeLine(mPty.slave());
        EXPECT_EQ(rate, state.outputRate);
        EXPECT_TRUE(state.raw);
        // vtime counts tenths of a second.
        EXPECT_EQ(10, state.vtime);  // reads give up after 1 s of silence
        EXPECT_TRUE(state.exclusive);
        LtSerialClose(port);
        // Exclusive use is a state of the terminal, not of one descriptor, so closing has to give
        // it up.
        EXPECT_FALSE(probeLine(mPty.slave()).exclusive);
    }
    LtSerialClose(nullptr);
}

TEST_F(LtSerialTest, FlowControlMapsToTheLinuxFlags) {
    LtSerialPort* port = open(512000, LT_SERIAL_FLOW_CONTROL_HARDWARE);
    ASSERT_NE(nullptr, port);
    EXPECT_TRUE(probeLine(mPty.slave()).hardwareFlow);
    EXPECT_FALSE(probeLine(mPty.slave()).softwareFlow);
    LtSerialClose(port);
    // Same line again: hardware flow control must end up off even if the first open left it on.
    port = open(512000, LT_SERIAL_FLOW_CONTROL_SOFTWARE);
    ASSERT_NE(nullptr, port);
    EXPECT_FALSE(probeLine(mPty.slave()).hardwareFlow);
    EXPECT_TRUE(probeLine(mPty.slave()).softwareFlow);
    LtSerialClose(port);
}

TEST_F(LtSerialTest, UnsupportedSettingsFail) {
    const char* path = mPty.slavePath().c_str();
    EXPECT_EQ(nullptr, LtSerialOpen(path, 115200, LT_SERIAL_DATA_BITS_8, LT_SERIAL_PARITY_MARK,
                                    LT_SERIAL_STOP_BITS_ONE, LT_SERIAL_FLOW_CONTROL_NONE));
    EXPECT_EQ(nullptr, LtSerialOpen(path, 115200, LT_SERIAL_DATA_BITS_8, LT_SERIAL_PARITY_SPACE,
                                    LT_SERIAL_STOP_BITS_ONE, LT_SERIAL_FLOW_CONTROL_NONE));
    EXPECT_EQ(nullptr, LtSerialOpen(path, 115200, LT_SERIAL_DATA_BITS_8, LT_SERIAL_PARITY_NONE,
                                    LT_SERIAL_STOP_BITS_ONE_AND_HALF, LT_SERIAL_FLOW_CONTROL_NONE));
    // The casts pass numbers outside the supported settings; these must be refused, not replaced
    // by a default.
    EXPECT_EQ(nullptr,
              LtSerialOpen(path, 115200, static_cast<LtSerialDataBits>(9), LT_SERIAL_PARITY_NONE,
                           LT_SERIAL_STOP_BITS_ONE, LT_SERIAL_FLOW_CONTROL_NONE));
    EXPECT_EQ(nullptr, LtSerialOpen(path, 115200, LT_SERIAL_DATA_BITS_8, LT_SERIAL_PARITY_NONE,
                                    LT_SERIAL_STOP_BITS_ONE, static_cast<LtSerialFlowControl>(3)));
    EXPECT_EQ(nullptr, LtSerialOpen("/dev/no-such-serial-line", 115200, LT_SERIAL_DATA_BITS_8,
                                    LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                    LT_SERIAL_FLOW_CONTROL_NONE));
    // The failed opens must leave the line as it was.
    EXPECT_FALSE(probeLine(mPty.slave()).exclusive);
    EXPECT_FALSE(probeLine(mPty.slave()).raw);
}

TEST_F(LtSerialTest, SendsAndReceivesFrames) {
    LtSerialPort* port = open(512000);
    ASSERT_NE(nullptr, port);
    // The explicit length keeps the zero byte in the string. 0x11 and 0x13 are XON and XOFF, and
    // with CR and LF they would be swallowed or changed on a line that is not raw.
    const std::string frame("\xA5\x00\x01\x02\x11\x13\r\n", 8);
    std::string atDevice;
    // The device reads while the port sends, and atDevice may be looked at only after the join.
    std::thread device([&] { atDevice = mPty.readMaster(frame.size()); });
    EXPECT_TRUE(LtSerialSend(port, frame.data(), static_cast<uint32_t>(frame.size())));
    device.join();
    EXPECT_EQ(frame, atDevice);

    ASSERT_TRUE(mPty.writeMaster(frame));
    char buffer[8];
    // length goes in as the buffer's capacity and comes back as the number of bytes received.
    uint32_t length = sizeof buffer;
    ASSERT_TRUE(LtSerialReceive(port, buffer, length));
    EXPECT_EQ(frame, std::string(buffer, length));
    LtSerialClose(port);
}

}  // namespace
