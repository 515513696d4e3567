/*
 * Sends a block of bytes chunk by chunk and moves on only when the chunk last sent has been
 * acknowledged. The position changes in processResponsePacket and not at the send, so after a
 * silence the loop in runTask builds the same chunk again. Each acknowledgement refills the send
 * budget, which therefore limits the tries per chunk and not those of the whole write.
 */
#include "legacy/device/acw/AcwWriteMemory.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"

using namespace Parley;

namespace Task {
namespace ACW {

// The data is copied, so the caller's buffer need not outlive the constructor.
WriteMemory::WriteMemory(AcwMsgId id, std::uint32_t address, const std::uint8_t* data,
                         std::uint32_t length, EndDevice* device)
    : AcwTask(id, device),
      mAddress(address),
      mRemaining(length),
      mData(data, data + length),
      mLength(length) {}

int WriteMemory::runTask() {
    return runFrame([this] {
        mWritten = 0;
        mRemaining = mLength;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Write %d bytes to 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(mLength), mAddress,
                     mAddress + mLength - 1);
        // Set once an acknowledgement was taken; only one is taken per send.
        mAnswerReceived = true;
        // Keeps the starting value of mAnswerReceived from passing for an acknowledgement, so that
        // the first send still waits for mTimeout.
        bool sent = false;
        AcwPacket request;
        while (!mDone) {
            if (!poll() || mDone) break;
            const bool waited = waitIsOver();
            if (!waited && !(sent && mAnswerReceived)) continue;
            if (mTimeout != 0 && waited)
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                             "%s: runTask timeouted, elapsed %d / %d milliseconds",
                             getName().c_str(), static_cast<int>(elapsedMilliseconds()),
                             static_cast<int>(mTimeout));
            if (!takeFromBudget()) break;
            // Computed in full before it is split, so the carry reaches the high byte: 27 bytes
            // after 0x01F0 comes 0x020B, sent as 0x02 and 0x0B.
            const std::uint32_t address = mAddress + mWritten;
            mChunk = std::min(mRemaining, kChunk);
            request = AcwPacket();
            request.command = mId;
            request.addressHigh = static_cast<std::uint8_t>(address >> 8);
            request.addressLow = static_cast<std::uint8_t>(address);
            request.length = static_cast<std::uint8_t>(mChunk);
            // data() of an empty vector may be null, which memcpy must not be given even for 0
            // bytes.
            if (mChunk) std::memcpy(request.data, mData.data() + mWritten, mChunk);
            mTimeout = kAnswerWait;
            preparePacket(request);
            if (!transmitPacket(request)) break;
            sent = true;
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool WriteMemory::processResponsePacket(AcwPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
                 static_cast<int>(elapsedMilliseconds()), static_cast<int>(mTimeout));
    // A zero count leaves the timer and the flag alone, so the chunk is sent again once the wait
    // is over.
    if (packet.length == 0) return true;
    // A second acknowledgement of one send would count a chunk that was never sent.
    if (mAnswerReceived) return true;
    mWritten += mChunk;
    mRemaining -= mChunk;
    mAnswerReceived = true;
    answerTaken(mLength ? static_cast<float>(mWritten) / static_cast<float>(mLength) : 1.0f);
    if (mRemaining == 0) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace ACW
}  // namespace Task
