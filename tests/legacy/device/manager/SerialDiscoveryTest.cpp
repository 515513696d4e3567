/*
 * Runs the device manager's discovery against simulated CSP and ACW computers on serial lines,
 * plus one on a local network port, and checks which devices it reports as found and lost. Each
 * test builds a simulator and its endpoint, plugs the line into the fixture's adapter list, loads
 * a catalogue of rows and only then starts the manager. Reports arrive from the running manager,
 * so the tests wait on report counts and simulator counters before they check details. The port
 * manager, device factory, matcher and device manager are shared application instances, so each
 * test loads its own catalogue and the fixture resets the device manager afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "legacy/device/acw/AcwEndDevice.h"
#include "legacy/device/csp/CspEndDevice.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/parley/base/ProtocolFactory.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "sim/legacy/SimAcwDevice.h"
#include "sim/legacy/SimCspDevice.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimSerialEndpoint.h"
#include "support/LogCapture.h"

using namespace discoverytest;
using namespace std::chrono_literals;
using legacysim::Bytes;
using legacysim::SimAcwDevice;
using legacysim::SimCspDevice;
using legacysim::SimSerialEndpoint;
using Parley::PortManager;
using testsupport::LogCapture;

namespace {

// The cycle handed to the manager in start(); the busy-scan test relies on it being much shorter
// than a 700 ms chunk.
constexpr auto kCycle = 100ms;
// Upper limit for waits on discovery and loss, not an expected duration; the timing checks use
// their own time stamps.
constexpr auto kLong = std::chrono::milliseconds(40000);

// Supplies the overrides needed to create a CspEndDevice. kClassName has to be the same string in
// the factory registration and in the catalogue row's type, so both take it from here.
class TestCspComputer : public CspEndDevice {
public:
    static constexpr const char* kClassName = "TestCspComputer";
    using CspEndDevice::CspEndDevice;
    std::string getDeviceFamily() override { return "test"; }
    TestCspComputer& operator=(const CspEndDevice&) override { return *this; }
};

// Asked for its liveness at every cycle: its host counts it silent at once.
class EagerCspComputer : public TestCspComputer {
public:
    static constexpr const char* kClassName = "EagerCspComputer";
    EagerCspComputer(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache)
        : TestCspComputer(host, cache) {
        // The host is shared with the base class, so the setting also holds for the host the
        // device keeps. It must not be null here; creator() returns before construction when the
        // cast fails.
        host->setDeviceTimeout(1);
    }
};

class TestAcwComputer : public AcwEndDevice {
public:
    static constexpr const char* kClassName = "TestAcwComputer";
    using AcwEndDevice::AcwEndDevice;
    std::string getDeviceFamily() override { return "test"; }
    TestAcwComputer& operator=(const AcwEndDevice&) override { return *this; }
};

// Builds the factory function for one device class. A host of another type fails the cast and
// yields a null device instead of one tied to the wrong protocol.
template <typename Device, typename Host>
DeviceFactory::Creator creator() {
    return [](const std::shared_ptr<Parley::ProtocolHost>& host,
              DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
        const auto own = std::dynamic_pointer_cast<Host>(host);
        if (!own) return nullptr;
        return std::make_unique<Device>(own, cache);
    };
}

// The rate, parity and duplex mode vary between rows; 8 data bits, 1 stop bit and no flow control
// are fixed. ZeroStream's byte rate depends on these values.
ptree lineOptions(const char* rate, const char* parity, const char* duplex) {
    ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", rate);
    options.put("parity", parity);
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", duplex);
    return options;
}

// One catalogue row: a serial port (or a network one when tcpPort is not 0), the host and
// its layer, the device class and the name the host matches.
ptree row(const char* name, const char* deviceClass, const char* description, const ptree& options,
          const char* host, const char* layer, const char* device, unsigned tcpPort = 0) {
    ptree entry;
    entry.put("<xmlattr>.name", name);
    entry.put("<xmlattr>.type", deviceClass);
    ptree port;
    // Port 0 means serial, so a network row needs the real port number of a listening endpoint. In
    // the network branch, description and options are ignored.
    if (tcpPort == 0) {
        port.put("<xmlattr>.type", "SERIAL");
        port.put("driver", "SerialDriver");
        port.put("match.type", "serial");
        port.put("match.description", description);
        port.put_child("options", options);
    } else {
        port.put("<xmlattr>.type", "NETWORK");
        port.put("match.type", "network");
        port.put("options.tcpaddress", "127.0.0.1");
        port.put("options.tcpport", std::to_string(tcpPort));
    }
    entry.put_child("port", port);
    entry.put("host.<xmlattr>.type", host);
    entry.put("host.match.device", device);
    ptree protocol;
    protocol.put("<xmlattr>.type", layer);
    entry.add_child("protocols.protocol", protocol);
    return entry;
}

class SerialDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        // Function-local statics are built on the first SetUp and live until the program ends, so
        // the protocols are registered once however many tests run.
        static Parley::ProtocolAdder<Parley::CspProtocol> csp;
        static Parley::ProtocolAdder<Parley::AcwProtocol> acw;
        DeviceFactory* factory = DeviceFactory::appInstance();
        factory->addDeviceClass(TestCspComputer::kClassName,
                                creator<TestCspComputer, Parley::CspHost>());
        factory->addDeviceClass(EagerCspComputer::kClassName,
                                creator<EagerCspComputer, Parley::CspHost>());
        factory->addDeviceClass(TestAcwComputer::kClassName,
                                creator<TestAcwComputer, Parley::AcwHost>());
    }
    // Runs after the test body's locals are destroyed but before the fixture's members are, so
    // adapters and reports still exist while the manager is reset.
    void TearDown() override { DeviceManager::appInstance()->reset(); }

    // The serial host lists the test's adapters; the rows are the only catalogue.
    void load(const std::vector<ptree>& rows,
              Parley::SerialPort::Timing timing = Parley::SerialPort::Timing()) {
        // Call load() before start(), so that the manager's first cycle already has this port host
        // and catalogue. The timing is replaceable so that a test can drop the port's sleeps.
        PortManager::appInstance()->addPortHost(
            std::make_shared<Parley::SerialPortHost>(adapters.lister(), timing));
        ptree document;
        for (const ptree& entry : rows) document.add_child("devices.device", entry);
        DeviceMatcher::appInstance()->init(document);
    }
    void start() { startManager(reports, kCycle); }

    SerialAdapters adapters;
    Reports reports;
};

const ptree kCspRow = lineOptions("115200", "n", "duplex");

TEST_F(SerialDiscovery, ASilentComputerIsLostAfterItsTimeOutAndFoundWhenItSpeaksAgain) {
    SimCspDevice computer(27, 1, 4, 2);  // Q24z
    // The serial number reads each byte as two decimal digits: 0x12, 0x34, 0x05, 0x09 are 18, 52,
    // 05, 09, giving "18520509".
    computer.setEeprom(36, {0x12, 0x34, 0x05, 0x09});
    SimSerialEndpoint line(computer);
    ASSERT_FALSE(line.slavePath().empty());
    adapters.plug(line.slavePath());
    load({row("Test Q24z", TestCspComputer::kClassName, "Kelvor USB Serial Port", kCspRow,
              "CspHost", "CSP", "Q24z")});
    start();

    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }, kLong));
    // Holding the shared pointer keeps the device alive after the manager drops it, so the later
    // comparisons are against the same object and not a reused address.
    const std::shared_ptr<EndDevice> found = reports.last(true).device;
    EXPECT_EQ("Test Q24z", found->getFriendlyName());
    EXPECT_EQ("Q24z", found->getName());
    EXPECT_EQ("18520509", found->getSerialNumber());
    EXPECT_EQ(1u, computer.count(15));

    // Baseline for the check below: the count must rise after the silence begins, which proves the
    // computer was asked again before it was reported lost.
    const unsigned queries = computer.count(15);
    const auto silenced = std::chrono::steady_clock::now();
    computer.setSilent(true);
    ASSERT_TRUE(waitFor([&] { return reports.count(false) == 1; }, kLong));
    EXPECT_EQ(found, reports.last(false).device);
    // Timed out first, then asked and silent.
    EXPECT_GE(reports.last(false).when - silenced, 4000ms);
    EXPECT_GT(computer.count(15), queries);
    // Reported first, then dropped from the list.
    EXPECT_TRUE(waitFor([&] { return !DeviceManager::appInstance()->hasActiveDevice(found); }));

    computer.setSilent(false);
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 2; }, kLong));
    EXPECT_EQ("18520509", reports.last(true).device->getSerialNumber());
}

// A careless device: garbage on the line changes nothing, a pulled adapter is lost at once.
TEST_F(SerialDiscovery, GarbageOnTheLineIsIgnoredAndAPulledAdapterIsLost) {
    SimCspDevice computer(31, 2, 0, 1);  // PlinkVantaRental
    SimSerialEndpoint line(computer);
    adapters.plug(line.slavePath());
    load({row("Test Plink", TestCspComputer::kClassName, "Kelvor USB Serial Port", kCspRow,
              "CspHost", "CSP", "PlinkVantaRental")});
    start();
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }, kLong));
    const std::shared_ptr<EndDevice> found = reports.last(true).device;

    Bytes noise;
    // The step 37 is odd, so any 256 consecutive values modulo 256 cover every byte value; 600
    // bytes go through that cycle more than twice, starting 11, 48, 85.
    for (int i = 0; i < 600; ++i) noise.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    ASSERT_TRUE(line.inject(noise));
    Bytes block(64);
    // Fresh noise goes in before every attempt, so a read may fail; the loop repeats until one
    // succeeds, and the comparison below shows that no noise got into the data.
    ASSERT_TRUE(waitFor(
        [&] {
            line.inject(noise);
            return found->readEeprom(0, block.data(), 64) == DEVICE_RESULT_OK;
        },
        kLong));
    EXPECT_EQ(computer.eeprom(0, 64), block);
    EXPECT_EQ(0u, reports.count(false));

    const auto pulled = std::chrono::steady_clock::now();
    adapters.pull(line.slavePath());
    line.unplug();
    ASSERT_TRUE(waitFor([&] { return reports.count(false) == 1; }, kLong));
    // The limit is below the 4 s that a silent computer must at least be kept, so this loss comes
    // from the missing adapter and not from the silence time-out.
    EXPECT_LT(reports.last(false).when - pulled, 3s);
    EXPECT_TRUE(waitFor([] { return PortManager::appInstance()->getOpenPortCount() == 0; }));
}

// An EEPROM read on the half-duplex cable takes 700 ms per chunk: the worker's liveness scan
// meanwhile finds the host busy, counts the device alive and goes on without waiting.
TEST_F(SerialDiscovery, ALongTaskDoesNotHoldTheLivenessScanAndTheDeviceStaysFound) {
    LogCapture log;
    SimCspDevice computer(16, 1, 0, 0);  // Mamba3
    Bytes memory(480);
    // Values wrap at 256, but the 120-byte chunks start with 0, 120, 240 and 104, so swapped or
    // repeated chunks would fail the comparison.
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i);
    computer.setEeprom(0x200, memory);
    SimSerialEndpoint line(computer);
    adapters.plug(line.slavePath());
    load({row("Test Mamba", EagerCspComputer::kClassName, "Kelvor USB Serial Port",
              lineOptions("9600", "n", "ACW2"), "CspHost", "CSP", "Mamba3")});
    start();
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }, kLong));
    const std::shared_ptr<EndDevice> found = reports.last(true).device;
    // The idle device is asked at every cycle.
    ASSERT_TRUE(waitFor([&] { return computer.count(15) >= 3; }, kLong));

    // Drops the messages logged while the device was idle, so the busy count below covers the read
    // alone.
    LogCapture::clear();
    Bytes read(480);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(DEVICE_RESULT_OK, found->readEeprom(0x200, read.data(), 480));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(memory, read);
    EXPECT_GE(took, 2800ms);  // four chunks of 120 bytes

    // About 28 cycles of 100 ms fit into the 2800 ms read; asking for 5 leaves room for a slow
    // machine while still showing that the scan did not wait for the task.
    const std::size_t busyChecks =
        LogCapture::count(LOG_LEVEL_TRACE, "CspEndDevice: busy with a task, counted as alive");
    EXPECT_GE(busyChecks, 5u);
    // No query went out between the chunks of the read.
    const auto requests = computer.requests();
    // These start values make the ASSERT_LT below fail when no request matches, so the loop after
    // it cannot pass by checking nothing.
    std::size_t first = requests.size(), last = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The chunks start at 0x200, 0x278, 0x2F0 and 0x368, so their high address byte is 2 or 3;
        // this leaves out reads of lower addresses, such as the serial number at 36.
        if (requests[i].id == 5 && requests[i].data.size() == 3 && requests[i].data[0] >= 2) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last);
    for (std::size_t i = first; i <= last; ++i) EXPECT_EQ(5, requests[i].id);
    EXPECT_EQ(0u, reports.count(false));
    EXPECT_TRUE(DeviceManager::appInstance()->hasActiveDevice(found));
}

TEST_F(SerialDiscovery, AnAcwComputerIsFoundOnItsOwnLineSettings) {
    LogCapture log;
    SimAcwDevice computer(12, 3, {0x12, 0x34, 0x05, 0x09});
    computer.setProfiles({Bytes(40, 0x61)});
    SimSerialEndpoint line(computer);
    adapters.plug(line.slavePath());
    Parley::SerialPort::Timing quick;
    // Replaces the port's sleeps with nothing, so the test does not spend time on them.
    quick.sleep = [](std::chrono::milliseconds) {};
    load({row("Test ACW", TestAcwComputer::kClassName, "Any", lineOptions("2400", "odd", "ACW"),
              "AcwHost", "ACWProt", "ACW")},
         quick);
    start();
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }, kLong));
    const std::shared_ptr<EndDevice> found = reports.last(true).device;
    EXPECT_EQ("ACW", found->getName());
    EXPECT_EQ("18520509", found->getSerialNumber());
    EXPECT_EQ("12.0.0", found->getHardwareVersionStr());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "taskQueryDevice: found a MAMBA"));
    // The raw pointer is borrowed from found, which has to stay in scope while it is used.
    auto* acw = dynamic_cast<AcwEndDevice*>(found.get());
    ASSERT_TRUE(acw);
    std::vector<std::uint8_t> profile(AcwEndDevice::kProfileCapacity);
    int status = 0;
    EXPECT_EQ(40u, acw->readFirstProfile(profile.data(), status));
    // The simulator holds a single 40-byte profile, so the next read returns 0 to mark the end.
    EXPECT_EQ(0u, acw->readNextProfile(profile.data(), status));
}

namespace {

// Zero bytes on a line at 218 a second until stopped, sent as a line of that rate delivers
// them (a few every 10 ms): five zeros make a complete ACW reply.
class ZeroStream {
public:
    // The rate follows from the row's line settings: 2400 baud divided by 11 bits per byte (start,
    // 8 data, parity, stop) is about 218. The thread uses the endpoint by reference, so the
    // endpoint must outlive this object.
    explicit ZeroStream(SimSerialEndpoint& line)
        : mThread([this, &line] {
              const auto start = std::chrono::steady_clock::now();
              std::unique_lock<std::mutex> lock(mMutex);
              // The wait releases the mutex, which lets sent() and the destructor in between
              // ticks; it returns true, ending the loop, once mStopped is set.
              while (!mStop.wait_for(lock, 10ms, [this] { return mStopped; })) {
                  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                  // Computed from the total elapsed time and not per tick, so rounding and late
                  // wake-ups do not add up: 10 ms gives 2 bytes, 100 ms gives 21, 1000 ms gives
                  // 218.
                  const std::size_t due = static_cast<std::size_t>(ms) * 218 / 1000;
                  // mSent moves on only when the injection succeeds; otherwise the same bytes are
                  // still due at the next tick.
                  if (due > mSent && line.inject(Bytes(due - mSent, 0))) mSent = due;
              }
          }) {}
    ~ZeroStream() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Set under the mutex so that the thread cannot miss it between testing the flag and
            // going to sleep. The join then has to finish before the members are destroyed.
            mStopped = true;
        }
        mStop.notify_all();
        mThread.join();
    }
    std::size_t sent() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }

private:
    std::mutex mMutex;
    std::condition_variable mStop;
    bool mStopped = false;
    std::size_t mSent = 0;
    // Declared last because members are built in order: the thread starts at once and uses the
    // mutex, condition variable and counters above.
    std::thread mThread;
};

}  // namespace

// The ACW row takes any adapter, and its query runs on the discovery thread: on a line that
// streams zeros, every poll returns within its wait and the query ends by its time-out, so an
// ACW computer plugged in while the query is under way is found, the zeros still streaming,
// and the streaming line is never taken for a device.
TEST_F(SerialDiscovery, ASecondDeviceIsFoundWhileAnAcwLineStreamsZeros) {
    SimAcwDevice silent(12, 3, {0, 0, 0, 0});
    silent.setSilent(true);
    SimSerialEndpoint streaming(silent);
    ASSERT_FALSE(streaming.slavePath().empty());
    // Declared after the endpoint, so it is destroyed first and its thread has ended before the
    // line goes away.
    ZeroStream zeros(streaming);
    SimAcwDevice computer(12, 3, {0x12, 0x34, 0x05, 0x09});
    computer.setProfiles({Bytes(40, 0x61)});
    SimSerialEndpoint line(computer);
    ASSERT_FALSE(line.slavePath().empty());
    adapters.plug(streaming.slavePath());
    Parley::SerialPort::Timing quick;
    quick.sleep = [](std::chrono::milliseconds) {};
    load({row("Test ACW", TestAcwComputer::kClassName, "Any", lineOptions("2400", "odd", "ACW"),
              "AcwHost", "ACWProt", "ACW")},
         quick);
    start();
    // The query is under way on the streaming line.
    ASSERT_TRUE(waitFor([&] { return streaming.received() > 0; }, kLong));
    // Taken before the second adapter appears; the later, higher count shows that the zeros kept
    // coming while the second computer was being found.
    const std::size_t streamedBefore = zeros.sent();
    adapters.plug(line.slavePath());

    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }, kLong));
    EXPECT_EQ("18520509", reports.last(true).device->getSerialNumber());
    EXPECT_GT(line.received(), 0u);
    EXPECT_GT(zeros.sent(), streamedBefore);
    // The streaming line is asked again and still gives no device.
    const std::size_t asked = streaming.received();
    // More bytes received than before means that the host has queried the streaming line again, so
    // the counts below are checked after a further attempt and not just after the first.
    ASSERT_TRUE(waitFor([&] { return streaming.received() > asked; }, kLong));
    EXPECT_EQ(1u, reports.count(true));
    EXPECT_EQ(0u, reports.count(false));
}

// The simulator's computers also answer on the catalogue's network rows.
TEST_F(SerialDiscovery, ACspComputerOnANetworkRowIsFound) {
    SimCspDevice computer(28, 1, 1, 1);  // QM
    // The bytes read as 00, 00, 16, 32, and the leading zeros are dropped, which gives "1632".
    computer.setEeprom(36, {0, 0, 0x10, 0x20});
    legacysim::SimNspEndpoint endpoint(computer);
    // Port 0 lets the system pick a free port; listening comes before load() because the row needs
    // the resulting number from port().
    ASSERT_TRUE(endpoint.listen(0));
    load({row("Test QM", TestCspComputer::kClassName, "", ptree(), "CspHost", "CSP", "QM",
              endpoint.port())});
    start();
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }, kLong));
    EXPECT_EQ("QM", reports.last(true).device->getName());
    EXPECT_EQ("1632", reports.last(true).device->getSerialNumber());
}

}  // namespace
