/*
 * Plans an image transfer from the state the device reports and runs it as a chain of phases.
 * setup() reads Info, has planFor() turn the state into a set of phase bits, checks the sizes and
 * builds the phase objects in running order. transfer() then executes them one by one on the
 * calling thread, hands the outcome to the result callback and empties the list. That list,
 * guarded by mPhasesMutex, is what the threads share: pausing, resuming and cancelling set flags
 * on its phases, and stop() waits until it is empty. setup() must have succeeded before
 * transfer(), since an empty list reports TRANSFER_OK without sending anything.
 */
#include "resources/firmware/FirmwareTransporter.h"

#include "core/common/DebugLog.h"
#include "resources/firmware/FirmwareTransferPhases.h"

#include <algorithm>
#include <limits>

namespace KDX {
namespace {

// Meaningful only in state Blocked. setup() turns kBusyReason away itself, so planFor() has no
// case for it.
enum BlockedReason : int { kStartingReason = 1, kCancelingReason = 2, kFinalizingReason = 3,
                           kBusyReason = 4 };

const char* const kInvalidParameters = "Failed to retrieve valid transfer parameters";

// The phases chosen from the device's state, as a set of TransferPhases bits; 0 when the
// state allows no transfer.
std::uint32_t planFor(int state, int reason, bool samePackage) {
    constexpr std::uint32_t kEnd = Finalize | WaitFinalization;
    constexpr std::uint32_t kFresh = Start | Blocks | kEnd;
    // Cancel also needs a WaitIdle before Start; setup() adds that one, so it is not part of the
    // set here.
    constexpr std::uint32_t kCancelFirst = Cancel | kFresh;
    switch (state) {
        case FirmwareTransporter::Idle:
            return kFresh;
        case FirmwareTransporter::Receiving:
            // The same package resumes without Start, and setup() takes over the device's block
            // counters for it. A foreign package is cancelled first.
            return samePackage ? Blocks | kEnd : kCancelFirst;
        case FirmwareTransporter::Received:
            // The device already holds the whole image, so only the closing phases are left and no
            // block is sent.
            return samePackage ? kEnd : kCancelFirst;
        case FirmwareTransporter::Failed:
            return kCancelFirst;
        case FirmwareTransporter::Blocked:
            // A device stuck in starting gets a Cancel, whereas one that is cancelling or
            // finalizing is only waited for until it is Idle.
            if (reason == kStartingReason) return kCancelFirst;
            if (reason == kCancelingReason || reason == kFinalizingReason) {
                return WaitIdle | kFresh;
            }
            return 0;
        default:
            return 0;
    }
}

}  // namespace

FirmwareTransporter::FirmwareTransporter(std::weak_ptr<LT::Lattice> lattice, std::string serial,
                                         ProgressCallback progress, ResultCallback result)
    : FirmwareTransporter(std::move(lattice), std::move(serial), std::move(progress),
                          std::move(result), Timing()) {}

// Members are initialised in the order the header declares them, so mSerial is filled before
// mProgress copies it. Declaring mProgress ahead of mSerial would break that.
FirmwareTransporter::FirmwareTransporter(std::weak_ptr<LT::Lattice> lattice, std::string serial,
                                         ProgressCallback progress, ResultCallback result,
                                         Timing timing)
    : mLattice(std::move(lattice)),
      mSerial(std::move(serial)),
      mResult(std::move(result)),
      mTiming(timing),
      mProgress(std::make_shared<TransferProgress>(mSerial, std::move(progress))) {}

// Defined here because the class body only forward-declares TransferPhaseBase, and deleting
// through mPhases needs the complete type.
FirmwareTransporter::~FirmwareTransporter() = default;

Response FirmwareTransporter::setup(std::uint32_t packageId, const std::string& descriptor,
                                    std::vector<std::uint8_t>&& data,
                                    std::chrono::milliseconds finalizationWaitTime) {
    {
        // An early check that spares the device a request. The lock is not held across getInfo(),
        // so the check is repeated before the plan is stored.
        std::lock_guard<std::mutex> lock(mPhasesMutex);
        if (!mPhases.empty()) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "Transfer sequence already set");
        }
    }
    const InfoResponse info = getInfo();
    if (info.status() != OK) return info;
    const ltjson::Json& content = info.content();
    const int state = static_cast<int>(content["state"].int_value());
    const int reason = content["reason"].type() == ltjson::Json::NUMBER
                           ? static_cast<int>(content["reason"].int_value())
                           : 0;
    // Answered apart with CONFLICT, so that a caller can tell a busy device from unusable
    // parameters; planFor() would return 0 for it.
    if (state == Blocked && reason == kBusyReason) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "FirmwareTransporter::setup: Device %s is busy", mSerial.c_str());
        return Response::makeError(CONFLICT, "Device is busy");
    }
    {
        // A fresh record keeps counters of an earlier attempt out. The size is taken now, while
        // data still holds the image, because makePhase() moves it away later.
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mInfo = TransferInfo();
        mInfo.packageId = packageId;
        mInfo.size = data.size();
        mInfo.descriptor = descriptor;
    }
    mInfo.blockSize = static_cast<std::uint16_t>(content["blockSize"].uint_value());
    mInfo.subBlockSize = static_cast<std::uint16_t>(content["subBlockSize"].uint_value());
    // The descriptor alone decides whether the device holds the same package; packageId is not
    // compared.
    const bool samePackage = info.getDescriptor() == descriptor;
    // Idle is 0, so a state that is no number could pass for it. The type check turns that into
    // plan 0 and an error.
    const std::uint32_t plan = content["state"].type() == ltjson::Json::NUMBER
                             ? planFor(state, reason, samePackage)
                             : 0;
    if (plan == 0) return Response::makeError(INTERNAL_SERVER_ERROR, kInvalidParameters);
    // Only a resumption may use the device's counters. For a foreign package they describe another
    // image, so the defaults of TransferInfo stay.
    if ((state == Receiving || state == Received) && samePackage) {
        mInfo.blocksTransferred =
            static_cast<std::uint16_t>(content["blocksTransferred"].uint_value());
        mInfo.nextBlockToSend = static_cast<std::uint16_t>(content["nextBlockToSend"].uint_value());
    }
    // Must come before the block count below, which divides by blockSize.
    if (mInfo.size == 0 || mInfo.descriptor.empty() || mInfo.packageId == 0 ||
        mInfo.subBlockSize == 0 || mInfo.blockSize == 0) {
        return Response::makeError(INTERNAL_SERVER_ERROR, kInvalidParameters);
    }
    // The device takes the size as 32 bits and numbers blocks in 16 (0xFFFF meaning none): a
    // larger image would wrap and overwrite its own start.
    const std::uint64_t blocks = (mInfo.size + mInfo.blockSize - 1) / mInfo.blockSize;
    // The count rounds up: 10001 bytes in blocks of 4096 give (10001 + 4095) / 4096 = 3. At most
    // 65534 blocks pass, so with that block size the largest image has 268427264 bytes.
    if (mInfo.size > std::numeric_limits<std::uint32_t>::max() ||
        blocks >= TransferInfo::kUnknownBlock) {
        return Response::makeError(INTERNAL_SERVER_ERROR, kInvalidParameters);
    }
    // The sets planFor() returns with Cancel include Start and Blocks too; this guards against a
    // later change there that would cancel a transfer and open no new one.
    if ((plan & Cancel) != 0 && ((plan & Start) == 0 || (plan & Blocks) == 0)) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid operations set");
    }
    // Resumed progress starts at the confirmed bytes, capped because the last block may be short:
    // 3 blocks of 4096 make 12288, but an image of 10001 bytes counts as 10001.
    mProgress->init(descriptor, mInfo.size,
                    std::min<std::uint64_t>(mInfo.size, static_cast<std::uint64_t>(mInfo.blockSize) *
                                                            mInfo.blocksTransferred));

    std::vector<std::unique_ptr<TransferPhaseBase>> phases;
    // This array, not the value of the bits, sets the running order. A plan with Cancel runs all
    // six, with WaitIdle between Cancel and Start.
    const TransferPhases order[] = {Cancel, WaitIdle, Start, Blocks, Finalize, WaitFinalization};
    for (const TransferPhases id : order) {
        const bool wanted = (plan & id) != 0 || (id == WaitIdle && (plan & Cancel) != 0);
        if (wanted) phases.push_back(makePhase(id, data, finalizationWaitTime, descriptor));
    }
    // The phases were built in a local list, so other threads see either no plan or a complete
    // one. A second setup() may have stored its plan meanwhile, hence the repeated check.
    std::lock_guard<std::mutex> lock(mPhasesMutex);
    if (!mPhases.empty()) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Transfer sequence already set");
    }
    mPhases = std::move(phases);
    return Response(OK, {}, {}, {});
}

// Only the Blocks case moves the image out, leaving data empty, so it can be built once per image.
// Start and Blocks hold mInfo by reference and so work on the same record, which has to outlive
// them.
std::unique_ptr<FirmwareTransporter::TransferPhaseBase> FirmwareTransporter::makePhase(
    TransferPhases id, std::vector<std::uint8_t>& data,
    std::chrono::milliseconds finalizationWaitTime, const std::string& descriptor) {
    switch (id) {
        case WaitIdle:
            return std::make_unique<WaitIdlePhase>(id, mLattice, mSerial, mProgress, mTiming);
        case Cancel:
            return std::make_unique<CancelTransferPhase>(id, mLattice, mSerial, mProgress,
                                                         mTiming);
        case Start:
            return std::make_unique<StartTransferPhase>(mLattice, mSerial, mProgress, mTiming,
                                                        mInfo);
        case Blocks:
            return std::make_unique<BlocksTransferPhase>(mLattice, mSerial, mProgress, mTiming,
                                                         mInfo, std::move(data));
        case Finalize:
            return std::make_unique<FinalizeTransferPhase>(mLattice, mSerial, mProgress, mTiming,
                                                           finalizationWaitTime);
        case WaitFinalization:
        default:
            return std::make_unique<WaitFinalizationPhase>(mLattice, mSerial, mProgress, mTiming,
                                                           descriptor);
    }
}

void FirmwareTransporter::transfer() {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Firmware transfer starts for device %s",
                 mSerial.c_str());
    // These values stand if no phase changes them, so a plan that runs to its end reports
    // TRANSFER_OK.
    TransferResult result = TRANSFER_OK;
    Status status = OK;
    std::string message;
    // The plan goes on every way out, a throwing callback too: stop() waits for it, and a plan
    // left behind would hold that wait for ever.
    struct PlanRelease {
        FirmwareTransporter& owner;
        ~PlanRelease() {
            {
                // Deletes the phases under the lock, so pause() or cancel() can't be using one
                // that is going away.
                std::lock_guard<std::mutex> lock(owner.mPhasesMutex);
                while (!owner.mPhases.empty()) owner.mPhases.pop_back();
            }
            owner.mPhasesEmpty.notify_all();
        }
    } release{*this};
    try {
        runPhases(result, status, message);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Firmware transfer error for device %s: %s", mSerial.c_str(), e.what());
        result = FAILED_WITH_ERROR;
        status = INTERNAL_SERVER_ERROR;
        message = e.what();
    }
    // Sits outside the try: an exception from this callback leaves transfer(), though release
    // still empties the plan. The plan is still in place during the call, so a setup() made from
    // it is refused.
    if (mResult) mResult(getDescriptor(), result, status, message);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Firmware transfer done for device %s",
                 mSerial.c_str());
}

void FirmwareTransporter::runPhases(TransferResult& result, Status& status, std::string& message) {
    // The list only changes here and in setup, so a phase stays put while it runs; the lock is
    // not held meanwhile, so pause and stop reach it.
    for (std::size_t i = 0;; ++i) {
        TransferPhaseBase* phase = nullptr;
        {
            std::lock_guard<std::mutex> lock(mPhasesMutex);
            if (i < mPhases.size()) phase = mPhases[i].get();
        }
        // Past the last phase; result keeps the value transfer() gave it.
        if (phase == nullptr) return;
        const Response answer = phase->execute();
        status = answer.status();
        // Tested before the status, because a cancelled phase answers with an empty response that
        // must not count as a failure. A phase that succeeded while the cancel came in also ends
        // as CANCELLED.
        if (phase->isCancelled()) {
            result = CANCELLED;
            return;
        }
        if (answer.status() != OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Firmware transfer error for device %s: %s", mSerial.c_str(),
                         answer.errorText().c_str());
            result = FAILED_WITH_ERROR;
            message = answer.errorText();
            return;
        }
    }
}

void FirmwareTransporter::pause() {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Pause firmware transfer for device %s",
                 mSerial.c_str());
    // Flags the phases still to come as well, so a pause that falls between two phases holds the
    // next one.
    std::lock_guard<std::mutex> lock(mPhasesMutex);
    for (const auto& phase : mPhases) phase->pause();
}

bool FirmwareTransporter::isPaused() const {
    std::lock_guard<std::mutex> lock(mPhasesMutex);
    return std::any_of(mPhases.begin(), mPhases.end(),
                       [](const auto& phase) { return phase->isPaused(); });
}

void FirmwareTransporter::resume() {
    if (!isPaused()) return;
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Continue firmware transfer for device %s",
                 mSerial.c_str());
    // Comes before the lock: a progress callback run from here may call isPaused() or pause(),
    // which take the same non-recursive mutex.
    mProgress->trigger();
    std::lock_guard<std::mutex> lock(mPhasesMutex);
    for (const auto& phase : mPhases) phase->resume();
}

// Needs a transfer() that runs or will run, since only that empties a plan; without a plan it
// returns at once. It must not be called from a callback on the transfer thread, which would then
// wait for itself.
void FirmwareTransporter::stop() {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Stop firmware transfer for device %s",
                 mSerial.c_str());
    std::unique_lock<std::mutex> lock(mPhasesMutex);
    // Each phase gets the flag, not just the running one; otherwise the next could start after the
    // current one ends. The wait below gives the mutex back, which transfer() needs to clear the
    // list.
    for (const auto& phase : mPhases) phase->cancel();
    mPhasesEmpty.wait(lock, [this] { return mPhases.empty(); });
}

void FirmwareTransporter::cancel() {
    std::lock_guard<std::mutex> lock(mPhasesMutex);
    for (const auto& phase : mPhases) phase->cancel();
}

// This phase lives on the stack and not in mPhases, so pause() and stop() don't reach it. Its
// progress pointer is empty, so it has no TransferProgress to report to.
Response FirmwareTransporter::cancelDevice() const {
    CancelTransferPhase phase(Cancel, mLattice, mSerial, {}, mTiming);
    return phase.execute();
}

// Borrows a plain base phase just for its checked reading of Info; it is not executed.
FirmwareTransporter::StateResponse FirmwareTransporter::getState() const {
    const TransferPhaseBase phase(NoPhase, mLattice, mSerial, {}, mTiming);
    return phase.getState();
}

TransferPhases FirmwareTransporter::getPhase() const { return mProgress->getPhase(); }

std::uint8_t FirmwareTransporter::getProgress() const { return mProgress->getProgress(); }

// Returns a copy made under the lock, as setup() may replace the string while another thread asks
// for it.
std::string FirmwareTransporter::getDescriptor() const {
    std::lock_guard<std::mutex> lock(mInfoMutex);
    return mInfo.descriptor;
}

}  // namespace KDX
