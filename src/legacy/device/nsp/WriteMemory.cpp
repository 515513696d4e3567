/*
 * Writes a block of bytes to device memory, one chunk in flight at a time. runTask builds and
 * sends the packets, and processResponsePacket moves mWritten and mRemaining on when a chunk is
 * acknowledged; mAnswerReceived tells the loop that the next chunk may go. During a run the two
 * counters add up to mLength. Each packet holds the target address, the chunk length and, from
 * data byte 8, the bytes.
 */
#include "legacy/device/nsp/WriteMemory.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspData.h"

using namespace Parley;

namespace Task {
namespace NSP {

WriteMemory::WriteMemory(NspMsgId id, std::uint32_t address, const std::uint8_t* data,
                         std::uint32_t length, EndDevice* device)
    : NspTask(id, device),
      mAddress(address),
      mRemaining(length),
      mData(data, data + (data ? length : 0)),
      mLength(data ? length : 0) {
    // The initialiser took the raw length. A null pointer with length 100 leaves mLength at 0, and
    // mRemaining has to follow it.
    mRemaining = mLength;
}

int WriteMemory::runTask() {
    return runFrame([this] {
        mAnswerReceived = false;
        mChunkLimit = std::min(mpDevice->getMaxDataSize(), NspData::kMaxMemoryChunk);
        mWritten = 0;
        mRemaining = mLength;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Write %d bytes to 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(mLength), mAddress,
                     mAddress + mLength - 1);
        // With a limit of 0 no packet would carry data and mRemaining would never fall.
        if (mChunkLimit == 0) {
            setTaskDone(TASK_RESULT_ERROR);
            return;
        }
        NspPacket packet;
        packet.id = static_cast<std::uint8_t>(mId);
        packet.subId = mSubId;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            // An unanswered chunk goes again as it was, with its number; an acknowledged one
            // is followed by the next.
            const bool repeat = mAwaitingResponse && !mAnswerReceived;
            if (repeat) {
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                             "%s: runTask timeouted, elapsed %d / %d milliseconds",
                             getName().c_str(), static_cast<int>(elapsedMilliseconds()),
                             static_cast<int>(mTimeout));
            } else {
                // For 2500 bytes and a limit of 1000 the chunks are 1000, 1000 and 500 bytes, at
                // offsets 0, 1000 and 2000. An empty write has n = 0 and sends the 8 header bytes
                // alone.
                const std::uint32_t n = std::min(mRemaining, mChunkLimit);
                packet.dataSize = n + 8;
                // The default first, so that a time-out the task sets in preparePacket wins.
                mTimeout = configuredTimeout(kDefaultTimeout);
                // Runs before the address, length and data are filled in, so those overwrite
                // whatever an override puts there, while flags it sets are kept by the OR.
                preparePacket(packet);
                packet.flags |= NSP_FLAG_REQUIRE_ACK;
                if (mEncryption) packet.flags |= NSP_FLAG_ENCRYPTED;
                NspData::put32(packet.data, mAddress + mWritten);
                NspData::put32(packet.data + 4, n);
                if (n) std::memcpy(packet.data + 8, mData.data() + mWritten, n);
            }
            // First sends and repeats both draw on the budget; when it is used up the loop ends
            // with no result set here.
            if (!takeFromBudget()) break;
            if (!transmitPacket(packet, !repeat)) break;
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool WriteMemory::processResponsePacket(NspPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
                 static_cast<int>(elapsedMilliseconds()), static_cast<int>(mTimeout));
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    // A second acknowledgement of the same chunk (the device answered the chunk and its
    // repeat) must not count a chunk that was never sent.
    if (mAnswerReceived) return true;
    // Gives the same n that runTask sent, because neither value changes between the send and its
    // acknowledgement.
    const std::uint32_t n = std::min(mRemaining, mChunkLimit);
    mWritten += n;
    mRemaining -= n;
    mAnswerReceived = true;
    // After 1000 of 2500 bytes the progress is 0.4; an empty write reports 1.0 and avoids dividing
    // by zero.
    answerTaken(mLength ? static_cast<float>(mWritten) / static_cast<float>(mLength) : 1.0f);
    if (mRemaining == 0) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace NSP
}  // namespace Task
