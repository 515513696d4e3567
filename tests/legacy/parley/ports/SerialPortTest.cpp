/*
 * Runs SerialPort against a pseudo-terminal: the port opens the slave side and the test plays the
 * device on the master side. Options go in through getOptions() and take effect at configure(), so
 * the tests open, set, configure and only then write or read. Line settings are checked both in
 * the port's own report and on the terminal itself. RecordingPort replaces the port's sleeps so
 * that RTS changes and waits can be compared as one sequence. SerialPortHost is tested with a
 * made-up list of adapters.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/ports/SerialPort.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "legacy/parley/ports/SerialPortInfo.h"
#include "platform/serial/PtyPair.h"
#include "platform/serial/TermiosProbe.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using namespace Parley;
using namespace std::chrono_literals;
using boost::property_tree::ptree;
using platform::SerialLine;
using testsupport::LogCapture;
using testsupport::waitFor;

namespace {

// Records the port's RTS changes and waits in one line, each wait with the number of bytes
// the device end has received by then: the sequence of a turn-around shows in it.
class RecordingPort : public SerialPort {
public:
    // The base is constructed before mEvents, so timing() may only store a reference to it. The
    // hook must not run until this constructor has finished.
    RecordingPort(const SerialPortInfo* info, PtyPair& pty)
        : SerialPort(info, timing(pty, mEvents)) {}

    bool RTS(bool on) override {
        // Recorded before the change is passed on, so a call shows in the sequence even if the
        // line refuses it.
        mEvents.push_back(on ? "RTS on" : "RTS off");
        return SerialPort::RTS(on);
    }
    std::vector<std::string>& events() { return mEvents; }

private:
    static Timing timing(PtyPair& pty, std::vector<std::string>& events) {
        Timing timing;
        // The hook records the wait instead of sleeping, so a 700 ms turn-around costs the test
        // almost nothing.
        timing.sleep = [&pty, &events](std::chrono::milliseconds wait) {
            // Bytes pass through the pseudo-terminal's queue on their own time.
            pollfd ready{pty.master(), POLLIN, 0};
            ::poll(&ready, 1, 200);
            int pending = 0;
            // FIONREAD counts the unread bytes without taking them, so a later wait in the same
            // write still sees 10 and the test can read them at the end.
            ioctl(pty.master(), FIONREAD, &pending);
            events.push_back("wait " + std::to_string(wait.count()) + " after " +
                             std::to_string(pending));
        };
        return timing;
    }

    std::vector<std::string> mEvents;
};

ptree options(std::initializer_list<std::pair<const char*, const char*>> entries) {
    ptree tree;
    for (const auto& entry : entries) tree.put(entry.first, entry.second);
    return tree;
}

class SerialPortTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without a
    // terminal.
    void SetUp() override { ASSERT_TRUE(mPty.ok()); }

    PtyPair mPty;
    // Built from mPty's path, so it has to be declared after mPty: members are initialised in
    // declaration order.
    SerialPortInfo mInfo{mPty.slavePath(), SerialPortHost::kDescription};
    LogCapture mLog;
};

TEST_F(SerialPortTest, ConfiguresTheLineFromTheOptions) {
    // One set of options with the settings expected afterwards. logged is the error text, or null
    // where no particular error is looked for.
    struct Case {
        ptree options;
        bool configured;
        uint32_t rate;
        SerialLine::Parity parity;
        SerialLine::StopBits stopBits;
        SerialLine::FlowControl flow;
        const char* logged;
    };
    const auto none = SerialLine::Parity::None;
    const auto one = SerialLine::StopBits::One;
    const auto noFlow = SerialLine::FlowControl::None;
    // A bad value does not always mean failure. Stop bits "3" and parity "mark" are logged and the
    // line stays at one stop bit and no parity; flow "rts" is logged too, yet gives hardware flow
    // control. Only 9 data bits make configure() fail, and then the 4800 given with them is not
    // applied either: the rate stays at 115200.
    const Case cases[] = {
        {ptree(), true, 115200, none, one, noFlow, nullptr},
        {options({{"baudrate", "2400"}, {"parity", "EVEN"}}), true, 2400, SerialLine::Parity::Even,
         one, noFlow, nullptr},
        {options({{"parity", "odd"}, {"stopbits", "2"}, {"flow", "XON"}}), true, 115200,
         SerialLine::Parity::Odd, SerialLine::StopBits::Two, SerialLine::FlowControl::Software,
         nullptr},
        {options({{"baudrate", "9600"}, {"flow", "rts"}}), true, 9600, none, one,
         SerialLine::FlowControl::Hardware, "SerialPort: invalid flow control 'rts'"},
        {options({{"stopbits", "3"}}), true, 115200, none, one, noFlow,
         "SerialPort: invalid stopbits value 3"},
        {options({{"parity", "mark"}}), true, 115200, none, one, noFlow,
         "SerialPort: invalid parity type 'mark'"},
        {options({{"bits", "9"}, {"baudrate", "4800"}}), false, 115200, none, one, noFlow,
         "Failed to configure serialport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged ? c.logged : std::to_string(c.rate));
        SerialPort port(&mInfo);
        ASSERT_TRUE(port.open());
        // Drops what open() may have logged, so the error looked for below comes from configure().
        mLog.clear();
        // The whole tree is replaced, so no option from elsewhere can mix with the case's own.
        port.getOptions() = c.options;
        EXPECT_EQ(c.configured, port.configure());
        const SerialLine::Settings settings = port.getLineSettings();
        EXPECT_EQ(c.rate, settings.baudRate);
        EXPECT_EQ(8, settings.dataBits);
        EXPECT_EQ(c.parity, settings.parity);
        EXPECT_EQ(c.stopBits, settings.stopBits);
        EXPECT_EQ(c.flow, settings.flowControl);
        EXPECT_EQ(SerialPort::DUPLEX, port.getDuplexMode());
        // A pseudo-terminal keeps the rate, stop bits and flow control, not the framing.
        const LineState line = probeLine(mPty.slave());
        EXPECT_EQ(c.rate, line.outputRate);
        EXPECT_EQ(c.stopBits == SerialLine::StopBits::Two, line.twoStopBits);
        EXPECT_EQ(c.flow == SerialLine::FlowControl::Hardware, line.hardwareFlow);
        if (c.logged) {
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, c.logged));
        }
    }
}

TEST_F(SerialPortTest, AnUnknownDuplexModeKeepsThePreviousOne) {
    SerialPort port(&mInfo);
    ASSERT_TRUE(port.open());
    // Starts from ACW2 because DUPLEX is what a port has without the option: a fall-back to the
    // default could then not pass for keeping the previous mode.
    port.getOptions() = options({{"duplex", "ACW2"}});
    ASSERT_TRUE(port.configure());
    EXPECT_EQ(SerialPort::ACW2, port.getDuplexMode());
    port.getOptions() = options({{"duplex", "acw"}});
    // The lower-case name is logged as invalid, but configure() still succeeds, so the return
    // value alone does not reveal the rejected mode.
    EXPECT_TRUE(port.configure());
    EXPECT_EQ(SerialPort::ACW2, port.getDuplexMode());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "SerialPort: invalid duplexmode'acw'"));
    port.getOptions() = options({{"duplex", "ACW"}});
    ASSERT_TRUE(port.configure());
    EXPECT_EQ(SerialPort::ACW, port.getDuplexMode());
}

TEST_F(SerialPortTest, ANonStandardRateMakesEveryWriteFailUntilAStandardOne) {
    SerialPort port(&mInfo);
    ASSERT_TRUE(port.open());
    const std::string bytes = "0123456789";
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    port.getOptions() = options({{"baudrate", "250000"}});
    // configure() accepts 250000; the trouble only appears at the first write.
    ASSERT_TRUE(port.configure());
    for (int i = 0; i < 2; ++i) {
        unsigned written = 99;
        EXPECT_FALSE(port.write(data, 10, &written));
        // A refused write leaves the count alone. A caller must not read it as the number of bytes
        // sent.
        EXPECT_EQ(99u, written);
    }
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR, "Serial Port unavailable"));
    EXPECT_EQ("", mPty.readMaster(1, 50));

    // 14400 has no constant of its own on this system; the number is what counts.
    for (const char* rate : {"9600", "14400"}) {
        SCOPED_TRACE(rate);
        port.getOptions() = options({{"baudrate", rate}});
        ASSERT_TRUE(port.configure());
        unsigned written = 0;
        EXPECT_TRUE(port.write(data, 10, &written));
        EXPECT_EQ(10u, written);
        EXPECT_EQ(bytes, mPty.readMaster(10));
        EXPECT_TRUE(port.isAlive());
    }
}

// Compares the full sequence of RTS changes and waits for each mode. The number after "after"
// tells where a wait falls: 0 is before the bytes went out, 10 is once they have all arrived. RTS
// entries carry no count, so their place relative to the bytes shows only through the waits around
// them.
TEST_F(SerialPortTest, EachModeTurnsTheLineAroundWithItsWaits) {
    struct Case {
        const char* rate;
        const char* duplex;
        std::vector<std::string> events;
    };
    // Ten bytes of 10 bits each (start, 8 data, stop) take about 10.4 ms at 9600 baud, so the
    // waits of 14 and 12 ms both outlast them. At 2400 they take about 42 ms, well within the 200
    // ms before ACW drops RTS. Duplex at 115200 leaves RTS alone and does not wait.
    const Case cases[] = {
        {"9600", "duplex", {"RTS off", "wait 14 after 10", "RTS on"}},
        {"115200", "duplex", {}},
        {"2400", "ACW", {"wait 500 after 0", "RTS on", "wait 200 after 10", "RTS off"}},
        {"9600", "ACW2", {"RTS on", "wait 12 after 10", "RTS off", "wait 700 after 10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.duplex) + " at " + c.rate);
        // A new terminal for each case keeps settings and unread bytes of one case out of the
        // next. It is declared before the port, whose sleep hook refers to it, and so is destroyed
        // after it.
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        SerialPortInfo info(pty.slavePath(), SerialPortHost::kDescription);
        RecordingPort port(&info, pty);
        ASSERT_TRUE(port.open());
        port.getOptions() = options({{"baudrate", c.rate}, {"duplex", c.duplex}});
        ASSERT_TRUE(port.configure());
        unsigned written = 0;
        ASSERT_TRUE(port.write(reinterpret_cast<const uint8_t*>("0123456789"), 10, &written));
        EXPECT_EQ(10u, written);
        EXPECT_EQ(c.events, port.events());
        EXPECT_EQ("0123456789", pty.readMaster(10));
    }
}

TEST_F(SerialPortTest, ReadTakesTheOldestBytesAndNeverWaits) {
    SerialPort port(&mInfo);
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.configure());
    uint8_t buffer[16];
    unsigned received = 99;
    // An idle line is a success with a count of 0, not a failure.
    ASSERT_TRUE(port.read(buffer, sizeof buffer, &received));
    EXPECT_EQ(0u, received);

    ASSERT_TRUE(mPty.writeMaster("0123456789"));
    // The bytes reach the port through its read thread, so the first reads may still return
    // nothing.
    ASSERT_TRUE(waitFor([&] { return port.read(buffer, 4, &received) && received > 0; }));
    ASSERT_EQ(4u, received);
    EXPECT_EQ("0123", std::string(buffer, buffer + 4));
    std::string rest;
    ASSERT_TRUE(waitFor([&] {
        port.read(buffer, sizeof buffer, &received);
        // The other six bytes may come in several pieces, so they are collected until they are
        // complete; their order must hold across the reads.
        rest.append(buffer, buffer + received);
        return rest.size() >= 6;
    }));
    EXPECT_EQ("456789", rest);
}

// The read waits up to its 5 s deadline; closing does not wait it out.
TEST_F(SerialPortTest, CloseEndsTheReadThreadAtOnceAndReadsFailAfterwards) {
    SerialPort port(&mInfo);
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.configure());
    std::this_thread::sleep_for(20ms);  // the read thread is waiting on the line
    const auto start = std::chrono::steady_clock::now();
    port.close();
    // The 2 s limit leaves room for a slow machine and still lies well below the 5 s deadline, so
    // a close that waited for the read to expire would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    uint8_t buffer[4];
    EXPECT_FALSE(port.read(buffer, sizeof buffer, nullptr));
}

TEST_F(SerialPortTest, AMissingLineIsNotAliveAndAnUnpluggedOneSendsNothing) {
    SerialPortInfo missing("/dev/no-such-adapter", SerialPortHost::kDescription);
    SerialPort absent(&missing);
    // After a failed open the object can still be used: the calls below return false instead of
    // throwing.
    EXPECT_FALSE(absent.open());
    EXPECT_FALSE(absent.isAlive());
    EXPECT_FALSE(absent.configure());
    EXPECT_FALSE(absent.write(reinterpret_cast<const uint8_t*>("x"), 1, nullptr));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "Serial Port unavailable"));

    SerialPort port(&mInfo);
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.configure());
    EXPECT_TRUE(port.isAlive());
    // The line's settings are gone with the adapter: nothing is sent.
    mLog.clear();
    // Closing the master hangs up the slave, which is how an adapter pulled out during use looks
    // to the port.
    mPty.closeMaster();
    EXPECT_FALSE(port.write(reinterpret_cast<const uint8_t*>("x"), 1, nullptr));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "Serial Port unavailable"));
    uint8_t buffer[4];
    unsigned received = 99;
    // Unlike a read after close(), a read after unplugging succeeds with 0 bytes, so a caller
    // cannot tell the loss from an idle line by reading.
    EXPECT_TRUE(port.read(buffer, sizeof buffer, &received));
    EXPECT_EQ(0u, received);
}

TEST(SerialPortHostTest, ListsTheAdaptersLastFoundFirstWithTheOneDescription) {
    // The host takes its search for adapters as a function, so the test needs no hardware and
    // fixes the order in which they are found.
    SerialPortHost host([] { return std::vector<std::string>{"/dev/A", "/dev/B"}; });
    EXPECT_EQ(PORT_TYPE_SERIAL, host.getPortType());
    PortInfoArray ports;
    host.getAvailablePorts(ports);
    ASSERT_EQ(2u, ports.size());
    const auto* first = dynamic_cast<const SerialPortInfo*>(ports[0].get());
    const auto* second = dynamic_cast<const SerialPortInfo*>(ports[1].get());
    ASSERT_TRUE(first && second);
    EXPECT_EQ("/dev/B", first->mDevicePath);
    EXPECT_EQ("/dev/A", second->mDevicePath);
    ptree match;
    first->createMatchTree(match);
    EXPECT_EQ("serial", match.get<std::string>("type"));
    // Both adapters carry this one description. It identifies the kind of port for matching, while
    // the device path tells the ports apart.
    EXPECT_EQ("Kelvor USB Serial Port", match.get<std::string>("description"));

    auto port = host.createPort(first);
    ASSERT_TRUE(port);
    EXPECT_STREQ("serial", port->getName());
    EXPECT_EQ(PORT_TYPE_SERIAL, port->getPortType());
    PortInfo other(PORT_TYPE_NETWORK);
    // A description of another port type gives a null port, so callers have to check the result.
    EXPECT_FALSE(host.createPort(&other));
}

TEST(SerialPortHostTest, ThePortManagerMakesTheSerialHost) {
    auto host = PortManager::createPortHost(PORT_TYPE_SERIAL);
    // The cast gives null both for a missing host and for one of another class, so either fails
    // here.
    ASSERT_TRUE(std::dynamic_pointer_cast<SerialPortHost>(host));
}

}  // namespace
