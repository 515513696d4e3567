/*
 * Checks how the identity query turns a short answer into a device record, and that it keeps no
 * record from an answer it cannot use. The peer gives one fixed answer to each request, and the
 * tests read the result back through getDeviceInfo.
 */
#include <gtest/gtest.h>

#include "legacy/device/base/SerialTaskRig.h"
#include "legacy/device/csp/CspQueryDevice.h"

using namespace devicetest;
using namespace Parley;
using testsupport::LogCapture;

namespace {

// The answer stays the same for each resend. Calling this again on the same rig replaces the
// script, which the rerun test relies on.
void answerWith(CspRig& rig, Bytes data) {
    rig.peer.script = [data](const CspPacket& request) {
        return std::vector<CspPacket>{CspPeer::packet(request.id, data)};
    };
}

}  // namespace

// The first answer byte selects the model and the next three are the software version, so {14, 1,
// 2, 3} gives "Q24" and "1.2.3". The row with five bytes shows that a longer answer is accepted
// too.
TEST(CspQueryTask, TheModelIdGivesNameSerialOffsetVersionsAndChunkSize) {
    struct Row {
        Bytes answer;
        const char* name;
        int serialOffset;
        const char* software;
        const char* hardware;
        std::uint32_t maxDataSize;
    };
    const std::vector<Row> rows = {
        {{14, 1, 2, 3}, "Q24", 35, "1.2.3", "0.0.0", 120},
        {{17, 1, 0, 5}, "Mamba3", 35, "1.0.5", "17.0.0", 120},
        {{27, 0, 0, 0}, "Q24z", 36, "0.0.0", "0.0.0", 240},
        {{0, 9, 8, 7, 6}, "QmProd", 36, "9.8.7", "0.0.0", 240},
        // All 16 characters, no terminator.
        {{31, 2, 0, 1}, "PlinkVantaRental", 36, "2.0.1", "0.0.0", 240},
    };
    for (const Row& row : rows) {
        CspRig rig;
        answerWith(rig, row.answer);
        Task::CSP::QueryDevice task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask()) << row.name;
        const NspExtendedDeviceInfo& info = task.getDeviceInfo();
        EXPECT_EQ(row.name, info.nameStr());
        // At this stage the serial field holds the offset at which the serial number is stored,
        // not the number itself.
        EXPECT_EQ(row.serialOffset, info.serial[0]) << row.name;
        EXPECT_EQ(0, info.serial[1]) << row.name;
        EXPECT_EQ(row.software, info.swVersion.toString()) << row.name;
        EXPECT_EQ(row.hardware, info.hwVersion.toString()) << row.name;
        EXPECT_EQ("0.0.0", info.bslVersion.toString()) << row.name;
        EXPECT_EQ(row.maxDataSize, info.maxDataSize) << row.name;
        // The request: id 15 without data.
        ASSERT_EQ(1u, rig.peer.requests.size());
        EXPECT_EQ(15, rig.peer.requests[0].id);
        EXPECT_EQ(0, rig.peer.requests[0].length);
    }
}

TEST(CspQueryTask, UnknownDevicesAndShortAnswersNeverEndTheQuery) {
    struct Row {
        Bytes answer;
        const char* log;
    };
    const std::vector<Row> rows = {
        {{9, 1, 2, 3}, "training watch"},
        {{40, 1, 2, 3}, "Unknow device ID 40"},
        {{14, 1, 2}, "taskQueryDevice:processPacket"},
    };
    for (const Row& row : rows) {
        LogCapture log;
        CspRig rig;
        answerWith(rig, row.answer);
        Task::CSP::QueryDevice task(&rig.device);
        // With both counters at 2 the task sends once and gives up after 1 s, as the checks below
        // show.
        task.mMaxRetries = task.mRetriesLeft = 2;
        const Timer clock(rig.host->clock.clock());
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask()) << row.log;
        EXPECT_EQ(1u, rig.peer.requests.size()) << row.log;
        EXPECT_DOUBLE_EQ(1.0, clock.elapsed()) << row.log;
        // The log line shows that the answer did reach the task and was turned down there, not
        // lost on the way.
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, row.log)) << row.log;
        EXPECT_EQ("", task.getDeviceInfo().nameStr()) << row.log;
    }
}

// The second run starts without prepare, so the clearing must happen in the run itself. Otherwise
// "Q24" and 120 would survive a query that failed.
TEST(CspQueryTask, ARerunClearsTheRecordBeforeItsRequest) {
    CspRig rig;
    answerWith(rig, {14, 1, 2, 3});
    Task::CSP::QueryDevice task(&rig.device);
    task.mMaxRetries = task.mRetriesLeft = 2;
    ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ("Q24", task.getDeviceInfo().nameStr());
    answerWith(rig, {40, 0, 0, 0});
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, task.runTask());
    EXPECT_EQ("", task.getDeviceInfo().nameStr());
    EXPECT_EQ(0u, task.getDeviceInfo().maxDataSize);
    EXPECT_EQ("CSP::QueryDevice", task.getName());
}
