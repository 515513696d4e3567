/*
 * Checks what device tasks have in common: result names, logging, progress reports, the done state
 * and the number of tries. Some tests use the plain DeviceTask, which has no work of its own, and
 * others run NSP system tasks against a scripted peer. A run logs its start, reports progress 0,
 * does its work and on success reports 1 before it logs the returned status. A run that fails
 * leaves progress where it was and logs the failure once.
 */
#include <gtest/gtest.h>

#include "legacy/device/base/NspTaskRig.h"
#include "core/common/AssertException.h"
#include "legacy/device/base/NspSystemTasks.h"

using namespace devicetest;
using parleytest::LogCapture;

TEST(DeviceTask, ResultNames) {
    // 1 and -9 lie just outside the range from -8 to 0 and get the fallback name.
    const std::vector<std::pair<int, std::string>> rows = {
        {-8, "TASK_RESULT_NOT_IMPLEMENTED"},
        {-2, "TASK_RESULT_ERROR_TIMEOUT"},
        {0, "TASK_RESULT_OK"},
        {1, "UNKNOWN"},
        {-9, "UNKNOWN"},
    };
    for (const auto& [value, name] : rows)
        EXPECT_EQ(name, Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(value)));
}

TEST(DeviceTask, FrameRunIsNotImplementedAndSilent) {
    LogCapture log;
    PlainDevice device(std::make_shared<Parley::ProtocolHost>());
    Task::DeviceTask task(&device);
    // The code is only returned and not stored: getResult still says NOT_DONE, and no start or end
    // is logged.
    EXPECT_EQ(Task::TASK_RESULT_NOT_IMPLEMENTED, task.runTask());
    EXPECT_EQ(Task::TASK_RESULT_NOT_DONE, task.getResult());
    EXPECT_FALSE(log.has(LOG_LEVEL_TRACE, "Task '"));
    EXPECT_FALSE(log.has(LOG_LEVEL_DEBUG, "Task '"));
}

TEST(DeviceTask, MissingDeviceThrowsFromTheStart) {
    LogCapture log;
    // A null device is accepted here and caught only by runTask.
    Task::NSP::SystemReset task(nullptr);
    try {
        task.runTask();
        FAIL() << "no exception";
    } catch (const AssertException& e) {
        EXPECT_STREQ("Assert failed: Tasks/DeviceTask(52) 'mpDevice'", e.what());
    }
    // The start is logged before the device is checked, and the exception skips the line that logs
    // the return.
    EXPECT_TRUE(log.has(LOG_LEVEL_TRACE, "Task 'NSP::SystemReset' starting"));
    EXPECT_FALSE(log.has(LOG_LEVEL_TRACE, "returning"));
}

TEST(DeviceTask, CompletionReportsFullProgressOnlyOnSuccess) {
    PlainDevice device(std::make_shared<Parley::ProtocolHost>());
    for (const auto result : {Task::TASK_RESULT_OK, Task::TASK_RESULT_ERROR}) {
        // A new task and an empty list for each result, so that no state carries over.
        Task::DeviceTask task(&device);
        std::vector<float> seen;
        task.setProgressCB([&](void*, Task::DeviceTask*, float f) { seen.push_back(f); }, nullptr);
        task.setTaskDone(result);
        EXPECT_TRUE(task.isDone());
        EXPECT_EQ(result, task.getResult());
        // Either result marks the task done, but only OK adds the final 1.0.
        EXPECT_EQ(result == Task::TASK_RESULT_OK ? std::vector<float>{1.0f} : std::vector<float>{},
                  seen);
    }
}

TEST(DeviceTask, ProgressIsClamped) {
    PlainDevice device(std::make_shared<Parley::ProtocolHost>());
    Task::DeviceTask task(&device);
    std::vector<float> seen;
    task.setProgressCB([&](void*, Task::DeviceTask*, float f) { seen.push_back(f); }, nullptr);
    for (float f : {-0.5f, 0.25f, 1.5f, std::numeric_limits<float>::quiet_NaN()})
        task.updateProgress(f);
    // NaN is reported as 0. The comparison proves it, since a NaN in the list would not equal
    // anything.
    EXPECT_EQ((std::vector<float>{0.0f, 0.25f, 1.0f, 0.0f}), seen);
}

TEST(DeviceTask, SuccessLogsNoFailureAndTimeOutLogsIt) {
    LogCapture log;
    {
        NspRig rig;
        rig.ackAll();
        Task::NSP::SystemReset task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
        EXPECT_EQ((std::vector<float>{0.0f, 1.0f}), rig.progress);
    }
    // Checked before the second block, because both blocks write to the same log.
    EXPECT_FALSE(log.has(LOG_LEVEL_DEBUG, "failed with code"));
    EXPECT_TRUE(log.has(LOG_LEVEL_TRACE,
                        "Task 'NSP::SystemReset' returning with status 0 (TASK_RESULT_OK)"));
    {
        NspRig rig;
        Task::NSP::SystemReset task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
        // With no script the peer stays silent, so the request is sent once and repeated three
        // times.
        EXPECT_EQ(4u, rig.peer.requests.size());
        EXPECT_EQ((std::vector<float>{0.0f}), rig.progress);
    }
    // One line for the whole run, not one for each of the four tries.
    EXPECT_EQ(1u, log.count(LOG_LEVEL_DEBUG,
                            "Task 'NSP::SystemReset' failed with code: -2 "
                            "(TASK_RESULT_ERROR_TIMEOUT)"));
}

TEST(DeviceTask, EveryRunStartsFromTheCreatorsBudget) {
    NspRig rig;
    Task::NSP::SystemUpdateMode task(&rig.device);
    rig.prepare(task);
    // If these values counted, a silent run would send more than one request.
    task.mMaxRetries = task.mRetriesLeft = 2;
    for (int run = 1; run <= 3; ++run) {
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, task.runTask()) << run;
        // The total grows by exactly one a run (1, 2, 3), so neither the values set above nor an
        // earlier run changes the number of tries.
        EXPECT_EQ(static_cast<size_t>(run), rig.peer.requests.size()) << run;
    }
}
