#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SimPathProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's side of a firmware image transfer (SimKofTransfer.json): a state machine over
// /Update/Transfer/{Info, Start, Block, SubBlock, Finalize, Cancel} that checks block numbers,
// offsets, sizes and CRC-32s and keeps the image. A finalized image is written to
// <fsroot>/KofTransfer.img, after which Info shows no package (an empty descriptor).
//
// Controls for tests:
//   /Sim/Kof/Setup  PUT blockSize, subBlockSize, finalizeMs, verifyFails: back to Idle with
//                   these sizes, every injection and count cleared; finalizing takes finalizeMs
//                   (Info: state 4 reason 3), then ends Idle, or Failed when verifyFails is 1.
//   /Sim/Kof/State  PUT state, reason: the transfer state from now on (4 with reason 4: busy).
//   /Sim/Kof/Inject PUT command, code, data, count: the next count requests of that command
//                   are answered {code, data} untouched; a code 11 with a size other than 0
//                   also makes that the largest sub-block taken. Queued per command.
//   /Sim/Kof/Counts GET: "Info=n Start=n Block=n SubBlock=n Finalize=n Cancel=n".
// Lives on the device context.
class SimKofTransfer final : public SimPathProvider {
public:
    static constexpr const char* kImageFile = "KofTransfer.img";
    static constexpr std::uint16_t kDefaultBlockSize = 4096;
    // Image bytes and the request's own fields fit one 512-byte middleware frame.
    static constexpr std::uint16_t kDefaultSubBlockSize = 256;
    static constexpr std::uint32_t kDefaultFinalizeMs = 200;
    // Larger images are refused for want of storage.
    static constexpr std::uint32_t kStorage = 64u * 1024u * 1024u;

    explicit SimKofTransfer(std::filesystem::path fsroot);

    // Told of every package finalized, on the device context.
    std::function<void(std::uint32_t packageId, const std::string& descriptor)> onFinalized;

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

private:
    enum Resource : std::size_t {
        INFO,
        START,
        BLOCK,
        SUB_BLOCK,
        FINALIZE,
        CANCEL,
        SETUP,
        STATE,
        INJECT,
        COUNTS,
        RESOURCE_COUNT,
    };
    enum State : std::uint8_t { IDLE = 0, RECEIVING = 1, RECEIVED = 2, FAILED = 3, BLOCKED = 4 };
    struct Injection {
        std::uint8_t code;
        std::uint16_t data;
        std::uint32_t count;
    };
    struct Result {
        std::uint8_t code;
        std::uint16_t data;
    };

    Result start(const ParameterList& parameters);
    Result block(const ParameterList& parameters);
    Result subBlock(const ParameterList& parameters);
    Result finalize();
    Result cancel();
    // Takes the image bytes of a sub-block; a code when they do not fit.
    bool takeBytes(const std::vector<std::uint8_t>& bytes, Result& refused);
    // The block is whole: checked and kept, or refused with code 13.
    Result completeBlock();
    // A finalizing whose time is up ends.
    void advance();
    void reset();
    std::uint32_t blockLength(std::uint32_t block) const;
    void answer(Request& request, const Result& result);
    void answerInfo(Request& request);

    std::filesystem::path mFsroot;
    std::uint16_t mBlockSize = kDefaultBlockSize;
    std::uint16_t mSubBlockSize = kDefaultSubBlockSize;
    std::chrono::milliseconds mFinalizeTime{kDefaultFinalizeMs};
    bool mVerifyFails = false;

    State mState = IDLE;
    std::uint8_t mReason = 0;
    std::uint32_t mPackageId = 0;
    std::uint32_t mSize = 0;
    std::string mDescriptor;
    std::vector<std::uint8_t> mImage;
    std::uint16_t mBlocksTransferred = 0;
    std::uint16_t mNextBlock = 0;
    // The block being received: its CRC and the bytes so far.
    bool mBlockOpen = false;
    std::uint32_t mBlockCrc = 0;
    std::vector<std::uint8_t> mBlock;
    std::chrono::steady_clock::time_point mFinalizeDone;

    std::map<std::string, std::deque<Injection>> mInjections;
    std::map<std::string, std::uint32_t> mCounts;

    services::RecordFields mFields;
    std::string mText;
};

}  // namespace lattice::peer
