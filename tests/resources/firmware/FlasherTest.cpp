// The flasher's device operations against the device simulator: mode switches, erase, image
// flash through the provider, the peripheral updater and its module.
#include "resources/firmware/FlasherImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "SimFlasher.h"
#include "TransferSimulator.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "lattice/glue/SyncClient.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "resources/devices/DeviceWorker.h"
#include "resources/firmware/FirmwareProvider.h"
#include "resources/firmware/FirmwareUpdateProgress.h"
#include "support/LogCapture.h"

namespace KDX::test {
namespace {

using Flasher = LT::Flasher;
using Counts = std::map<std::string, int>;

// Keeps the latest percentage and the number of reports. Both are atomic because image chunks
// report from the provider's thread while the test body reads the values.
class Reports final : public FirmwareUpdateReport {
public:
    void firmwareUpdateProgress(int percent, const std::string&) override {
        last = percent;
        ++count;
    }
    void firmwareUpdateFinished(int, const std::string&, const std::string&) override {}
    std::atomic<int> last{0};
    std::atomic<int> count{0};
};

// A worker whose link state the test sets by hand through mConnected, independent of the real
// route. Resetting the connection does nothing, so a test sees just the state changes made by the
// flasher or by a LinkWatcher.
class Worker final : public DeviceWorker {
public:
    bool connected() override { return mConnected; }
    void resetDeviceConnection(const std::string&) override {}
    std::atomic<bool> mConnected{true};
};

// Cuts the flasher's waits to milliseconds or nothing. With spontaneousReset and reconnect at zero
// the flasher does not wait for a watch that drops its link, so a test that needs such a wait has
// to raise both again, as the reset test does with 20 s.
LT::FlasherImpl::Timing fastTiming() {
    LT::FlasherImpl::Timing timing;
    timing.transferPoll = std::chrono::milliseconds(5);
    timing.peripheralSettle = std::chrono::milliseconds(0);
    timing.spontaneousReset = std::chrono::seconds(0);
    timing.afterReset = std::chrono::milliseconds(0);
    timing.reconnect = std::chrono::seconds(0);
    timing.peripheralPoll = std::chrono::milliseconds(1);
    timing.launcherStart = std::chrono::milliseconds(1);
    timing.retryPause = std::chrono::milliseconds(1);
    return timing;
}

// Runs a flasher against the simulated watch. Tests script the watch with sim() or imageScript(),
// call the flasher, then read simCounts() to see which requests arrived.
class FlasherTest : public TransferSimulator {
protected:
    void SetUp() override {
        TransferSimulator::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so the failure is checked
        // here before anything is built on a simulator that did not come up.
        if (HasFatalFailure()) return;
        mReports = std::make_shared<Reports>();
        // The total of 1000 bytes matches the image of the flash test, which is why a complete
        // transfer there ends exactly at 60, the top of the flash band.
        mProgress = std::make_shared<FirmwareUpdateProgress>(mSerial, mReports, 1000);
        // The provider is an empty weak_ptr, so this flasher serves mode switches, erases and
        // peripheral updates. The flash test builds its own flashers around a real provider.
        mFlasher = std::make_unique<LT::FlasherImpl>(
            mSerial, mProgress, std::weak_ptr<LT::FirmwareProvider>(), fastTiming());
    }

    void beforeSimulatorStarts() override {
        // The watch restarts in a fraction of a second here; the route follows as fast.
        linkTiming(200, 1500, 200);
    }

    void TearDown() override {
        // The communication object hangs on the Lattice singleton and outlives the fixture, so the
        // shortened timings would leak into later tests if they were not put back.
        linkTiming(lattice::LatticeCommunication::kKeepAliveMs,
                   lattice::LatticeCommunication::kLivenessMs,
                   lattice::LatticeCommunication::kReconnectMs);
        TransferSimulator::TearDown();
    }

    // A link the watch closed is noticed within the liveness time at the latest.
    static void linkTiming(std::uint32_t keepAliveMs, std::uint32_t livenessMs,
                           std::uint32_t reconnectMs) {
        // Without a communication object the timings are silently left as they are.
        if (auto* communication = lattice::Lattice::getInstance().getCommunication()) {
            communication->setTimingForTest(keepAliveMs, livenessMs, reconnectMs);
        }
    }

    Status sim(const std::string& control, const std::string& body) {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        return sync.put("/net/" + mSerial + "/SimFlash/" + control, body, 10000).status();
    }

    Status imageScript(const std::string& body) {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        return sync.put("/net/" + mSerial + "/SimFlashImage/Script", body, 10000).status();
    }

    // Splits the answer into name=value words: "start=1 state=4" becomes {start: 1, state: 4}.
    // Words without an equals sign are skipped, and a value that is not a number makes std::stoi
    // throw. The counters run on over a whole test, so tests with several cases compare a reading
    // before with one after.
    Counts simCounts() {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        const auto answer = sync.get("/net/" + mSerial + "/SimFlash/Counts", "", 10000);
        Counts result;
        std::istringstream words(answer.mBody["Content"].string_value());
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) {
                result[word.substr(0, equals)] = std::stoi(word.substr(equals + 1));
            }
        }
        return result;
    }

    // Waits until the watch, restarted by a switch, has dropped its link and reads back in that
    // mode.
    bool restartsInto(Flasher::Mode mode) {
        // The drop has to be seen first. Otherwise a switch into the mode the watch is already in,
        // such as Application to Application, would pass on the old mode before any restart. After
        // that the mode is read every 100 ms for up to 30 s.
        return testsupport::waitFor([&] { return !lattice::test::routeEstablished(mSerial); }) &&
               testsupport::waitFor([&] { return mFlasher->checkMode(mode) == mode; },
                                    std::chrono::seconds(30), std::chrono::milliseconds(100));
    }

    // The fixture keeps the recorder alive for the whole test. The progress takes its client as a
    // weak_ptr, and a client that is gone gets no reports.
    std::shared_ptr<Reports> mReports;
    std::shared_ptr<FirmwareUpdateProgress> mProgress;
    std::unique_ptr<LT::FlasherImpl> mFlasher;
};

// The casts of 6 and 9 give values without an enumerator of their own, which have to print as
// Unknown instead of failing. The name functions are also checked with plain numbers, without
// going through the stream operators.
TEST(FlasherNames, ModesAndEraseTypesByValue) {
    std::ostringstream out;
    out << Flasher::Application << " " << Flasher::UpdateApplication << " "
        << static_cast<Flasher::Mode>(6) << " " << Flasher::Unknown << " " << Flasher::IntFlash
        << " " << static_cast<Flasher::EraseType>(9);
    EXPECT_EQ(out.str(), "Application UpdateApplication Unknown Unknown IntFlash Unknown");
    EXPECT_STREQ(LT::modeName(16), "ImagePreparation");
    EXPECT_STREQ(LT::eraseTypeName(0), "ExtFlash");
    EXPECT_STREQ(LT::eraseTypeName(2), "Unknown");
}

// Writes a settings file with a scale of 0.01 and checks the default waits after scaling. At that
// scale 15 s turn into 150 ms.
TEST(FlasherTiming, TheTestTimeScaleShortensEveryWait) {
    namespace fs = boost::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-flasher-%%%%%%%%");
    fs::create_directories(dir);
    Vellum::setConfigDirectory(dir);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the settings are reset and read again.
    std::ofstream((dir / "VellumSettings.xml").string())
        << "<vellum><settings><testTimeScale>0.01</testTimeScale></settings></vellum>";
    // Drops settings loaded by earlier tests so that scaled() picks up the new file. The second
    // reset, after the reading, keeps the scale of 0.01 from reaching later tests.
    Vellum::Settings::reset();
    const auto timing = LT::FlasherImpl::Timing{}.scaled();
    Vellum::Settings::reset();
    boost::system::error_code ignored;
    // The error code overload does not throw, so a directory that cannot be removed does not fail
    // the test.
    fs::remove_all(dir, ignored);

    using std::chrono::milliseconds;
    using std::chrono::seconds;
    EXPECT_EQ(timing.transferPoll, milliseconds(3));
    EXPECT_EQ(timing.peripheralSettle, milliseconds(150));
    EXPECT_EQ(timing.afterReset, milliseconds(50));
    EXPECT_EQ(timing.peripheralPoll, milliseconds(10));
    EXPECT_EQ(timing.launcherStart, milliseconds(50));
    EXPECT_EQ(timing.retryPause, milliseconds(30));
    // The worker waits in whole seconds: never shortened to nothing.
    EXPECT_EQ(timing.spontaneousReset, seconds(1));
    // A hundredth of a few seconds would truncate to 0 in whole seconds, hence the floor of 1.
    EXPECT_EQ(timing.reconnect, seconds(1));
}

TEST_F(FlasherTest, ModeSwitchRestartsTheWatchIntoTheModeItLandsIn) {
    // Unknown is turned down by the flasher itself. The switch counter staying at 0 shows that no
    // request went out.
    EXPECT_EQ(mFlasher->switchMode(Flasher::Unknown), BAD_REQUEST);
    EXPECT_EQ(simCounts()["modeSwitch"], 0);
    EXPECT_EQ(mFlasher->checkMode(Flasher::Application), Flasher::Application);

    // Accepted with 202: the link drops and the watch comes back in the new mode.
    ASSERT_EQ(sim("Mode", R"({"modeStatus":202,"downMs":200})"), OK);
    EXPECT_EQ(mFlasher->switchMode(Flasher::UpdateApplication), ACCEPTED);
    EXPECT_TRUE(restartsInto(Flasher::UpdateApplication));
    // The watch received the number of UpdateApplication, which ties the enumerator to the value
    // sent.
    EXPECT_EQ(simCounts()["lastMode"], 14);

    // The watch may come back in another mode; the caller compares.
    ASSERT_EQ(sim("Mode", R"({"landIn":5})"), OK);
    // The bootloader mode is requested but the watch is scripted to land in 5, Application.
    // switchMode still answers ACCEPTED, because it reports how the request was taken and not
    // where the watch ends up.
    EXPECT_EQ(mFlasher->switchMode(Flasher::UpdateBootloader), ACCEPTED);
    EXPECT_TRUE(restartsInto(Flasher::Application));
    ASSERT_EQ(sim("Mode", R"({"landIn":0})"), OK);
    EXPECT_EQ(mFlasher->switchMode(Flasher::Application), ACCEPTED);
    EXPECT_TRUE(restartsInto(Flasher::Application));
    Counts counts = simCounts();
    EXPECT_EQ(counts["lastMode"], 5);  // {"NewState":5}
    // Three accepted switches so far: UpdateApplication, UpdateBootloader and Application. The
    // refused Unknown at the start is not among them.
    EXPECT_EQ(counts["modeSwitch"], 3);

    // A refusal by the watch is handed to the caller with its own status.
    ASSERT_EQ(sim("Mode", R"({"modeStatus":409})"), OK);
    EXPECT_EQ(mFlasher->switchMode(Flasher::UpdateApplication), CONFLICT);

    // Away for good: its mode cannot be read and counts as Unknown.
    ASSERT_EQ(sim("Mode", R"({"modeStatus":202,"neverBack":true})"), OK);
    EXPECT_EQ(mFlasher->switchMode(Flasher::UpdateApplication), ACCEPTED);
    EXPECT_TRUE(restartsInto(Flasher::Unknown));
}

TEST_F(FlasherTest, EraseTargetsTheirResourcesWithTheirTimeOuts) {
    testsupport::LogCapture log;
    // Each row gives the erase type, the script, the expected status, the counter that must rise
    // and the time-out expected in the log. Null pointers mark rows where no request may reach the
    // watch. The type is a plain integer so that the table can hold 7, which is no enumerator and
    // gives a different status than UnknownErase.
    const struct {
        std::uint32_t type;
        const char* script;
        int status;
        const char* counted;
        const char* logged;
    } cases[] = {
        {Flasher::ExtFlash, "{}", OK, "extErase", "waiting at most 120000 ms"},
        {Flasher::IntFlash, "{}", OK, "intErase", "waiting at most 20000 ms"},
        {Flasher::ExtFlash, R"({"extEraseStatus":503})", SERVICE_UNAVAILABLE, "extErase",
         "waiting at most 120000 ms"},
        {Flasher::IntFlash, R"({"intEraseStatus":404})", NOT_FOUND, "intErase",
         "waiting at most 20000 ms"},
        {Flasher::UnknownErase, "{}", BAD_REQUEST, nullptr, nullptr},
        {7, "{}", INTERNAL_SERVER_ERROR, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_EQ(sim("Script", c.script), OK);
        // Const, so it is read with at(), which throws if the simulator does not send the counter.
        // The later reading uses operator[], which would turn a missing counter into 0.
        const Counts before = simCounts();
        // Rows share the same log text, so an entry left from an earlier row would satisfy the
        // check of a later one.
        log.clear();
        EXPECT_EQ(mFlasher->erase(static_cast<Flasher::EraseType>(c.type)), c.status);
        Counts after = simCounts();
        // The sum over both counters also shows that the other erase resource was left alone: an
        // ExtFlash row must give 1 external plus 0 internal.
        EXPECT_EQ(
            after["extErase"] + after["intErase"] - before.at("extErase") - before.at("intErase"),
            c.counted ? 1 : 0);
        if (c.counted) {
            EXPECT_EQ(after[c.counted] - before.at(c.counted), 1);
        }
        if (c.logged) {
            EXPECT_TRUE(log.has(LOG_LEVEL_INFO, c.logged));
        }
    }
    // The log was last cleared in the final row, so this covers type 7: it is refused without an
    // info line from erase.
    EXPECT_FALSE(log.has(LOG_LEVEL_INFO, "FlasherImpl::erase"));
}

TEST_F(FlasherTest, FlashHandsTheImageToTheProviderAndWatchesIt) {
    // A pause of a busy machine is no frozen transfer; the case of one makes its own provider.
    LT::FirmwareProvider::Timing timing;
    timing.frozenAfter = std::chrono::seconds(10);
    auto provider = std::make_shared<LT::FirmwareProvider>(timing);
    LT::FlasherImpl flasher(mSerial, mProgress, provider, fastTiming());
    const auto image = makeImage(1000);
    // A new stream for every call, because a transfer reads its stream to the end and a used one
    // would have nothing left to send.
    auto stream = [&] {
        return std::make_shared<std::istringstream>(std::string(image.begin(), image.end()));
    };

    const Response done = flasher.flash("/Dev/System/UpdateLpApp", stream(), image.size(), nullptr);
    EXPECT_EQ(done.status(), OK) << done.errorText();
    // The watch keeps the image once it has taken the last chunk.
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::ifstream in((fsroot() / "UpdateLpApp.img").string(), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}) == image;
    }));
    // All 1000 of 1000 bytes have been counted. The percentage does not fall afterwards, so the
    // failing transfers below cannot lower it.
    EXPECT_EQ(mProgress->percentage(), 60);
    EXPECT_EQ(mReports->last, 60);

    using Empty = std::pair<std::shared_ptr<std::istream>, std::uint64_t>;
    // A missing stream and a size of zero are separate ways to have no image, and both must end in
    // the same error.
    for (const auto& [empty, size] : {Empty{nullptr, 1000}, Empty{stream(), 0}}) {
        const Response answer = flasher.flash("/Dev/System/UpdateLpApp", empty, size, nullptr);
        EXPECT_EQ(answer.status(), INTERNAL_SERVER_ERROR);
        EXPECT_EQ(answer.errorText(), "Firmware decompression stream was empty");
    }
    // The device refuses the start: its status.
    ASSERT_EQ(imageScript(R"({"refuseStatus":409})"), OK);
    const Response refused =
        flasher.flash("/Dev/System/UpdateLpApp", stream(), image.size(), nullptr);
    EXPECT_NE(refused.status(), OK);
    EXPECT_EQ(refused.errorText(), "Error transferring image to device");

    // The flasher holds its provider weakly. Dropping the last owner here makes the next flash
    // fail at once instead of keeping the provider alive.
    provider.reset();
    const Response gone = flasher.flash("/Dev/System/UpdateLpApp", stream(), image.size(), nullptr);
    EXPECT_EQ(gone.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(gone.errorText(), "Firmware transfer failure");

    // The watch stops pulling after one chunk (a wait that a busy machine's pause before it
    // does not reach).
    timing.frozenAfter = std::chrono::seconds(1);
    provider = std::make_shared<LT::FirmwareProvider>(timing);
    // The earlier flasher still points to the provider that was released, so the new provider with
    // its limit of 1 s needs a flasher of its own.
    LT::FlasherImpl stopped(mSerial, mProgress, provider, fastTiming());
    ASSERT_EQ(imageScript(R"({"stopAfter":1})"), OK);
    const Response frozen =
        stopped.flash("/Dev/System/UpdateLpApp", stream(), image.size(), nullptr);
    EXPECT_EQ(frozen.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(frozen.errorText(), "Firmware transfer frozen, device possibly disconnected");
}

// Every member of the updater's script, so that one case does not inherit the last one's.
std::string updaterScript(int start, int state, std::uint32_t runningPolls, int finalState) {
    // start and state are the statuses answered to the start request and to the state reads.
    // runningPolls is how many reads report a running update before finalState appears. With (200,
    // 200, 3, 0) the fourth read sees the end.
    return "{\"startStatus\":" + std::to_string(start) +
           ",\"stateStatus\":" + std::to_string(state) +
           ",\"runningPolls\":" + std::to_string(runningPolls) +
           ",\"finalState\":" + std::to_string(finalState) + "}";
}

TEST_F(FlasherTest, PeripheralUpdaterStartsAndIsPolledToItsEnd) {
    // starts and reads are the requests expected at the watch. A run that ends by itself takes
    // runningPolls + 1 reads, for example 3 + 1 = 4. Final states 0 and 3 count as success, 4 as
    // failure and 9 as unexpected. An error status is tried three times, for the start as well as
    // for the state read, whereas 406 is taken as an answer on the first try.
    const struct {
        std::string script;
        int status;
        const char* error;
        int starts;
        int reads;
    } cases[] = {
        // Nothing to update: a success without polls.
        {updaterScript(406, 200, 0, 0), OK, "", 1, 0},
        // Refused on every try of the retrying client.
        {updaterScript(404, 200, 0, 0), 500, "Error starting peripheral update", 3, 0},
        {updaterScript(503, 200, 0, 0), 500, "Error starting peripheral update", 3, 0},
        {updaterScript(200, 200, 3, 0), OK, "", 1, 4},
        {updaterScript(200, 200, 2, 3), OK, "", 1, 3},
        {updaterScript(200, 200, 1, 4), 500, "Peripheral update failed", 1, 2},
        {updaterScript(200, 200, 0, 9), 500, "Unexpected peripheral update status", 1, 1},
        {updaterScript(200, 503, 0, 0), 500, "Unexpected peripheral update status error", 1, 3},
    };
    Worker worker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_EQ(sim("Script", c.script), OK);
        const Counts before = simCounts();
        const Response answer = mFlasher->updatePeripherals(true, &worker);
        EXPECT_EQ(answer.status(), c.status);
        EXPECT_EQ(answer.errorText(), c.error);
        Counts after = simCounts();
        EXPECT_EQ(after["start"] - before.at("start"), c.starts);
        EXPECT_EQ(after["state"] - before.at("state"), c.reads);
        // The force flag reaches the watch in every row, including those where the start is
        // refused.
        EXPECT_EQ(after["lastForce"], 1);
        // The worker must be back in its ready state after failures too, or a later drop of the
        // link would be treated as an expected one.
        EXPECT_EQ(worker.getConnectionState(), DeviceWorker::kReady);
    }
    // No row runs long enough for a progress tick: the longest has 4 reads, while the endless
    // update below gets 36 ticks from 181 reads, about one for every five.
    EXPECT_EQ(mReports->count, 0);

    // Without a worker the watch is taken as there; one that is gone is not asked.
    ASSERT_EQ(sim("Script", updaterScript(200, 200, 1, 0)), OK);
    EXPECT_EQ(mFlasher->updatePeripherals(false, nullptr).status(), OK);
    EXPECT_EQ(simCounts()["lastForce"], 0);
    worker.mConnected = false;
    const Response away = mFlasher->updatePeripherals(false, &worker);
    EXPECT_EQ(away.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(away.errorText(), "Device disconnected before peripheral update");
    // Lost while polled and not back in time.
    LT::SyncClient client(mSerial);
    // Called directly, because updatePeripherals would already stop at its check before the start.
    // The reconnect wait is zero here, so the loop gives up without delay.
    const Response lost = mFlasher->updateLoop(client, &worker);
    EXPECT_EQ(lost.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(lost.errorText(), "Device disconnected during peripheral update");
}

// What the device connector does with a worker whose watch goes and comes back: a watch lost
// while a state change is expected is waited for, one that is back wakes the worker.
class LinkWatcher {
public:
    // The thread keeps a reference to the worker, so the watcher must be destroyed before it.
    // Declaring it after the worker in the test ensures that.
    LinkWatcher(const std::string& serial, DeviceWorker& worker)
        : mThread([this, serial, &worker] {
              // The link is taken as up at the start. If it were already down, the first pass
              // would count a drop.
              bool up = true;
              while (!mStop) {
                  const bool now = lattice::test::routeEstablished(serial);
                  if (up && !now) {
                      ++mDrops;
                      // A drop in another state is counted but leaves the worker's state
                      // untouched.
                      if (worker.getConnectionState() == DeviceWorker::kExpectStateChange) {
                          worker.setConnectionState(DeviceWorker::kWaiting);
                      }
                  } else if (!up && now) {
                      worker.tryWakeUp();
                  }
                  // Remembering the last value makes the loop react to changes only, so one outage
                  // counts as one drop however many 2 ms passes it lasts.
                  up = now;
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~LinkWatcher() {
        // The flag has to be set before the join, since the loop ends on nothing else.
        mStop = true;
        mThread.join();
    }
    int drops() const { return mDrops; }

private:
    std::atomic<bool> mStop{false};
    std::atomic<int> mDrops{0};
    // Declared last on purpose: members are initialised in declaration order, and the thread uses
    // mStop and mDrops as soon as it starts.
    std::thread mThread;
};

// Follows the whole handshake: the flasher expects a state change after the start, the watcher
// puts the worker into waiting when the link drops and wakes it when the link returns, and polling
// then goes on to the end.
TEST_F(FlasherTest, PeripheralUpdateWaitsForTheWatchsResetAfterItsStart) {
    ASSERT_EQ(sim("Script", R"({"startStatus":200,"stateStatus":200,"runningPolls":5,)"
                            R"("finalState":3,"startDropMs":300})"),
              OK);
    auto timing = fastTiming();
    // These are upper limits and not fixed pauses, as the wake-up ends the wait early. With the
    // zeros of fastTiming() the flasher would not wait for the drop of 300 ms.
    timing.spontaneousReset = std::chrono::seconds(20);
    timing.reconnect = std::chrono::seconds(20);
    LT::FlasherImpl flasher(mSerial, mProgress, {}, timing);
    Worker worker;
    LinkWatcher watcher(mSerial, worker);
    const Response answer = flasher.updatePeripherals(false, &worker);
    EXPECT_EQ(answer.status(), OK) << answer.errorText();
    EXPECT_EQ(watcher.drops(), 1);
    // Five reads of a running update and one that returns the final state 3.
    EXPECT_EQ(simCounts()["state"], 6);
    EXPECT_EQ(worker.getConnectionState(), DeviceWorker::kReady);
}

TEST_F(FlasherTest, PeripheralUpdateRunningForEverIsGivenUpWithProgressTicks) {
    // With this many running polls the final state is out of reach, so the flasher's own limit has
    // to end the loop.
    ASSERT_EQ(sim("Script", updaterScript(200, 200, 0xFFFFFFFF, 0)), OK);
    Worker worker;
    const Response answer = mFlasher->tryUpdatePeripherals(false, &worker);
    EXPECT_EQ(answer.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(answer.errorText(), "Peripheral update is frozen. Giving up");
    EXPECT_EQ(simCounts()["state"], 181);
    EXPECT_EQ(mReports->count, 36);
    // Each tick raises the percentage by one from 0, so 36 reports end at 36.
    EXPECT_EQ(mProgress->percentage(), 36);
}

// The simulator has no updater module in its list here. The call still succeeds and sends no start
// request.
TEST_F(FlasherTest, ManualStartTakesAListWithoutTheModuleAsStarted) {
    EXPECT_EQ(mFlasher->peripheralUpdaterManualStart().status(), OK);
    EXPECT_EQ(simCounts()["pupStart"], 0);
}

// The same fixture, with the updater's module present on the simulated watch.
class FlasherPupTest : public FlasherTest {
protected:
    void beforeSimulatorStarts() override {
        // The base hook sets the short link timings, which would be lost without this call.
        FlasherTest::beforeSimulatorStarts();
        boost::filesystem::create_directories(fsroot());
        // Constructing the stream creates an empty file and closes it at once. The directory is
        // made first because a stream does not create one.
        std::ofstream((fsroot() / lattice::peer::SimFlasher::kPupFile).string());
    }
};

TEST_F(FlasherPupTest, ManualStartStartsTheModuleOnceButTheFlowNeverGetsThere) {
    // A start answered 503 ends in the retrying client as 500: no manual start.
    ASSERT_EQ(sim("Script", updaterScript(503, 200, 0, 0)), OK);
    // The automatic flow is checked with the module present, so the count of 0 comes from the flow
    // not asking for a manual start and not from a missing module.
    const Response refused = mFlasher->tryUpdatePeripherals(false, nullptr);
    EXPECT_EQ(refused.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(refused.errorText(), "Error starting peripheral update");
    EXPECT_EQ(simCounts()["pupStart"], 0);

    ASSERT_EQ(sim("Script", updaterScript(200, 200, 2, 0)), OK);
    EXPECT_EQ(mFlasher->peripheralUpdaterManualStart().status(), OK);
    EXPECT_EQ(simCounts()["pupStart"], 1);
    // Running now: a second call leaves it alone.
    EXPECT_EQ(mFlasher->peripheralUpdaterManualStart().status(), OK);
    EXPECT_EQ(simCounts()["pupStart"], 1);
}

}  // namespace
}  // namespace KDX::test
