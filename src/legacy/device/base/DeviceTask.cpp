/*
 * Provides the life cycle that concrete tasks share: runFrame starts the task, runs the loop it is
 * given and ends the task. The loop and the answer handlers work together through mDone and
 * mResult, set by setTaskDone, and through the timer and the send budget. A loop is expected to
 * ask waitIsOver before a send and takeFromBudget for leave to make it, and to stop once mDone is
 * set.
 */
#include "legacy/device/base/DeviceTask.h"

#include "core/common/AssertException.h"
#include "core/common/DebugLog.h"

namespace Task {

DeviceTask::DeviceTask(EndDevice* device) : mpTimer(std::make_shared<Timer>()), mpDevice(device) {}

DeviceTask::~DeviceTask() = default;

const char* DeviceTask::taskResultStr(TaskResult result) {
    switch (result) {
        case TASK_RESULT_OK:
            return "TASK_RESULT_OK";
        case TASK_RESULT_ERROR:
            return "TASK_RESULT_ERROR";
        case TASK_RESULT_ERROR_TIMEOUT:
            return "TASK_RESULT_ERROR_TIMEOUT";
        case TASK_RESULT_PORT_DISCONNECTED:
            return "TASK_RESULT_PORT_DISCONNECTED";
        case TASK_RESULT_PROTOCOL_ERROR:
            return "TASK_RESULT_PROTOCOL_ERROR";
        case TASK_RESULT_NOT_DONE:
            return "TASK_RESULT_NOT_DONE";
        case TASK_RESULT_NOT_SUPPORTED:
            return "TASK_RESULT_NOT_SUPPORTED";
        case TASK_RESULT_PORT_ERROR:
            return "TASK_RESULT_PORT_ERROR";
        case TASK_RESULT_NOT_IMPLEMENTED:
            return "TASK_RESULT_NOT_IMPLEMENTED";
    }
    return "UNKNOWN";
}

void DeviceTask::startTask() {
    if (!mpDevice) throw AssertException("Tasks/DeviceTask", 52, "mpDevice");
    // A rerun starts from a full budget: the one left by an earlier run may be spent, and
    // the update-mode request of the firmware update is run more than once.
    if (mRuns++ > 0) {
        // The first run skips this, so a budget or time-out set by the creator survives. In a
        // rerun the zero time-out lets the first request go out without a wait.
        mRetriesLeft = mMaxRetries;
        mTimeout = 0;
        mRetryFlagCount = 0;
    }
    mDone = false;
    mResult = TASK_RESULT_NOT_DONE;
    if (mProgressCB) mProgressCB(mpProgressContext, this, 0.0f);
}

void DeviceTask::endTask() {
    if (mResult != TASK_RESULT_OK)
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Task '%s' failed with code: %d (%s)",
                     getName().c_str(), static_cast<int>(mResult), taskResultStr(mResult));
}

int DeviceTask::runTask() { return TASK_RESULT_NOT_IMPLEMENTED; }

std::string DeviceTask::getName() const { return "DeviceTask"; }

void DeviceTask::setTaskDone(TaskResult result) {
    mDone = true;
    mResult = result;
    // Reported after the state is set, so a callback that asks isDone already sees true.
    if (result == TASK_RESULT_OK && mProgressCB) mProgressCB(mpProgressContext, this, 1.0f);
}

void DeviceTask::updateProgress(float fraction) {
    // NaN fails both comparisons and reports 0.
    const float clamped = fraction >= 1.0f ? 1.0f : (fraction > 0.0f ? fraction : 0.0f);
    if (mProgressCB) mProgressCB(mpProgressContext, this, clamped);
}

void DeviceTask::answerTaken(float progress) {
    mpTimer->restart();
    // Refilling here makes the budget count sends without progress, so a long transfer may need
    // far more sends than mMaxRetries.
    mRetriesLeft = mMaxRetries;
    updateProgress(progress);
}

int DeviceTask::runFrame(const std::function<void()>& loop) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "Task '%s' starting", getName().c_str());
    // Outside the try block, so endTask does not run for a task whose start threw.
    startTask();
    auto finish = [this] {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "Task '%s' returning with status %d (%s)",
                     getName().c_str(), static_cast<int>(mResult), taskResultStr(mResult));
        endTask();
    };
    try {
        loop();
    } catch (...) {
        // Derived tasks release locks and handlers in endTask, so it must run before the exception
        // travels on.
        finish();
        throw;
    }
    finish();
    return mResult;
}

// The timer counts seconds. Dividing by 1000.0 keeps the fraction: 2500 ms gives 2.5, where
// integer division would give 2.
bool DeviceTask::waitIsOver() const { return mpTimer->elapsed() >= mTimeout / 1000.0; }

std::uint32_t DeviceTask::elapsedMilliseconds() const {
    const double seconds = mpTimer->elapsed();
    // Adding 0.5 rounds to the nearest millisecond: 1.2346 s becomes 1235. Negative times give 0,
    // as converting them to unsigned would be undefined.
    return seconds <= 0.0 ? 0u : static_cast<std::uint32_t>(seconds * 1000.0 + 0.5);
}

bool DeviceTask::takeFromBudget() {
    // Lowered before the test, so a budget of n allows n - 1 sends: 5 passes at 4, 3, 2 and 1 and
    // fails at 0.
    if (--mRetriesLeft <= 0) {
        setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
        return false;
    }
    return true;
}

}  // namespace Task
