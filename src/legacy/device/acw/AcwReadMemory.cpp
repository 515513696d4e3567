/*
 * Collects an address range as a series of small requests, each asking for the bytes after those
 * already stored. The loop in runTask sends and waits; processResponsePacket, reached while the
 * loop polls, stores the answer and moves the address on. getData then hands out what has arrived,
 * which after a failed run may be only the start of the range.
 */
#include "legacy/device/acw/AcwReadMemory.h"

#include <algorithm>

#include "core/common/DebugLog.h"

using namespace Parley;

namespace Task {
namespace ACW {

ReadMemory::ReadMemory(AcwMsgId id, std::uint32_t address, std::uint32_t length, EndDevice* device)
    : AcwTask(id, device), mAddress(address), mNextAddress(address), mBuffer(length) {}

int ReadMemory::runTask() {
    return runFrame([this] {
        mAnswerReceived = false;
        mChunkSize = kChunk;
        mNextAddress = mAddress;
        mBuffer.reset();
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Read %d bytes from 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(mBuffer.length()), mAddress,
                     mAddress + mBuffer.length() - 1);
        // One request per chunk: an answer refills the budget for the next one.
        mMaxRetries = 2;
        // takeFromBudget lowers the count before testing it, so 2 allows one send: 2 to 1 passes,
        // and a silence then takes 1 to 0 and ends the read.
        mRetriesLeft = 2;
        AcwPacket request;
        request.command = mId;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            if (!takeFromBudget()) break;
            // Only the last chunk is shorter: 60 bytes from 0x0100 are asked for as 27 at 0x0100,
            // 27 at 0x011B and 6 at 0x0136.
            mChunkSize = std::min(mChunkSize, mBuffer.remaining());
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
    if (count == 0 || count > sizeof(packet.data) || !mBuffer.append(packet.data, count))
        return true;
    // The address follows the bytes received, not those requested, so a short answer leaves no
    // gap.
    mNextAddress += count;
    mAnswerReceived = true;
    answerTaken(mBuffer.fraction());
    if (mBuffer.complete()) setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadMemory::getData(void* destination, std::uint32_t count) const {
    return mBuffer.copyTo(destination, count);
}

}  // namespace ACW
}  // namespace Task
