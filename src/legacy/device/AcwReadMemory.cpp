/*
 * Reads a range of device memory in chunks, one request at a time, into a buffer allocated at
 * construction. The loop in runTask sends the request for the next chunk, then polls until an
 * answer arrives or the wait runs out. processResponsePacket stores the answer and advances the
 * address and the counters, from which the loop builds the following request.
 */
#include "legacy/device/AcwReadMemory.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"

using namespace Parley;

namespace Task {
namespace ACW {

ReadMemory::ReadMemory(AcwMsgId id, std::uint32_t address, std::uint32_t length, EndDevice* device)
    : AcwTask(id, device),
      mAddress(address),
      mNextAddress(address),
      mRemaining(length),
      mLength(length),
      mBuffer(length) {}

// The counters start over on each run, so the same task object can be run again.
int ReadMemory::runTask() {
    return runFrame([this] {
        mAnswerReceived = false;
        mChunkSize = kChunk;
        mNextAddress = mAddress;
        mRemaining = mLength;
        mReceived = 0;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Read %d bytes from 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(mLength), mAddress,
                     mAddress + mLength - 1);
        // One request per chunk: an answer refills the budget for the next one.
        mMaxRetries = 2;
        mRetriesLeft = 2;
        AcwPacket request;
        request.command = mId;
        while (!mDone) {
            if (!poll() || mDone) break;
            // An answer lets the next request go out at once. After a timeout the address has not
            // moved, so the same chunk is requested again.
            if (!waitIsOver() && !mAnswerReceived) continue;
            if (!takeFromBudget()) break;
            // Only the tail shortens a chunk: if kChunk were 16, 40 bytes would go as 16, 16 and
            // 8.
            mChunkSize = std::min(mChunkSize, mRemaining);
            request.addressHigh = static_cast<std::uint8_t>(mNextAddress >> 8);
            request.addressLow = static_cast<std::uint8_t>(mNextAddress);
            request.length = static_cast<std::uint8_t>(mChunkSize);
            if (!transmitPacket(request)) break;
            mTimeout = kAnswerWait;
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool ReadMemory::processResponsePacket(AcwPacket& packet) {
    const std::uint32_t count = packet.length;
    // An answer with no bytes makes no progress; one beyond its packet or beyond what is
    // still expected is not stored.
    if (count == 0 || count > sizeof(packet.data) || count > mRemaining) return true;
    // mReceived plus mRemaining equals mLength, so the check above also keeps this copy inside the
    // buffer.
    std::memcpy(mBuffer.data() + mReceived, packet.data, count);
    mRemaining -= count;
    mReceived += count;
    mNextAddress += count;
    mAnswerReceived = true;
    mpTimer->restart();
    mRetriesLeft = mMaxRetries;
    updateProgress(static_cast<float>(mReceived) / static_cast<float>(mLength));
    if (mRemaining == 0) setTaskDone(TASK_RESULT_OK);
    return true;
}

// After an unfinished run this hands out the part that arrived.
std::uint32_t ReadMemory::getData(void* destination, std::uint32_t count) const {
    const std::uint32_t n = std::min(count, mReceived);
    if (n) std::memcpy(destination, mBuffer.data(), n);
    return n;
}

}  // namespace ACW
}  // namespace Task
