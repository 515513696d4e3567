/*
 * Checks the adapter protocol from single bytes up to a slave device offered as a port of its own.
 * Bytes fed into an in-memory adapter port are read by FAPHost, and its attach, data and detach
 * frames make a slave port available, fill its queue and end it. Writes to the slave port come
 * back out as frames in adapter->writes. The receiver is also tested alone, and FactoryProgrammer
 * is tested for a silent, an answering and a failing adapter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "legacy/device/fap/FAPHost.h"
#include "legacy/device/fap/FAPPort.h"
#include "legacy/device/fap/FactoryProgrammer.h"
#include "legacy/device/fap/FapFrameReceiver.h"
#include "legacy/parley/base/ParleyTestSupport.h"
#include "legacy/parley/base/ProtocolHost.h"
#include "legacy/parley/usb/UsbPortInfo.h"
#include "support/LogCapture.h"

using Bytes = std::vector<std::uint8_t>;
using parleytest::MemoryPort;
using namespace std::chrono_literals;

namespace {

// feed returns true on the byte that completes a frame. The same FapFrame object is used for the
// next one, so each result is copied into the list at once.
std::vector<FapFrame> feedAll(FapFrameReceiver& receiver, const Bytes& bytes) {
    std::vector<FapFrame> frames;
    FapFrame frame;
    for (std::uint8_t byte : bytes)
        if (receiver.feed(byte, frame)) frames.push_back(frame);
    return frames;
}

// Both ids are stored low byte first, the product before the vendor: 0x0042 becomes 0x42, 0x00 and
// 0x1234 becomes 0x34, 0x12. With the four header bytes the frame has 74 bytes, more than one read
// of the host takes.
Bytes attachFrame(std::uint16_t vendorId, std::uint16_t productId) {
    Bytes data(70, 0);
    data[1] = productId & 0xFF;
    data[2] = productId >> 8;
    data[3] = vendorId & 0xFF;
    data[4] = vendorId >> 8;
    return makeFapFrame(FAPHost::kSlaveAttached, data.data(), data.size());
}

// A host on an in-memory adapter port; `pump` hands it what the adapter sent.
struct HostRig {
    HostRig() : host(std::make_shared<FAPHost>(adapter, nullptr)) {}

    // The host reads 64 bytes at a time.
    void pump(const Bytes& bytes) {
        // The loop polls once more than the number of full reads: 74 bytes need two polls. A
        // failed ASSERT leaves only this function, and the test that called it goes on.
        adapter->feed(bytes);
        for (std::size_t i = 0; i <= bytes.size() / FAPHost::kReadSize; ++i)
            ASSERT_TRUE(host->pollAdapter());
    }
    // Gives null unless exactly one slave is on offer, so callers check the result before using
    // it.
    std::shared_ptr<FAPPort> openSlave() {
        Parley::PortInfoArray ports;
        host->getAvailablePorts(ports);
        if (ports.size() != 1) return nullptr;
        return std::dynamic_pointer_cast<FAPPort>(host->createPort(ports[0].get()));
    }
    Bytes slaveBytes(const std::shared_ptr<FAPPort>& port) {
        std::uint8_t buffer[2048];
        unsigned n = 0;
        // EXPECT is used because the function returns a value, and the ASSERT macros need a void
        // function.
        EXPECT_TRUE(port->read(buffer, sizeof buffer, &n));
        return Bytes(buffer, buffer + n);
    }

    // Members are initialised in the order of their declaration. The adapter must stay above the
    // host, whose constructor receives it.
    std::shared_ptr<MemoryPort> adapter = std::make_shared<MemoryPort>();
    std::shared_ptr<FAPHost> host;
};

}  // namespace

// A frame is 0x11, a command, a length with the low byte first, and then the data. 0x01, 0x00
// therefore means one data byte.
TEST(FapFrameReceiver, RebuildsFramesAndSkipsWhatTheBufferCannotHold) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::pair<std::uint8_t, Bytes>> frames;
        unsigned skipped;
    };
    Bytes tooLong{0x11, 0x03, 0x01, 0x04};  // 1025 data bytes
    // The filler equals the start byte 0x11. A receiver that searched for a new frame inside the
    // skipped data would find false ones, so it has to count off all 1025 bytes before reading on.
    tooLong.resize(4 + 1025, 0x11);
    tooLong.insert(tooLong.end(), {0x11, 0x00, 0x00, 0x00});
    // 0x00, 0x04 is 0x0400 = 1024, the largest length that is still delivered.
    Bytes largest{0x11, 0x03, 0x00, 0x04};
    largest.resize(4 + 1024, 0x11);
    // In the 65535 case the bytes that look like a query reply belong to the announced data, so no
    // frame comes out. The skip is counted although that data never ends.
    const Case cases[] = {
        {"query reply", {0x11, 0x00, 0x00, 0x00}, {{0, {}}}, 0},
        {"noise before a frame", {0x00, 0x42, 0x11, 0x05, 0x01, 0x00, 0x99}, {{5, {0x99}}}, 0},
        {"two frames",
         {0x11, 0x02, 0x00, 0x00, 0x11, 0x03, 0x01, 0x00, 0x07},
         {{2, {}}, {3, {0x07}}},
         0},
        {"over the buffer: skipped whole, the next frame read", tooLong, {{0, {}}}, 1},
        {"announcing 65535", {0x11, 0x03, 0xFF, 0xFF, 0x11, 0x00, 0x00, 0x00}, {}, 1},
        {"exactly the buffer", largest, {{3, Bytes(1024, 0x11)}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FapFrameReceiver receiver;
        const std::vector<FapFrame> frames = feedAll(receiver, c.input);
        ASSERT_EQ(c.frames.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(c.frames[i].first, frames[i].command);
            EXPECT_EQ(c.frames[i].second, frames[i].data);
        }
        EXPECT_EQ(c.skipped, receiver.skippedFrames());
    }
}

TEST(FapHost, SlaveComesAsAProxyPortItsDataQueuesAndItsWritesLeaveAsReports) {
    HostRig rig;
    Parley::PortInfoArray none;
    rig.host->getAvailablePorts(none);
    EXPECT_TRUE(none.empty());

    rig.pump(attachFrame(0x1234, 0x0042));
    Parley::PortInfoArray ports;
    rig.host->getAvailablePorts(ports);
    ASSERT_EQ(1u, ports.size());
    EXPECT_EQ(Parley::PORT_TYPE_PROXY, ports[0]->getPortType());
    const auto* usb = dynamic_cast<const Parley::UsbPortInfo*>(ports[0].get());
    ASSERT_TRUE(usb);
    EXPECT_EQ(0x1234, usb->mVendorId);
    EXPECT_EQ(0x0042, usb->mProductId);

    const std::shared_ptr<FAPPort> slave = rig.openSlave();
    ASSERT_TRUE(slave);
    EXPECT_STREQ("FAPPort", slave->getName());

    // The data part holds two bytes that are not passed on, then the count 2, then the two bytes
    // the slave port hands out.
    rig.pump({0x11, 0x03, 0x05, 0x00, 0xAB, 0xCD, 0x02, 0x41, 0x42});
    EXPECT_EQ((Bytes{0x41, 0x42}), rig.slaveBytes(slave));
    // The count is bounded by the frame: 9 announced, 1 carried.
    rig.pump({0x11, 0x03, 0x04, 0x00, 0x00, 0x00, 0x09, 0x43});
    EXPECT_EQ((Bytes{0x43}), rig.slaveBytes(slave));

    const std::uint8_t out[] = {0xAA, 0xBB, 0xCC};
    unsigned written = 0;
    // Three bytes become a data part of eight: two zeros, the count 5, 0x3F, the length 3 and the
    // bytes themselves. The count is the length plus 2, as it includes 0x3F and the length byte.
    ASSERT_TRUE(slave->write(out, sizeof out, &written));
    EXPECT_EQ(3u, written);
    ASSERT_EQ(1u, rig.adapter->writes.size());
    EXPECT_EQ((Bytes{0x11, 0x03, 0x08, 0x00, 0x00, 0x00, 0x05, 0x3F, 0x03, 0xAA, 0xBB, 0xCC}),
              rig.adapter->writes[0]);
}

// The count byte holds the length plus 2: a long write goes as several reports, none wrapped.
TEST(FapHost, LongSlaveWritesGoAsSeveralReports) {
    HostRig rig;
    rig.pump(attachFrame(0x1234, 0x0042));
    const std::shared_ptr<FAPPort> slave = rig.openSlave();
    ASSERT_TRUE(slave);
    Bytes data(600);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(slave->write(data.data(), static_cast<unsigned>(data.size()), nullptr));

    // 253 is the most a report carries, since 253 + 2 = 255 just fits the count byte. 600 bytes
    // leave 600 - 506 = 94 for the third.
    const std::size_t lengths[] = {253, 253, 94};
    ASSERT_EQ(3u, rig.adapter->writes.size());
    Bytes joined;
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes& frame = rig.adapter->writes[i];
        const std::size_t len = lengths[i];
        ASSERT_EQ(4 + 5 + len, frame.size());
        // The frame length needs both of its bytes here: 253 + 5 = 258 is sent as 0x02, 0x01.
        EXPECT_EQ(len + 5, static_cast<std::size_t>(frame[2] | frame[3] << 8));
        EXPECT_EQ(len + 2, frame[6]);
        EXPECT_EQ(0x3F, frame[7]);
        EXPECT_EQ(len, frame[8]);
        joined.insert(joined.end(), frame.begin() + 9, frame.end());
    }
    EXPECT_EQ(data, joined);
}

TEST(FapHost, AttachDetachAndUnknownCommands) {
    testsupport::LogCapture log;
    HostRig rig;
    // Detached without a slave port: only the pending description goes.
    rig.pump(attachFrame(0x1234, 0x0042));
    rig.pump({0x11, 0x02, 0x00, 0x00});
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "FAP: unused slave device disconnected"));
    Parley::PortInfoArray ports;
    rig.host->getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());

    rig.pump(attachFrame(0x1234, 0x0042));
    const std::shared_ptr<FAPPort> slave = rig.openSlave();
    ASSERT_TRUE(slave);
    // A second attach while a slave port exists changes nothing.
    rig.pump(attachFrame(0x9999, 0x0001));
    ports.clear();
    rig.host->getAvailablePorts(ports);
    ASSERT_EQ(1u, ports.size());
    EXPECT_EQ(0x1234, dynamic_cast<const Parley::UsbPortInfo&>(*ports[0]).mVendorId);

    // Two frames arrive in one read. Command 5 with one data byte is followed directly by the
    // unknown command 7, which must still be recognised and logged.
    rig.pump({0x11, 0x05, 0x01, 0x00, 0x00, 0x11, 0x07, 0x00, 0x00});
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "FAP: invalid cmd 0x07 received"));

    rig.pump({0x11, 0x02, 0x00, 0x00});
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "FAP: slave device disconnected"));
    EXPECT_FALSE(slave->isAlive());
    std::uint8_t buffer[4];
    // After the detach the port object still exists because the test holds it, but both directions
    // report failure.
    EXPECT_FALSE(slave->read(buffer, sizeof buffer, nullptr));
    EXPECT_FALSE(slave->write(buffer, sizeof buffer, nullptr));
    ports.clear();
    rig.host->getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());

    // Plugged in again before the port manager let go of the last slave's port: a new slave,
    // whose port replaces the old one; letting go of the old one leaves the new in place.
    rig.pump(attachFrame(0x1234, 0x0043));
    ports.clear();
    rig.host->getAvailablePorts(ports);
    ASSERT_EQ(1u, ports.size());
    EXPECT_EQ(0x0043, dynamic_cast<const Parley::UsbPortInfo&>(*ports[0]).mProductId);
    const std::shared_ptr<FAPPort> again = rig.openSlave();
    ASSERT_TRUE(again);
    // The host must compare the port it is given with its current slave port. Clearing the slave
    // on any deletePort would drop the new one.
    rig.host->deletePort(slave);
    EXPECT_EQ(again, rig.host->getSlavePort());
    EXPECT_TRUE(again->isAlive());
}

// A slave port that outlives its adapter's host reaches nothing.
TEST(FapHost, SlavePortOutlivingItsHostFailsQuietly) {
    HostRig rig;
    rig.pump(attachFrame(0x1234, 0x0042));
    const std::shared_ptr<FAPPort> slave = rig.openSlave();
    ASSERT_TRUE(slave);
    // The slave port is still held while the host is closed and the rig's reference to it is given
    // up. The write must then fail without touching the adapter.
    rig.host->close();
    rig.host.reset();
    const std::uint8_t out[] = {1};
    EXPECT_FALSE(slave->write(out, 1, nullptr));
    EXPECT_TRUE(rig.adapter->writes.empty());
}

TEST(FactoryProgrammer, QueryIsAnsweredOrTimesOutAfterTwoAttempts) {
    testsupport::LogCapture log;
    auto adapter = std::make_shared<MemoryPort>();
    auto host = std::make_shared<Parley::ProtocolHost>();
    host->initForPort(adapter);
    FactoryProgrammer silent(host, FactoryProgrammer::Timing{1ms, 30ms});
    EXPECT_FALSE(silent.matchDevice());
    // One query per attempt.
    ASSERT_EQ(2u, adapter->writes.size());
    EXPECT_EQ((Bytes{0x11, 0x00, 0x00, 0x00}), adapter->writes[0]);
    // Once per attempt, and the closing line.
    EXPECT_EQ(3u, log.count(LOG_LEVEL_DEBUG, "FAP: timeout"));
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "FAP: timeout while waiting for device"));

    // The reply is already waiting when matching starts, behind an empty frame with command 5. The
    // programmer has to pass over that frame and must not discard pending input.
    adapter->feed({0x11, 0x05, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00});
    FactoryProgrammer answered(host, FactoryProgrammer::Timing{1ms, 3000ms});
    EXPECT_TRUE(answered.matchDevice());
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "FAP: got query reply from device"));
    EXPECT_FALSE(answered.isRealDevice());
    EXPECT_EQ("FAP", answered.getName());
    EXPECT_EQ("000000000", answered.getSerialNumber());

    // The adapter is shared by all three programmers and keeps failing from here on, so this case
    // has to come last.
    adapter->setFailRead(true);
    FactoryProgrammer failing(host, FactoryProgrammer::Timing{1ms, 3000ms});
    EXPECT_FALSE(failing.matchDevice());
}
