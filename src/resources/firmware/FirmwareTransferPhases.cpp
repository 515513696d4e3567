/*
 * Steps of a firmware image transfer to a middleware device, each a phase that sends commands or
 * polls state and turns the device's answer into a Response. The start phase stores the device's
 * first block number in the shared TransferInfo, and the block phase refuses to run until that
 * number is set. From there the device steers: its answers name the next block, the next offset or
 * a new sub-block size, and the transfer ends when it reports all blocks received. Finalizing is
 * followed by polling until the device stops naming the package's descriptor. Several limits keep
 * a device that makes no progress from holding the loops open.
 */
#include "resources/firmware/FirmwareTransferPhases.h"

#include "core/common/DebugLog.h"
#include "lattice/middleware/base/Crc32.h"

#include <algorithm>

namespace KDX {
namespace {

using Json = ltjson::Json;

// Result codes of the device's transfer commands.
enum Code : int {
    // The number that comes with a code changes meaning with it: a Reason for kBlocked, a block
    // number for kStarting and kBlockComplete, a byte offset for kBlockContinues, a sub-block size
    // for kInvalidSubBlockSize. Codes without an enumerator here end in the default branches as
    // errors.
    kBlocked = 0,
    kStarting = 1,
    kCanceling = 2,
    kFinalizing = 3,
    kBlockContinues = 4,
    kBlockComplete = 5,
    kAllBlocksTransferred = 6,
    kInvalidMetadata = 8,
    kInvalidBlockNumber = 9,
    kInvalidSubBlockSize = 11,
    kNoStorage = 12,
    kBlockVerificationFailed = 13,
};

// Blocked reasons.
enum Reason : int { kStartingReason = 1, kCancelingReason = 2, kFinalizingReason = 3 };

// Answers that do not move a block on before it is given up. A device that keeps naming the
// same offset or refuses every smaller sub-block would otherwise hold the transfer for ever.
constexpr int kMaxStalledAnswers = 3;

const char* const kTooManyRetries = "Too many retries sending the same block";

// The three non-error results of a step: OK ends it successfully, CONTINUE asks the surrounding
// loop for another round, and CUSTOM_STATUS marks an interrupted transfer, so that callers can
// tell it from a device error.
Response ok() { return Response(OK, {}, {}, {}); }
Response again() { return Response(CONTINUE, {}, {}, {}); }
Response cancelled() { return Response(CUSTOM_STATUS, {}, {}, {}); }

}  // namespace

// Polls until the device is idle. States that can still pass, including Failed and a block due to
// canceling or finalizing, ask for another attempt; a device blocked for another reason, such as
// starting, ends the phase with SERVICE_UNAVAILABLE.
Response FirmwareTransporter::WaitIdlePhase::doPhase() {
    return doWithRetry([this] {
        const StateResponse state = getState();
        if (state.status() != OK) return static_cast<Response>(state);
        if (state.state == Idle) return ok();
        if (state.state == Receiving || state.state == Received || state.state == Failed) {
            return again();
        }
        if (state.state == Blocked &&
            (state.reason == kCancelingReason || state.reason == kFinalizingReason)) {
            return again();
        }
        return Response::makeError(SERVICE_UNAVAILABLE,
                                   "Waiting for idle, device state: " + state.toString());
    });
}

// A cancel that meets a device still starting is tried again, since that block is temporary. Every
// other refusal is returned as an error at once.
Response FirmwareTransporter::CancelTransferPhase::doPhase() {
    return doWithRetry([this] {
        const CommandResponse answer = doCommand("Cancel", Json(), true);
        if (answer.status() == OK && answer.code == kCanceling) return ok();
        if (answer.status() == OK && answer.code == kBlocked && answer.data == kStartingReason) {
            return again();
        }
        return answer.asError();
    });
}

FirmwareTransporter::StartTransferPhase::StartTransferPhase(
    std::weak_ptr<LT::Lattice> lattice, std::string serial,
    std::weak_ptr<TransferProgress> progress, const Timing& timing, TransferInfo& info)
    : TransferPhaseBase(Start, std::move(lattice), std::move(serial), std::move(progress), timing),
      mInfo(info) {}

Response FirmwareTransporter::StartTransferPhase::doPhase() {
    // Built once outside the lambda, so repeated attempts send identical metadata.
    const Json body(Json::object{
        {"metadata", Json(Json::object{{"packageId", Json(mInfo.packageId)},
                                       {"size", Json(static_cast<std::uint32_t>(mInfo.size))},
                                       {"descriptor", Json(mInfo.descriptor)}})}});
    return doWithRetry([this, &body] {
        const CommandResponse answer = doCommand("Start", body, true);
        if (answer.status() != OK) return answer.asError();
        switch (answer.code) {
            case kStarting:
                // The device picks the first block, so a transfer need not begin at 0: an answer
                // of 7 makes the block phase begin with block 7. This also replaces the
                // kUnknownBlock mark that the block phase checks for.
                mInfo.nextBlockToSend = static_cast<std::uint16_t>(answer.data);
                return ok();
            case kBlocked:
                if (answer.data == kCancelingReason || answer.data == kFinalizingReason) {
                    return again();
                }
                break;
            case kInvalidMetadata:
                return Response::makeError(BAD_REQUEST, "Start failed: invalid metadata");
            case kNoStorage:
                return Response::makeError(INSUFFICIENT_STORAGE,
                                           "Start failed: insufficient storage");
            default:
                break;
        }
        return answer.asError();
    });
}

FirmwareTransporter::BlocksTransferPhase::BlocksTransferPhase(
    std::weak_ptr<LT::Lattice> lattice, std::string serial,
    std::weak_ptr<TransferProgress> progress, const Timing& timing, TransferInfo& info,
    std::vector<std::uint8_t>&& data)
    : TransferPhaseBase(Blocks, std::move(lattice), std::move(serial), std::move(progress),
                        timing),
      mInfo(info),
      mData(std::move(data)) {}

// Sends blocks until transferBlock returns something other than CONTINUE. The device decides which
// block follows and when the image is complete; the loop does not count blocks itself.
Response FirmwareTransporter::BlocksTransferPhase::doPhase() {
    if (mInfo.nextBlockToSend == TransferInfo::kUnknownBlock) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "BlocksTransferPhase::transfer: Invalid first block number - start not "
                     "called(?)");
        return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid first block number");
    }
    std::uint8_t sameBlock = 0;
    for (;;) {
        // Checked between blocks here and between sub-blocks in transferSubBlocks, so an interrupt
        // takes effect without waiting for the whole image.
        if (checkInterrupt()) return cancelled();
        const std::uint16_t block = mInfo.nextBlockToSend;
        Response answer = transferBlock(block);
        if (answer.status() != CONTINUE) return answer;
        if (mInfo.nextBlockToSend == block) {
            // Counts rounds that leave the block number unchanged, whether from a failed check or
            // a new sub-block size. With a limit of n, the same block is tried n + 1 times in a
            // row before giving up. A device alternating between two blocks resets this counter,
            // and countSent bounds that case.
            if (++sameBlock > kMaxSameBlockRetries) {
                return Response::makeError(SERVICE_UNAVAILABLE, kTooManyRetries);
            }
        } else {
            sameBlock = 0;
        }
    }
}

// Cuts one piece out of the image and sets length to its size, which is the smallest of the
// sub-block size, the limit and the bytes left. With 4096-byte blocks, 1024-byte sub-blocks and a
// 10000-byte image, block 2 at offset 1024 starts at 9216 and yields 784 bytes. A start past the
// end yields an empty array and length 0.
Json FirmwareTransporter::BlocksTransferPhase::subBlockData(std::uint16_t block,
                                                            std::uint64_t offset,
                                                            std::uint64_t limit,
                                                            std::size_t& length) const {
    const std::uint64_t start = static_cast<std::uint64_t>(block) * mInfo.blockSize + offset;
    length = 0;
    if (start < mData.size()) {
        length = static_cast<std::size_t>(
            std::min<std::uint64_t>({mInfo.subBlockSize, limit, mData.size() - start}));
    }
    Json::array bytes;
    bytes.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes.emplace_back(static_cast<int>(mData[static_cast<std::size_t>(start) + i]));
    }
    return Json(std::move(bytes));
}

// Bounds the bytes sent over the whole phase, resends included, to a multiple of the image size.
// The check comes before the piece is sent, and a refused piece is not added to mSent.
bool FirmwareTransporter::BlocksTransferPhase::countSent(std::size_t length) {
    if (mSent + length > kMaxSentImages * mData.size()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "BlocksTransferPhase: image of %zu bytes sent %llu bytes already, giving up",
                     mData.size(), static_cast<unsigned long long>(mSent));
        return false;
    }
    mSent += length;
    return true;
}

bool FirmwareTransporter::BlocksTransferPhase::takeSubBlockSize(int data) {
    // The cast comes before the zero check, so 65536 wraps to 0 and is refused as well. On false
    // the old size stays in place.
    const auto size = static_cast<std::uint16_t>(data);
    if (size == 0) return false;
    mInfo.subBlockSize = size;
    return true;
}

// Opens a block with its first sub-block and returns CONTINUE once nextBlockToSend or the
// sub-block size is updated, OK when the image is complete, or an error.
Response FirmwareTransporter::BlocksTransferPhase::transferBlock(std::uint16_t block) {
    const std::uint64_t position = static_cast<std::uint64_t>(block) * mInfo.blockSize;
    // Keeps the subtraction below from wrapping around and the CRC from reading past the image
    // when the device names a block beyond its end. An empty image fails here even for block 0.
    if (position >= mData.size()) {
        return Response::makeError(INTERNAL_SERVER_ERROR,
                                   "Invalid block number " + std::to_string(block));
    }
    const std::uint64_t blockLength = std::min<std::uint64_t>(mData.size() - position,
                                                              mInfo.blockSize);
    // The checksum covers the whole block, although this request carries just its first piece. The
    // last block may be shorter: block 2 of a 10000-byte image with 4096-byte blocks covers 1808
    // bytes.
    const std::uint32_t crc = lattice::crc32IEEE(mData.data() + position,
                                                 static_cast<std::size_t>(blockLength));
    std::size_t length = 0;
    Json data = subBlockData(block, 0, mInfo.blockSize, length);
    if (!countSent(length)) return Response::makeError(SERVICE_UNAVAILABLE, kTooManyRetries);
    const Json body(Json::object{
        {"block", Json(Json::object{{"packageId", Json(mInfo.packageId)},
                                    {"blockCrc", Json(crc)},
                                    {"blockNumber", Json(static_cast<unsigned int>(block))},
                                    {"subBlock", Json(Json::object{{"data", std::move(data)}})}})}});
    const CommandResponse answer = doCommand("Block", body, false);
    if (answer.status() != OK) return answer.asError();
    switch (answer.code) {
        case kBlockContinues:
            // Progress is not reported yet; the first piece's length goes along and is counted
            // once the block completes.
            return transferSubBlocks(block, length, static_cast<std::uint16_t>(answer.data));
        case kBlockComplete:
            mInfo.nextBlockToSend = static_cast<std::uint16_t>(answer.data);
            reportProgress(length);
            return again();
        case kAllBlocksTransferred:
            reportProgress(length);
            return ok();
        case kInvalidMetadata:
            return Response::makeError(BAD_REQUEST, "Block failed: invalid metadata");
        case kInvalidBlockNumber:
        case kBlockVerificationFailed:
            // The device names the block to go on with, which may be the same one again. No
            // progress is reported for the rejected bytes.
            mInfo.nextBlockToSend = static_cast<std::uint16_t>(answer.data);
            return again();
        case kInvalidSubBlockSize:
            // A size of 0 would send empty requests for ever.
            if (!takeSubBlockSize(answer.data)) return answer.asError();
            return again();
        default:
            return answer.asError();
    }
}

// Sends the rest of a block already opened by transferBlock, starting at the offset the device
// asked for. sent holds the bytes accepted so far and is reported only when the block completes.
Response FirmwareTransporter::BlocksTransferPhase::transferSubBlocks(std::uint16_t block,
                                                                     std::uint64_t sent,
                                                                     std::uint16_t offset) {
    int stalled = 0;
    for (;;) {
        if (checkInterrupt()) return cancelled();
        // The device's offset says where the block goes on; nothing past the block's end.
        const std::uint64_t limit = offset < mInfo.blockSize ? mInfo.blockSize - offset : 0;
        std::size_t length = 0;
        Json data = subBlockData(block, offset, limit, length);
        if (!countSent(length)) return Response::makeError(SERVICE_UNAVAILABLE, kTooManyRetries);
        const CommandResponse answer = doCommand(
            "SubBlock", Json(Json::object{{"subBlock", Json(Json::object{{"data", std::move(data)}})}}),
            false);
        if (answer.status() != OK) return answer.asError();
        switch (answer.code) {
            case kBlockContinues: {
                sent += length;
                const auto next = static_cast<std::uint16_t>(answer.data);
                // Only a growing offset counts as progress. If the device answers 1024 three times
                // to pieces sent from offset 1024, stalled reaches 3 and the transfer ends.
                stalled = next > offset ? 0 : stalled + 1;
                offset = next;
                break;
            }
            case kBlockComplete:
                // sent does not yet include the piece just accepted. For a 4096-byte block in four
                // 1024-byte pieces, sent is 3072 here and length adds the last 1024.
                reportProgress(sent + length);
                mInfo.nextBlockToSend = static_cast<std::uint16_t>(answer.data);
                return again();
            case kInvalidBlockNumber:
            case kBlockVerificationFailed:
                mInfo.nextBlockToSend = static_cast<std::uint16_t>(answer.data);
                return again();
            case kAllBlocksTransferred:
                reportProgress(sent + length);
                return ok();
            case kInvalidMetadata:
                return Response::makeError(BAD_REQUEST, "SubBlock failed: invalid metadata");
            case kInvalidSubBlockSize: {
                const std::uint16_t previous = mInfo.subBlockSize;
                if (!takeSubBlockSize(answer.data)) return answer.asError();
                // A smaller size is progress, as it can shrink only so far; an equal or larger one
                // counts as a stall. The offset stays, so the next round sends the same position
                // with the new size.
                stalled = mInfo.subBlockSize < previous ? 0 : stalled + 1;
                break;
            }
            default:
                return answer.asError();
        }
        if (stalled >= kMaxStalledAnswers) {
            return Response::makeError(SERVICE_UNAVAILABLE, kTooManyRetries);
        }
    }
}

FirmwareTransporter::FinalizeTransferPhase::FinalizeTransferPhase(
    std::weak_ptr<LT::Lattice> lattice, std::string serial,
    std::weak_ptr<TransferProgress> progress, const Timing& timing,
    std::chrono::milliseconds finalizationWaitTime)
    : TransferPhaseBase(Finalize, std::move(lattice), std::move(serial), std::move(progress),
                        timing),
      mFinalizationWaitTime(finalizationWaitTime) {}

// Sends the command once, without the retry loop, then leaves the device alone for the configured
// time. An interrupted wait is reported as cancelled.
Response FirmwareTransporter::FinalizeTransferPhase::doPhase() {
    const CommandResponse answer = doCommand("Finalize", Json(), true);
    if (answer.status() == OK && answer.code == kFinalizing) {
        return waitFor(mFinalizationWaitTime) ? ok() : cancelled();
    }
    return answer.asError();
}

FirmwareTransporter::WaitFinalizationPhase::WaitFinalizationPhase(
    std::weak_ptr<LT::Lattice> lattice, std::string serial,
    std::weak_ptr<TransferProgress> progress, const Timing& timing, std::string descriptor)
    : TransferPhaseBase(WaitFinalization, std::move(lattice), std::move(serial),
                        std::move(progress), timing),
      mDescriptor(std::move(descriptor)) {
    // This phase polls with its own attempt count and interval from the timing.
    setRetryAttempts(timing.finalizationAttempts);
    setRetryInterval(timing.finalizationInterval);
}

Response FirmwareTransporter::WaitFinalizationPhase::doPhase() {
    return doWithRetry([this] {
        const StateResponse state = getState();
        if (state.status() != OK) return static_cast<Response>(state);
        // A descriptor other than this package's is taken as completion. Because this comes first,
        // a Failed state counts as a verification error only while the device still names this
        // package.
        if (state.descriptor != mDescriptor) return ok();
        if (state.state == Failed) {
            return Response::makeError(BAD_REQUEST, "Package verification failed");
        }
        if (state.state == Blocked && state.reason == kFinalizingReason) return again();
        return Response::makeError(SERVICE_UNAVAILABLE,
                                   "Waiting for finalization, device state: " + state.toString());
    });
}

}  // namespace KDX
