/*
 * Plays the receiving end of an image transfer in blocks. Start opens a package, Block and
 * SubBlock gather bytes in mBlock, and a full block whose CRC matches is copied into mImage; after
 * the last block, Finalize blocks the transfer for a set time. No timer runs: advance(), called
 * first in every GET and PUT, notices that the time is up, writes the image and resets, or ends in
 * FAILED. Injected answers are given before the state machine is asked, so they do not move the
 * transfer on.
 */
#include "SimKofTransfer.h"

#include <algorithm>
#include <fstream>

#include "SimFlattened.h"
#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/base/Crc32.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/value/StructureDataVisitor.h"

namespace lattice::peer {

namespace {

// In the order of the Resource enumerators; the six transfer commands stay in front because
// kCommands is indexed with the same numbers.
constexpr const char* kPaths[] = {
    "/Update/Transfer/Info",
    "/Update/Transfer/Start",
    "/Update/Transfer/Block",
    "/Update/Transfer/SubBlock",
    "/Update/Transfer/Finalize",
    "/Update/Transfer/Cancel",
    "/Sim/Kof/Setup",
    "/Sim/Kof/State",
    "/Sim/Kof/Inject",
    "/Sim/Kof/Counts",
};
// Indexed by Resource: SUB_BLOCK is 3 and gives "SubBlock". The names are also the keys of mCounts
// and mInjections.
constexpr const char* kCommands[] = {"Info", "Start", "Block", "SubBlock", "Finalize", "Cancel"};

// Result codes and blocked reasons of the transfer commands.
enum Code : std::uint8_t {
    kBlockedCode = 0,
    kStarting = 1,
    kCanceling = 2,
    kFinalizing = 3,
    kBlockContinues = 4,
    kBlockComplete = 5,
    kAllBlocksTransferred = 6,
    kInvalidState = 7,
    kInvalidMetadata = 8,
    kInvalidBlockNumber = 9,
    kInvalidPackageId = 10,
    kInvalidSubBlockSize = 11,
    kNoStorage = 12,
    kVerificationFailed = 13,
};
// A reason, sent as data beside kBlockedCode; kFinalizing, also 3, is a result code.
constexpr std::uint8_t kFinalizingReason = 3;

// The bytes of a sub-block record ({data: [...]}) where the reader stands.
bool readBytes(Flattened& fields, std::vector<std::uint8_t>& bytes) {
    // Data [7, 9] lies in the fields as 1, 2, 7, 9: presence, item count, items. When an item is
    // missing, bytes keeps those read before it.
    std::int64_t count = 0;
    if (!fields.nextPresent() || !fields.nextNumber(count) || count < 0) return false;
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t byte = 0;
        if (!fields.nextNumber(byte)) return false;
        // Keeps the low eight bits, so an item delivered as -1 becomes 255.
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
}

}  // namespace

SimKofTransfer::SimKofTransfer(std::filesystem::path fsroot)
    : SimPathProvider("simkof", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFsroot(std::move(fsroot)) {}

void SimKofTransfer::onGetRequest(Request& request, const ParameterList&) {
    // Comes first so that Info already shows how a finalizing ended whose time has passed.
    advance();
    switch (which(request)) {
        case INFO:
            ++mCounts["Info"];
            answerInfo(request);
            return;
        case COUNTS: {
            mText.clear();
            for (const char* command : kCommands) {
                // A command not yet asked for is shown with 0, since the map lookup creates its
                // entry.
                mText += std::string(mText.empty() ? "" : " ") + command + "=" +
                         std::to_string(mCounts[command]);
            }
            returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, mText.data()));
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimKofTransfer::onPutRequest(Request& request, const ParameterList& parameters) {
    advance();
    const int resource = which(request);
    if (resource >= static_cast<int>(START) && resource <= static_cast<int>(CANCEL)) {
        const std::string command = kCommands[resource];
        // Counted before the injections are looked at, so injected answers count too.
        ++mCounts[command];
        std::deque<Injection>& injected = mInjections[command];
        if (!injected.empty()) {
            // A copy, because pop_front may destroy the entry before it is answered. Queued counts
            // are at least 1, so the decrement cannot wrap; with count 2 the second request
            // removes the entry.
            const Injection injection = injected.front();
            if (--injected.front().count == 0) injected.pop_front();
            if (injection.code == kInvalidSubBlockSize && injection.data != 0) {
                // The new limit outlasts the transfer: reset() leaves it alone, and only Setup or
                // another injection changes it.
                mSubBlockSize = injection.data;
            }
            answer(request, {injection.code, injection.data});
            return;
        }
    }
    switch (resource) {
        case START:
            answer(request, start(parameters));
            return;
        case BLOCK:
            answer(request, block(parameters));
            return;
        case SUB_BLOCK:
            answer(request, subBlock(parameters));
            return;
        case FINALIZE:
            answer(request, finalize());
            return;
        case CANCEL:
            answer(request, cancel());
            return;
        case SETUP: {
            const Value* blockSize = givenParameter(parameters, 0);
            const Value* subBlockSize = givenParameter(parameters, 1);
            const Value* finalizeMs = givenParameter(parameters, 2);
            const Value* verifyFails = givenParameter(parameters, 3);
            // Each parameter left out falls back to its default, so a Setup without parameters
            // restores the initial settings.
            mBlockSize = blockSize ? blockSize->castTo<std::uint16_t>() : kDefaultBlockSize;
            mSubBlockSize =
                subBlockSize ? subBlockSize->castTo<std::uint16_t>() : kDefaultSubBlockSize;
            mFinalizeTime = std::chrono::milliseconds(
                finalizeMs ? finalizeMs->castTo<std::uint32_t>() : kDefaultFinalizeMs);
            mVerifyFails = verifyFails != nullptr && verifyFails->castTo<std::uint8_t>() != 0;
            // A block size of 0 would make every blockLength() 0. The refusal sets both sizes to
            // their defaults and leaves transfer, injections and counts alone; finalize time and
            // verify setting have been taken over by now.
            if (mBlockSize == 0 || mSubBlockSize == 0) {
                mBlockSize = kDefaultBlockSize;
                mSubBlockSize = kDefaultSubBlockSize;
                returnResult(request, kBadRequest);
                return;
            }
            // A running transfer cannot go on under a new block size, from which completeBlock()
            // computes the place in the image.
            reset();
            mInjections.clear();
            mCounts.clear();
            returnResult(request, kOk);
            return;
        }
        case STATE: {
            const Value* state = givenParameter(parameters, 0);
            const Value* reason = givenParameter(parameters, 1);
            // A missing state becomes 255 and is refused below like any number above BLOCKED.
            const std::uint8_t value = state ? state->castTo<std::uint8_t>() : 255;
            if (value > BLOCKED) {
                returnResult(request, kBadRequest);
                return;
            }
            // Only Idle drops the package; every other state keeps the package and bytes received
            // so far. BLOCKED with reason 3 counts as finalizing for advance(), measured against
            // the mFinalizeDone last set.
            if (value == IDLE) reset();
            mState = static_cast<State>(value);
            mReason = reason ? reason->castTo<std::uint8_t>() : 0;
            returnResult(request, kOk);
            return;
        }
        case INJECT: {
            const char* command = textParameter(parameters, 0);
            const Value* code = givenParameter(parameters, 1);
            const Value* data = givenParameter(parameters, 2);
            const Value* count = givenParameter(parameters, 3);
            const auto known = [&](const char* name) {
                return command != nullptr && std::string(command) == name;
            };
            // The search skips Info, whose GET never looks at the queues. A missing command
            // matches no name, so the map below is not indexed with null.
            if (code == nullptr ||
                std::none_of(std::begin(kCommands) + 1, std::end(kCommands), known)) {
                returnResult(request, kBadRequest);
                return;
            }
            // One time when count is left out; 0 is accepted but queues nothing.
            const std::uint32_t times = count ? count->castTo<std::uint8_t>() : 1;
            if (times > 0) {
                mInjections[command].push_back(
                    {code->castTo<std::uint8_t>(),
                     data ? data->castTo<std::uint16_t>() : std::uint16_t{0}, times});
            }
            returnResult(request, kOk);
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

// Nothing changes until every check has passed, so a refused Start leaves the transfer as it was.
// Only Idle accepts a package; after RECEIVED or FAILED it takes a Cancel, Setup or State first.
SimKofTransfer::Result SimKofTransfer::start(const ParameterList& parameters) {
    if (mState == BLOCKED) return {kBlockedCode, mReason};
    if (mState != IDLE) return {kInvalidState, 0};
    Flattened fields;
    std::int64_t packageId = 0;
    std::int64_t size = 0;
    std::string descriptor;
    if (!fields.read(parameters, 0) || !fields.nextProperty(packageId) ||
        !fields.nextProperty(size) || !fields.nextPresent() || !fields.nextText(descriptor) ||
        packageId == 0 || size <= 0 || descriptor.empty()) {
        return {kInvalidMetadata, 0};
    }
    // Exactly 67108864 bytes are still taken. The limit also guarantees that the size fits the 32
    // bits of mSize.
    if (static_cast<std::uint64_t>(size) > kStorage) return {kNoStorage, 0};
    mPackageId = static_cast<std::uint32_t>(packageId);
    mSize = static_cast<std::uint32_t>(size);
    mDescriptor = descriptor;
    // The image has its full size from the start, so each block can be copied to its place.
    mImage.assign(mSize, 0);
    mBlocksTransferred = 0;
    mNextBlock = 0;
    mBlockOpen = false;
    mState = RECEIVING;
    mReason = 0;
    return {kStarting, mNextBlock};
}

// Opens the expected block with its first bytes. Sending the same number again before the block is
// complete starts it over, since mNextBlock moves only in completeBlock().
SimKofTransfer::Result SimKofTransfer::block(const ParameterList& parameters) {
    if (mState == BLOCKED) return {kBlockedCode, mReason};
    if (mState != RECEIVING) return {kInvalidState, 0};
    Flattened fields;
    std::int64_t packageId = 0;
    std::int64_t crc = 0;
    std::int64_t number = 0;
    std::vector<std::uint8_t> bytes;
    if (!fields.read(parameters, 0) || !fields.nextProperty(packageId) ||
        !fields.nextProperty(crc) || !fields.nextProperty(number) || !fields.nextPresent() ||
        !readBytes(fields, bytes)) {
        return {kInvalidMetadata, 0};
    }
    if (static_cast<std::uint32_t>(packageId) != mPackageId) return {kInvalidPackageId, 0};
    // The answer names the block expected, so the sender can go on from there.
    if (number != mNextBlock) return {kInvalidBlockNumber, mNextBlock};
    mBlockOpen = true;
    mBlockCrc = static_cast<std::uint32_t>(crc);
    mBlock.clear();
    Result refused{};
    if (!takeBytes(bytes, refused)) {
        // A refused first piece closes the block, and SubBlock then answers kInvalidState until a
        // new Block comes.
        mBlockOpen = false;
        return refused;
    }
    // With the default sizes a 4096-byte block takes 16 pieces of 256: Block answers 256 as the
    // bytes held so far, and the fifteenth SubBlock completes it.
    return mBlock.size() == blockLength(mNextBlock)
               ? completeBlock()
               : Result{kBlockContinues, static_cast<std::uint16_t>(mBlock.size())};
}

SimKofTransfer::Result SimKofTransfer::subBlock(const ParameterList& parameters) {
    if (mState == BLOCKED) return {kBlockedCode, mReason};
    if (mState != RECEIVING || !mBlockOpen) return {kInvalidState, 0};
    Flattened fields;
    std::vector<std::uint8_t> bytes;
    if (!fields.read(parameters, 0) || !readBytes(fields, bytes)) return {kInvalidMetadata, 0};
    Result refused{};
    // Unlike in block(), the block stays open with the bytes it has, so another sub-block can
    // follow.
    if (!takeBytes(bytes, refused)) return refused;
    return mBlock.size() == blockLength(mNextBlock)
               ? completeBlock()
               : Result{kBlockContinues, static_cast<std::uint16_t>(mBlock.size())};
}

// Either takes all bytes or none. A piece above the limit is answered with the limit itself.
bool SimKofTransfer::takeBytes(const std::vector<std::uint8_t>& bytes, Result& refused) {
    if (bytes.size() > mSubBlockSize) {
        refused = {kInvalidSubBlockSize, mSubBlockSize};
        return false;
    }
    // Since mBlock never grows past blockLength(), the callers can test for a full block with ==.
    if (bytes.empty() || mBlock.size() + bytes.size() > blockLength(mNextBlock)) {
        refused = {kInvalidMetadata, 0};
        return false;
    }
    mBlock.insert(mBlock.end(), bytes.begin(), bytes.end());
    return true;
}

SimKofTransfer::Result SimKofTransfer::completeBlock() {
    // Closed whatever the CRC says, so a Block has to come next. On a mismatch mNextBlock stays
    // and the same block is expected again.
    mBlockOpen = false;
    if (crc32IEEE(mBlock.data(), mBlock.size()) != mBlockCrc) {
        return {kVerificationFailed, mNextBlock};
    }
    std::copy(mBlock.begin(), mBlock.end(),
              mImage.begin() + static_cast<std::ptrdiff_t>(mNextBlock) * mBlockSize);
    ++mBlocksTransferred;
    ++mNextBlock;
    // For 10000 bytes in blocks of 4096, two blocks cover 8192 and the transfer goes on; the third
    // reaches 12288 and ends it.
    if (static_cast<std::uint64_t>(mNextBlock) * mBlockSize >= mSize) {
        mState = RECEIVED;
        return {kAllBlocksTransferred, 0};
    }
    return {kBlockComplete, mNextBlock};
}

SimKofTransfer::Result SimKofTransfer::finalize() {
    if (mState == BLOCKED) return {kBlockedCode, mReason};
    if (mState != RECEIVED) return {kInvalidState, 0};
    // State and reason together mark a finalizing; advance() acts only on this pair.
    mState = BLOCKED;
    mReason = kFinalizingReason;
    mFinalizeDone = std::chrono::steady_clock::now() + mFinalizeTime;
    return {kFinalizing, 0};
}

// Accepted in every state, Idle included, except while finalizing; a block for another reason is
// lifted.
SimKofTransfer::Result SimKofTransfer::cancel() {
    if (mState == BLOCKED && mReason == kFinalizingReason) return {kBlockedCode, mReason};
    reset();
    return {kCanceling, 0};
}

void SimKofTransfer::advance() {
    if (mState != BLOCKED || mReason != kFinalizingReason ||
        std::chrono::steady_clock::now() < mFinalizeDone) {
        return;
    }
    if (mVerifyFails) {
        // The package and its image stay until a Cancel, Setup or State resets them.
        mState = FAILED;
        mReason = 0;
        return;
    }
    // Written aside and renamed, so a test never reads half an image.
    const std::filesystem::path target = mFsroot / kImageFile;
    const std::filesystem::path part = target.string() + ".part";
    {
        // The stream ends with this scope, so the bytes are written out before the rename.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(mImage.data()),
                  static_cast<std::streamsize>(mImage.size()));
    }
    std::error_code ignored;
    // With the error code argument a failing rename does not throw, and the package still ends as
    // finalized.
    std::filesystem::rename(part, target, ignored);
    // Must come before reset(), which clears the id and the descriptor handed over here.
    if (onFinalized) onFinalized(mPackageId, mDescriptor);
    reset();
}

// Ends the transfer but keeps sizes, finalize time, verify setting, injections and counts; Setup
// deals with those itself.
void SimKofTransfer::reset() {
    mState = IDLE;
    mReason = 0;
    mPackageId = 0;
    mSize = 0;
    mDescriptor.clear();
    mImage.clear();
    // clear() alone would keep the memory, up to 64 MiB for the largest image.
    mImage.shrink_to_fit();
    mBlocksTransferred = 0;
    mNextBlock = 0;
    mBlockOpen = false;
    mBlock.clear();
}

// The last block may be shorter: 10000 bytes in blocks of 4096 give 4096, 4096 and 1808, and 0
// from block 3 on.
std::uint32_t SimKofTransfer::blockLength(std::uint32_t block) const {
    const std::uint64_t position = static_cast<std::uint64_t>(block) * mBlockSize;
    return position >= mSize
               ? 0
               : static_cast<std::uint32_t>(std::min<std::uint64_t>(mBlockSize, mSize - position));
}

// Refusals travel in the code, not in the status, so a refused command is answered with kOk as
// well.
void SimKofTransfer::answer(Request& request, const Result& result) {
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = 0;
    if (!answerType(request.getResourceId().getLocalResourceId(), REQUEST_PUT, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    mFields.clear();
    mFields.property(result.code).property(result.data);
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

void SimKofTransfer::answerInfo(Request& request) {
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = 0;
    if (!answerType(mIds[INFO], REQUEST_GET, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    mFields.clear();
    // The properties go in by position, so their order carries the meaning.
    mFields.property(mState)
        .property(mReason)
        .property(mBlockSize)
        .property(mSubBlockSize)
        .property(mBlocksTransferred)
        .property(mNextBlock);
    // The package record is marked present in every state; after reset() it holds zeros and an
    // empty descriptor.
    mFields.present().property(mPackageId).property(mSize).property(mDescriptor.c_str());
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

}  // namespace lattice::peer
