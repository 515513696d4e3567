#include "resources/devices/DeviceWorker.h"

#include "core/common/DebugLog.h"
#include "core/common/ThreadReaper.h"
#include "resources/devices/FinishedThreads.h"

#include <chrono>
#include <exception>

namespace KDX {

DeviceWorker::~DeviceWorker() { waitForJobs(); }

void DeviceWorker::waitForJobs() {
    stopJobs();
    std::vector<JobThread> jobs;
    {
        std::lock_guard<std::mutex> guard(mJobsLock);
        jobs.swap(mJobs);
    }
    for (auto& job : jobs) {
        if (!job.mThread.joinable()) continue;
        // A job that let go of the last owner ends this worker from its own thread: it cannot
        // wait for itself, and touches nothing of the worker after that.
        if (job.mThread.get_id() == std::this_thread::get_id()) {
            Util::ThreadReaper::instance().adopt(std::move(job.mThread));
        } else {
            job.mThread.join();
        }
    }
}

Response DeviceWorker::startWorking(State state, Job job) {
    // A job that takes no ownership of its own (a transfer, a step before an update) runs
    // beside whoever owns the device, and must not give the device away to a third flow.
    if (state != kIdle) setWorkerState(state);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> guard(mJobsLock);
    pruneFinished();
    std::thread thread([this, job = std::move(job), done]() mutable {
        try {
            if (job) job(*this);
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DeviceWorker: job failed: %s",
                         e.what());
        } catch (...) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DeviceWorker: job failed");
        }
        // The job may hold the last owner of this worker: once it is gone, only the flag is
        // ours.
        job = nullptr;
        done->store(true);
    });
    mJobs.push_back({std::move(thread), std::move(done)});
    return Response(ACCEPTED, {}, {}, {});
}

void DeviceWorker::pruneFinished() { joinFinishedThreads(mJobs); }

std::size_t DeviceWorker::jobThreads() const {
    std::lock_guard<std::mutex> guard(mJobsLock);
    return mJobs.size();
}

void DeviceWorker::setConnectionState(ConnectionState state) {
    std::lock_guard<std::mutex> guard(mMutex);
    mConnectionState = state;
}

void DeviceWorker::clearExpectStateChange() {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mConnectionState == kExpectStateChange) mConnectionState = kReady;
}

void DeviceWorker::deviceLost(const std::string&) {}

DeviceWorker::ConnectionState DeviceWorker::waitForStateChange(unsigned seconds) {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    mCondition.wait_until(lock, deadline,
                          [this] { return mConnectionState == kReady || mStopping; });
    if (mConnectionState != kReady || mStopping) {
        mConnectionState = kTimedOut;
        return kTimedOut;
    }
    return kReady;
}

bool DeviceWorker::pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mMutex);
    return !mCondition.wait_for(lock, time, [this] { return mStopping; });
}

void DeviceWorker::stopJobs() {
    std::lock_guard<std::mutex> hooks(mHooksLock);
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mStopping) return;
        mStopping = true;
    }
    mCondition.notify_all();
    for (auto& hook : mHooks) hook.second();
}

DeviceWorker::StopHook DeviceWorker::onStop(std::function<void()> hook) {
    std::lock_guard<std::mutex> hooks(mHooksLock);
    if (jobsStopping()) {
        hook();
        return nullptr;
    }
    const std::uint64_t id = mNextHook++;
    mHooks.emplace(id, std::move(hook));
    // The jobs that hold handles are joined before the worker goes.
    return StopHook(nullptr, [this, id](void*) {
        std::lock_guard<std::mutex> guard(mHooksLock);
        mHooks.erase(id);
    });
}

bool DeviceWorker::jobsStopping() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mStopping;
}

DeviceWorker::State DeviceWorker::getWorkerState() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mState;
}

void DeviceWorker::setWorkerState(State state) {
    std::lock_guard<std::mutex> guard(mMutex);
    mState = state;
}

bool DeviceWorker::changeWorkerState(State from, State to) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mState != from) return false;
    mState = to;
    return true;
}

DeviceWorker::ConnectionState DeviceWorker::getConnectionState() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mConnectionState;
}

void DeviceWorker::tryWakeUp() {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mConnectionState == kNoWakeUp) return;
        mConnectionState = kReady;
    }
    mCondition.notify_all();
}

void DeviceWorker::resetIfTimeout() {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mConnectionState == kTimedOut) mConnectionState = kReady;
}

bool DeviceWorker::isConnectedAndSanityChecked() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mConnectionState == kReady || mConnectionState == kExpectStateChange;
}

}  // namespace KDX
