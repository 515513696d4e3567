#include "legacy/device/nsp/ReadMemory.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspData.h"

using namespace Parley;

namespace Task {
namespace NSP {

ReadMemory::ReadMemory(NspMsgId id, std::uint8_t subId, std::uint32_t address, std::uint32_t length,
                       EndDevice* device)
    : NspTask(id, device),
      mSubId(subId),
      mAddress(address),
      mRemaining(length),
      mLength(length),
      mBuffer(length) {}

ReadMemory::ReadMemory(NspMsgId id, std::uint32_t address, std::uint32_t length, EndDevice* device)
    : ReadMemory(id, NSP_MSG_SUBID_READ, address, length, device) {}

int ReadMemory::runTask() {
    return runFrame([this] {
        mAnswerReceived = false;
        mChunkLimit = std::min(mpDevice->getMaxDataSize(), NspData::kMaxMemoryChunk);
        mRemaining = mLength;
        mReceived = 0;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Read %d bytes from 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(mLength), mAddress,
                     mAddress + mLength - 1);
        if (mChunkLimit == 0) {
            // Chunks of nothing would never get anywhere.
            setTaskDone(TASK_RESULT_ERROR);
            return;
        }
        NspPacket packet;
        packet.id = static_cast<std::uint8_t>(mId);
        packet.subId = mSubId;
        packet.flags = NSP_FLAG_REQUIRE_ACK;
        packet.dataSize = 8;
        bool sent = false;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            // After an answer the next part is asked with a new number; after a time-out the
            // same request goes again.
            const bool newNumber = !sent || mAnswerReceived;
            if (!newNumber) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "NspTask::runTask: timeout of %s, %d retries remaining",
                             getName().c_str(), static_cast<int>(mRetriesLeft - 1));
                resetReceive();
            }
            if (!takeFromBudget()) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s: Too many retries",
                             getName().c_str());
                break;
            }
            NspData::put32(packet.data, mAddress + mReceived);
            NspData::put32(packet.data + 4, std::min(mRemaining, mChunkLimit));
            if (!transmitPacket(packet, newNumber)) break;
            sent = true;
            mLastPacketNo = packet.packetNumber;
            mTimeout = configuredTimeout(kDefaultTimeout);
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool ReadMemory::processResponsePacket(NspPacket& packet) {
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    if (packet.packetNumber != mLastPacketNo) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspTask: received packet out of order (0x%02x != 0x%02x), ignoring",
                     packet.packetNumber, mLastPacketNo);
        return true;
    }
    // The answer is outside input: its range and its count are checked against what it holds
    // and what was asked, in 64 bits so that no sum wraps.
    if (packet.dataSize < 8 || packet.dataSize > kNspMaxDataSize) return true;
    const std::uint32_t address = NspData::get32(packet.data);
    const std::uint64_t count = NspData::get32(packet.data + 4);
    if (std::uint64_t{packet.dataSize} < 8 + count) return true;
    if (address < mAddress) return true;
    const std::uint64_t offset = std::uint64_t{address} - mAddress;
    if (offset + count > mLength) return true;
    std::memcpy(mBuffer.data() + offset, packet.data + 8, static_cast<std::size_t>(count));
    const std::uint32_t before = mReceived;
    mReceived = static_cast<std::uint32_t>(offset + count);
    mRemaining = mLength - mReceived;
    mAnswerReceived = true;
    mpTimer->restart();
    // Only an answer that brings the end of the data further buys more sends; a watch that
    // answers with nothing new cannot keep the read going for ever.
    if (mReceived > before) mRetriesLeft = mMaxRetries;
    updateProgress(mLength ? static_cast<float>(mReceived) / static_cast<float>(mLength) : 1.0f);
    if (mRemaining == 0) setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadMemory::getData(std::uint8_t* destination, std::uint32_t count) const {
    const std::uint32_t n = std::min(count, mLength - mRemaining);
    if (n) std::memcpy(destination, mBuffer.data(), n);
    return n;
}

}  // namespace NSP
}  // namespace Task
