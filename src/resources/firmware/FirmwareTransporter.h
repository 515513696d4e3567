#pragma once

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "resources/firmware/TransferInfo.h"
#include "resources/firmware/TransferPhases.h"
#include "resources/firmware/TransferResult.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KDX {

namespace LT {
class Lattice;
}

// Copies one KOF image, held in memory, to one middleware device below
// /net/<serial>/Update/Transfer/. setup() reads where the device's transfer stands and plans
// the phases (a fresh start, a resumption of the same package, a cancellation of a foreign one
// first, or a wait for the device); transfer() runs them on the calling thread and ends with the
// result callback. pause(), resume() and stop() may come from any other thread. One object
// serves one transfer of one device.
class FirmwareTransporter {
public:
    // (descriptor, phase, percentage of the image bytes the device confirmed)
    using ProgressCallback =
        std::function<void(const std::string&, TransferPhases, unsigned char)>;
    // (descriptor, result, status of the last phase run, message)
    using ResultCallback =
        std::function<void(const std::string&, TransferResult, Status, const std::string&)>;

    // The waits of the phases; the defaults are the device's. Tests and a scaled run shorten
    // them. The time-out of each device request stays.
    struct Timing {
        int retryAttempts = 5;
        std::chrono::milliseconds retryInterval{5000};
        int finalizationAttempts = 10;
        std::chrono::milliseconds finalizationInterval{5000};
        unsigned long requestTimeoutMs = 10000;
    };

    // The answer of GET Info with its "Content" (null when the request failed).
    class InfoResponse : public Response {
    public:
        InfoResponse() = default;
        InfoResponse(Response response, ltjson::Json content)
            : Response(std::move(response)), mContent(std::move(content)) {}

        const ltjson::Json& content() const { return mContent; }
        // "metadata"."descriptor".
        std::string getDescriptor() const;
        // "blocksTransferred" x "blockSize" in bytes.
        std::uint32_t getTransferred() const;
        // "metadata"."size".
        std::uint32_t getSize() const;

    private:
        ltjson::Json mContent;
    };

    // The device's transfer state from Info, checked and reduced.
    class StateResponse : public Response {
    public:
        StateResponse() = default;
        StateResponse(Response response, std::string descriptor, int state, int reason)
            : Response(std::move(response)),
              descriptor(std::move(descriptor)),
              state(state),
              reason(reason) {}

        // For messages: the record, or the status name when Info could not be read.
        std::string toString() const;

        std::string descriptor;
        int state = 0;
        int reason = 0;
    };

    // Device transfer states of Info "state".
    enum DeviceState : int { Idle = 0, Receiving = 1, Received = 2, Failed = 3, Blocked = 4 };

    class TransferProgress;
    class TransferPhaseBase;
    class WaitIdlePhase;
    class CancelTransferPhase;
    class StartTransferPhase;
    class BlocksTransferPhase;
    class FinalizeTransferPhase;
    class WaitFinalizationPhase;

    FirmwareTransporter(std::weak_ptr<LT::Lattice> lattice, std::string serial,
                        ProgressCallback progress, ResultCallback result);
    FirmwareTransporter(std::weak_ptr<LT::Lattice> lattice, std::string serial,
                        ProgressCallback progress, ResultCallback result, Timing timing);
    virtual ~FirmwareTransporter();

    FirmwareTransporter(const FirmwareTransporter&) = delete;
    FirmwareTransporter& operator=(const FirmwareTransporter&) = delete;

    // Reads the device state and plans the phases; 200 with no body when they are ready. The
    // image is moved in. finalizationWaitTime: how long the device is left alone after
    // Finalize before its Info is polled.
    virtual Response setup(std::uint32_t packageId, const std::string& descriptor,
                           std::vector<std::uint8_t>&& data,
                           std::chrono::milliseconds finalizationWaitTime);
    // Runs the planned phases to their end and calls the result callback; the plan is gone
    // afterwards. A phase or progress callback that throws ends the transfer FAILED_WITH_ERROR.
    virtual void transfer();
    // No request is sent after the current one until resume().
    virtual void pause();
    virtual bool isPaused() const;
    // One progress callback, then the transfer goes on.
    virtual void resume();
    // Ends the transfer at its next interruption point and returns once transfer() has reported
    // (CANCELLED). Sends nothing to the device.
    virtual void stop();
    // The same end, without waiting for it: for the stop of the device's jobs, which then
    // waits for the job itself.
    void cancel();
    // A single Cancel of the device's transfer, outside any plan.
    virtual Response cancelDevice() const;
    virtual InfoResponse getInfo() const;
    virtual StateResponse getState() const;
    virtual TransferPhases getPhase() const;
    virtual std::uint8_t getProgress() const;
    virtual std::string getDescriptor() const;

    const std::string& serial() const { return mSerial; }

private:
    // The phases in order until one is cancelled or fails.
    void runPhases(TransferResult& result, Status& status, std::string& message);
    std::unique_ptr<TransferPhaseBase> makePhase(TransferPhases id, std::vector<std::uint8_t>& data,
                                                 std::chrono::milliseconds finalizationWaitTime,
                                                 const std::string& descriptor);

    std::weak_ptr<LT::Lattice> mLattice;
    std::string mSerial;
    ResultCallback mResult;
    Timing mTiming;
    TransferInfo mInfo;
    mutable std::mutex mInfoMutex;  // the descriptor, read from other threads
    std::shared_ptr<TransferProgress> mProgress;
    mutable std::mutex mPhasesMutex;
    std::vector<std::unique_ptr<TransferPhaseBase>> mPhases;
    std::condition_variable mPhasesEmpty;  // waited on with mPhasesMutex by stop()
};

// Reports the phase and the percentage of confirmed bytes; kept in atomics so that any thread
// may read them while the transfer thread moves them on.
class FirmwareTransporter::TransferProgress {
public:
    TransferProgress(std::string serial, ProgressCallback callback);
    virtual ~TransferProgress() = default;

    // No callback.
    virtual void init(const std::string& descriptor, std::uint64_t total, std::uint64_t position);
    // Always calls back, also for the same phase.
    virtual void setPhase(TransferPhases phase);
    virtual TransferPhases getPhase() const;
    // Calls back only when the whole-number percentage rose.
    virtual void update(std::uint64_t bytes);
    virtual std::uint8_t getProgress() const;
    virtual std::uint64_t getPosition() const;
    virtual void trigger();

private:
    std::string mSerial;
    std::string mDescriptor;
    std::uint64_t mTotal = 0;
    std::atomic<std::uint32_t> mPhase{0};
    std::atomic<std::uint64_t> mPosition{0};
    std::atomic<std::uint8_t> mPercentage{0};
    ProgressCallback mCallback;
};

// One step of a transfer, run by execute(). Its flags let other threads pause and cancel it;
// its waits wake at once on cancel and resume. A plain base with id 0 reads the state.
class FirmwareTransporter::TransferPhaseBase {
public:
    // A command's answer: "code" and "data" of "Content", or the failure of the request.
    class CommandResponse : public Response {
    public:
        CommandResponse() = default;
        CommandResponse(std::string command, int code, int data)
            : Response(OK, {}, {}, {}), command(std::move(command)), code(code), data(data) {}
        // A failed command: message command + " failed: " + message.
        CommandResponse(std::string command, Status status, const std::string& message);

        // The record as a caller's error: a failed request unchanged, else 503 with the
        // command and the text of its code.
        Response asError() const;

        std::string command;
        int code = 0;
        int data = 0;
    };

    TransferPhaseBase(TransferPhases id, std::weak_ptr<LT::Lattice> lattice, std::string serial,
                      std::weak_ptr<TransferProgress> progress, const Timing& timing);
    virtual ~TransferPhaseBase() = default;

    TransferPhaseBase(const TransferPhaseBase&) = delete;
    TransferPhaseBase& operator=(const TransferPhaseBase&) = delete;

    virtual TransferPhases id() const { return mId; }
    // The run as transfer() sees it: waits while paused, an empty response once cancelled.
    Response execute();

    // Waits while paused and not cancelled; answers whether the phase is cancelled.
    bool checkInterrupt();
    bool isCancelled() const;
    bool isPaused() const;
    void cancel();
    void pause();
    // Answers whether the phase was paused.
    bool resume();
    // False as soon as the phase is cancelled; true when the whole time passed. Pausing does
    // not shorten it.
    bool waitFor(std::chrono::milliseconds time);
    // Runs the attempt until it answers something other than 100, pausing retryInterval
    // between attempts; 503 once retryAttempts are used up.
    Response doWithRetry(const std::function<Response()>& attempt);
    void setRetryAttempts(int attempts) { mRetryAttempts = attempts; }
    void setRetryInterval(std::chrono::milliseconds interval) { mRetryInterval = interval; }

    std::string basePath() const;
    StateResponse getState() const;
    CommandResponse doCommand(const std::string& command, const ltjson::Json& body,
                              bool logContract) const;

protected:
    virtual Response doPhase();
    void reportProgress(std::uint64_t bytes);

    TransferPhases mId;
    std::weak_ptr<LT::Lattice> mLattice;
    std::string mSerial;
    std::weak_ptr<TransferProgress> mProgress;
    unsigned long mRequestTimeoutMs;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    bool mCancelled = false;
    bool mPaused = false;
    int mRetryAttempts = 5;
    std::chrono::milliseconds mRetryInterval{5000};
};

}  // namespace KDX
