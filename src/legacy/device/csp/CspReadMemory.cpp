/*
 * Reads a memory range one chunk at a time: the next request goes out as soon as the last answer
 * was taken, or the same one again when the wait runs out. runTask only sends;
 * processResponsePacket, called from inside poll, checks the echoed address, stores the bytes and
 * moves mNextAddress. A repeat needs no state of its own, because an unanswered request leaves
 * mNextAddress where it was.
 */
#include "legacy/device/csp/CspReadMemory.h"

#include <algorithm>

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"

using namespace Parley;

namespace Task {
namespace CSP {

namespace {
constexpr std::uint8_t kBlockHeader = 3;
}

ReadMemory::ReadMemory(CspMsgId id, std::uint32_t address, std::uint32_t length, EndDevice* device)
    : CspTask(id, device), mAddress(address), mNextAddress(address), mBuffer(length) {}

int ReadMemory::runTask() {
    return runFrame([this] {
        mAnswerReceived = false;
        // With a device limit of 120, a read of 300 bytes becomes requests for 120, 120 and 60.
        mChunkSize = std::min(mpDevice->getMaxDataSize(), kMaxChunk);
        mNextAddress = mAddress;
        mBuffer.reset();
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Read %d bytes from 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(mBuffer.length()), mAddress,
                     mAddress + mBuffer.length() - 1);
        if (mChunkSize == 0) {
            refuse("no chunk size");
            return;
        }
        auto request = std::make_unique<CspPacket>();
        request->id = mId;
        request->length = kBlockHeader;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            if (!takeFromBudget()) break;
            // High byte first, and only the low 16 bits travel: 0x1234 is sent as 0x12, 0x34.
            request->data[0] = static_cast<std::uint8_t>(mNextAddress >> 8);
            request->data[1] = static_cast<std::uint8_t>(mNextAddress);
            request->data[2] = static_cast<std::uint8_t>(std::min(mChunkSize, mBuffer.remaining()));
            if (!transmitPacket(*request)) break;
            mTimeout = kAnswerWait;
            mpTimer->restart();
            mAnswerReceived = false;
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "CspTaskReadMemory: sent packet");
        }
    });
}

bool ReadMemory::processResponsePacket(CspPacket& packet) {
    // A bare header brings no data; taking it would trigger the next request without any progress.
    if (packet.length <= kBlockHeader) return true;
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "CspTaskReadMemory: received packet");
    const std::uint32_t address = (std::uint32_t{packet.data[0]} << 8) | packet.data[1];
    // The expected address is masked because the request carried only 16 bits of it.
    if (address != (mNextAddress & 0xFFFF)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "%s: answer for 0x%04x while expecting 0x%04x, ignoring", getName().c_str(),
                     address, mNextAddress & 0xFFFF);
        return true;
    }
    const std::uint32_t count = packet.length - kBlockHeader;
    // A refused answer leaves mNextAddress and mAnswerReceived alone, so the same chunk is asked
    // for again after the wait.
    if (!mBuffer.append(packet.data + kBlockHeader, count)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "%s: answer of %u bytes while %u are expected, ignoring", getName().c_str(),
                     count, mBuffer.remaining());
        return true;
    }
    // Advances by what arrived, not by what was asked for: 100 bytes in answer to a request for
    // 120 make the next request start 100 further on.
    mNextAddress += count;
    mAnswerReceived = true;
    answerTaken(mBuffer.fraction());
    if (mBuffer.complete()) setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadMemory::getData(void* destination, std::uint32_t count) const {
    return mBuffer.copyTo(destination, count);
}

}  // namespace CSP
}  // namespace Task
