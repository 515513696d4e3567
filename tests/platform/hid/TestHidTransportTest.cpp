/*
 * Checks the in-memory HID transport that stands in for real devices in other tests. The fixture
 * plugs in two devices; a test opens one as a program would, and plays the device's side through
 * the transport by queuing input and taking output. Both sides share queues kept per device path,
 * and reads may block, so several tests run a reader in a second thread. Those tests join the
 * thread before they look at its plain variables and use atomics for what they watch while it
 * runs. The last test covers which transport is installed for the whole process.
 */
#include "platform/hid/TestHidTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/WaitFor.h"

namespace {

using platform::HidDevice;
using platform::HidDeviceInfo;
using platform::HidTransport;
using platform::TestHidTransport;
using testsupport::waitFor;
using Report = std::vector<std::uint8_t>;

// Merely ends a wait that would otherwise hang; a passing test does not reach it.
const std::chrono::milliseconds kLong = std::chrono::seconds(20);

HidDeviceInfo watch(const std::string& path, const std::string& serial) {
    HidDeviceInfo info;
    info.path = path;
    info.vendorId = 0x4b56;
    info.productId = 0x0040;
    info.serialNumber = serial;
    info.manufacturer = "Maker";
    info.product = "Watch";
    return info;
}

// Returns what the device returned: a byte count, 0 when no report came, or -1 on failure. The
// report is cut to that count and is empty for 0 and -1, so bytes from an earlier read never
// remain. A time-out of 0 does not wait, and -1 waits without limit.
int readReport(HidDevice& device, Report& out, int timeoutMs = 0) {
    out.assign(64, 0);
    const int n = device.read(out.data(), out.size(), timeoutMs);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return n;
}

class TestHidTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(transport.addDevice(watch("/dev/hidraw0", "A")));
        ASSERT_TRUE(transport.addDevice(watch("/dev/hidraw1", "B")));
    }
    // Each queue holds at most 8 reports, the number on which the queue limit test relies.
    TestHidTransport transport{8};
};

TEST_F(TestHidTransportTest, ListsOpensAndUnplugsDevices) {
    // A path already in use is refused and the first device stays, as the serial "A" below shows.
    EXPECT_FALSE(transport.addDevice(watch("/dev/hidraw0", "again")));
    auto list = transport.enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].serialNumber, "A");
    EXPECT_EQ(list[1].serialNumber, "B");

    EXPECT_EQ(transport.open("/dev/hidraw9"), nullptr);
    transport.refuseOpen("/dev/hidraw1", true);
    EXPECT_EQ(transport.open("/dev/hidraw1"), nullptr);
    transport.refuseOpen("/dev/hidraw1", false);
    auto device = transport.open("/dev/hidraw1");
    ASSERT_NE(device, nullptr);
    // The refused attempt above does not count as an open.
    EXPECT_EQ(transport.openCount("/dev/hidraw1"), 1);

    std::string text;
    ASSERT_TRUE(device->manufacturer(text));
    EXPECT_EQ(text, "Maker");
    ASSERT_TRUE(device->product(text));
    EXPECT_EQ(text, "Watch");
    ASSERT_TRUE(device->serialNumber(text));
    EXPECT_EQ(text, "B");
    transport.refuseStrings("/dev/hidraw1", true);
    EXPECT_FALSE(device->product(text));
    transport.refuseStrings("/dev/hidraw1", false);
    // Counts queries, not answers: three were answered and one was refused.
    EXPECT_EQ(transport.stringQueries("/dev/hidraw1"), 4);

    ASSERT_TRUE(transport.removeDevice("/dev/hidraw1"));
    EXPECT_FALSE(transport.removeDevice("/dev/hidraw1"));
    list = transport.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "/dev/hidraw0");
    Report report;
    // The handle outlives its device. It stays usable as an object, but each operation on it
    // fails.
    EXPECT_EQ(readReport(*device, report), -1);
    const std::uint8_t out[2] = {0x3f, 0};
    EXPECT_EQ(device->write(out, sizeof out), -1);
    EXPECT_FALSE(device->product(text));

    // Plugged in again under the same path: a new device, which the old handle never reaches.
    ASSERT_TRUE(transport.addDevice(watch("/dev/hidraw1", "C")));
    ASSERT_TRUE(transport.queueInput("/dev/hidraw1", {1, 2}));
    EXPECT_EQ(readReport(*device, report), -1);
    // The new device's report is still queued, so the failed read through the old handle did not
    // consume it.
    EXPECT_EQ(transport.pendingInput("/dev/hidraw1"), 1u);
}

// Each device has its own queues; reads take reports in order, cut to the caller's buffer.
TEST_F(TestHidTransportTest, MovesReportsOfEachDeviceInOrder) {
    auto first = transport.open("/dev/hidraw0");
    auto second = transport.open("/dev/hidraw1");
    ASSERT_TRUE(first && second);
    Report report;
    EXPECT_EQ(readReport(*first, report), 0);

    ASSERT_TRUE(transport.queueInput("/dev/hidraw0", {1, 2, 3}));
    ASSERT_TRUE(transport.queueInput("/dev/hidraw0", {4}));
    ASSERT_TRUE(transport.queueInput("/dev/hidraw1", {9}));
    std::uint8_t small[2] = {};
    // A report longer than the buffer loses its tail: the 3 is dropped, and the next read starts
    // with the next report, {4}.
    EXPECT_EQ(first->read(small, sizeof small, 0), 2);
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(small[1], 2);
    EXPECT_EQ(readReport(*first, report), 1);
    EXPECT_EQ(report, Report{4});
    EXPECT_EQ(readReport(*first, report), 0);
    EXPECT_EQ(readReport(*second, report), 1);
    EXPECT_EQ(report, Report{9});

    const std::uint8_t a[3] = {0x3f, 1, 0xaa};
    const std::uint8_t b[3] = {0x3f, 1, 0xbb};
    EXPECT_EQ(first->write(a, sizeof a), 3);
    EXPECT_EQ(first->write(b, sizeof b), 3);
    EXPECT_EQ(transport.takeOutput("/dev/hidraw0"),
              (std::vector<Report>{{0x3f, 1, 0xaa}, {0x3f, 1, 0xbb}}));
    // Taking the output empties the queue, so a second call sees just what was written since.
    EXPECT_TRUE(transport.takeOutput("/dev/hidraw0").empty());
    EXPECT_TRUE(transport.takeOutput("/dev/hidraw1").empty());
}

TEST_F(TestHidTransportTest, FailsSingleReadsAndWrites) {
    auto device = transport.open("/dev/hidraw0");
    ASSERT_TRUE(transport.queueInput("/dev/hidraw0", {7}));
    // Each failure applies to one call. The read that fails leaves the queue alone, and the write
    // that fails adds nothing to the output, which is why one report is found at the end.
    transport.failNextRead("/dev/hidraw0");
    transport.failNextWrite("/dev/hidraw0");
    Report report;
    EXPECT_EQ(readReport(*device, report), -1);
    EXPECT_EQ(readReport(*device, report), 1);  // the queued report is kept
    const std::uint8_t out[2] = {0x3f, 0};
    EXPECT_EQ(device->write(out, sizeof out), -1);
    EXPECT_EQ(device->write(out, sizeof out), 2);
    EXPECT_EQ(transport.takeOutput("/dev/hidraw0").size(), 1u);
}

TEST_F(TestHidTransportTest, BoundsItsQueues) {
    auto device = transport.open("/dev/hidraw0");
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(transport.queueInput("/dev/hidraw0", {std::uint8_t(i)}));
    // Without a time-out a full queue refuses at once. The next line gets the same answer for a
    // path that has no device.
    EXPECT_FALSE(transport.queueInput("/dev/hidraw0", {8}));
    EXPECT_FALSE(transport.queueInput("/dev/hidraw9", {8}));
    const std::uint8_t out[2] = {0x3f, 0};
    for (int i = 0; i < 8; ++i) ASSERT_EQ(device->write(out, sizeof out), 2);
    EXPECT_EQ(device->write(out, sizeof out), -1);  // a stalled device
    // Taking the output makes room, so the next write succeeds again.
    EXPECT_EQ(transport.takeOutput("/dev/hidraw0").size(), 8u);
    EXPECT_EQ(device->write(out, sizeof out), 2);

    // A queuer waiting for room gets it once a reader takes a report (the pause lets it start
    // waiting first; the outcome is the same either way).
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Report report;
        readReport(*device, report);
    });
    EXPECT_TRUE(transport.queueInput("/dev/hidraw0", {8}, kLong));
    reader.join();
    // Eight were queued, the reader took one and the waiting report filled its place.
    EXPECT_EQ(transport.pendingInput("/dev/hidraw0"), 8u);
}

// A timed read returns as soon as a report arrives or the device goes, not at its time-out.
TEST_F(TestHidTransportTest, TimedReadWakesOnReportAndOnUnplug) {
    auto device = transport.open("/dev/hidraw0");
    int result = 0;
    Report report;
    // The report may be queued before or after the read begins; both orders must give the same
    // result, so no pause is needed.
    std::thread reader([&] { result = readReport(*device, report, int(kLong.count())); });
    ASSERT_TRUE(transport.queueInput("/dev/hidraw0", {5, 6}));
    reader.join();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(report, (Report{5, 6}));

    std::atomic<bool> done{false};
    std::thread waiting([&] {
        result = readReport(*device, report, int(kLong.count()));
        done = true;
    });
    ASSERT_TRUE(transport.removeDevice("/dev/hidraw0"));
    // Waits at most 10 seconds, half the read's own time-out, so a read that ended by timing out
    // cannot pass for one woken by the unplugging.
    EXPECT_TRUE(waitFor([&] { return done.load(); }, kLong / 2));
    waiting.join();
    EXPECT_EQ(result, -1);
}

// A read without a time-out waits until a report comes or wake() is called; a wake-up that
// comes first is kept for the next read, and writes go through while a read waits.
TEST_F(TestHidTransportTest, ReadWithoutTimeoutEndsOnWakeOrReport) {
    auto device = transport.open("/dev/hidraw0");
    Report report;
    device->wake();
    // The wake-up came before any read, so this one returns 0 at once and uses it up.
    EXPECT_EQ(readReport(*device, report, -1), 0);

    for (const bool wake : {true, false}) {
        SCOPED_TRACE(wake);
        // Starts at -2, which no read returns here, so an unchanged value shows that the read is
        // still waiting.
        std::atomic<int> result{-2};
        std::thread reader([&] { result = readReport(*device, report, -1); });
        // Reads are counted when they begin. The read above was the first, so the wake round waits
        // for the second and the report round for the third. Without this wait the write could
        // happen before the read started and prove nothing.
        ASSERT_TRUE(waitFor([&] { return transport.readCount("/dev/hidraw0") >= (wake ? 2 : 3); }));
        const std::uint8_t out[2] = {0x3f, 0};
        EXPECT_EQ(device->write(out, sizeof out), 2);
        EXPECT_EQ(result, -2);
        if (wake) {
            device->wake();
        } else {
            ASSERT_TRUE(transport.queueInput("/dev/hidraw0", {9}));
        }
        reader.join();
        // The report round must give 1. A 0 there would mean that the wake-up of the round before
        // had been kept.
        EXPECT_EQ(result, wake ? 0 : 1);
    }
    EXPECT_EQ(transport.takeOutput("/dev/hidraw0").size(), 2u);
}

TEST(HidTransportTest, InstalledTransportIsTheCurrentOne) {
    auto fake = std::make_shared<TestHidTransport>();
    HidTransport::install(fake);
    EXPECT_EQ(HidTransport::current(), fake);
    // Installing null brings back the system transport, so later tests in the process do not get
    // the fake. Repeated calls to current() must return the same object.
    HidTransport::install(nullptr);
    const auto system = HidTransport::current();
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, fake);
    EXPECT_EQ(HidTransport::current(), system);
}

}  // namespace
