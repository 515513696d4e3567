#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/common/Timer.h"
#include "legacy/device/base/TaskResult.h"

class EndDevice;

namespace Task {

// One command sequence run against a device in the calling thread. The budget, time-out and
// RETRY members are open to the creator, who may change them before running the task.
class DeviceTask {
public:
    using ProgressCallback = std::function<void(void* context, DeviceTask* task, float progress)>;

    explicit DeviceTask(EndDevice* device);
    virtual ~DeviceTask();

    DeviceTask(const DeviceTask&) = delete;
    DeviceTask& operator=(const DeviceTask&) = delete;

    virtual void startTask();
    virtual void endTask();
    // The frame itself does nothing: TASK_RESULT_NOT_IMPLEMENTED.
    virtual int runTask();
    virtual std::string getName() const;

    // The name of a result, "UNKNOWN" outside -8..0.
    static const char* taskResultStr(TaskResult result);

    // The last completion wins; only success reports progress 1.0.
    void setTaskDone(TaskResult result);
    // Reports a fraction, clamped to 0..1.
    void updateProgress(float fraction);
    void setProgressCB(ProgressCallback callback, void* context) {
        mProgressCB = std::move(callback);
        mpProgressContext = context;
    }

    bool isDone() const { return mDone; }
    TaskResult getResult() const { return mResult; }

    std::uint32_t mTimeout = 0;  // milliseconds; 0 sends at once
    std::uint32_t mRetryFlagCount = 0;
    std::optional<std::uint32_t> mMaxRetryFlags;
    std::optional<std::uint32_t> mRetryDelay;  // milliseconds

protected:
    // The run frame: logs the start, starts, runs the exchange loop, and on every way out
    // (an exception too) logs the result and ends the task. An exception from the start itself
    // passes straight to the caller.
    int runFrame(const std::function<void()>& loop);
    // Whether the wait since the last (re)start of the timer has reached mTimeout.
    bool waitIsOver() const;
    std::uint32_t elapsedMilliseconds() const;
    // Takes one send from the budget; completes with a time-out and answers false when the
    // budget is spent, also when it has gone below zero.
    bool takeFromBudget();
    // An answer that moved a transfer on: the wait starts over, the budget is full again and
    // the progress is reported.
    void answerTaken(float progress);

    bool mDone = false;
    TaskResult mResult = TASK_RESULT_NOT_DONE;

public:
    std::shared_ptr<Timer> mpTimer;
    std::int32_t mMaxRetries = 5;
    std::int32_t mRetriesLeft = 5;

protected:
    EndDevice* mpDevice;
    ProgressCallback mProgressCB;
    void* mpProgressContext = nullptr;

private:
    unsigned mRuns = 0;
};

}  // namespace Task
