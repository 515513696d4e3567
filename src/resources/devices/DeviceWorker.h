#pragma once

#include "core/kdx/Response.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KDX {

// The part of a device that says who owns it and whether it is expected back after a reset,
// and that runs long jobs on threads of their own.
class DeviceWorker {
public:
    // Who owns the device; anything but kIdle is busy.
    enum State {
        kIdle = 0,
        kFirmwareUpdate = 1,
        kEphemerisCheck = 2,
        kEphemerisUpdate = 3,
        kReserved = 5,
    };

    enum ConnectionState {
        kWaiting = 0,
        kReady = 1,
        kTimedOut = 2,
        kExpectStateChange = 3,
        kNoWakeUp = 4,
    };

    using Job = std::function<void(DeviceWorker&)>;

    DeviceWorker() = default;
    // Stops the jobs' waits and waits for every job still running, except one running on the
    // calling thread.
    virtual ~DeviceWorker();

    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;

    // Runs the job on a thread of its own; a state other than kIdle becomes the worker's
    // state first, kIdle leaves the current owner in place.
    virtual Response startWorking(State state, Job job);
    virtual bool connected() = 0;
    virtual void resetDeviceConnection(const std::string& serial) = 0;
    virtual void setConnectionState(ConnectionState state);
    virtual void clearExpectStateChange();
    virtual void deviceLost(const std::string& serial);
    // kTimedOut at once once the jobs are stopping.
    virtual ConnectionState waitForStateChange(unsigned seconds);
    // A job's pause; false, at once, when the jobs are stopping.
    bool pause(std::chrono::milliseconds time);
    // The device goes (the service stops): every wait of its jobs returns at once, so that a
    // job such as an update ends soon instead of holding the stop for minutes.
    void stopJobs();
    bool jobsStopping() const;

    // Held by a job while it waits on something of its own (an event collector): the hook is
    // called once when the jobs stop, at once when they already have, and never after the
    // handle has gone.
    using StopHook = std::shared_ptr<void>;
    StopHook onStop(std::function<void()> hook);

    State getWorkerState() const;
    void setWorkerState(State state);
    // Sets the state to `to` only while it is `from`, in one step; true when it did.
    bool changeWorkerState(State from, State to);

    ConnectionState getConnectionState() const;
    void tryWakeUp();
    void resetIfTimeout();
    bool isConnectedAndSanityChecked() const;

    // Jobs started and not yet joined; finished ones are joined when the next job starts.
    std::size_t jobThreads() const;

    // Stops and waits for the jobs as the destructor does (one running on the calling thread
    // excepted): a derived device calls it first, so that no job outlives the parts it uses,
    // and a stop of the server before anything the jobs report to goes.
    void waitForJobs();

private:
    struct JobThread {
        std::thread mThread;
        std::shared_ptr<std::atomic<bool>> mDone;
    };

    // Joins the jobs that have finished; the caller holds the jobs lock.
    void pruneFinished();

    mutable std::mutex mJobsLock;
    std::vector<JobThread> mJobs;
    mutable std::mutex mMutex;
    State mState = kIdle;
    std::condition_variable mCondition;
    ConnectionState mConnectionState = kReady;
    bool mStopping = false;
    // Taken before mMutex; a hook runs under it, so that its handle cannot go meanwhile.
    std::mutex mHooksLock;
    std::map<std::uint64_t, std::function<void()>> mHooks;
    std::uint64_t mNextHook = 0;
};

}  // namespace KDX
