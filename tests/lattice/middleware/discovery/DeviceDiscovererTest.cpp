#include "lattice/middleware/discovery/DeviceDiscoverer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimulatorProcess.h"
#include "lattice/middleware/discovery/BleEnumerator.h"
#include "lattice/middleware/discovery/DeviceBase.h"
#include "lattice/middleware/discovery/IDeviceEnumerator.h"
#include "lattice/middleware/discovery/SerialDevice.h"
#include "lattice/middleware/discovery/SimulatorEnumerator.h"
#include "lattice/middleware/discovery/UsbCdcDevice.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/transport/CommAdapterFakes.h"
#include "lattice/middleware/transport/IpTestSupport.h"
#include "lattice/middleware/transport/PtyCable.h"
#include "lattice/middleware/transport/SerialLink.h"
#include "support/WaitFor.h"

using namespace lattice;
using namespace lattice::device_discovery;
using namespace std::chrono_literals;
using lattice::test::FakeAdapter;
using lattice::test::FakeCommContext;

namespace {

std::atomic<int> gLiveDevices{0};

// A device whose adapter is a fake of the test's context. Its route is refused when its
// address is empty (the fake adapter takes no empty address); it has no adapter at all while
// noAdapter is set.
class TestDevice final : public DeviceBase {
public:
    TestDevice(IDeviceEnumerator* enumerator, const char* serial, const char* address,
               FakeCommContext& context, const std::atomic<bool>* noAdapter = nullptr)
        : DeviceBase(enumerator, "Test", KelvorSerial(serial), serial, "", address, ""),
          mContext(context),
          mNoAdapter(noAdapter) {
        ++gLiveDevices;
    }
    ~TestDevice() override { --gLiveDevices; }

    CommAdapter* createInterface() override {
        ++mAttempts;
        if (mNoAdapter != nullptr && mNoAdapter->load()) return nullptr;
        return new FakeAdapter(mContext);
    }
    void freeInterface(CommAdapter* adapter) override { adapter->releaseReference(); }

    int mAttempts = 0;

private:
    FakeCommContext& mContext;
    const std::atomic<bool>* mNoAdapter;
};

// An enumerator whose list the test sets; every set is reported.
class ListEnumerator final : public IDeviceEnumerator {
public:
    explicit ListEnumerator(std::vector<IDevice*> initial = {}) : mDevices(std::move(initial)) {}

    void init(std::function<void(IDeviceEnumerator&)> changed) override {
        mChanged = std::move(changed);
        mChanged(*this);
    }
    void enumerateDevices(std::function<void(IDevice*)> visit) override {
        std::vector<IDevice*> devices;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            devices = mDevices;
        }
        for (IDevice* device : devices) visit(device);
    }
    void set(std::vector<IDevice*> devices) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDevices = std::move(devices);
        }
        mChanged(*this);
    }
    void report() { mChanged(*this); }

private:
    std::mutex mMutex;
    std::vector<IDevice*> mDevices;
    std::function<void(IDeviceEnumerator&)> mChanged;
};

// The owner's side: the last list reported, as device pointers.
class Reports {
public:
    DeviceDiscoverer::Callback callback() {
        return [this](const std::vector<Connection>& connections) {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCount;
            mLast = connections;
            // Read while the devices surely live: the next report may delete them.
            mSerials.clear();
            for (const Connection& connection : connections) {
                mSerials.push_back(IDevice::getSerialString(connection.device));
            }
        };
    }
    std::vector<IDevice*> devices() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<IDevice*> devices;
        for (const Connection& connection : mLast) devices.push_back(connection.device);
        return devices;
    }
    std::vector<Connection> last() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLast;
    }
    // The reported connection of the device with that serial, if any.
    bool find(const std::string& serial, Connection& found) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (std::size_t i = 0; i < mLast.size(); ++i) {
            if (mSerials[i] == serial) {
                found = mLast[i];
                return true;
            }
        }
        return false;
    }
    int count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }

private:
    std::mutex mMutex;
    int mCount = 0;
    std::vector<Connection> mLast;
    std::vector<std::string> mSerials;
};

int routeCount(FakeCommContext& context) {
    int count = 0;
    char serial[KelvorSerial::kTextSize];
    for (std::uint16_t id = 1; id <= context.table().getSize(); ++id) {
        if (context.table().getSerialNumber(static_cast<std::uint8_t>(id), serial) == 200) ++count;
    }
    return count;
}

int adapterCount(FakeCommContext& context) {
    char name[16];
    int count = 0;
    while (context.adapters().getAdapterName(count + 1, sizeof name, name) == 200) ++count;
    return count;
}

class DeviceDiscovererTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLiveDevices = 0;
        ICommAdapterContext::setDefault(&mContext);
    }
    void TearDown() override {
        EXPECT_EQ(0, gLiveDevices.load()) << "devices leaked";
        EXPECT_EQ(0, routeCount(mContext));
        EXPECT_EQ(0, adapterCount(mContext));
        ICommAdapterContext::setDefault(nullptr);
    }

    TestDevice* device(IDeviceEnumerator& enumerator, const char* serial, const char* address = "a",
                       const std::atomic<bool>* noAdapter = nullptr) {
        return new TestDevice(&enumerator, serial, address, mContext, noAdapter);
    }

    FakeCommContext mContext;
    Reports mReports;
};

}  // namespace

TEST_F(DeviceDiscovererTest, OneConnectionPerListedDeviceKeptInCreationOrder) {
    ListEnumerator first;
    BleEnumerator ble(2, KNOWN_BLE_SERVICES);
    ListEnumerator second;
    auto discoverer = std::make_unique<DeviceDiscoverer>(
        std::vector<IDeviceEnumerator*>{&first, &ble, &second}, mReports.callback());
    EXPECT_EQ(2, mReports.count());  // each list's init reported it empty; BLE finds nothing
    EXPECT_TRUE(mReports.devices().empty());

    IDevice* a = device(first, "A1");
    IDevice* b = device(first, "B2");
    IDevice* c = device(first, "C3");
    IDevice* e = device(second, "E5");
    first.set({a, b, c});
    second.set({e});
    EXPECT_EQ((std::vector<IDevice*>{a, b, c, e}), mReports.devices());
    const Connection ofA = mReports.last()[0];
    EXPECT_NE(nullptr, ofA.adapter);
    ASSERT_NE(nullptr, mContext.table().getEntry(ofA.route));
    EXPECT_TRUE(mContext.table().getEntry(ofA.route)->serial == "A1");
    EXPECT_EQ(4, routeCount(mContext));

    // A device dropped from the middle: its connection ends, the rest keep their order.
    first.set({a, c});
    EXPECT_EQ((std::vector<IDevice*>{a, c, e}), mReports.devices());
    EXPECT_EQ(3, gLiveDevices.load());
    EXPECT_EQ(3, routeCount(mContext));

    // The same physical device as a new object: exactly one connection, the new one.
    IDevice* again = device(first, "A1");
    first.set({again, c});
    EXPECT_EQ((std::vector<IDevice*>{c, e, again}), mReports.devices());
    EXPECT_EQ(3, gLiveDevices.load());

    // A report repeating the same list changes nothing.
    first.report();
    EXPECT_EQ((std::vector<IDevice*>{c, e, again}), mReports.devices());

    // An empty list ends that enumerator's connections only.
    first.set({});
    EXPECT_EQ((std::vector<IDevice*>{e}), mReports.devices());
    EXPECT_EQ(1, gLiveDevices.load());

    // The discoverer's end ends the connections still held.
    discoverer.reset();
}

// Nobody but the discoverer can free a listed device that never got a connection: the
// enumerator never deletes what it drops.
TEST_F(DeviceDiscovererTest, DevicesWithoutConnectionAreRetriedAndFreedOnceDropped) {
    ListEnumerator enumerator;
    auto discoverer = std::make_unique<DeviceDiscoverer>(
        std::vector<IDeviceEnumerator*>{&enumerator}, mReports.callback());

    std::atomic<bool> noAdapter{true};
    auto* late = static_cast<TestDevice*>(device(enumerator, "LATE1", "a", &noAdapter));
    IDevice* refused = device(enumerator, "REFUSED2", "");  // its route is refused
    IDevice* good = device(enumerator, "GOOD3");
    enumerator.set({late, refused, good});
    EXPECT_EQ((std::vector<IDevice*>{good}), mReports.devices());
    EXPECT_EQ(1, late->mAttempts);
    EXPECT_EQ(1, adapterCount(mContext));  // the refused route's adapter was released

    // Tried again at the enumerator's next change, and reported once it connects.
    noAdapter = false;
    enumerator.report();
    EXPECT_EQ((std::vector<IDevice*>{good, late}), mReports.devices());
    EXPECT_EQ(2, late->mAttempts);

    // Dropped without ever having had a connection: deleted in that change.
    enumerator.set({late, good});
    EXPECT_EQ(2, gLiveDevices.load());
    enumerator.set({late, good, device(enumerator, "REFUSED4", "")});
    EXPECT_EQ(3, gLiveDevices.load());

    // Still held when the discoverer ends: deleted with it.
    discoverer.reset();
}

TEST_F(DeviceDiscovererTest, ARouteLostWhileItsDeviceIsListedIsTriedAgainEachInterval) {
    constexpr auto kInterval = 50ms;
    ListEnumerator enumerator;
    auto discoverer = std::make_unique<DeviceDiscoverer>(
        std::vector<IDeviceEnumerator*>{&enumerator}, mReports.callback(), kInterval);
    IDevice* watch = device(enumerator, "WATCH1");
    enumerator.set({watch});
    Connection connection;
    ASSERT_TRUE(mReports.find("WATCH1", connection));
    ASSERT_EQ(200u, connection.adapter->enable());

    // The route rests after a loss, with no reconnection of its own (a peer that asked for
    // none): no state machine runs here, so only the discoverer can make it due.
    const auto withEntry = [&](const auto& use) {
        LtRecursiveMutexLock(&mContext.mutex());
        RoutingTableEntry* entry = mContext.table().getEntry(connection.route);
        use(*entry);
        LtRecursiveMutexUnlock(&mContext.mutex());
    };
    withEntry([](RoutingTableEntry& entry) {
        entry.routeState = ROUTE_STATE_NOT_CONNECTED;
        entry.disarmTimer();
    });
    EXPECT_TRUE(testsupport::waitFor([&] {
        bool armed = false;
        withEntry([&](RoutingTableEntry& entry) { armed = entry.isTimerArmed(); });
        return armed;
    }));

    // A link that failed leaves its adapter in error: it is enabled again.
    connection.adapter->onError();
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return connection.adapter->getState() == CommAdapter::ADAPTER_ENABLED; }));

    // No longer listed: its route and adapter are gone, and nothing is tried any more.
    EXPECT_TRUE(testsupport::waitFor([&] { return mContext.retries() >= 3; }));
    enumerator.set({});
    const int retries = mContext.retries();
    std::this_thread::sleep_for(kInterval * 6);
    EXPECT_EQ(retries, mContext.retries());
}

TEST_F(DeviceDiscovererTest, DirectConnectionsBelongToTheCallerAndAreNotReported) {
    ListEnumerator enumerator;
    DeviceDiscoverer discoverer({&enumerator}, mReports.callback());
    PtyPair pty;
    ASSERT_TRUE(pty.ok());

    Connection byDescriptor = discoverer.connectToSerialDevice((pty.slavePath() + " 9600").c_str());
    ASSERT_NE(nullptr, byDescriptor.device);
    EXPECT_STREQ("Serial", byDescriptor.device->getType());
    EXPECT_EQ(pty.slavePath() + ",9600", byDescriptor.device->getDevice());
    ASSERT_NE(nullptr, byDescriptor.adapter);
    EXPECT_STREQ("Serial", byDescriptor.adapter->getName());
    ASSERT_NE(nullptr, mContext.table().getEntry(byDescriptor.route));
    EXPECT_FALSE(mContext.table().getEntry(byDescriptor.route)->serial.isValid());

    PtyPair other;
    Connection bySettings = discoverer.connectToSerialDevice(
        other.slavePath().c_str(), 38400, LT_SERIAL_DATA_BITS_8, LT_SERIAL_PARITY_NONE,
        LT_SERIAL_STOP_BITS_ONE, LT_SERIAL_FLOW_CONTROL_NONE);
    ASSERT_NE(nullptr, bySettings.device);
    EXPECT_EQ(other.slavePath() + ",38400,8,N,1,NONE", bySettings.device->getDevice());
    EXPECT_EQ(2, routeCount(mContext));
    EXPECT_EQ(1, mReports.count());  // only the initial report
    EXPECT_TRUE(mReports.devices().empty());

    const auto isEmpty = [](const Connection& connection) {
        return connection.device == nullptr && connection.adapter == nullptr &&
               connection.route == RoutingTableEntryHandle::Invalid;
    };
    EXPECT_TRUE(isEmpty(discoverer.connectToSerialDevice("")));
    EXPECT_TRUE(discoverer.connectToSerialDevice((pty.slavePath() + ",fast").c_str()).device ==
                nullptr);
    EXPECT_TRUE(isEmpty(discoverer.connectToSerialDevice("/nonexistent/tty")));
    EXPECT_TRUE(isEmpty(discoverer.connectToBleDevice("00:11:22:33:44:55")));
    EXPECT_TRUE(isEmpty(discoverer.connectToBleDevice(nullptr)));
    // A TCP/IP device's address goes into its route; without one the route is refused.
    Connection byAddress = discoverer.connectToTcpIpDevice("127.0.0.1:7809");
    ASSERT_NE(nullptr, byAddress.device);
    EXPECT_STREQ("TCP/IP", byAddress.device->getType());
    EXPECT_STREQ("TcpIpCl", byAddress.adapter->getName());
    CommAddress expected;
    ASSERT_EQ(200u, byAddress.adapter->parseAddress("127.0.0.1:7809", expected));
    ASSERT_NE(nullptr, mContext.table().getEntry(byAddress.route));
    EXPECT_EQ(expected, mContext.table().getEntry(byAddress.route)->address);
    EXPECT_TRUE(isEmpty(discoverer.connectToTcpIpDevice("")));
    EXPECT_TRUE(isEmpty(discoverer.connectToTcpIpDevice(nullptr)));
    IDevice::destroyConnection(byAddress);

    IDevice::destroyConnection(byDescriptor);
    EXPECT_TRUE(isEmpty(byDescriptor));
    IDevice::destroyConnection(byDescriptor);  // an empty connection is left alone
    IDevice::destroyConnection(bySettings);
}

namespace {

// Sends one frame of the given length through the adapter, the way the route layer does: the
// adapter's link header reserved in front of it in a general buffer.
Result sendFrame(CommAdapter& adapter, std::size_t length, std::uint8_t fill) {
    std::uint32_t headerLength = 0;
    Buffer* buffer = IMessageDispatcher::allocateBufferAndWriteHeader(
        adapter.getBufferPool(), IBufferPool::General, adapter.getTraits().linkHeaderSize,
        static_cast<std::uint32_t>(length), 3, 0, nullptr, headerLength);
    if (buffer == nullptr) return 507;
    std::memset(buffer->getPayload() + headerLength, fill, length - headerLength);
    const Result result = adapter.send(NULL_ADDRESS, buffer);
    adapter.getBufferPool().free(buffer);
    return result;
}

}  // namespace

// Every link can carry the largest frame: a serial link's header fits the room general
// buffers keep in front of a frame.
static_assert(SerialLink::kLinkHeaderSize <= BufferPool::kMaxLinkReserve);
static_assert(DataMessageHeader::kMaxFrameSize == BufferPool::kMaxFrameSize);

TEST_F(DeviceDiscovererTest, LargestFrameCrossesSerialConnectionsBothWays) {
    lattice::test::Cable cable;
    Connection usb;
    Connection serial;
    ASSERT_TRUE((new UsbCdcDevice(nullptr, KelvorSerial(), "left", cable.left().slavePath()))
                    ->createConnection(usb));
    ASSERT_TRUE((new SerialDevice((cable.right().slavePath() + ",512000").c_str()))
                    ->createConnection(serial));
    ASSERT_EQ(200u, usb.adapter->enable());
    ASSERT_EQ(200u, serial.adapter->enable());

    const std::size_t kFrame = DataMessageHeader::kMaxFrameSize;
    ASSERT_EQ(200u, sendFrame(*usb.adapter, kFrame, 0x5A));
    ASSERT_EQ(200u, sendFrame(*serial.adapter, kFrame, 0xC3));
    const auto frames = mContext.waitForFrames(2, 10000);
    ASSERT_EQ(2u, frames.size());
    for (const auto& frame : frames) {
        const bool atSerial = frame.adapter == serial.adapter;
        SCOPED_TRACE(atSerial ? "USB to serial" : "serial to USB");
        EXPECT_TRUE(atSerial || frame.adapter == usb.adapter);
        ASSERT_EQ(kFrame, frame.bytes.size());
        EXPECT_EQ(3, DataMessageHeader::getMessageType(frame.bytes.data()));
        const std::vector<std::uint8_t> body(kFrame - DataMessageHeader::kSize,
                                             atSerial ? 0x5A : 0xC3);
        EXPECT_TRUE(
            std::equal(body.begin(), body.end(), frame.bytes.begin() + DataMessageHeader::kSize));
    }
    // One byte more has no buffer.
    EXPECT_EQ(507u, sendFrame(*usb.adapter, kFrame + 1, 0));

    usb.adapter->disable(true);
    serial.adapter->disable(true);
    IDevice::destroyConnection(usb);
    IDevice::destroyConnection(serial);
}

namespace {

// Real device simulators found by the simulator enumerator, with the IP stack up.
class DiscoveryWithSimulators : public lattice::test::IpTest {
protected:
    void SetUp() override {
        IpTest::SetUp();
        ICommAdapterContext::setDefault(&mContext);
        mRoot =
            std::filesystem::temp_directory_path() / ("kdx-discoverer-" + std::to_string(getpid()));
        std::filesystem::create_directories(mRoot / "work");
    }
    void TearDown() override {
        ICommAdapterContext::setDefault(nullptr);
        std::filesystem::remove_all(mRoot);
        IpTest::TearDown();
    }

    FakeCommContext mContext;
    Reports mReports;
    std::filesystem::path mRoot;
};

}  // namespace

TEST_F(DiscoveryWithSimulators, SimulatorFoundConnectedLostAndItsConnectionEnded) {
    auto enumerator =
        std::make_unique<SimulatorEnumerator>(SimulatorEnumerator::Timing{50ms, 50ms});
    auto discoverer = std::make_unique<DeviceDiscoverer>(
        std::vector<IDeviceEnumerator*>{enumerator.get()}, mReports.callback());

    const std::string serial = "D" + std::to_string(getpid());
    const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    lattice::test::SimulatorProcess simulator;
    ASSERT_TRUE(simulator.start(
        {"--serial", serial, "--port", std::to_string(port), "--name", "Sim " + serial},
        (mRoot / "work").string(), lattice::test::SimulatorProcess::Announce::Yes));

    Connection connection;
    ASSERT_TRUE(testsupport::waitFor([&] { return mReports.find(serial, connection); }));
    EXPECT_STREQ("TCP/IP", connection.device->getType());
    EXPECT_EQ(address, connection.device->getAddress());
    EXPECT_EQ(enumerator.get(), connection.device->getEnumerator());
    ASSERT_NE(nullptr, connection.adapter);
    EXPECT_STREQ("TcpIpCl", connection.adapter->getName());
    {
        LtRecursiveMutexLock(&mContext.mutex());
        const RoutingTableEntry* route = mContext.table().getEntry(connection.route);
        const bool routed = route != nullptr && route->serial == serial.c_str();
        LtRecursiveMutexUnlock(&mContext.mutex());
        EXPECT_TRUE(routed);
    }

    simulator.stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return !mReports.find(serial, connection); }));
    LtRecursiveMutexLock(&mContext.mutex());
    const bool routeGone = mContext.table().getEntry(connection.route) == nullptr;
    LtRecursiveMutexUnlock(&mContext.mutex());
    EXPECT_TRUE(routeGone);

    // The owner's order: enumerators first, so no report reaches a discoverer on its way out.
    enumerator.reset();
    discoverer.reset();
    EXPECT_EQ(0, routeCount(mContext));
}
