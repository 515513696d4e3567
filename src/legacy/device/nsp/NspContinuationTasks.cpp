/*
 * Collects data from the device in portions and reads a waypoint count from a single answer. For a
 * chained read, runTask() sends a request and polls; processResponsePacket() filters what arrives
 * and passes good answers to takeAnswer(), which appends the payload, stores the continuation word
 * and sets the wait to zero so that the loop sends the next request. Both sides meet in
 * mContinuation, mAnswerReceived, mTimeout and the retry budget. The chain ends with a final flag,
 * a failed append or an exhausted budget.
 */
#include "legacy/device/nsp/NspContinuationTasks.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspData.h"
#include "legacy/device/nsp/NspStreamFraming.h"

using namespace Parley;

namespace Task {
namespace NSP {

// Without a device the size is 0, and runTask() then clears no bytes of the packet.
ContinuationRead::ContinuationRead(NspMsgId id, std::uint8_t subId, EndDevice* device)
    : NspCommandTask(id, subId, device), mMaxDataSize(device ? device->getMaxDataSize() : 0) {}

// Caps the size stated in the packet, so the payload length derived from it stays bounded.
std::uint32_t ContinuationRead::answerSize(const NspPacket& packet) const {
    return std::min<std::uint32_t>(packet.dataSize, kNspMaxDataSize);
}

void ContinuationRead::putContinuation(NspPacket& packet) const {
    NspData::put32(packet.data, mContinuation);
}

// Starts from nothing each time: collected data, answer count and continuation word are cleared,
// so the first request carries 0.
int ContinuationRead::runTask() {
    mAnswerReceived = false;
    mData.clear();
    mAnswers = 0;
    mContinuation = 0;
    return runFrame([this] {
        NspPacket packet;
        packet.id = static_cast<std::uint8_t>(mId);
        packet.subId = static_cast<std::uint8_t>(mSubId);
        packet.dataSize = 4;
        bool sent = false;
        while (!mDone) {
            // mDone is tested again because the task may finish during poll(), and then no further
            // request may go out.
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            // A new request follows an answer; a request that went unanswered (or that the
            // device asked to be repeated) goes again as it was.
            const bool fresh = !sent || mAnswerReceived;
            if (fresh) {
                std::memset(packet.data, 0, std::min(mMaxDataSize, kNspMaxDataSize));
                packet.flags = 0;
                preparePacket(packet);
                // Written after preparePacket(), so the continuation word has the last say over
                // the first four data bytes.
                putContinuation(packet);
            } else {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "NspTask::runTask: timeout of %s, %d retries remaining",
                             getName().c_str(), static_cast<int>(mRetriesLeft - 1));
                resetReceive();
            }
            if (!takeFromBudget()) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s: Too many retries",
                             getName().c_str());
                // Sets the final word in the kept block, so after giving up the last answer reads
                // as the end of the chain.
                NspData::put16(mLastAnswer + 4, 1);
                break;
            }
            // Set after preparePacket(), so a wait chosen there is replaced. It also ends the zero
            // wait left by takeAnswer().
            mTimeout = configuredTimeout(kDefaultTimeout);
            if (!transmitPacket(packet, fresh)) break;
            sent = true;
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool ContinuationRead::processResponsePacket(NspPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
                 static_cast<int>(elapsedMilliseconds()), static_cast<int>(mTimeout));
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    if (packet.dataSize == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspTask: received packet (0x%02x) size is zero, ignoring",
                     packet.packetNumber);
        return true;
    }
    const std::uint32_t size = answerSize(packet);
    // Six bytes are the header: continuation word at 0-3, final flag at 4-5. Exactly 6 is a valid
    // answer with an empty portion.
    if (size < 6) return true;
    takeAnswer(packet, size);
    return true;
}

void ContinuationRead::takeAnswer(const NspPacket& packet, std::uint32_t size) {
    // One answer per request: a second copy of it would append its portion twice.
    if (mAnswerReceived) return;
    std::memset(mLastAnswer, 0, sizeof mLastAnswer);
    // Only the first 1024 bytes are kept here, with the rest of the block zeroed; the append below
    // still takes the whole payload.
    std::memcpy(mLastAnswer, packet.data, std::min(size, kAnswerBlockSize));
    const std::uint32_t payload = size - 6;
    // A 1024-byte answer adds 1018 bytes. If the append is refused, the task fails before the
    // continuation word moves on.
    if (!appendToChain(mData, mAnswers, packet.data + 6, payload, getName().c_str())) {
        setTaskDone(TASK_RESULT_ERROR);
        return;
    }
    mContinuation = NspData::get32(packet.data);
    const bool final = NspData::get16(packet.data + 4) != 0;
    mLastPayloadLength = payload;
    mAnswerReceived = true;
    mTimeout = 0;
    mpTimer->restart();
    // An answer that brings nothing does not buy the device more sends, so a device that
    // answers empty portions for ever still runs out of budget.
    if (payload > 0 || final) mRetriesLeft = mMaxRetries;
    if (final) setTaskDone(TASK_RESULT_OK);
}

DescriptorLoad::DescriptorLoad(EndDevice* device)
    : DescriptorLoad(NSP_MSG_ID_SETTINGS, 4, device) {}

DescriptorLoad::DescriptorLoad(NspMsgId id, std::uint8_t subId, EndDevice* device)
    : ContinuationRead(id, subId, device) {}

// Makes the next run start at the beginning, and releases the collected data's memory as far as
// the vector allows.
void DescriptorLoad::init() {
    mData.clear();
    mData.shrink_to_fit();
    mAnswers = 0;
    mContinuation = 0;
    mLastPayloadLength = 0;
    mAnswerReceived = false;
}

// Clears nothing, so a run after an interrupted one carries on from the stored continuation word
// and appends to mData. Call init() before reading a descriptor afresh.
int DescriptorLoad::runTask() {
    return runFrame([this] {
        NspPacket packet;
        packet.id = static_cast<std::uint8_t>(mId);
        packet.dataSize = 4;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver()) continue;
            // After an answer the wait is 0 and the next portion is asked for at once.
            const bool repeat = mTimeout != 0;
            // A repeat leaves the packet as it was last filled, so the same portion is asked for
            // again.
            if (repeat) {
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                             "%s: runTask timeouted, elapsed %d / %d milliseconds",
                             getName().c_str(), static_cast<int>(elapsedMilliseconds()),
                             static_cast<int>(mTimeout));
                resetReceive();
            } else {
                packet.flags = 0;
                preparePacket(packet);
                putContinuation(packet);
            }
            if (!takeFromBudget()) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s: Too many retries",
                             getName().c_str());
                break;
            }
            mTimeout = configuredTimeout(kDefaultTimeout);
            if (!transmitPacket(packet, !repeat)) break;
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool DescriptorLoad::processResponsePacket(NspPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
                 static_cast<int>(elapsedMilliseconds()), static_cast<int>(mTimeout));
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    // Stricter than the base class, which cuts an oversized answer down: 1024 bytes pass, 1025 are
    // dropped whole, and the request is repeated once its wait is over.
    if (packet.dataSize < 6 || packet.dataSize > kAnswerBlockSize) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: received invalid packet (0x%02x) size (%d), ignoring", getName().c_str(),
                     packet.packetNumber, static_cast<int>(packet.dataSize));
        return true;
    }
    takeAnswer(packet, packet.dataSize);
    return true;
}

// One acknowledged answer is enough, with no continuation; a rejected one leaves both the amount
// and the task's state as they were.
bool GetWaypointAmount::processResponsePacket(NspPacket& packet) {
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    if (packet.dataSize == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspTask: received packet (0x%02x) size is zero, ignoring",
                     packet.packetNumber);
        return true;
    }
    // The count takes two bytes; a shorter answer does not hold it.
    if (packet.dataSize < 2) return true;
    mAmount = NspData::get16(packet.data);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace NSP
}  // namespace Task
