/*
 * Runs one phase of a transfer so that another thread can hold or stop it. execute() waits out a
 * pause, announces the phase and calls doPhase(); doWithRetry() repeats a single attempt under the
 * same control. mMutex guards mPaused and mCancelled, mWake signals their changes, and a cancel
 * comes back as CUSTOM_STATUS.
 */
#include "resources/firmware/FirmwareTransporter.h"

namespace KDX {

FirmwareTransporter::TransferPhaseBase::TransferPhaseBase(TransferPhases id,
                                                          std::weak_ptr<LT::Lattice> lattice,
                                                          std::string serial,
                                                          std::weak_ptr<TransferProgress> progress,
                                                          const Timing& timing)
    : mId(id),
      mLattice(std::move(lattice)),
      mSerial(std::move(serial)),
      mProgress(std::move(progress)),
      mRequestTimeoutMs(timing.requestTimeoutMs),
      mRetryAttempts(timing.retryAttempts),
      mRetryInterval(timing.retryInterval) {}

Response FirmwareTransporter::TransferPhaseBase::execute() {
    // Checked before setPhase(), so a phase cancelled before it starts is not announced.
    if (checkInterrupt()) return Response(CUSTOM_STATUS, {}, {}, {});
    if (const auto progress = mProgress.lock()) progress->setPhase(id());
    return doPhase();
}

Response FirmwareTransporter::TransferPhaseBase::doPhase() { return Response(OK, {}, {}, {}); }

bool FirmwareTransporter::TransferPhaseBase::checkInterrupt() {
    std::unique_lock<std::mutex> lock(mMutex);
    // mCancelled ends the wait too, even when pause() is called after cancel().
    mWake.wait(lock, [this] { return !mPaused || mCancelled; });
    return mCancelled;
}

bool FirmwareTransporter::TransferPhaseBase::isCancelled() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled;
}

bool FirmwareTransporter::TransferPhaseBase::isPaused() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPaused;
}

void FirmwareTransporter::TransferPhaseBase::cancel() {
    {
        // Changing the flags under the lock keeps a waiter from missing the notify between its
        // test and its sleep.
        std::lock_guard<std::mutex> lock(mMutex);
        mCancelled = true;
        mPaused = false;
    }
    mWake.notify_all();
}

void FirmwareTransporter::TransferPhaseBase::pause() {
    std::lock_guard<std::mutex> lock(mMutex);
    mPaused = true;
}

bool FirmwareTransporter::TransferPhaseBase::resume() {
    bool wasPaused = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        wasPaused = mPaused;
        mPaused = false;
    }
    mWake.notify_all();
    return wasPaused;
}

bool FirmwareTransporter::TransferPhaseBase::waitFor(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mMutex);
    // True when the full time passed, false on cancel; a wake-up from resume() just continues the
    // wait.
    return !mWake.wait_for(lock, time, [this] { return mCancelled; });
}

// Only CONTINUE leads to another attempt; any other answer, errors included, is returned at once.
// With 3 attempts there are at most 2 waits, none before the first.
Response FirmwareTransporter::TransferPhaseBase::doWithRetry(
    const std::function<Response()>& attempt) {
    for (int n = 1; n <= mRetryAttempts; ++n) {
        if (checkInterrupt()) return Response(CUSTOM_STATUS, {}, {}, {});
        if (n > 1 && !waitFor(mRetryInterval)) return Response(CUSTOM_STATUS, {}, {}, {});
        Response answer = attempt();
        if (answer.status() != CONTINUE) return answer;
    }
    return Response::makeError(SERVICE_UNAVAILABLE, "Exhausted all retries in transfer phase " +
                                                        std::to_string(static_cast<int>(id())));
}

void FirmwareTransporter::TransferPhaseBase::reportProgress(std::uint64_t bytes) {
    if (const auto progress = mProgress.lock()) progress->update(bytes);
}

}  // namespace KDX
