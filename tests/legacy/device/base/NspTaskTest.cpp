/*
 * Runs small NSP tasks against a scripted peer and checks the result code, the requests the peer
 * received and the waits the host was given. A test sets the peer's script and the task's retry
 * settings first, then calls prepare and runTask, and reads the recorded lists once the task has
 * ended. An answer completes a task only if its packet number matches the request and it carries
 * the ACK flag; error flags then choose between failure and another send. The last test also
 * builds devices without the rig, to give a task a host it cannot use.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "legacy/device/base/NspTaskRig.h"
#include "core/common/AssertException.h"
#include "core/common/Settings.h"
#include "legacy/device/base/NspSystemTasks.h"

using namespace devicetest;
using namespace Parley;
using parleytest::LogCapture;

namespace {

// Answers each request with the packets `make` builds from the request.
void answerWith(NspRig& rig, std::function<std::vector<NspPacket>(const NspPacket&)> make) {
    rig.peer.script = std::move(make);
}

// ACK is set whatever the error flags are, so the outcome hangs on errorFlags alone; 0 makes a
// plain success.
NspPacket withFlags(const NspPacket& request, uint8_t errorFlags) {
    return NspPeer::answerTo(request, NSP_FLAG_DEVICE | NSP_FLAG_ACK, errorFlags);
}

}  // namespace

TEST(NspTask, SilentDeviceGetsTheRequestFourTimes) {
    LogCapture log;
    NspRig rig;
    Task::NSP::SystemReset task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
    ASSERT_EQ(4u, rig.peer.requests.size());
    for (const NspPacket& request : rig.peer.requests) {
        // A repeat keeps the number of the first send, and answers are matched by number, so an
        // answer to an earlier send would still fit.
        EXPECT_EQ(rig.peer.requests[0].packetNumber, request.packetNumber);
        EXPECT_EQ(NSP_MSG_ID_SYSTEM, request.id);
        EXPECT_EQ(NSP_MSG_SUBID_RESET, request.subId);
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, request.flags);
    }
    // One line before each repeat and one when the budget runs out.
    EXPECT_EQ(4u, log.count(LOG_LEVEL_DEBUG, "NspTask::runTask: timeout of NSP::SystemReset"));
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "timeout of NSP::SystemReset, 4 retries remaining"));
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "timeout of NSP::SystemReset, 1 retries remaining"));
    // The first pass sends at once, then each wait is the default.
    EXPECT_EQ(0u, rig.host->waits.front());
    for (size_t i = 1; i < rig.host->waits.size(); ++i) EXPECT_EQ(5000u, rig.host->waits[i]);
}

TEST(NspTask, ConfiguredTimeoutSetsTheWait) {
    Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 200);
    NspRig rig;
    Task::NSP::SystemStartApp task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
    // The last wait is checked because the first pass sends at once, with a wait of 0.
    EXPECT_EQ(200u, rig.host->waits.back());
}

// Two packets that must not complete the task: one numbered 77 that nobody asked for, and one
// whose number is one off the request's.
TEST(NspTask, StaleAndUnsolicitedAnswersAreIgnored) {
    LogCapture log;
    NspRig rig;
    NspPacket late;
    late.id = NSP_MSG_ID_SYSTEM;
    late.flags = NSP_FLAG_DEVICE | NSP_FLAG_ACK;
    late.packetNumber = 77;
    rig.peer.unasked.push_back(late);
    answerWith(rig, [](const NspPacket& request) {
        NspPacket stale = NspPeer::answerTo(request);
        // The first request has number 0, so the stale answer gets 1, the numbers in the log line
        // below. The cast keeps the sum in 16 bits: 65535 would go to 0.
        stale.packetNumber = static_cast<uint16_t>(request.packetNumber + 1);
        return std::vector<NspPacket>{stale, NspPeer::answerTo(request)};
    });
    Task::NSP::SystemReset task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    // One request shows that the ignored packets did not cost a resend.
    EXPECT_EQ(1u, rig.peer.requests.size());
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "Unsolicited response with number 77."));
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "NspTask::processPacket: Ignore packet 1, expecting 0."));
}

// When several flags are set, NOT_SUPPORTED wins over FAILED, and FAILED wins over RETRY, so even
// the last row ends after a single request.
TEST(NspTask, ErrorFlagsEndTheTask) {
    const std::vector<std::pair<uint8_t, Task::TaskResult>> rows = {
        {NSP_ERROR_FLAG_NOT_SUPPORTED | NSP_ERROR_FLAG_FAILED, Task::TASK_RESULT_NOT_SUPPORTED},
        {NSP_ERROR_FLAG_NOT_SUPPORTED, Task::TASK_RESULT_NOT_SUPPORTED},
        {NSP_ERROR_FLAG_FAILED | NSP_ERROR_FLAG_RETRY, Task::TASK_RESULT_ERROR},
    };
    for (const auto& [flags, result] : rows) {
        NspRig rig;
        // The capture copies flags under its own name because C++17 does not let a lambda capture
        // a structured binding directly.
        answerWith(rig, [flags = flags](const NspPacket& request) {
            return std::vector<NspPacket>{withFlags(request, flags)};
        });
        Task::NSP::SystemReset task(&rig.device);
        EXPECT_EQ(result, rig.prepare(task).runTask()) << int(flags);
        EXPECT_EQ(1u, rig.peer.requests.size());
    }
}

TEST(NspTask, RetryAnswersWithALimit) {
    LogCapture log;
    NspRig rig;
    answerWith(rig, [](const NspPacket& request) {
        return std::vector<NspPacket>{withFlags(request, NSP_ERROR_FLAG_RETRY)};
    });
    Task::NSP::SystemReset task(&rig.device);
    // With a limit of 2 the first two RETRY answers each bring a new send and the third exceeds
    // the limit: 3 requests, a count of 3, and the result of a timeout.
    task.mMaxRetryFlags = 2;
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
    EXPECT_EQ(3u, rig.peer.requests.size());
    EXPECT_EQ(3u, task.mRetryFlagCount);
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG,
                        "NspTask::processPacket: Max number of NSP_ERROR_FLAG_RETRY seen, "
                        "timeouting."));
}

// A limit above the send budget of 5 is reached all the same: every RETRY is borne up to it.
TEST(NspTask, RetryAnswersUpToALimitBeyondTheBudget) {
    NspRig rig;
    unsigned refused = 0;
    answerWith(rig, [&](const NspPacket& request) {
        // The first seven calls answer RETRY and raise the counter from 0 to 7; the eighth finds 7
        // and answers without error, which makes 8 requests.
        const bool busy = refused < 7;
        refused += busy;
        return std::vector<NspPacket>{withFlags(request, busy ? NSP_ERROR_FLAG_RETRY : 0)};
    });
    Task::NSP::SystemReset task(&rig.device);
    task.mMaxRetryFlags = 7;
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ(8u, rig.peer.requests.size());
}

// With mMaxRetryFlags left alone a fixed cap still ends the task, with the same result and log
// line as a configured limit.
TEST(NspTask, RetryAnswersWithoutALimitRefillTheBudgetUpToTheCap) {
    LogCapture log;
    NspRig rig;
    answerWith(rig, [](const NspPacket& request) {
        return std::vector<NspPacket>{withFlags(request, NSP_ERROR_FLAG_RETRY)};
    });
    Task::NSP::SystemReset task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
    // Far beyond the send budget of 5: every RETRY refilled it, until the 101st.
    EXPECT_EQ(101u, rig.peer.requests.size());
    EXPECT_EQ(1u, log.count(LOG_LEVEL_DEBUG, "Max number of NSP_ERROR_FLAG_RETRY seen"));
}

TEST(NspTask, RetryDelaySetsTheNextWait) {
    LogCapture log;
    NspRig rig;
    answerWith(rig, [](const NspPacket& request) {
        static int n = 0;
        return std::vector<NspPacket>{
            withFlags(request, n++ == 0 ? uint8_t{NSP_ERROR_FLAG_RETRY} : uint8_t{0})};
    });
    Task::NSP::SystemReset task(&rig.device);
    task.mRetryDelay = 300;
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ(2u, rig.peer.requests.size());
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "NspTask::processPacket: Retry after 300 ms."));
    // The whole list is searched, so the check does not depend on how many polls come before the
    // delayed one.
    EXPECT_NE(rig.host->waits.end(),
              std::find(rig.host->waits.begin(), rig.host->waits.end(), 300u));
}

TEST(NspTask, AnswerWithoutAckDoesNotComplete) {
    NspRig rig;
    answerWith(rig, [](const NspPacket& request) {
        // These flags replace the default ones, which do complete a task. Without ACK the answer
        // counts as none, and the task goes through the same four sends as with a silent device.
        return std::vector<NspPacket>{NspPeer::answerTo(request, NSP_FLAG_DEVICE)};
    });
    Task::NSP::SystemReset task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
    EXPECT_EQ(4u, rig.peer.requests.size());
}

TEST(NspTask, HostFailures) {
    {
        // The port goes away while the task waits.
        NspRig rig;
        // The script runs while the request is being served, so the port vanishes after the send
        // and before an answer.
        answerWith(rig, [&rig](const NspPacket&) {
            rig.host->releasePort();
            return std::vector<NspPacket>{};
        });
        Task::NSP::SystemReset task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_PORT_ERROR, rig.prepare(task).runTask());
    }
    {
        // This host never had a port, which gives a different result from one that loses its port
        // midway.
        RigDevice device(std::make_shared<NspHost>());
        Task::NSP::SystemReset task(&device);
        EXPECT_EQ(Task::TASK_RESULT_PORT_DISCONNECTED, task.runTask());
    }
    {
        // A plain ProtocolHost is not the host type the task needs, so its mpHost assertion throws
        // instead of returning a result.
        RigDevice device(std::make_shared<ProtocolHost>());
        Task::NSP::SystemReset task(&device);
        try {
            task.runTask();
            FAIL() << "no exception";
        } catch (const AssertException& e) {
            // The whole text is compared, the number in brackets included.
            EXPECT_STREQ("Assert failed: Tasks/NspTask(23) 'mpHost'", e.what());
        }
    }
}
