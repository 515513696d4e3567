#include "legacy/device/nsp/NspStreamWriteTasks.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"

using namespace Parley;

namespace Task {
namespace NSP {

namespace {
// The records that fit behind the overhead of a request: what the device takes, but never
// more than the request block holds.
std::uint32_t capacityFor(const EndDevice* device) {
    const std::uint32_t most = device ? device->getMaxDataSize() : 0;
    if (most <= NspStreamWriteRequest::kOverhead) return 0;
    return std::min(most - NspStreamWriteRequest::kOverhead, NspStreamWriteRequest::kMaxRecords);
}
}  // namespace

StreamWrite::StreamWrite(NspMsgId id, std::uint8_t subId, const std::uint8_t* data,
                         std::uint32_t length, bool positioned, EndDevice* device)
    : NspCommandTask(id, subId, device),
      mData(data),
      mLength(data ? length : 0),
      mCapacity(capacityFor(device)),
      mPositioned(positioned) {}

int StreamWrite::runTask() {
    mAckOffset = 0;
    mRecordsLength = 0;
    mStreamRequest = NspStreamWriteRequest();
    mStreamRequest.first = 1;
    mOutstanding = false;
    // Positions count record bytes, after the stream header when there is one.
    const std::uint32_t headerLength = hasStreamHeader(mData, mLength) ? 8 : 0;
    return runFrame([this, headerLength] {
        NspPacket packet;
        packet.id = static_cast<std::uint8_t>(mId);
        packet.subId = static_cast<std::uint8_t>(mSubId);
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver()) continue;
            // After an acknowledgement the wait is 0; a wait that ran out otherwise means
            // the request went unanswered and goes again, rebuilt the same, with its number.
            const bool repeat = mTimeout != 0;
            if (repeat) {
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                             "%s: runTask timeouted, elapsed %d / %d milliseconds",
                             getName().c_str(), static_cast<int>(elapsedMilliseconds()),
                             static_cast<int>(mTimeout));
            } else {
                packet.flags = 0;
                preparePacket(packet);
                std::memset(packet.data, 0, NspStreamWriteRequest::kSize);
            }
            if (!takeFromBudget()) break;
            if (!nextNspPacket(mStreamRequest, mRecordsLength, mAckOffset, mCapacity, mLength,
                               mData)) {
                setTaskDone(TASK_RESULT_ERROR);
                break;
            }
            packet.dataSize = mRecordsLength + NspStreamWriteRequest::kOverhead;
            if (mPositioned) mStreamRequest.position = mAckOffset - headerLength;
            std::memset(mStreamRequest.records, 0, sizeof mStreamRequest.records);
            if (mRecordsLength)
                std::memcpy(mStreamRequest.records, mData + mAckOffset, mRecordsLength);
            mStreamRequest.writeTo(packet.data);
            mTimeout = configuredTimeout(kDefaultTimeout);
            mpTimer->restart();
            if (!transmitPacket(packet, !repeat)) break;
            mOutstanding = true;
        }
    });
}

bool StreamWrite::processResponsePacket(NspPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
                 static_cast<int>(elapsedMilliseconds()), static_cast<int>(mTimeout));
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    // A request is acknowledged once: counting a second acknowledgement of it would skip
    // records that were never sent.
    if (!mOutstanding) return true;
    mOutstanding = false;
    mTimeout = 0;
    mpTimer->restart();
    mRetriesLeft = mMaxRetries;
    mStreamRequest.first = 0;
    mAckOffset += mRecordsLength;
    if (mStreamRequest.final) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace NSP
}  // namespace Task
