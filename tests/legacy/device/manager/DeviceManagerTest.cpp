/*
 * Runs the device manager's worker thread against simulated serial ports and watches which devices
 * it finds, keeps and reports lost. The port descriptions in SerialHost travel through the matched
 * rule to the creator, which turns each into the kind of a SerialDevice, and the kind decides how
 * that device answers the liveness questions. The tests change the port list or block the worker
 * at a chosen point, then wait for the effect. State shared with the worker is guarded by the
 * mutex of the host or of the gate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "core/common/FatalError.h"
#include "legacy/device/base/EndDeviceTestSupport.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/base/ParleyTestSupport.h"
#include "legacy/parley/base/PortHost.h"
#include "legacy/parley/base/ProtocolHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/ports/SerialPortInfo.h"
#include "support/LogCapture.h"

using namespace discoverytest;
using namespace std::chrono_literals;
using Parley::PortManager;

namespace {

// Serial-like ports named by their descriptions; counts the discovery passes and can hold one.
class SerialHost : public Parley::PortHost {
public:
    SerialHost() : PortHost(Parley::PORT_TYPE_SERIAL) {}
    // The pass is counted before it may block, so a held pass is already included in passCount.
    // Waiting gives up the mutex, which lets the test read the counters or edit the port list
    // meanwhile; the list is read after the wait, so such an edit takes effect in the same pass.
    void getAvailablePorts(Parley::PortInfoArray& ports) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++passes;
        // The kernel id is stored because it names the thread's directory under /proc/self/task,
        // which a std::thread::id does not.
        workers.insert(static_cast<long>(::syscall(SYS_gettid)));
        inPass = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !holdPass; });
        inPass = false;
        for (const std::string& description : present)
            ports.push_back(
                std::make_shared<Parley::SerialPortInfo>("/dev/" + description, description));
    }
    std::shared_ptr<Parley::IPort> createPort(const Parley::PortInfo* info) override {
        return std::make_shared<parleytest::MemoryPort>(info);
    }
    void deletePort(std::shared_ptr<Parley::IPort>) override {}

    int passCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return passes;
    }
    // The threads that ran discovery passes, by their kernel ids.
    std::set<long> workerIds() {
        std::lock_guard<std::mutex> guard(mutex);
        return workers;
    }
    // One condition variable serves both directions, the worker waiting for holdPass to clear and
    // the test waiting for inPass, so all waiters are woken and each checks its own predicate.
    void hold(bool on) {
        std::lock_guard<std::mutex> guard(mutex);
        holdPass = on;
        changed.notify_all();
    }
    // Meant for use after hold(true): without a hold, inPass is set only for a moment and can be
    // missed. Gives false after 20 seconds.
    bool waitInPass() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return inPass; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> present;
    int passes = 0;
    std::set<long> workers;
    bool inPass = false;
    bool holdPass = false;
};

// Holds the start of a "slow" device until opened.
struct StartGate {
    // Once released the gate stays open, so a later device passes through without waiting.
    void enter() {
        std::unique_lock<std::mutex> lock(mutex);
        starting = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool waitStarting() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return starting; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool starting = false;
    bool open = false;
};
// Not owned. It is set before the worker starts and cleared after the worker has been stopped, as
// SerialDevice::start reads it without a lock.
StartGate* gStartGate = nullptr;

// A device whose liveness answers follow its port's description: "alive", "silent" (timed out
// and not answering), "busy" (timed out but answering), "internal", or "slow" (held while it
// starts).
class SerialDevice : public devicetest::PlainDevice {
public:
    SerialDevice(std::shared_ptr<Parley::ProtocolHost> host, std::string kind)
        : PlainDevice(std::move(host)), mKind(std::move(kind)) {}
    void start() override {
        if (mKind == "slow" && gStartGate != nullptr) gStartGate->enter();
    }
    // The value has to agree with the device element in the host match of the fixture's catalogue,
    // or the entry would not accept the device.
    bool createMatchTree(ptree& tree) override {
        tree.put("device", "Serial");
        return true;
    }
    // "silent" is compared as a prefix so that several ports, such as silent1 and silent2, can
    // share the behaviour and still have names of their own. "busy" reports a timeout here but
    // stays alive, so a timeout alone must not cost a device its place.
    bool isTimeouted() override { return mKind.rfind("silent", 0) == 0 || mKind == "busy"; }
    bool isAlive() override { return mKind.rfind("silent", 0) != 0; }
    bool isRealDevice() override { return mKind != "internal"; }
    std::string getName() override { return mKind; }

private:
    std::string mKind;
};

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        PortManager::appInstance()->addPortHost(host);
        // Runs for each test, but the factory keeps the first registration of a name. The creator
        // therefore captures nothing from the fixture and stays valid for later tests.
        DeviceFactory::appInstance()->addDeviceClass(
            "Serial",
            [](const std::shared_ptr<Parley::ProtocolHost>& protocolHost,
               DeviceInfoCache&) -> std::unique_ptr<EndDevice> {
                const auto rule = protocolHost->getPort()->getMatchedPort();
                // The kind has to be the port's own description, such as "busy"; a missing one
                // gives an empty kind, which is alive, real and not timed out.
                const std::string kind = rule->getMatchTree().get<std::string>("description", "");
                return std::make_unique<SerialDevice>(protocolHost, kind);
            });
        // One row serves all the tests, so its description "Any" has to admit ports called
        // "alive", "slow" or "silent1" alike.
        std::istringstream catalogue(R"(<devices>
            <device name="Serial device" type="Serial">
                <port type="SERIAL"><match><type>serial</type><description>Any</description></match></port>
                <host type="ProtocolHost"><match><device>Serial</device></match></host>
                <protocols/>
            </device></devices>)");
        manager->init(catalogue);
        manager->mFoundCallback = &Reports::found;
        manager->mpFoundUserData = &reports;
        manager->mLostCallback = &Reports::lost;
        manager->mpLostUserData = &reports;
        manager->setCycleInterval(5ms);
    }
    // A test that ends early may leave a pass held; it is let go first so that the worker is not
    // stuck in getAvailablePorts during the reset.
    void TearDown() override {
        host->hold(false);
        manager->reset();
    }

    std::shared_ptr<SerialHost> host = std::make_shared<SerialHost>();
    DeviceManager* manager = DeviceManager::appInstance();
    Reports reports;
};

}  // namespace

TEST_F(Manager, HaltParksTheWorkerAfterItsCycleAndStopEndsIt) {
    manager->stop();  // without start: nothing
    manager->start();
    manager->start();

    host->hold(true);
    ASSERT_TRUE(host->waitInPass());
    // Must return while the pass is still held, since this same thread lets the pass go
    // afterwards.
    manager->halt(true);
    const int halted = host->passCount();
    host->hold(false);
    // The cycle in progress completes; no other starts while halted.
    EXPECT_FALSE(waitFor([&] { return host->passCount() != halted; }, 300ms));
    manager->halt(false);
    // More than two further passes show that the cycle is running again, not just one leftover
    // pass.
    ASSERT_TRUE(waitFor([&] { return host->passCount() > halted + 2; }));
    // Every pass ran on one worker, however often it was started.
    const std::set<long> workers = host->workerIds();
    ASSERT_EQ(1u, workers.size());

    // Halting first makes stop deal with a parked worker, which has to be woken before it can be
    // joined.
    manager->halt(true);
    const auto stopping = std::chrono::steady_clock::now();
    manager->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_FALSE(manager->isRunning());
    // The worker is gone: joined, and (once the kernel has let it go) out of the process.
    const std::filesystem::path worker =
        "/proc/self/task/" + std::to_string(*workers.begin());
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(worker); }));
}

TEST_F(Manager, StopCutsThePauseShort) {
    // Replaces the 5 ms of the fixture. After the first pass the worker rests for an hour, so stop
    // can return within 5 seconds only by interrupting that rest.
    manager->setCycleInterval(1h);
    manager->start();
    ASSERT_TRUE(waitFor([&] { return host->passCount() == 1; }));
    const auto stopping = std::chrono::steady_clock::now();
    manager->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

namespace {

// Notes in which discovery pass each device was reported lost, and unplugs it.
struct Drops {
    static void lost(void* user, std::shared_ptr<EndDevice> device) {
        auto* self = static_cast<Drops*>(user);
        // Both vectors are filled under one lock, so once count() returns 2 the two pass numbers
        // are there as well. The same lock covers the port list, which the next pass reads.
        std::lock_guard<std::mutex> guard(self->host->mutex);
        self->passes.push_back(self->host->passes);
        auto& present = self->host->present;
        // A device's name equals its port's description. Removing that entry keeps the next pass
        // from finding the port again and adding a second device for it.
        const auto unplugged = std::find(present.begin(), present.end(), device->getName());
        if (unplugged != present.end()) present.erase(unplugged);
        self->names.push_back(device->getName());
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(host->mutex);
        return names.size();
    }
    SerialHost* host;
    std::vector<int> passes;
    std::vector<std::string> names;
};

}  // namespace

TEST_F(Manager, SilentSerialDevicesAreDroppedOnePerCycle) {
    testsupport::LogCapture log;
    Drops drops{host.get(), {}, {}};
    manager->mLostCallback = &Drops::lost;
    manager->mpLostUserData = &drops;
    host->present = {"alive", "busy", "internal"};
    manager->start();
    ASSERT_TRUE(waitFor([&] { return manager->getActiveDevices().size() == 3; }));
    EXPECT_EQ(2u, reports.count(true));  // the internal device is kept but not reported
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "DeviceManager: New device found! type=internal "));

    {
        std::lock_guard<std::mutex> guard(host->mutex);
        host->present = {"alive", "busy", "internal", "silent1", "silent2"};
    }
    ASSERT_TRUE(waitFor([&] { return drops.count() == 2; }));
    manager->stop();
    EXPECT_EQ((std::vector<std::string>{"silent1", "silent2"}), drops.names);
    // Both ports appear in the same pass, so consecutive numbers, for example 7 and 8, mean that a
    // cycle drops one silent device and leaves the other for the next.
    EXPECT_EQ(drops.passes[0] + 1, drops.passes[1]);
    std::vector<std::string> kept;
    for (const auto& device : manager->getActiveDevices()) kept.push_back(device->getName());
    EXPECT_EQ((std::vector<std::string>{"alive", "busy", "internal"}), kept);
    // Resetting reports the rest lost, which are gone from the lists afterwards.
    manager->reset();
    // The two silent devices plus "alive" and "busy" make four; "internal" goes without a report,
    // just as it came.
    EXPECT_EQ(4u, drops.count());
    EXPECT_TRUE(manager->getActiveDevices().empty());
}

// A port can be lost from its own thread (a link that breaks) while its new device starts: the
// loss is handled without waiting for the start, and the device is neither reported nor kept.
TEST_F(Manager, APortLostWhileItsDeviceStartsLeavesNoDeviceBehind) {
    testsupport::LogCapture log;
    StartGate gate;
    gStartGate = &gate;
    host->present = {"slow"};
    manager->start();
    ASSERT_TRUE(gate.waitStarting());
    {
        // The port is taken off the list before it is closed, or the next pass would find it again
        // and start another device.
        std::lock_guard<std::mutex> guard(host->mutex);
        host->present.clear();
    }
    std::atomic<bool> lost{false};
    // Closing runs on a thread of its own because it might block. The wait below ends before the
    // gate opens, so a handled loss cannot have waited for the device's start.
    std::thread breaks([&] {
        PortManager::appInstance()->closeAllPorts();
        lost = true;
    });
    const bool handled = waitFor([&] { return lost.load(); }, 10s);
    gate.release();
    breaks.join();
    EXPECT_TRUE(handled);
    // The worker notices the loss only after start returns. Waiting for its message makes the zero
    // counts below meaningful, as they would also hold before it got that far.
    ASSERT_TRUE(
        waitFor([&] { return log.has(LOG_LEVEL_DEBUG, "port lost while its device started"); }));
    manager->stop();
    gStartGate = nullptr;
    EXPECT_EQ(0u, reports.count(true));
    EXPECT_EQ(0u, reports.count(false));
    EXPECT_TRUE(manager->getActiveDevices().empty());
}

TEST(DeviceManagerCatalogue, UnreadableCatalogueIsAFatalError) {
    testsupport::LogCapture log;
    for (const char* path : {"", "/nonexistent/Devices.xml"}) {
        EXPECT_THROW(DeviceManager::appInstance()->init(std::string(path)), FatalError) << path;
    }
    // One message for each of the two paths. The stream below is read afterwards and lets the
    // parser's own exception through instead of a FatalError.
    EXPECT_EQ(2u, log.count(LOG_LEVEL_ERROR,
                            "DeviceManager: Exception catched when reading device mapping"));
    std::istringstream broken("<devices><device>");
    EXPECT_THROW(DeviceManager::appInstance()->init(broken),
                 boost::property_tree::xml_parser_error);
}
