/*
 * Writes a byte range one chunk at a time, going on only when the last chunk was acknowledged.
 * runTask builds each request from mWritten and mRemaining; processResponsePacket, called from
 * inside poll, moves both once per acknowledged send. A timeout leaves them alone, so the same
 * chunk is built again. mAnswerReceived links the two sides: a send clears it and the first
 * acknowledgement sets it.
 */
#include "legacy/device/csp/CspWriteMemory.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"

using namespace Parley;

namespace Task {
namespace CSP {

namespace {
constexpr std::uint8_t kBlockHeader = 3;
}

WriteMemory::WriteMemory(CspMsgId id, std::uint32_t address, const std::uint8_t* data,
                         std::uint32_t length, EndDevice* device)
    : CspTask(id, device),
      mAddress(address),
      mRemaining(length),
      mData(data, data + length),
      mLength(length) {}

int WriteMemory::runTask() {
    return runFrame([this] {
        mAnswerReceived = false;
        mChunkSize = std::min(mpDevice->getMaxDataSize(), kMaxChunk);
        mWritten = 0;
        mRemaining = mLength;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Write %d bytes to 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(mLength), mAddress,
                     mAddress + mLength - 1);
        if (mChunkSize == 0) {
            refuse("no chunk size");
            return;
        }
        auto request = std::make_unique<CspPacket>();
        // Set once an acknowledgement was taken; only one is taken per send.
        mAnswerReceived = true;
        // mAnswerReceived starts out true so that an acknowledgement arriving before the first
        // send is dropped; this flag keeps that starting value from counting as leave to send.
        bool sent = false;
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
            // Kept in a member because the acknowledgement advances by it. A length of 300 with
            // chunks of 120 goes out as 120, 120 and 60. A length of 0 still sends one bare
            // header, whose acknowledgement ends the task.
            mChunk = std::min(mRemaining, mChunkSize);
            const std::uint32_t address = mAddress + mWritten;
            *request = CspPacket();
            request->id = mId;
            // At most 252 + 3 = 255, the largest value the one-byte length can hold.
            request->length = static_cast<std::uint8_t>(mChunk + kBlockHeader);
            // High byte first, low 16 bits only: 0x0180 is sent as 0x01, 0x80.
            request->data[0] = static_cast<std::uint8_t>(address >> 8);
            request->data[1] = static_cast<std::uint8_t>(address);
            request->data[2] = static_cast<std::uint8_t>(mChunk);
            if (mChunk) std::memcpy(request->data + kBlockHeader, mData.data() + mWritten, mChunk);
            mTimeout = kAnswerWait;
            preparePacket(*request);
            if (!transmitPacket(*request)) break;
            sent = true;
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool WriteMemory::processResponsePacket(CspPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
                 static_cast<int>(elapsedMilliseconds()), static_cast<int>(mTimeout));
    // An acknowledgement is recognised by its three data bytes and a zero spare field; the bytes
    // themselves are not read.
    if (packet.spare != 0 || packet.length != kBlockHeader) return true;
    // A second acknowledgement of one send would count a chunk that was never sent.
    if (mAnswerReceived) return true;
    mWritten += mChunk;
    mRemaining -= mChunk;
    mAnswerReceived = true;
    // An empty write reports full progress instead of dividing by zero.
    answerTaken(mLength ? static_cast<float>(mWritten) / static_cast<float>(mLength) : 1.0f);
    if (mRemaining == 0) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace CSP
}  // namespace Task
