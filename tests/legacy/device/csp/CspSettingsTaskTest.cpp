/*
 * Checks the small settings, mixture, clock and history tasks, which need one request and one
 * acceptable answer each. Tables of factories build a task for a given device, so one loop can run
 * many task types on a fresh rig. The first tables fix what is sent and which answer shapes count;
 * later tests cover the copy back to the caller, data refused before sending, and logging. An
 * answer of the wrong shape is not an error in itself: the task waits out its time and sends
 * again, up to four times.
 */
#include <gtest/gtest.h>

#include "legacy/device/base/SerialTaskRig.h"
#include "legacy/device/csp/CspClockTask.h"
#include "legacy/device/csp/CspHistoryTasks.h"
#include "legacy/device/csp/CspMixtureTasks.h"
#include "legacy/device/csp/CspSettingsTasks.h"

using namespace devicetest;
using namespace Parley;
using testsupport::LogCapture;

namespace {

using Make = std::function<std::unique_ptr<Task::CspTask>(EndDevice*)>;

// Eight different values, so a shortened or shifted block is recognisable. The tasks get a pointer
// into it, which stays valid because the block lives as long as the program.
const Bytes kBlock = {11, 12, 13, 14, 15, 16, 17, 18};

// Answers the requests in turn with the given data; the last one answers all further ones.
void answerInTurn(CspRig& rig, std::vector<Bytes> answers) {
    // The counter is shared through a pointer so that it outlives this function and stays common
    // to all copies of the script.
    auto next = std::make_shared<std::size_t>(0);
    rig.peer.script = [answers, next](const CspPacket& request) {
        // With two answers a and b, requests one, two and three get a, b, b. The list must not be
        // empty, since size() - 1 would then wrap round.
        const Bytes& data = answers[std::min(*next, answers.size() - 1)];
        ++*next;
        return std::vector<CspPacket>{CspPeer::packet(request.id, data)};
    };
}

}  // namespace

// Each row gives an answer the task accepts at once, so exactly one request goes out and can be
// compared whole.
TEST(CspSettingsTask, RequestsCarryTheirIdAndData) {
    struct Row {
        Make make;
        const char* name;
        std::uint8_t id;
        Bytes data;
        Bytes answer;
    };
    const std::uint8_t* block = kBlock.data();
    // Some constructor arguments never reach the wire. ReadAlarms(3, 4) sends only the 3, the 9
    // given to WriteAlarms is not in its data, and the mixture reads send three zeros whatever
    // length was asked.
    const std::vector<Row> rows = {
        {[](EndDevice* d) { return std::make_unique<Task::CSP::ReadAlarms>(3, 4, d); },
         "CSP::ReadAlarms",
         50,
         {3},
         {1, 2, 3, 4}},
        {[block](EndDevice* d) { return std::make_unique<Task::CSP::WriteAlarms>(9, block, 4, d); },
         "CSP::WriteAlarms",
         51,
         {11, 12, 13, 14},
         {1}},
        {[](EndDevice* d) { return std::make_unique<Task::CSP::ReadTissueCalcSetting>(7, 3, d); },
         "CSP::ReadTissueCalcSetting",
         52,
         {7},
         {1, 2, 3}},
        {[block](EndDevice* d) {
             // Eight bytes are offered but only the first three are sent. A later test shows that
             // two are refused.
             return std::make_unique<Task::CSP::WriteTissueCalcSetting>(9, block, 8, d);
         },
         "CSP::WriteTissueCalcSetting",
         53,
         {11, 12, 13},
         {1, 2, 3}},
        {[](EndDevice* d) { return std::make_unique<Task::CSP::ReadSetPoint>(8, d); },
         "CSP::ReadSetPoint",
         54,
         {},
         kBlock},
        {[block](EndDevice* d) { return std::make_unique<Task::CSP::WriteSetPoint>(block, 8, d); },
         "CSP::WriteSetPoint",
         55,
         kBlock,
         {1}},
        {[](EndDevice* d) { return std::make_unique<Task::CSP::ReadOcMixtures>(6, d); },
         "CSP::ReadOcMixtures",
         48,
         {0, 0, 0},
         {1, 2, 3, 4}},
        {[](EndDevice* d) { return std::make_unique<Task::CSP::ReadCcMixtures>(6, d); },
         "CSP::ReadCcMixtures",
         56,
         {0, 0, 0},
         {1, 2, 3, 4}},
        {[block](EndDevice* d) {
             // Mixture writes send exactly the length given, here five of the eight bytes.
             return std::make_unique<Task::CSP::WriteOcMixtures>(block, 5, d);
         },
         "CSP::WriteOcMixtures",
         49,
         {11, 12, 13, 14, 15},
         {1}},
        {[block](EndDevice* d) {
             return std::make_unique<Task::CSP::WriteCcMixtures>(block, 2, d);
         },
         "CSP::WriteCcMixtures",
         57,
         {11, 12},
         {1}},
        {[](EndDevice* d) { return std::make_unique<Task::CSP::WriteDiveMode>(2, d); },
         "CSP::WriteDiveMode",
         58,
         {2},
         {1}},
        {[](EndDevice* d) {
             // The year takes two bytes, high byte first: 7 * 256 + 222 = 2014. Month, day, hour,
             // minute and second follow in one byte each.
             return std::make_unique<Task::CSP::SetDateAndTime>(
                 boost::gregorian::date(2014, 3, 9), boost::posix_time::time_duration(17, 5, 42),
                 d);
         },
         "CSP::SetTime",
         16,
         {7, 222, 3, 9, 17, 5, 42},
         {1}},
        {[](EndDevice* d) { return std::make_unique<Task::CSP::ClearHistMaxDep>(d); },
         "CSP::ClearHistMaxDep",
         32,
         {},
         {1}},
        {[](EndDevice* d) { return std::make_unique<Task::CSP::ClearHistFreeDive>(15, 4, d); },
         "CSP::ClearHistFreeDive",
         64,
         {15, 0, 0, 0},
         {1, 2, 3, 4}},
        {[](EndDevice* d) { return std::make_unique<Task::CSP::ClearHistFreeDive>(15, 1, d); },
         "CSP::ClearHistFreeDive",
         64,
         {15},
         {1}},
    };
    for (const Row& row : rows) {
        CspRig rig;
        answerInTurn(rig, {row.answer});
        // The task keeps working with the device inside the rig, so the rig is declared first and
        // destroyed last.
        auto task = row.make(&rig.device);
        EXPECT_EQ(row.name, task->getName());
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(*task).runTask()) << row.name;
        ASSERT_EQ(1u, rig.peer.requests.size()) << row.name;
        EXPECT_EQ(row.id, rig.peer.requests[0].id) << row.name;
        EXPECT_EQ(0, rig.peer.requests[0].spare) << row.name;
        EXPECT_EQ(row.data, rig.peer.data(0)) << row.name;
    }
}

// Each row lists unusable answers followed by one that is accepted. The second half repeats the
// first unusable answer until the task gives up.
TEST(CspSettingsTask, AnswersOfAnotherShapeAreIgnoredUntilTheBudgetEnds) {
    struct Row {
        Make make;
        std::vector<Bytes> answers;  // the last one ends the task
        unsigned wait;
    };
    const std::uint8_t* block = kBlock.data();
    auto alarms = [](EndDevice* d) { return std::make_unique<Task::CSP::ReadAlarms>(0, 4, d); };
    auto writeAlarms = [block](EndDevice* d) {
        return std::make_unique<Task::CSP::WriteAlarms>(0, block, 4, d);
    };
    auto tissue = [block](EndDevice* d) {
        return std::make_unique<Task::CSP::WriteTissueCalcSetting>(0, block, 3, d);
    };
    auto setPoint = [block](EndDevice* d) {
        return std::make_unique<Task::CSP::WriteSetPoint>(block, 8, d);
    };
    auto mixtures = [block](EndDevice* d) {
        return std::make_unique<Task::CSP::WriteOcMixtures>(block, 8, d);
    };
    auto freeDive = [](EndDevice* d) {
        return std::make_unique<Task::CSP::ClearHistFreeDive>(15, 4, d);
    };
    auto readMixtures = [](EndDevice* d) {
        return std::make_unique<Task::CSP::ReadCcMixtures>(20, d);
    };
    // The accepted shapes differ by task. The alarm read needs exactly four bytes, while the alarm
    // write turns down {0} and three bytes but takes four. The tissue write needs three bytes, so
    // a lone 1 is not enough. The mixture write accepts {49, 0}, which begins with its own request
    // id, and the free-dive clearing accepts the single byte 9 although it asked for four.
    const std::vector<Row> rows = {
        {alarms, {{1, 2, 3}, {1, 2, 3, 4, 5}, {1, 2, 3, 4}}, 2000},
        {writeAlarms, {{0}, {1, 2, 3}, {1, 2, 3, 4}}, 1000},
        {tissue, {{1}, {1, 2, 3}}, 1000},
        // An echo of the eight bytes is no acknowledgement.
        {setPoint, {kBlock, {1, 1}, {1}}, 1000},
        {mixtures, {{2}, {}, {49, 0}}, 1000},
        {freeDive, {{1, 2}, {1, 2, 3, 4, 5}, {9}}, 2000},
        {readMixtures, {{1, 2, 3}, {1, 2, 3, 4}}, 2000},
    };
    for (const Row& row : rows) {
        CspRig rig;
        answerInTurn(rig, row.answers);
        auto task = row.make(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(*task).runTask()) << task->getName();
        // Every rejected answer costs one resend, so the number of requests equals the number of
        // answers listed.
        EXPECT_EQ(row.answers.size(), rig.peer.requests.size()) << task->getName();
        // The last wait shows the time-out of the task: 2 s for the reads and the free-dive
        // clearing, 1 s for the other writes.
        EXPECT_EQ(row.wait, rig.host->waits.back()) << task->getName();
        // Never more than four sends, however the device answers.
        CspRig silent;
        // With a single entry in the list the same unusable answer comes back each time.
        answerInTurn(silent, {row.answers.front()});
        auto again = row.make(&silent.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, silent.prepare(*again).runTask())
            << task->getName();
        EXPECT_EQ(4u, silent.peer.requests.size()) << task->getName();
    }
}

// The number of bytes handed back is the smallest of three: the room the caller offers, the length
// asked for and the bytes stored.
TEST(CspSettingsTask, ReadBlocksHandBackAtMostWhatWasStoredAndAskedFor) {
    CspRig rig;
    answerInTurn(rig, {{21, 22, 23, 24}});
    Task::CSP::ReadAlarms wide(0, 6, &rig.device);
    ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(wide).runTask());
    // The filler 0xEE is not in the answers, so a byte written past the returned count would show.
    Bytes out(8, 0xEE);
    EXPECT_EQ(4u, wide.getData(out.data(), 8));
    EXPECT_EQ((Bytes{21, 22, 23, 24, 0xEE, 0xEE, 0xEE, 0xEE}), out);
    EXPECT_EQ(2u, wide.getData(out.data(), 2));
    // A buffer asked smaller than the block still takes the whole answer.
    Task::CSP::ReadAlarms narrow(0, 2, &rig.device);
    // The four-byte answer completes the task although only two bytes were asked for. The limit
    // applies when the data are copied out.
    ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(narrow).runTask());
    out.assign(8, 0xEE);
    EXPECT_EQ(2u, narrow.getData(out.data(), 8));
    EXPECT_EQ((Bytes{21, 22, 0xEE}), Bytes(out.begin(), out.begin() + 3));

    // Mixtures: no more than the buffer of the asked length.
    CspRig mixtures;
    // Ten bytes arrive for a read of six. The answer is accepted, and the last four are not handed
    // back.
    answerInTurn(mixtures, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}});
    Task::CSP::ReadOcMixtures read(6, &mixtures.device);
    ASSERT_EQ(Task::TASK_RESULT_OK, mixtures.prepare(read).runTask());
    out.assign(10, 0xEE);
    EXPECT_EQ(6u, read.getData(out.data(), 10));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 0xEE}), Bytes(out.begin(), out.begin() + 7));
}

TEST(CspSettingsTask, DataThatDoNotFitTheirShapeEndBeforeSending) {
    // 256 is one more than the packet length can express, while 255 is used further down as the
    // largest length that fits.
    const Bytes big(256, 7);
    // The limits are tested from just outside: three alarm bytes where four are needed, two tissue
    // bytes for three, seven set-point bytes for eight, and a null block of length 0.
    const std::vector<Make> makers = {
        [](EndDevice* d) {
            return std::make_unique<Task::CSP::WriteAlarms>(0, kBlock.data(), 3, d);
        },
        [](EndDevice* d) {
            return std::make_unique<Task::CSP::WriteTissueCalcSetting>(0, kBlock.data(), 2, d);
        },
        [](EndDevice* d) {
            return std::make_unique<Task::CSP::WriteSetPoint>(kBlock.data(), 7, d);
        },
        [](EndDevice* d) { return std::make_unique<Task::CSP::WriteSetPoint>(nullptr, 0, d); },
        [&big](EndDevice* d) {
            return std::make_unique<Task::CSP::WriteOcMixtures>(big.data(), 256, d);
        },
    };
    for (const Make& make : makers) {
        LogCapture log;
        CspRig rig;
        // The peer would acknowledge any request with 1, so the error can only come from the
        // task's own check before it sends.
        answerInTurn(rig, {{1}});
        auto task = make(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(*task).runTask()) << task->getName();
        EXPECT_TRUE(rig.peer.requests.empty()) << task->getName();
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, task->getName())) << task->getName();
    }
    // 255 bytes still fit.
    CspRig rig;
    answerInTurn(rig, {{1}});
    Task::CSP::WriteCcMixtures task(big.data(), 255, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ(255, rig.peer.requests.at(0).length);
}

// The two write tasks log differently. The mixture write logs its response line only for the
// answer it accepts, so {2}, {2}, {57} gives two time-outs and one line; the alarm write also logs
// the {0} it turns down.
TEST(CspSettingsTask, WritesLogTheirAnswersAndResends) {
    LogCapture log;
    CspRig rig;
    // The accepted answer 57 is the id of the mixture write request itself, the counterpart of 49
    // for the other mixture list.
    answerInTurn(rig, {{2}, {2}, {57}});
    Task::CSP::WriteCcMixtures task(kBlock.data(), 4, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "CSP::WriteCcMixtures: Write 4 bytes"));
    EXPECT_EQ(2u, LogCapture::count(
                      LOG_LEVEL_TRACE,
                      "CSP::WriteCcMixtures: runTask timeouted, elapsed 1000 / 1000 milliseconds"));
    EXPECT_EQ(1u,
              LogCapture::count(LOG_LEVEL_TRACE, "CSP::WriteCcMixtures: processResponsePacket"));
    LogCapture::clear();
    CspRig alarms;
    answerInTurn(alarms, {{0}, {1}});
    Task::CSP::WriteAlarms write(0, kBlock.data(), 4, &alarms.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, alarms.prepare(write).runTask());
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_TRACE, "CSP::WriteAlarms: processResponsePacket"));
}
