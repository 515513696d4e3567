#include "platform/usb/UsbSerialWatcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/serial/PtyPair.h"
#include "support/EmulatedUsb.h"
#include "support/WaitFor.h"

#if defined(__SANITIZE_THREAD__)
// libudev fills a global with random bytes (its hash seed) from every thread that uses it,
// without a lock; here the emulation on the test's thread and the watch thread both do. The
// emulation's own threads synchronise through GLib, which is not instrumented.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libudev.so\nrace:libumockdev\nrace:libglib-2.0\nrace:libgio-2.0\n";
}
#endif

namespace {

using platform::UsbId;
using platform::UsbSerialPort;
using platform::UsbSerialWatcher;
using testsupport::EmulatedUsb;
using testsupport::waitFor;

const std::vector<UsbId> kWanted = {{0x4b56, 0x0040}, {0x4b56, 0x0050}};

class Recorder : public UsbSerialWatcher::Listener {
public:
    void portAdded(const UsbSerialPort& port) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mAdded.push_back(port);
    }
    void portRemoved(const std::string& sysPath) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRemoved.push_back(sysPath);
    }
    std::vector<UsbSerialPort> added() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAdded;
    }
    std::vector<std::string> removed() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRemoved;
    }

private:
    std::mutex mMutex;
    std::vector<UsbSerialPort> mAdded;
    std::vector<std::string> mRemoved;
};

class UsbSerialWatcherTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    }
    EmulatedUsb bus;
};

struct Line {
    const char* tty;
    bool usb;
    EmulatedUsb::Device device;
    bool wanted;
};

const Line kLines[] = {
    {"ttyACM0", true, {0x4b56, 0x0040, "EC0123456789", "Trail Watch"}, true},
    {"ttyACM1", true, {0x4b56, 0x0040, nullptr, "Dive Computer"}, true},  // serial unreadable
    {"ttyACM2", true, {0x4b56, 0x0050, "EC99", nullptr}, true},           // second id, no product
    {"ttyACM3", true, {0x1234, 0x0040, "OTHERVENDOR", "Modem"}, false},
    {"ttyACM4", true, {0x4b56, 0x0041, "OTHERPRODUCT", "Sensor"}, false},
    {"ttyS0", false, {}, false},
};

// The same lines are found whether they are present at start or plugged in afterwards, and
// exactly the reported ones are reported gone when they are unplugged.
TEST_P(UsbSerialWatcherTest, ReportsWantedLinesAndTheirRemoval) {
    const bool presentAtStart = GetParam();
    std::map<std::string, const Line*> expected;
    std::vector<std::string> sysPaths;
    auto plug = [&] {
        for (const Line& line : kLines) {
            const std::string sysPath =
                line.usb ? bus.addUsbLine(line.tty, line.device) : bus.addPlainLine(line.tty);
            sysPaths.push_back(sysPath);
            if (line.wanted) expected[sysPath] = &line;
        }
    };

    if (presentAtStart) plug();
    Recorder recorder;
    UsbSerialWatcher watcher(kWanted);
    std::vector<UsbSerialPort> found = watcher.start(recorder);
    if (!presentAtStart) {
        EXPECT_TRUE(found.empty());
        plug();
        ASSERT_TRUE(waitFor([&] { return recorder.added().size() >= expected.size(); }));
        found = recorder.added();
    }

    ASSERT_EQ(found.size(), expected.size());
    for (const UsbSerialPort& port : found) {
        ASSERT_EQ(expected.count(port.sysPath), 1u) << port.sysPath;
        const Line& line = *expected[port.sysPath];
        EXPECT_EQ(port.devNode, std::string("/dev/") + line.tty);
        EXPECT_EQ(port.vendorId, line.device.vendorId);
        EXPECT_EQ(port.productId, line.device.productId);
        EXPECT_EQ(port.hasSerial, line.device.serial != nullptr);
        EXPECT_EQ(port.serial, line.device.serial != nullptr ? line.device.serial : "");
        EXPECT_EQ(port.product, line.device.product != nullptr ? line.device.product : "");
    }

    for (const std::string& sysPath : sysPaths) bus.unplug(sysPath);
    // A line plugged in after the others arrives after their removals: nothing is pending.
    const std::string last = bus.addUsbLine("ttyACM9", {0x4b56, 0x0040, "LAST", nullptr});
    ASSERT_TRUE(waitFor([&] {
        const auto added = recorder.added();
        return !added.empty() && added.back().sysPath == last;
    }));
    const auto removed = recorder.removed();
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()).size(), removed.size());
    std::set<std::string> removedSet(removed.begin(), removed.end());
    std::set<std::string> expectedSet;
    for (const auto& entry : expected) expectedSet.insert(entry.first);
    EXPECT_EQ(removedSet, expectedSet);
}

INSTANTIATE_TEST_SUITE_P(Lines, UsbSerialWatcherTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "PresentAtStart" : "PluggedLater");
                         });

// udev may announce a node before it can be opened: the line is reported once it opens.
TEST(UsbSerialWatcherRetry, ReportsALineOnceItsNodeOpens) {
    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    Recorder recorder;
    UsbSerialWatcher watcher(kWanted, {200, std::chrono::milliseconds(10)});
    ASSERT_TRUE(watcher.start(recorder).empty());

    // Its node is nowhere yet.
    bus.addUsbLine("ttyACM0", {0x4b56, 0x0040, "LATE", nullptr}, "/dev/ttyLATE0");
    // Events are handled in order: once the second line is reported, the first one's node
    // has failed to open.
    const std::string other = bus.addUsbLine("ttyACM1", {0x4b56, 0x0040, "OTHER", nullptr});
    ASSERT_TRUE(waitFor([&] { return !recorder.added().empty(); }));
    ASSERT_EQ(recorder.added().front().sysPath, other);

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), bus.nodeFile("ttyLATE0").c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return recorder.added().size() == 2; }));
    EXPECT_EQ(recorder.added().back().serial, "LATE");
}

// The monitor is set up by the constructor itself: when that fails, it throws at once instead
// of leaving anybody waiting for a thread that never gets ready.
TEST(UsbSerialWatcherSetUp, FailsAtOnceWhenNoDescriptorIsLeft) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<FILE*> filler;
    while (FILE* file = std::fopen("/dev/null", "r")) filler.push_back(file);

    EXPECT_THROW(UsbSerialWatcher watcher(kWanted), std::runtime_error);

    for (FILE* file : filler) std::fclose(file);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(UsbSerialWatcherIds, ParsesUsbIdAttributes) {
    const struct {
        const char* text;
        bool ok;
        std::uint16_t value;
    } cases[] = {
        {"4b56", true, 0x4b56}, {"0040", true, 0x0040}, {"FFFF", true, 0xffff},
        {"7", true, 7},         {"", false, 0},         {"12345", false, 0},
        {"4b5g", false, 0},     {"-1", false, 0},       {" 40", false, 0},
    };
    for (const auto& c : cases) {
        std::uint16_t value = 0;
        EXPECT_EQ(UsbSerialWatcher::parseId(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    std::uint16_t value = 0;
    EXPECT_FALSE(UsbSerialWatcher::parseId(nullptr, value));
}

}  // namespace
