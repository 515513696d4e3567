// The block-transfer engine against the device simulator: fresh and resumed transfers, the
// device's refusals and faults, the states that stop a transfer before it starts, and pause,
// resume and stop from another thread.
#include "resources/firmware/FirmwareTransporter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "TransferSimulator.h"

namespace KDX::test {
namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;

// Limits how long outcome() waits; after that it returns an empty optional and the test reports a
// missing result.
constexpr auto kResultDeadline = std::chrono::seconds(60);

// Short waits between polls; the device's own waits are the defaults.
FirmwareTransporter::Timing fastTiming() {
    FirmwareTransporter::Timing timing;
    // Also sets how fast a plan that waits for the device runs out of retries, as in the "stuck
    // canceling" case.
    timing.retryInterval = 20ms;
    timing.finalizationInterval = 20ms;
    // 100 attempts 20 ms apart give the device about 2 s, well above the 20 to 100 ms that the
    // tests set as finalizeMs.
    timing.finalizationAttempts = 100;
    return timing;
}

// The defaults stand for "nothing reported". As the result defaults to TRANSFER_OK, it is
// CUSTOM_STATUS, which no test expects, that makes an empty Outcome fail the checks.
struct Outcome {
    std::string descriptor;
    TransferResult result = TRANSFER_OK;
    Status status = CUSTOM_STATUS;
    std::string message;
};

// What a transporter reported, and the transporter run on a thread of its own.
class TransferRun {
public:
    // Both callbacks capture this, so a run must stay where it was built. The optional hook
    // receives the run itself, which lets a test pause the transfer at an exact percentage from
    // within the transfer.
    TransferRun(std::weak_ptr<LT::Lattice> lattice, const std::string& serial,
        std::function<void(TransferRun&, TransferPhases, unsigned char)> onProgress = {},
        FirmwareTransporter::Timing timing = fastTiming())
        : mOnProgress(std::move(onProgress)),
          transporter(
              std::move(lattice), serial,
              [this](const std::string&, TransferPhases phase, unsigned char percent) {
                  {
                      // Held for the recording alone. The hook below runs unlocked, so it may call
                      // progress() or outcome() without locking this non-recursive mutex twice.
                      std::lock_guard<std::mutex> lock(mMutex);
                      mProgress.emplace_back(phase, percent);
                  }
                  // Runs on the transfer's own thread, which cannot send anything more until the
                  // hook returns. An exception from it goes on into the engine.
                  if (mOnProgress) mOnProgress(*this, phase, percent);
              },
              [this](const std::string& descriptor, TransferResult result, Status status,
                     const std::string& message) {
                  // Written on the transfer's thread and read on the test's, hence the lock; the
                  // notification wakes outcome().
                  std::lock_guard<std::mutex> lock(mMutex);
                  mOutcome = Outcome{descriptor, result, status, message};
                  mDone.notify_all();
              },
              timing) {}
    ~TransferRun() {
        // Joins before any member goes, since the thread uses the transporter and its callbacks
        // use the others. A run that was set up but not started has no thread to join.
        if (mThread.joinable()) mThread.join();
    }

    // Needs a successful setup first, and may be called once per run: assigning to a thread that
    // is still joinable terminates the program.
    void start() {
        mThread = std::thread([this] { transporter.transfer(); });
    }
    std::optional<Outcome> outcome() {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is tested before waiting, so a result that came before this call is found
        // at once and a spurious wake-up does no harm.
        mDone.wait_for(lock, kResultDeadline, [this] { return mOutcome.has_value(); });
        return mOutcome;
    }
    // Returns a copy, which the caller can examine while the transfer goes on reporting.
    std::vector<std::pair<TransferPhases, unsigned char>> progress() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProgress;
    }

private:
    std::function<void(TransferRun&, TransferPhases, unsigned char)> mOnProgress;
    std::mutex mMutex;
    std::condition_variable mDone;
    std::optional<Outcome> mOutcome;
    std::vector<std::pair<TransferPhases, unsigned char>> mProgress;
    std::thread mThread;

public:
    // Declared last on purpose: it is built after the mutex, the condition and the lists that its
    // callbacks use, and destroyed before them.
    FirmwareTransporter transporter;
};

class FirmwareTransporterTest : public TransferSimulator {
protected:
    // Hands back the answer unchecked, because some tests expect a refusal. The package id 0x1234
    // matches the default descriptor.
    Response setup(TransferRun& run, const std::vector<std::uint8_t>& image,
                   const std::string& descriptor = "pkg-00001234",
                   std::chrono::milliseconds finalizationWait = 20ms) {
        // The engine takes the bytes over, while the tests compare the installed image with theirs
        // afterwards.
        std::vector<std::uint8_t> copy = image;
        return run.transporter.setup(0x1234, descriptor, std::move(copy), finalizationWait);
    }

    // A whole transfer from setup to its result.
    Outcome transfer(TransferRun& run, const std::vector<std::uint8_t>& image) {
        const Response answer = setup(run, image);
        EXPECT_EQ(answer.status(), OK) << answer.errorText();
        // ASSERT_* cannot be used in a function that returns a value, so a refused setup is
        // reported above and left here by hand. Starting the thread would make no sense without a
        // plan.
        if (answer.status() != OK) return {};
        run.start();
        const auto outcome = run.outcome();
        EXPECT_TRUE(outcome.has_value()) << "no result";
        return outcome.value_or(Outcome{});
    }
};

// One middleware frame holds at most 512 bytes with its headers, so the simulator takes image
// bytes in sub-blocks of 256: a block of 2048 has the same shape as one of 4096 in 512.
TEST_F(FirmwareTransporterTest, FreshTransferSendsEachBlockAsOneBlockAndSevenSubBlocks) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 2048, "subBlockSize": 256, "finalizeMs": 100})"),
              OK);
    // Three full blocks of 2048 bytes, each cut into eight pieces of 256.
    const auto image = makeImage(3 * 2048);
    TransferRun run(mLattice, mSerial);
    const Outcome outcome = transfer(run, image);
    EXPECT_EQ(outcome.result, TRANSFER_OK);
    EXPECT_EQ(outcome.status, OK);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.descriptor, "pkg-00001234");

    // The first piece of a block travels in the Block request and the other seven as SubBlock, so
    // three blocks make 3 Block and 3 * 7 = 21 SubBlock requests.
    const auto taken = counts();
    EXPECT_EQ(taken.at("Start"), 1);
    EXPECT_EQ(taken.at("Block"), 3);
    EXPECT_EQ(taken.at("SubBlock"), 21);
    EXPECT_EQ(taken.at("Finalize"), 1);
    EXPECT_EQ(taken.at("Cancel"), 0);
    EXPECT_EQ(installedImage(), image);
    // Each phase's start, and each whole percent the device confirmed.
    const std::vector<std::pair<TransferPhases, unsigned char>> expected = {
        {Start, 0}, {Blocks, 0}, {Blocks, 33}, {Blocks, 66}, {Blocks, 100},
        {Finalize, 100}, {WaitFinalization, 100}};
    // Percentages are rounded down: 2048 of 6144 bytes is 33.3, reported as 33, and 4096 is 66.7,
    // reported as 66. The exact list also proves that nothing is reported twice.
    EXPECT_EQ(run.progress(), expected);
    // The device moved on to another package.
    const auto state = run.transporter.getState();
    EXPECT_EQ(state.status(), OK);
    EXPECT_EQ(state.state, FirmwareTransporter::Idle);
    EXPECT_NE(state.descriptor, "pkg-00001234");
}

// Paused once ten blocks are confirmed, nothing more is sent; stopped while paused the transfer
// ends CANCELLED, and a new transporter resumes the device's open transfer at block 10.
TEST_F(FirmwareTransporterTest, StoppedWhilePausedThenResumedWhereTheDeviceStands) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 1024, "subBlockSize": 256, "finalizeMs": 50})"),
              OK);
    // 20992 bytes make 21 blocks, the last of them 512 bytes long.
    const auto image = makeImage(20 * 1024 + 512);  // a short last block
    {
        TransferRun first(mLattice, mSerial, [](TransferRun& run, TransferPhases phase, unsigned char percent) {
            // Ten blocks are 10240 of 20992 bytes, 48.8 percent, reported as 48; nine give 43. So
            // 48 is first reached with the tenth block, and pausing inside the callback keeps the
            // eleventh from going out.
            if (phase == Blocks && percent >= 48) run.transporter.pause();  // 10240 bytes
        });
        ASSERT_EQ(setup(first, image).status(), OK);
        first.start();
        ASSERT_TRUE(waitFor([&] { return first.transporter.isPaused(); }));
        const auto before = counts();
        // Leaves time for a request that should not come; with 20 ms between polls a transfer
        // still at work would show in the counts.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(counts(), before);  // nothing was sent while paused
        EXPECT_EQ(before.at("Block"), 10);
        // A paused transfer must wake up to notice the stop; otherwise no result would arrive and
        // outcome() would run into its deadline.
        first.transporter.stop();
        const auto outcome = first.outcome();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->result, CANCELLED);
        EXPECT_EQ(counts(), before);  // nor when stopped
    }
    // Built after the first run has left its scope and joined its thread, so two transfers never
    // talk to the device at once. What it knows of the open transfer comes from the device.
    TransferRun second(mLattice, mSerial);
    const auto state = second.transporter.getState();
    EXPECT_EQ(state.state, FirmwareTransporter::Receiving);
    const Outcome outcome = transfer(second, image);
    EXPECT_EQ(outcome.result, TRANSFER_OK);
    const auto progress = second.progress();
    ASSERT_FALSE(progress.empty());
    // The first report is already Blocks at 48: there is no Start phase and no report of 0
    // percent.
    EXPECT_EQ(progress.front(), std::make_pair(Blocks, static_cast<unsigned char>(48)));
    const auto taken = counts();
    EXPECT_EQ(taken.at("Start"), 1);
    // The counts span both runs: 10 blocks from the first and 11 from the second. With a single
    // Start, this shows that no block was sent twice.
    EXPECT_EQ(taken.at("Block"), 21);
    EXPECT_EQ(installedImage(), image);
}

// A device that holds every block of the same package is only asked to install it.
TEST_F(FirmwareTransporterTest, AReceivedPackageIsOnlyFinalized) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 1024, "subBlockSize": 256, "finalizeMs": 50})"),
              OK);
    const auto image = makeImage(2 * 1024);
    {
        TransferRun first(mLattice, mSerial,
                          [](TransferRun& run, TransferPhases phase, unsigned char percent) {
                              // At 100 percent the device has confirmed the last block, but
                              // Finalize is not yet sent. Pausing at this point is what leaves the
                              // package received and not installed.
                              if (phase == Blocks && percent == 100) run.transporter.pause();
                          });
        ASSERT_EQ(setup(first, image).status(), OK);
        first.start();
        ASSERT_TRUE(waitFor([&] { return first.transporter.isPaused(); }));
        first.transporter.stop();
        ASSERT_TRUE(first.outcome().has_value());
    }
    TransferRun second(mLattice, mSerial);
    EXPECT_EQ(second.transporter.getState().state, FirmwareTransporter::Received);
    const Outcome outcome = transfer(second, image);
    EXPECT_EQ(outcome.result, TRANSFER_OK);
    // Neither Start nor Blocks may appear: the plan goes straight to the installation.
    const std::vector<std::pair<TransferPhases, unsigned char>> expected = {
        {Finalize, 100}, {WaitFinalization, 100}};
    EXPECT_EQ(second.progress(), expected);
    const auto taken = counts();
    // Both blocks stem from the first run and the one Finalize from the second.
    EXPECT_EQ(taken.at("Block"), 2);
    EXPECT_EQ(taken.at("Finalize"), 1);
    EXPECT_EQ(installedImage(), image);
}

TEST_F(FirmwareTransporterTest, ResumeSendsOneProgressReportAndGoesOn) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 1024, "subBlockSize": 256, "finalizeMs": 50})"),
              OK);
    const auto image = makeImage(8 * 1024);
    TransferRun run(mLattice, mSerial, [](TransferRun& self, TransferPhases phase, unsigned char percent) {
        // The report that resume() sends carries 50 again, so this hook calls pause() a second
        // time. The checks below require that the transfer goes on all the same.
        if (phase == Blocks && percent == 50) self.transporter.pause();
    });
    ASSERT_EQ(setup(run, image).status(), OK);
    run.start();
    ASSERT_TRUE(waitFor([&] { return run.transporter.isPaused(); }));
    // A report is stored before the hook pauses, so the list is settled here: Start 0, then Blocks
    // 0, 12, 25, 37 and 50. These six make index 6 the first report after the resume.
    const std::size_t reports = run.progress().size();
    run.transporter.resume();
    EXPECT_FALSE(run.transporter.isPaused());
    const auto outcome = run.outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, TRANSFER_OK);
    const auto progress = run.progress();
    ASSERT_GT(progress.size(), reports);
    EXPECT_EQ(progress[reports], std::make_pair(Blocks, static_cast<unsigned char>(50)));
    EXPECT_EQ(installedImage(), image);
}

TEST_F(FirmwareTransporterTest, StopDuringTheFinalizationWaitEndsAtOnce) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 1024, "subBlockSize": 256})"), OK);
    TransferRun run(mLattice, mSerial);
    // One hour is far beyond the deadline of outcome(), so a result in time can come from nothing
    // but the stop breaking off the wait.
    ASSERT_EQ(setup(run, makeImage(1024), "pkg-1", std::chrono::hours(1)).status(), OK);
    run.start();
    // Polls the phase, since a stop sent earlier would end the transfer during its blocks and miss
    // the wait under test.
    ASSERT_TRUE(waitFor([&] { return run.transporter.getPhase() == Finalize; }));
    run.transporter.stop();
    const auto outcome = run.outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, CANCELLED);
}

// What the device answers decides how the transfer goes on or ends.
TEST_F(FirmwareTransporterTest, DeviceAnswersDuringTheBlocks) {
    // One entry for the simulator's Inject command: the answer's code and data, and how many times
    // it is given.
    struct Injected {
        const char* command;
        int code;
        int data;
        int count;
    };
    // Blocks 1, 0, 1, 0 ... asked for again, then the transfer is let through.
    std::vector<Injected> alternating;
    // The data runs 1, 0, 1, 0. The 200 entries outlast the 192 Block requests after which the
    // engine gives up, so it is the engine's limit that ends the case and not the end of the list.
    for (int i = 0; i < 200; ++i) alternating.push_back({"Block", 13, (i + 1) % 2, 1});
    // Repetition is bounded in two ways. The same block may be asked for again twice, and the
    // third time ends the transfer; when blocks take turns, a limit on the total sent does. A
    // smaller sub-block size is accepted if it is above zero, as in 256 to 128 to 64, while a size
    // or an offset that brings no progress counts as a retry.
    const struct {
        const char* name;
        std::vector<Injected> injected;
        TransferResult result;
        Status status;
        const char* message;
    } cases[] = {
        {"smaller sub-blocks, twice", {{"Block", 11, 128, 1}, {"Block", 11, 64, 1}},
         TRANSFER_OK, OK, ""},
        {"smaller sub-blocks within a block", {{"SubBlock", 11, 128, 1}}, TRANSFER_OK, OK, ""},
        {"a block repeated while the device asks again", {{"Block", 13, 0, 2}}, TRANSFER_OK, OK,
         ""},
        {"a block the device never verifies", {{"Block", 13, 0, 3}}, FAILED_WITH_ERROR,
         SERVICE_UNAVAILABLE, "Too many retries sending the same block"},
        // Each Block sends one 256-byte sub-block: eight images' worth is 192 of them.
        {"blocks the device never verifies, in turn", alternating, FAILED_WITH_ERROR,
         SERVICE_UNAVAILABLE, "Too many retries sending the same block"},
        {"a sub-block size of nothing", {{"Block", 11, 0, 1}}, FAILED_WITH_ERROR,
         SERVICE_UNAVAILABLE, "Block failed: Invalid sub block size"},
        {"a sub-block size of nothing within a block", {{"SubBlock", 11, 0, 1}},
         FAILED_WITH_ERROR, SERVICE_UNAVAILABLE, "SubBlock failed: Invalid sub block size"},
        {"an offset that does not move on", {{"SubBlock", 4, 256, 3}}, FAILED_WITH_ERROR,
         SERVICE_UNAVAILABLE, "Too many retries sending the same block"},
        {"a sub-block size that does not shrink", {{"SubBlock", 11, 256, 3}}, FAILED_WITH_ERROR,
         SERVICE_UNAVAILABLE, "Too many retries sending the same block"},
        {"blocked while finalizing", {{"Block", 0, 3, 1}}, FAILED_WITH_ERROR,
         SERVICE_UNAVAILABLE, "Block failed: Blocked in finalizing state"},
        {"refused metadata", {{"Start", 8, 0, 1}}, FAILED_WITH_ERROR, BAD_REQUEST,
         "Start failed: invalid metadata"},
        {"no room", {{"Start", 12, 0, 1}}, FAILED_WITH_ERROR, INSUFFICIENT_STORAGE,
         "Start failed: insufficient storage"},
        {"refused block metadata", {{"SubBlock", 8, 0, 1}}, FAILED_WITH_ERROR, BAD_REQUEST,
         "SubBlock failed: invalid metadata"},
    };
    const auto image = makeImage(3 * 2048);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the simulator up anew for each case; the exact counts at the end rely on starting
        // from zero.
        ASSERT_EQ(control("Setup", R"({"blockSize": 2048, "subBlockSize": 256, "finalizeMs": 20})"),
                  OK);
        for (const Injected& i : c.injected) {
            // Injected before the transfer starts and in table order, which matters for the
            // shrinking sizes and the alternating blocks.
            ASSERT_EQ(control("Inject", R"({"command": ")" + std::string(i.command) +
                                            R"(", "code": )" + std::to_string(i.code) +
                                            R"(, "data": )" + std::to_string(i.data) +
                                            R"(, "count": )" + std::to_string(i.count) + "}"),
                      OK);
        }
        TransferRun run(mLattice, mSerial);
        const Outcome outcome = transfer(run, image);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.message, c.message);
        if (c.result == TRANSFER_OK) {
            EXPECT_EQ(installedImage(), image);
        }
        // The SubBlock cases end with the same message but are left out, as it is not their Block
        // requests that are repeated. A single entry is one block asked for three times; the long
        // list is the alternating case.
        if (std::string(c.message) == "Too many retries sending the same block" &&
            std::string(c.injected.front().command) == "Block") {
            EXPECT_EQ(counts().at("Block"), c.injected.size() == 1 ? 3 : 192);  // not more
        }
    }
}

// The device's state when a transfer is set up: refused at once, or a plan that cancels or
// waits first.
TEST_F(FirmwareTransporterTest, DeviceStateDecidesThePlan) {
    // For the two refused states the columns from result onwards are fillers: the loop goes on to
    // the next case before it reads them. Of the accepted ones, a failed package and a device
    // blocked in starting need one Cancel before the transfer succeeds. A device that is already
    // canceling is waited for, without a Cancel, until the retries run out.
    const struct {
        const char* name;
        int state;
        int reason;
        bool verifyFails;
        Status setupStatus;
        const char* setupMessage;
        TransferResult result;
        Status status;
        const char* message;
        int cancels;
    } cases[] = {
        {"busy", 4, 4, false, CONFLICT, "Device is busy", TRANSFER_OK, OK, "", 0},
        {"blocked without a reason", 4, 0, false, INTERNAL_SERVER_ERROR,
         "Failed to retrieve valid transfer parameters", TRANSFER_OK, OK, "", 0},
        {"a failed package", 3, 0, false, OK, "", TRANSFER_OK, OK, "", 1},
        {"blocked in starting", 4, 1, false, OK, "", TRANSFER_OK, OK, "", 1},
        {"stuck canceling", 4, 2, false, OK, "", FAILED_WITH_ERROR, SERVICE_UNAVAILABLE,
         "Exhausted all retries in transfer phase 1", 0},
        {"verification fails", 0, 0, true, OK, "", FAILED_WITH_ERROR, BAD_REQUEST,
         "Package verification failed", 0},
    };
    // One full block and a short one of 100 bytes.
    const auto image = makeImage(4096 + 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(control("Setup", std::string(R"({"blockSize": 4096, "subBlockSize": 256, )") +
                                       R"("finalizeMs": 20, "verifyFails": )" +
                                       (c.verifyFails ? "1" : "0") + "}"),
                  OK);
        // Puts the device into the case's state before setup() asks for it, because the plan is
        // chosen there and not when the transfer runs.
        ASSERT_EQ(control("State", R"({"state": )" + std::to_string(c.state) + R"(, "reason": )" +
                                       std::to_string(c.reason) + "}"),
                  OK);
        TransferRun run(mLattice, mSerial);
        // Calls setup() directly and not transfer(), which would report the expected refusals as
        // failures.
        const Response answer = setup(run, image);
        EXPECT_EQ(answer.status(), c.setupStatus);
        EXPECT_EQ(answer.errorText(), c.setupMessage);
        if (answer.status() != OK) {
            // A refusal must not have touched the device, and it leaves no plan to run.
            EXPECT_EQ(counts().at("Start"), 0);
            continue;
        }
        run.start();
        const auto outcome = run.outcome();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->result, c.result);
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(outcome->message, c.message);
        // Tells the plans apart where the results are equal: success after a Cancel looks the same
        // in every other check.
        EXPECT_EQ(counts().at("Cancel"), c.cancels);
    }
}

// A callback that throws ends the transfer with an error result and lets go of the plan, so that
// a stop or the next setup does not wait on a transfer that will never end.
TEST_F(FirmwareTransporterTest, AThrowingCallbackEndsTheTransferAndItsPlan) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 1024, "subBlockSize": 256, "finalizeMs": 20})"),
              OK);
    const auto image = makeImage(2 * 1024);
    TransferRun run(mLattice, mSerial, [](TransferRun&, TransferPhases phase, unsigned char) {
        // Spares the Start phase, so the exception comes when the device has already accepted the
        // transfer.
        if (phase == Blocks) throw std::runtime_error("no room for the event");
    });
    ASSERT_EQ(setup(run, image).status(), OK);
    // Called on this thread and not through start(): an exception that left a std::thread would
    // terminate the program instead of failing the check.
    EXPECT_NO_THROW(run.transporter.transfer());
    const auto outcome = run.outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, FAILED_WITH_ERROR);
    // The text of the exception becomes the message of the result.
    EXPECT_EQ(outcome->message, "no room for the event");
    // Had the plan survived, this would be refused with "Transfer sequence already set", as the
    // next test shows.
    EXPECT_EQ(setup(run, image).status(), OK);  // the old plan is gone
}

TEST_F(FirmwareTransporterTest, OnePlanAtATimeAndACancelOutsideIt) {
    ASSERT_EQ(control("Setup", R"({"blockSize": 4096, "subBlockSize": 256})"), OK);
    TransferRun run(mLattice, mSerial);
    // Sets a plan and never starts it; it stays in place through all the calls below.
    ASSERT_EQ(setup(run, makeImage(100)).status(), OK);
    const Response again = setup(run, makeImage(100));
    // The second setup is refused and does not replace the plan, even though both ask for the same
    // package.
    EXPECT_EQ(again.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(again.errorText(), "Transfer sequence already set");
    // Goes to the device at once while the plan is still waiting: the one Cancel counted below is
    // sent without transfer() ever running.
    EXPECT_EQ(run.transporter.cancelDevice().status(), OK);
    EXPECT_EQ(counts().at("Cancel"), 1);
}

}  // namespace
}  // namespace KDX::test
