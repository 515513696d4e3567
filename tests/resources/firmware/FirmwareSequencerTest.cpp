/*
 * Runs the firmware update steps against a fake flasher and a fake device worker and checks the
 * order of the calls they make, the answer they return and the errors they log. Both fakes write
 * into the one trace owned by the fixture, and the tests compare it as a single joined string.
 * What the fakes answer is queued before a step runs; once a queue is empty the flasher answers as
 * if all went well, while the worker's waits time out. A step is built and then called like a
 * function, and nothing reaches the fakes before that call.
 */
#include "resources/firmware/FirmwareSequencer.h"

#include "core/common/Settings.h"
#include "lattice/glue/Filesystem.h"
#include "resources/devices/DeviceWorker.h"
#include "resources/firmware/FirmwarePackage.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using KDX::Response;
using KDX::LT::Flasher;
using namespace KDX::LT::FirmwareSequencer;
using testsupport::LogCapture;

// Number of serial port resets a mode switch may make. The tests below pin its reading: absent
// gives one reset, a negative value none, and a huge one is cut to ten.
const char* const kResetKey = "firmwareUpdateConnectionResetAttempts";
// Put in front of the step's own error text, so it stands alone when the step had succeeded.
const std::string kLost = "Device disconnected during firmware update: ";

// Both fakes write what they are asked into one trace, so a test sees the order of the calls.
using Trace = std::vector<std::string>;

// Joins the entries with single spaces, so {"check", "update"} becomes "check update" and an empty
// trace becomes "". An expected order can then be written as one string, and a mismatch prints the
// whole sequence.
std::string join(const Trace& trace) {
    std::string out;
    for (const auto& t : trace) out += (out.empty() ? "" : " ") + t;
    return out;
}

// Holds the trace by reference, so the trace has to outlive it. Queued answers are used up in
// order and stay queued between steps, which is why tests that run several cases assign the queues
// anew for each one.
class FakeFlasher : public Flasher {
public:
    explicit FakeFlasher(Trace& trace) : mTrace(trace) {}

    int switchMode(Mode mode) override {
        mTrace.push_back(std::string("switch:") + KDX::LT::modeName(mode));
        // With 202 the step goes on to wait for the device; the tests queue 409 or 503 to get a
        // refusal, after which the mode is checked without a wait.
        return next(switchAnswers, 202);
    }
    int erase(EraseType type) override {
        mTrace.push_back(std::string("erase:") + KDX::LT::eraseTypeName(type));
        return eraseStatus;
    }
    Mode checkMode(Mode mode) override {
        mTrace.push_back("check");
        // Echoing the requested mode makes validation pass by default. A test that needs a failure
        // must queue a wrong mode for every check it expects, or the next check succeeds.
        return next(modes, mode);
    }
    Response flash(const std::string& path, std::shared_ptr<std::istream> stream,
                   std::uint64_t size, KDX::DeviceWorker*) override {
        mTrace.push_back("flash:" + path);
        // Reads the stream to its end and keeps the announced size apart from it, so a test can
        // tell a wrong size from wrong content.
        flashedBytes.assign(std::istreambuf_iterator<char>(*stream), {});
        flashedSize = size;
        return flashAnswer;
    }
    Response tryUpdatePeripherals(bool force, KDX::DeviceWorker*) override {
        mTrace.push_back(force ? "try:forced" : "try");
        return tryAnswer;
    }
    Response updatePeripherals(bool force, KDX::DeviceWorker*) override {
        mTrace.push_back(force ? "update:forced" : "update");
        return updateAnswer;
    }
    std::string getSerial() const override { return "SER1"; }

    std::deque<int> switchAnswers;  // then 202
    std::deque<Mode> modes;         // then the mode asked for
    int eraseStatus = 200;
    Response flashAnswer{KDX::OK, {}, {}, {}};
    Response tryAnswer{KDX::OK, {}, {}, {}};
    Response updateAnswer{KDX::OK, {}, {}, {}};
    std::string flashedBytes;
    std::uint64_t flashedSize = 0;

private:
    // Takes the front answer off the queue, or returns the fallback without touching an empty
    // queue.
    template <typename T>
    static T next(std::deque<T>& queue, T otherwise) {
        if (queue.empty()) return otherwise;
        T value = queue.front();
        queue.pop_front();
        return value;
    }

    Trace& mTrace;
};

class FakeWorker : public KDX::DeviceWorker {
public:
    explicit FakeWorker(Trace& trace) : mTrace(trace) {}

    // Not traced, so the expected traces say nothing of when or how often a step asks for the
    // connection.
    bool connected() override { return isConnected; }
    void resetDeviceConnection(const std::string& serial) override {
        mTrace.push_back("reset:" + serial);
    }
    void setConnectionState(ConnectionState state) override {
        mTrace.push_back("state" + std::to_string(state));
    }
    ConnectionState waitForStateChange(unsigned seconds) override {
        mTrace.push_back("wait" + std::to_string(seconds));
        // Returns at once in either case. The seconds are only recorded, so a time-out costs the
        // test no time.
        if (waits.empty()) return kTimedOut;
        const ConnectionState s = waits.front();
        waits.pop_front();
        return s;
    }

    bool isConnected = true;
    std::deque<ConnectionState> waits;  // then time-outs

private:
    Trace& mTrace;
};

class FirmwareSequencerTest : public ::testing::Test {
protected:
    // The settings are shared by the whole process, so a value left behind would change the number
    // of resets in the next test.
    void TearDown() override { Vellum::Settings::getSettings().erase(kResetKey); }

    // Declared before both fakes because they keep references to it; it is built first and
    // destroyed last.
    Trace trace;
    std::shared_ptr<FakeFlasher> flasher = std::make_shared<FakeFlasher>(trace);
    FakeWorker worker{trace};
};

TEST_F(FirmwareSequencerTest, StepNames) {
    EXPECT_EQ(Switch(flasher, &worker, Flasher::UpdateBootloader, 1).name(),
              "Mode Switch to UpdateBootloader");
    EXPECT_EQ(Switch(flasher, &worker, static_cast<Flasher::Mode>(99), 1).name(),
              "Mode Switch to Unknown");
    EXPECT_EQ(Erase(flasher, &worker, Flasher::IntFlash).name(), "Erasing Flash area IntFlash");
    EXPECT_EQ(Flash(flasher, Zip{}, "UpdateLpApp", &worker).name(), "Image Flash UpdateLpApp");
    EXPECT_EQ(PeripheralUpdate(flasher, &worker, false).name(), "Peripheral Updater");
    // Building a step and asking for its name must not talk to the device.
    EXPECT_TRUE(trace.empty());
}

TEST_F(FirmwareSequencerTest, WaitsInWholeSecondsShortenedByTheTestTimeScale) {
    EXPECT_EQ(Switch::scaledSeconds(20), 20u);
    // The scale multiplies the wait: 20 * 0.1 gives 2 seconds and 40 * 0.1 gives 4. At 0.001 the
    // product is 0.02, which is raised to one second.
    Vellum::Settings::getSettings().put("testTimeScale", 0.1);
    EXPECT_EQ(Switch::scaledSeconds(20), 2u);
    EXPECT_EQ(Switch::scaledSeconds(40), 4u);
    Vellum::Settings::getSettings().put("testTimeScale", 0.001);
    EXPECT_EQ(Switch::scaledSeconds(20), 1u);  // never no wait at all
    // TearDown removes only the reset key, so this one has to go here or later tests would run
    // with shortened waits.
    Vellum::Settings::getSettings().erase("testTimeScale");
}

// One pass sets the connection state, asks for the switch, waits if the switch was accepted, and
// then checks the mode. A wait that times out repeats the request, up to three requests in a pass.
// A failed check leads to a serial port reset while resets are left, and a new pass follows unless
// the mode is right after the reset.
TEST_F(FirmwareSequencerTest, SwitchLoopPassesAndSerialPortResets) {
    using W = KDX::DeviceWorker::ConnectionState;
    const W ready = KDX::DeviceWorker::kReady;
    struct Case {
        const char* what;
        const char* setting;  // nullptr: absent
        std::deque<int> switchAnswers;
        std::deque<W> waits;
        std::deque<Flasher::Mode> modes;
        std::string trace;
        KDX::Status status;
        std::string error;
    };
    // A readable but wrong mode ends in GATEWAY_TIMEOUT with this text; an unreadable one ends in
    // INTERNAL_SERVER_ERROR with a text of its own.
    const std::string wrong = "Mode switch failure to UpdateApplication, is Application";
    // In the traces wait7 follows a switch and wait3 follows a reset, matching the 7 and 3 passed
    // to Switch below. After a reset the mode is checked only if the device came back: in "reset
    // times out" the empty wait queue gives a time-out, so the second pass starts without a check
    // in between.
    const Case cases[] = {
        {"refused switch is validated at once",
         nullptr,
         {409},
         {},
         {},
         "state0 switch:UpdateApplication check",
         KDX::OK,
         ""},
        {"back at once",
         nullptr,
         {},
         {ready},
         {},
         "state0 switch:UpdateApplication wait7 check",
         KDX::OK,
         ""},
        {"three time-outs, then validated",
         nullptr,
         {},
         {},
         {},
         "state0 switch:UpdateApplication wait7 state0 switch:UpdateApplication wait7 "
         "state0 switch:UpdateApplication wait7 check",
         KDX::OK,
         ""},
        {"the reset brings it into the mode",
         nullptr,
         {},
         {ready, ready},
         {Flasher::Application},
         "state0 switch:UpdateApplication wait7 check state0 reset:SER1 wait3 check",
         KDX::OK,
         ""},
        {"never succeeds: two passes, one reset",
         nullptr,
         {},
         {ready, ready, ready},
         {Flasher::Application, Flasher::Application, Flasher::Application},
         "state0 switch:UpdateApplication wait7 check state0 reset:SER1 wait3 check "
         "state0 switch:UpdateApplication wait7 check",
         KDX::GATEWAY_TIMEOUT,
         wrong},
        {"reset times out, second pass answers",
         nullptr,
         {503, 503},
         {},
         {Flasher::Unknown},
         "state0 switch:UpdateApplication check state0 reset:SER1 wait3 "
         "state0 switch:UpdateApplication check",
         KDX::OK,
         ""},
        {"unreadable mode",
         "0",
         {503},
         {},
         {Flasher::Unknown},
         "state0 switch:UpdateApplication check",
         KDX::INTERNAL_SERVER_ERROR,
         "Unknown mode, requested UpdateApplication"},
        {"no resets allowed",
         "0",
         {},
         {ready},
         {Flasher::Application},
         "state0 switch:UpdateApplication wait7 check",
         KDX::GATEWAY_TIMEOUT,
         wrong},
        {"negative is taken as no resets",
         "-3",
         {},
         {ready},
         {Flasher::Application},
         "state0 switch:UpdateApplication wait7 check",
         KDX::GATEWAY_TIMEOUT,
         wrong},
        {"two resets allowed: three passes",
         "2",
         {409, 409, 409},
         {},
         {Flasher::Application, Flasher::Application, Flasher::Application},
         "state0 switch:UpdateApplication check state0 reset:SER1 wait3 "
         "state0 switch:UpdateApplication check state0 reset:SER1 wait3 "
         "state0 switch:UpdateApplication check",
         KDX::GATEWAY_TIMEOUT,
         wrong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case. The case after the negative one expects no message about
        // the setting, so messages must not carry over.
        LogCapture log;
        trace.clear();
        if (c.setting) {
            Vellum::Settings::getSettings().put(kResetKey, c.setting);
        } else {
            // Absent is not the same as "0": without the key one reset is made.
            Vellum::Settings::getSettings().erase(kResetKey);
        }
        // Assigning replaces what an earlier case may have left unused in the queues.
        flasher->switchAnswers = c.switchAnswers;
        flasher->modes = c.modes;
        worker.waits = c.waits;
        const Response r = Switch(flasher, &worker, Flasher::UpdateApplication, 7, 3)();
        EXPECT_EQ(join(trace), c.trace);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.errorText(), c.error);
        EXPECT_TRUE(r.message().empty());
        if (!c.error.empty()) {
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                        "FirmwareSequencer::Switch::validate error: " + c.error));
        }
        // Only the negative value is reported under the setting's name. The case is picked by its
        // label, so that label has to keep starting with "negative".
        EXPECT_EQ(LogCapture::has(LOG_LEVEL_ERROR, kResetKey),
                  std::string(c.what).find("negative") == 0);
    }
}

TEST_F(FirmwareSequencerTest, SerialPortResetsAreCappedAtTen) {
    LogCapture log;
    Vellum::Settings::getSettings().put(kResetKey, "1000000");
    // Twenty answers are more than the eleven passes use up. If the modes ran out, the fake would
    // echo the requested mode and the switch would succeed instead of reaching the cap.
    flasher->switchAnswers = std::deque<int>(20, 409);
    flasher->modes = std::deque<Flasher::Mode>(20, Flasher::Application);
    const Response r = Switch(flasher, &worker, Flasher::UpdateApplication, 7, 3)();
    EXPECT_EQ(r.status(), KDX::GATEWAY_TIMEOUT);
    // Ten resets lie between eleven passes. The 409 answers skip the wait after each switch, and
    // the empty wait queue makes each reset time out, so a pass asks for the mode just once.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "reset:SER1"), 10);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "switch:UpdateApplication"), 11);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, kResetKey));
}

TEST_F(FirmwareSequencerTest, FailedResetIsLoggedAndSwitchWithoutPartsFails) {
    LogCapture log;
    flasher->modes = {Flasher::Application, Flasher::Application};
    // The single ready state is used up by the wait after the first switch. The wait after the
    // reset then times out, which is the failure logged below, and the second pass takes the
    // second wrong mode.
    worker.waits = {KDX::DeviceWorker::kReady};
    const Response r = Switch(flasher, &worker, Flasher::UpdateBootloader, 1, 1)();
    EXPECT_EQ(r.status(), KDX::GATEWAY_TIMEOUT);
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_INFO, "FirmwareSequencer::Switch: Attempting serial port reset"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "FirmwareSequencer::Switch: Serial port reset failed: Failed to "
                                "reset serial port after the mode switch"));

    // Cleared so that the final check covers only the two incomplete switches, which must fail
    // before they call the part they do have.
    trace.clear();
    Switch withoutFlasher(nullptr, &worker, Flasher::Application, 1);
    Switch withoutWorker(flasher, nullptr, Flasher::Application, 1);
    for (Switch* s : {&withoutFlasher, &withoutWorker}) {
        const Response failed = (*s)();
        EXPECT_EQ(failed.status(), KDX::INTERNAL_SERVER_ERROR);
        EXPECT_EQ(failed.errorText(), "Mode switch error");
    }
    EXPECT_TRUE(trace.empty());
}

// A file step: never has a worker, so it is never reported as a lost device.
class FileStep : public SeqFS {
public:
    using SeqFS::SeqFS;
    std::string name() const override { return "File Step"; }
    Response step() override { return Response::makeError(KDX::NOT_FOUND, "no file"); }
    // Makes the inherited member visible to the test.
    const std::shared_ptr<KDX::LT::Filesystem>& filesystem() const { return mFilesystem; }
};

TEST_F(FirmwareSequencerTest, DeviceLostAfterAStepTurnsItsAnswerIntoTheDisconnectionError) {
    // The fakes go on answering as before, so the error seen here comes from the connection being
    // looked at once the step has run, not from a failing call.
    worker.isConnected = false;

    Response r = Switch(flasher, &worker, Flasher::Application, 1)();
    EXPECT_EQ(r.status(), KDX::INTERNAL_SERVER_ERROR);
    EXPECT_EQ(r.errorText(), kLost);  // nothing after the colon for a step that succeeded

    flasher->eraseStatus = 507;
    r = Erase(flasher, &worker, Flasher::IntFlash)();
    EXPECT_EQ(r.status(), KDX::INTERNAL_SERVER_ERROR);
    // The status of the erase, 507, is replaced as well; only its text survives behind the prefix.
    EXPECT_EQ(r.errorText(), kLost + "Flash erase failure");

    FileStep file("SER1");
    r = file();
    EXPECT_EQ(r.status(), KDX::NOT_FOUND);
    EXPECT_EQ(r.errorText(), "no file");
    // A file step built from a serial alone makes its own filesystem, while one that is handed in
    // is shared and not copied.
    EXPECT_TRUE(file.filesystem());
    const auto given = std::make_shared<KDX::LT::Filesystem>();
    EXPECT_EQ(FileStep("SER1", given).filesystem(), given);

    worker.isConnected = true;
    r = Erase(flasher, &worker, Flasher::IntFlash)();
    // With the device connected the flasher's status comes through unchanged, even one other than
    // 500.
    EXPECT_EQ(r.status(), 507u);
    EXPECT_EQ(r.errorText(), "Flash erase failure");
}

TEST_F(FirmwareSequencerTest, EraseAnswers) {
    // A 200 becomes an empty OK answer, with no message or error text.
    EXPECT_EQ(Erase(flasher, &worker, Flasher::IntFlash)(), Response(KDX::OK, {}, {}, {}));
    flasher->eraseStatus = 500;
    EXPECT_EQ(Erase(flasher, &worker, Flasher::ExtFlash)(),
              Response::makeError(KDX::INTERNAL_SERVER_ERROR, "Flash erase failure"));
    EXPECT_EQ(join(trace), "erase:IntFlash erase:ExtFlash");
}

TEST_F(FirmwareSequencerTest, FlashStreamsThePackagedImage) {
    // The distinct tail after 5000 equal bytes shows whether the end of the image arrived; the
    // expected size is 5000 + 4 = 5004.
    const std::string bytes(5000, 'q');
    testsupport::FirmwarePackage package({{"LowPowerApplication", bytes + "tail"}});
    const Zip app = package.image("LowPowerApplication");
    // An image without an entry is skipped with OK, so the checks below would mean nothing if the
    // package lacked it.
    ASSERT_TRUE(app.entry);

    // Not in the package: nothing happens.
    EXPECT_EQ(Flash(flasher, package.image("LowPowerFilesystem"), "UpdateLpFilesystem", &worker)(),
              Response(KDX::OK, {}, {}, {}));
    EXPECT_TRUE(trace.empty());

    // An empty step name is refused even though the image is there, and before the flasher is
    // called, since the name forms the last part of the target path.
    EXPECT_EQ(Flash(flasher, app, "", &worker)(),
              Response::makeError(KDX::INTERNAL_SERVER_ERROR, "Unknown firmware flash step"));
    EXPECT_TRUE(trace.empty());

    flasher->flashAnswer = Response::makeError(KDX::SERVICE_UNAVAILABLE, "busy");
    EXPECT_EQ(Flash(flasher, app, "UpdateLpApp", &worker)(), flasher->flashAnswer);
    EXPECT_EQ(join(trace), "flash:/Dev/System/UpdateLpApp");
    EXPECT_EQ(flasher->flashedBytes, bytes + "tail");
    EXPECT_EQ(flasher->flashedSize, bytes.size() + 4);
}

// The first attempt runs in the device's present mode. Only a 503 or 500 leads to a switch to
// UpdatePeripherals and a forced update, whose answer then replaces the first one; any other
// answer is returned as it is.
TEST_F(FirmwareSequencerTest, PeripheralUpdateRetriedForcedOnlyAfter503Or500) {
    struct Case {
        bool forced;
        Response tryAnswer;
        std::deque<Flasher::Mode> modes;
        std::string trace;
        Response answer;
    };
    const Response ok(KDX::OK, {}, {}, {});
    // Differs in status and text from all the first answers, so a case that returns it must have
    // gone through the forced update.
    const Response forcedAnswer = Response::makeError(KDX::BAD_GATEWAY, "forced failed");
    // In the last case the mode stays unreadable through both passes and the reset between them.
    // The switch's error is then returned and no forced update is tried.
    const Case cases[] = {
        {false, ok, {}, "try", ok},
        {true, ok, {}, "try:forced", ok},
        {false,
         Response::makeError(static_cast<KDX::Status>(406), "not now"),
         {},
         "try",
         Response::makeError(static_cast<KDX::Status>(406), "not now")},
        {false,
         Response::makeError(KDX::SERVICE_UNAVAILABLE, "no start"),
         {},
         "try state0 switch:UpdatePeripherals wait9 check update:forced",
         forcedAnswer},
        {false,
         Response::makeError(KDX::INTERNAL_SERVER_ERROR, "broken"),
         {},
         "try state0 switch:UpdatePeripherals wait9 check update:forced",
         forcedAnswer},
        {false,
         Response::makeError(KDX::SERVICE_UNAVAILABLE, "no start"),
         {Flasher::Unknown, Flasher::Unknown, Flasher::Unknown},
         "try state0 switch:UpdatePeripherals wait9 check state0 reset:SER1 wait2 check "
         "state0 switch:UpdatePeripherals wait9 check",
         Response::makeError(KDX::INTERNAL_SERVER_ERROR,
                             "Unknown mode, requested UpdatePeripherals")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        LogCapture log;
        trace.clear();
        flasher->tryAnswer = c.tryAnswer;
        flasher->updateAnswer = forcedAnswer;
        flasher->modes = c.modes;
        // The longest case waits three times: after the first switch, after the reset and after
        // the second switch.
        worker.waits = {KDX::DeviceWorker::kReady, KDX::DeviceWorker::kReady,
                        KDX::DeviceWorker::kReady};
        EXPECT_EQ(PeripheralUpdate(flasher, &worker, c.forced, 9, 2)(), c.answer);
        EXPECT_EQ(join(trace), c.trace);
        if (!c.tryAnswer.errorText().empty()) {
            EXPECT_TRUE(LogCapture::has(
                LOG_LEVEL_ERROR,
                "FirmwareSequencer::PeripheralUpdate::step: " + c.tryAnswer.errorText()));
        }
        // The forced update fails in each case that reaches it, so its log line must appear
        // exactly where the trace holds that call.
        EXPECT_EQ(LogCapture::has(LOG_LEVEL_ERROR, "Forced update failed: forced failed"),
                  c.trace.find("update:forced") != std::string::npos);
    }
}

TEST_F(FirmwareSequencerTest, PeripheralSwitchLosingTheDeviceEndsTheStep) {
    flasher->tryAnswer = Response::makeError(KDX::SERVICE_UNAVAILABLE, "no start");
    worker.waits = {KDX::DeviceWorker::kReady};
    worker.isConnected = false;
    const Response r = PeripheralUpdate(flasher, &worker, false, 1, 1)();
    EXPECT_EQ(r.status(), KDX::INTERNAL_SERVER_ERROR);
    // The inner switch succeeds but finds the device gone, so its answer is the bare prefix. That
    // text becomes the error of the outer step, which puts the prefix in front once more.
    EXPECT_EQ(r.errorText(), kLost + kLost);  // the own switch's run, then the step's run
    // The trace ends at the check: a lost device must not be sent the forced update.
    EXPECT_EQ(join(trace), "try state0 switch:UpdatePeripherals wait1 check");
}

}  // namespace
