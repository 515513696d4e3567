/*
 * Checks the worker that runs a device's jobs on threads of their own, the record a device keeps
 * of its connection and information, and the texts of the enumerations. The worker tests drive a
 * minimal subclass through its connection and busy states, then destroy it while a job is running,
 * waiting or holding its last owner. The record tests give JSON bodies to a device built without a
 * task manager, middleware or connector and read back what it made of them. The last test hangs a
 * recording node below a tree's root to catch the library entry a device writes when it connects.
 */
#include "core/common/ThreadReaper.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/ConnectingDevices.h"
#include "resources/devices/Device.h"

#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using namespace KDX;
using ltjson::Json;

namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller still gets
// the value the parser returned.
Json parse(const std::string& text) {
    std::string error;
    auto json = Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return json;
}

// The weak pointers are empty, so the device has nothing around it to call. The serial argument
// does not stand in for one missing from the body, as the test of serials shows.
std::shared_ptr<Device> makeDevice(const std::string& body, const std::string& serial = "S1") {
    return std::make_shared<Device>(serial, nullptr, std::weak_ptr<TaskManager>(),
                                    std::weak_ptr<LT::LatticeBase>(),
                                    std::weak_ptr<DeviceConnector>(), parse(body));
}

class Worker : public DeviceWorker {
public:
    // As a device does: its jobs call it, so they end before any of it goes.
    ~Worker() override {
        waitForJobs();
        // Called in the destructor's body because the function is a member and is gone once the
        // body ends.
        if (ended) ended();
    }
    // Told at the end of the destructor, once the jobs have ended or been handed over.
    std::function<void()> ended;
    bool connected() override { return true; }
    void resetDeviceConnection(const std::string&) override {}
};

// Each row gives a starting state and what three separate calls make of it; the state is set again
// before each call, so their effects do not add up. kNoWakeUp resists all three, and
// resetIfTimeout changes nothing but kTimedOut.
TEST(DeviceWorkerTest, ConnectionStateTransitions) {
    using CS = DeviceWorker::ConnectionState;
    struct Case {
        CS from;
        CS afterClear;   // clearExpectStateChange
        CS afterReset;   // resetIfTimeout
        CS afterWakeUp;  // tryWakeUp
        // True for kReady and also for kExpectStateChange, since a device about to change state
        // still counts as connected.
        bool checked;    // isConnectedAndSanityChecked
    };
    const Case cases[] = {
        {DeviceWorker::kWaiting, DeviceWorker::kWaiting, DeviceWorker::kWaiting,
         DeviceWorker::kReady, false},
        {DeviceWorker::kReady, DeviceWorker::kReady, DeviceWorker::kReady, DeviceWorker::kReady,
         true},
        {DeviceWorker::kTimedOut, DeviceWorker::kTimedOut, DeviceWorker::kReady,
         DeviceWorker::kReady, false},
        {DeviceWorker::kExpectStateChange, DeviceWorker::kReady, DeviceWorker::kExpectStateChange,
         DeviceWorker::kReady, true},
        {DeviceWorker::kNoWakeUp, DeviceWorker::kNoWakeUp, DeviceWorker::kNoWakeUp,
         DeviceWorker::kNoWakeUp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        Worker worker;
        worker.setConnectionState(c.from);
        EXPECT_EQ(c.checked, worker.isConnectedAndSanityChecked());
        worker.clearExpectStateChange();
        EXPECT_EQ(c.afterClear, worker.getConnectionState());
        worker.setConnectionState(c.from);
        worker.resetIfTimeout();
        EXPECT_EQ(c.afterReset, worker.getConnectionState());
        worker.setConnectionState(c.from);
        worker.tryWakeUp();
        EXPECT_EQ(c.afterWakeUp, worker.getConnectionState());
    }
}

TEST(DeviceWorkerTest, WaitForStateChangeReturnsReadyOrTimesOut) {
    Worker worker;
    // A new worker is ready, so the call returns at once even with no time to wait.
    EXPECT_EQ(DeviceWorker::kReady, worker.waitForStateChange(0));

    worker.setConnectionState(DeviceWorker::kWaiting);
    EXPECT_EQ(DeviceWorker::kTimedOut, worker.waitForStateChange(0));
    // The timeout is stored as well as returned, so later callers see it until a reset or a
    // wake-up.
    EXPECT_EQ(DeviceWorker::kTimedOut, worker.getConnectionState());

    // A wake-up from another thread ends the wait early.
    worker.setConnectionState(DeviceWorker::kWaiting);
    // The async policy is needed: a deferred call would make wait_for report deferred each time,
    // and the loop below would not end.
    auto waited = std::async(std::launch::async, [&] { return worker.waitForStateChange(60); });
    // Waking repeatedly, not once, means that it does not matter whether the other thread has
    // reached its wait yet.
    while (waited.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        worker.tryWakeUp();
    }
    EXPECT_EQ(DeviceWorker::kReady, waited.get());
}

// Testing for the expected state and setting the new one must be a single step. If they were two,
// several threads could see kIdle before one of them wrote kReserved, and more than one would win.
TEST(DeviceWorkerTest, BusyReservationIsOneStep) {
    Worker worker;
    EXPECT_TRUE(worker.changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kReserved));
    EXPECT_FALSE(worker.changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kReserved));
    EXPECT_EQ(DeviceWorker::kReserved, worker.getWorkerState());

    // Many threads race for an idle worker: exactly one wins.
    worker.setWorkerState(DeviceWorker::kIdle);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (worker.changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kReserved)) ++winners;
        });
    }
    // The count is final only once all eight threads have been joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, winners.load());
}

TEST(DeviceWorkerTest, JobsRunOnTheirOwnThreadsAndFinishedOnesArePruned) {
    Worker worker;
    std::atomic<int> runs{0};
    for (int i = 0; i < 5; ++i) {
        const auto answer =
            worker.startWorking(DeviceWorker::kEphemerisUpdate, [&](DeviceWorker& w) {
                ++runs;
                w.setWorkerState(DeviceWorker::kIdle);
            });
        // The answer is ACCEPTED, not OK, because the call returns without waiting for the job's
        // result.
        EXPECT_EQ(ACCEPTED, answer.status());
        ASSERT_TRUE(testsupport::waitFor([&] { return runs.load() == i + 1; }));
    }
    // Each start joined the jobs that had ended before it.
    ASSERT_TRUE(testsupport::waitFor([&] {
        // Ended threads are joined when a job is started, so each poll starts an empty one to
        // trigger that. The limit is 2 because the thread just started and one still ending may
        // both be counted.
        worker.startWorking(DeviceWorker::kIdle, {});
        return worker.jobThreads() <= 2;
    }));
}

TEST(DeviceWorkerTest, AJobStartedIdleLeavesTheOwnersStateAlone) {
    Worker worker;
    ASSERT_TRUE(worker.changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kReserved));
    std::promise<void> release;
    // A shared future can be copied into the job, where a plain one could only be moved.
    auto released = release.get_future().share();
    std::atomic<int> seen{-1};
    // Starting with kIdle does not write the worker's state, so the reservation made above still
    // holds inside the job. The future is captured by value because the job may outlast the locals
    // declared after the worker; the worker goes last and waits for it.
    worker.startWorking(DeviceWorker::kIdle, [&, released](DeviceWorker& w) {
        seen = w.getWorkerState();
        released.wait();
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return seen.load() != -1; }));
    EXPECT_EQ(DeviceWorker::kReserved, seen.load());
    // Nobody else takes the device while the job runs.
    EXPECT_FALSE(worker.changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kFirmwareUpdate));
    EXPECT_EQ(DeviceWorker::kReserved, worker.getWorkerState());
    // Without this the worker's destructor would wait for the job for ever.
    release.set_value();
}

TEST(DeviceWorkerTest, DestructionWaitsForARunningJob) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto worker = std::make_unique<Worker>();
    worker->startWorking(DeviceWorker::kFirmwareUpdate, [&, released](DeviceWorker&) {
        released.wait();
        finished = true;
    });
    // The destructor blocks, so it runs on another thread; still being busy after 50 ms shows that
    // it is waiting for the job. Once released, get() returns after the destructor has, and
    // finished must be set by then.
    auto destroyed = std::async(std::launch::async, [&] { worker.reset(); });
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(50)));
    release.set_value();
    destroyed.get();
    EXPECT_TRUE(finished);
}

TEST(DeviceWorkerTest, DestructionStopsTheWaitsOfARunningJob) {
    auto worker = std::make_unique<Worker>();
    // A ready worker would return from waitForStateChange at once, so it has to be waiting for the
    // stop to have something to cut short.
    worker->setConnectionState(DeviceWorker::kWaiting);
    std::atomic<bool> started{false};
    // Both results start with values the job must overwrite, so a job that skipped a step would be
    // noticed.
    std::atomic<int> state{-1};
    std::atomic<bool> paused{true};
    worker->startWorking(DeviceWorker::kFirmwareUpdate, [&](DeviceWorker& w) {
        started = true;
        state = w.waitForStateChange(40);
        paused = w.pause(std::chrono::seconds(40));
    });
    // The worker must not be destroyed before the job runs, or there would be no wait to
    // interrupt.
    ASSERT_TRUE(testsupport::waitFor([&] { return started.load(); }));
    const auto begin = std::chrono::steady_clock::now();
    worker.reset();
    // Far below the 40 seconds of the pause, so passing means that the wait was cut short and did
    // not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(DeviceWorker::kTimedOut, state.load());
    EXPECT_FALSE(paused.load());
}

TEST(DeviceWorkerTest, StopHooksRunOnceOnTheStopAndNeverAfterTheirHandleWent) {
    Worker worker;
    int held = 0;
    int dropped = 0;
    // The hook lasts as long as its handle, so the handle is kept in a variable; one that is reset
    // before the stop takes its hook with it.
    const DeviceWorker::StopHook keep = worker.onStop([&] { ++held; });
    DeviceWorker::StopHook drop = worker.onStop([&] { ++dropped; });
    drop.reset();
    worker.stopJobs();
    // The second stop must not run the hook again, which is why held is 1 and not 2.
    worker.stopJobs();
    EXPECT_EQ(1, held);
    EXPECT_EQ(0, dropped);
    // A job that starts waiting after the stop is told at once.
    int late = 0;
    const DeviceWorker::StopHook after = worker.onStop([&] { ++late; });
    EXPECT_EQ(1, late);
}

TEST(DeviceWorkerTest, AJobHoldingTheLastOwnerEndsWithoutJoiningItself) {
    auto worker = std::make_shared<Worker>();
    std::atomic<bool> gone{false};
    worker->ended = [&gone] { gone = true; };
    std::promise<void> go;
    auto started = go.get_future().share();
    worker->startWorking(DeviceWorker::kEphemerisUpdate,
                         [owner = worker, started](DeviceWorker&) { started.wait(); });
    // The job is still blocked on its future, so its captured copy is certain to be the last owner
    // once this one goes.
    worker.reset();
    go.set_value();
    // The job's end drops the last owner on the job's own thread, which the destructor hands
    // to the reaper (the owner's expiry comes before that); the reaper then joins it.
    EXPECT_TRUE(testsupport::waitFor([&] { return gone.load(); }));
    // The destructor calls ended after waitForJobs, so by the time gone is set the thread is
    // already with the reaper and joinAll finds it. Had the destructor joined the thread it was
    // running on, the thread would have waited for itself.
    Util::ThreadReaper::instance().joinAll();
    EXPECT_EQ(0u, Util::ThreadReaper::instance().pending());
}

TEST(DeviceRecordTest, ValidationBuildsTheConnectionByType) {
    struct Case {
        const char* body;
        bool valid;
        // Differs from valid in the last row alone, where validate fails and the device is kept
        // all the same.
        bool accepted;
        LT::ConnectionType type;
        // In the first row the members stand beside the serial with no Connection object, and
        // those not given are filled in, such as 0 data bits and 1.0 stop bits.
        const char* connection;
    };
    const Case cases[] = {
        {R"({"Serial":"S1","Type":"UART","PortName":"/dev/x","BaudRate":115200})", true, true,
         LT::ConnectionType::SerialPort,
         R"({"BaudRate":115200,"DataBits":0,"FlowControl":"","Parity":"","PortName":"/dev/x","StopBits":1.0,"Type":"UART"})"},
        {R"({"Serial":"S1","Connection":{"Type":"TCP","Port":"10.0.0.1:7000"}})", true, true,
         LT::ConnectionType::Tcp, R"({"Address":"10.0.0.1","Port":7000,"Type":"TCP"})"},
        {R"({"Serial":"S1","Connection":{"Type":"UDP","Address":"h","Port":9}})", true, true,
         LT::ConnectionType::Udp, R"({"Address":"h","Port":9,"Type":"UDP"})"},
        {R"({"Serial":"S1","Connection":{"Type":"TCP","Port":"10.0.0.1:"}})", false, false,
         LT::ConnectionType::Tcp, R"({"Type":"TCP"})"},
        {R"({"Serial":"S1","Connection":{"Type":"TCP","Port":"7000"}})", false, false,
         LT::ConnectionType::Tcp, R"({"Type":"TCP"})"},
        {R"({"Serial":"S1","Connection":{"Type":"tcp","Port":"10.0.0.1:7000"}})", true, true,
         LT::ConnectionType::Unknown, R"({"Type":"tcp"})"},
        {R"({"Serial":"S1","Connection":{"Type":"BLE","UUID":"u-1"}})", true, true,
         LT::ConnectionType::Ble, R"({"Type":"BLE","UUID":"u-1"})"},
        {R"({"Serial":"S1","Connection":{"Type":"AUTO","PortName":"p"}})", true, true,
         LT::ConnectionType::UsbCdcSerial, R"({"PortName":"p","Type":"AUTO"})"},
        {R"({"Serial":"S1","DeviceInfo":{"Name":"W"},"Connection":{"Type":"Legacy","UUID":"x"}})",
         true, true, LT::kLegacyConnection, R"({"Type":"Legacy","UUID":"x"})"},
        // A legacy device without a name is logged but kept.
        {R"({"Serial":"S1","DeviceInfo":{},"Connection":{"Type":"Legacy"}})", false, true,
         LT::kLegacyConnection, R"({"Type":"Legacy"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Built from an empty body, so whatever the device holds afterwards came from the body
        // being validated.
        const auto device = makeDevice("{}");
        EXPECT_EQ(c.valid, device->validate(parse(c.body)));
        EXPECT_EQ(c.accepted, device->accepted());
        // True also in the rows where validate fails: they all have a serial, and the next test
        // shows a device without one as not valid.
        EXPECT_TRUE(device->valid());
        EXPECT_EQ(c.type, device->getType());
        // Member order is not significant: compare as maps.
        EXPECT_EQ(parse(c.connection).map_items(), device->getConnectionInfo().map_items());
    }
}

TEST(DeviceRecordTest, SerialsComeFromTheBodyOrItsDeviceInformation) {
    EXPECT_EQ("V",
              Device::validateSerial(parse(R"({"Serial":"","DeviceInfo":{"SerialVisible":"V"}})")));
    EXPECT_EQ(
        "I", Device::validateSerial(parse(R"({"DeviceInfo":{"Serial":"I","SerialVisible":"V"}})")));
    EXPECT_EQ("", Device::validateSerial(parse(R"({"DeviceInfo":{}})")));
    EXPECT_EQ("", Device::validateSerial(parse("[]")));
    // Without a serial the rest is not taken over either: the type stays Unknown although the body
    // says UART.
    const auto none = makeDevice(R"({"Type":"UART"})");
    EXPECT_FALSE(none->valid());
    EXPECT_EQ("", none->getSerial());
    EXPECT_EQ(LT::ConnectionType::Unknown, none->getType());

    // The longest serial allowed has 64 characters; the last one in the refused list has 65.
    for (const char* good :
         {"a", "AB_12-x", "0123456789012345678901234567890123456789012345678901234567890123"}) {
        EXPECT_TRUE(Device::isSafeSerial(good)) << good;
    }
    // A serial becomes part of paths such as DevicesLibrary/S1, where a slash, a question mark or
    // a percent sign would change which node is addressed.
    for (const char* bad : {"", "a b", "../x", "a/b", "a?b", "a%2F", "KDX/Devices",
                            "01234567890123456789012345678901234567890123456789012345678901234"}) {
        EXPECT_FALSE(Device::isSafeSerial(bad)) << bad;
    }
}

TEST(DeviceRecordTest, DataUpdateAndConnectionTimes) {
    const auto device = makeDevice(R"({"Serial":"S1","DeviceInfo":{},"Type":"USB","Mode":5})");
    auto data = device->getData();
    // Empty device information is given out as null, and a Mode beside the serial does not reach
    // the data.
    EXPECT_EQ(Json::NUL, data["DeviceInfo"].type());
    EXPECT_FALSE(data["Connected"].bool_value());
    EXPECT_EQ(Json::NUL, data["LastConnectedTime"].type());
    EXPECT_EQ(Json::NUL, data["Mode"].type());

    device->setConnected(false, nullptr);
    const std::string gone = device->getData()["LastDisconnectedTime"].string_value();
    // The text depends on the clock, so its length is checked here and its value is just compared
    // with itself later.
    EXPECT_EQ(19u, gone.size()) << gone;
    // An update without the time keeps it; an empty one changes nothing.
    EXPECT_TRUE(device->update(parse(R"({"Serial":"S1","DeviceInfo":{"Name":"N"},"Type":"USB"})")));
    EXPECT_EQ(gone, device->getData()["LastDisconnectedTime"].string_value());
    EXPECT_EQ("N", device->getData()["DeviceInfo"]["Name"].string_value());
    EXPECT_TRUE(device->update(parse("{}")));
    EXPECT_EQ("N", device->getDeviceInfo()["Name"].string_value());

    // Merges into the information already there, so sw is added and the name stays. It also marks
    // the device connected, although it was set disconnected above.
    device->updateInfo({{"sw", Json("1.2.3")}});
    data = device->getData();
    EXPECT_TRUE(data["Connected"].bool_value());
    EXPECT_EQ("1.2.3", data["DeviceInfo"]["sw"].string_value());
    EXPECT_EQ("N", data["DeviceInfo"]["Name"].string_value());
    EXPECT_TRUE(device->connected());
}

TEST(DeviceRecordTest, LumiframeIsTheExactCompatibilityIdC) {
    for (const auto& c : std::vector<std::pair<const char*, bool>>{
             {R"({"Serial":"S","DeviceInfo":{"hwCompatibilityId":"C"}})", true},
             {R"({"Serial":"S","DeviceInfo":{"hwCompatibilityId":"c"}})", false},
             {R"({"Serial":"S","DeviceInfo":{"hwCompatibilityId":"C "}})", false},
             {R"({"Serial":"S"})", false}}) {
        EXPECT_EQ(c.second, makeDevice(c.first)->isLumiframe()) << c.first;
    }
}

TEST(DeviceRecordTest, EnumerationTextsReadExactly) {
    // Each value is written as text and read back. Values 0 to 7 must return as themselves, while
    // 8 comes back as Unknown.
    for (unsigned v = 0; v <= 8; ++v) {
        const auto type = static_cast<LT::ConnectionType>(v);
        std::ostringstream out;
        out << type;
        // Starts as something other than Unknown, so a read that leaves it untouched cannot pass
        // for an unknown text.
        LT::ConnectionType back = LT::ConnectionType::SerialPort;
        std::istringstream(out.str()) >> back;
        EXPECT_EQ(v == 8 ? LT::ConnectionType::Unknown : type, back) << out.str();
    }
    // A number outside the enumeration still gets a text, so writing one to a stream or log is
    // defined.
    EXPECT_EQ("UNKNOWN", LT::toText(static_cast<LT::ConnectionType>(9)));
    EXPECT_EQ(LT::ConnectionType::Unknown, LT::connectionTypeFromText("uart"));
    EXPECT_EQ("UNKNOWN", toText(Device::UNKNOWN));
    EXPECT_EQ(Device::BSL, deviceStateFromText("BSL"));
    EXPECT_EQ(Device::UNKNOWN, deviceStateFromText("bsl"));
    EXPECT_EQ("Unknown", toText(ConnectingDevices::Unknown));
    EXPECT_EQ(ConnectingDevices::FinishConnect, connectingStateFromText("FinishConnect"));
    EXPECT_EQ(ConnectingDevices::Unknown, connectingStateFromText("finishconnect"));
}

// The library node below a tree's root: records the entries put to it.
class Library : public ServerNode<JsonPTreeBody> {
public:
    Library() : ServerNode("DevicesLibrary", nullptr) {}
    std::vector<std::pair<std::string, boost::property_tree::ptree>> puts;
    // What put answers. Anything but OK also carries the text "full", which the refusal at the end
    // of the last test looks for.
    Status answer = OK;

protected:
    using ServerNode<JsonPTreeBody>::put;
    // Overriding one put would hide the base's other overloads, so the using declaration brings
    // them back.
    Response put(const Header& header, const boost::property_tree::ptree& body) override {
        puts.emplace_back(header.mUri, body);
        return Response::makeError(answer, answer == OK ? "" : "full");
    }
};

// An entry needs a variant that is not empty, a product other than the application loader and a
// connection that is not a legacy one. Each of the three unwritten rows breaks one of these and
// meets the other two.
TEST(DeviceRecordTest, TheLibraryEntryIsWrittenOnlyForNamedApplicationDevices) {
    struct Case {
        const char* info;
        const char* type;
        bool written;
    };
    const Case cases[] = {
        {R"({"productName":"Trail 5","variant":"V","hwCompatibilityId":"C","Mode":5})", "USB",
         true},
        {R"({"productName":"Application Loader","variant":"V"})", "USB", false},
        {R"({"productName":"Trail 5","variant":""})", "USB", false},
        {R"({"productName":"Trail 5","variant":"V","Name":"N"})", "Legacy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        auto root = std::make_shared<Node>();
        auto library = std::make_shared<Library>();
        root->createChild(library);
        const auto device = makeDevice(std::string(R"({"Serial":"S1","Type":")") + c.type +
                                       R"(","DeviceInfo":)" + c.info + "}");
        device->setConnected(true, root);
        // Read straight after setConnected, so the entry has to be written within that call and
        // not by a job later.
        ASSERT_EQ(c.written ? 1u : 0u, library->puts.size());
        if (!c.written) continue;
        const auto& entry = library->puts.front();
        // The path is relative to the root and ends in the serial, so each device has an entry of
        // its own.
        EXPECT_EQ("DevicesLibrary/S1", entry.first);
        EXPECT_EQ("Trail 5", entry.second.get<std::string>("Name"));
        EXPECT_EQ("V", entry.second.get<std::string>("Model"));
        EXPECT_EQ("C", entry.second.get<std::string>("HwVersion"));
        // The information names no software version, so the entry carries this default. The dot is
        // the property tree's path separator: SwVersion lies inside Descriptors.
        EXPECT_EQ("0.0.1", entry.second.get<std::string>("Descriptors.SwVersion"));
        // Taken from the Mode in the device information, and readable as a number.
        EXPECT_EQ(5, entry.second.get<int>("LastKnownState"));
    }

    // A refusal is logged with the library's own text.
    testsupport::LogCapture log;
    auto root = std::make_shared<Node>();
    auto library = std::make_shared<Library>();
    // The refusal must reach the log with both its number, 409, and the library's text, and must
    // not throw out of setConnected.
    library->answer = CONFLICT;
    root->createChild(library);
    makeDevice(R"({"Serial":"S1","Type":"USB","DeviceInfo":{"productName":"P","variant":"V"}})")
        ->setConnected(true, root);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "DevicesLibrary returned 409, \"full\""));
}

}  // namespace
