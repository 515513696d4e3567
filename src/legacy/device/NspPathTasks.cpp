/*
 * Runs the three path exchanges: fetching a value, writing a value and answering a request from
 * the device. Each runTask polls in a loop and sends when the previous packet has been answered or
 * its wait is over, spending one unit of the retry budget per send. The matching
 * processResponsePacket filters the answers, advances the offset or continuation and sets the flag
 * that lets the loop send again. Both sending tasks cut their data with fillPathPacket and keep
 * their block between packets, because the position word and any stream header in it carry over.
 */
#include "legacy/device/NspPathTasks.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/EndDevice.h"
#include "legacy/device/NspData.h"
#include "legacy/device/NspStreamFraming.h"

using namespace Parley;

namespace Task {
namespace NSP {

namespace {

// Position word in bytes 0 to 3, final flag in 4 and 5, stream header in 6 to 13.
constexpr std::uint32_t kSetOverhead = 14;
// The same layout without the stream header.
constexpr std::uint32_t kAckOverhead = 6;

// Record bytes per packet: what the device takes behind the overhead, never more than the
// block holds; 0 when the device leaves no room at all.
std::uint32_t capacityFor(const EndDevice* device, std::uint32_t overhead) {
    // A missing device counts as one that takes nothing, which gives a capacity of 0.
    const std::uint32_t most = device ? device->getMaxDataSize() : 0;
    // Tested before subtracting, because the unsigned difference would wrap around to a huge
    // capacity.
    if (most <= overhead) return 0;
    // With an overhead of 14, a device limit of 100 leaves 86 bytes, and a limit of 2000 is held
    // to 1024 - 14 = 1010.
    return std::min(most - overhead, PathBaseTask::kBlockSize - overhead);
}

// Fills the block with the next records from `ackOffset`: the position word (kept from the
// packet before unless this one ends early), the final flag and the records behind
// `overhead`. The packet's data gets the whole block and its size the bytes that count.
bool fillPathPacket(std::uint8_t* block, std::uint32_t overhead, const std::uint8_t* data,
                    std::uint32_t total, std::uint32_t ackOffset, std::uint32_t capacity,
                    std::uint32_t& recordsLength, bool& final, NspPacket& packet) {
    // The block still holds the position of the packet before, which is handed to nextPathChunk as
    // the starting value.
    std::uint32_t position = NspData::get32(block);
    if (!nextPathChunk(data, total, ackOffset, capacity, recordsLength, final, position))
        return false;
    // Written only after the chunk was accepted, so a refusal leaves the block and the packet as
    // they were.
    NspData::put32(block, position);
    NspData::put16(block + 4, final ? 1 : 0);
    // Clears what a longer packet before this one left behind. The bytes below the overhead are
    // spared, which keeps the stream header for every packet.
    std::memset(block + overhead, 0, PathBaseTask::kBlockSize - overhead);
    if (recordsLength) std::memcpy(block + overhead, data + ackOffset, recordsLength);
    std::memcpy(packet.data, block, PathBaseTask::kBlockSize);
    packet.dataSize = overhead + recordsLength;
    return true;
}

void logResponse(const DeviceTask& task, std::uint32_t elapsed, std::uint32_t timeout) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds",
                 task.getName().c_str(), static_cast<int>(elapsed), static_cast<int>(timeout));
}

void logTimedOut(const DeviceTask& task, std::uint32_t elapsed, std::uint32_t timeout) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: runTask timeouted, elapsed %d / %d milliseconds", task.getName().c_str(),
                 static_cast<int>(elapsed), static_cast<int>(timeout));
}

}  // namespace

// The size comes from the virtual packetDataSize, so a derived task decides it. The timer restarts
// only after a successful transmission.
void PathBaseTask::handlePacketOut() {
    mPacket = NspPacket();
    mPacket.id = static_cast<std::uint8_t>(mId);
    mPacket.subId = static_cast<std::uint8_t>(mSubId);
    mPacket.dataSize = packetDataSize();
    preparePacket(mPacket);
    mTimeout = configuredTimeout(kDefaultTimeout);
    if (transmitPacket(mPacket, true)) mpTimer->restart();
}

// The query is copied, so the caller's buffer need not outlive the constructor. A null pointer
// gives an empty query, whatever the length says.
PathGet::PathGet(const std::uint8_t* query, unsigned long length, EndDevice* device)
    : PathBaseTask(kKflPathMsgId, 0, device),
      mQuery(query ? std::vector<std::uint8_t>(query, query + length)
                   : std::vector<std::uint8_t>()) {}

PathGet::PathGet(const std::string& query, EndDevice* device)
    : PathGet(reinterpret_cast<const std::uint8_t*>(query.data()), query.size(), device) {}

// Drops the answer of an earlier run together with its memory, but keeps the query so that the
// task can run again.
void PathGet::reset() {
    mContinuation = 0;
    mData.clear();
    mData.shrink_to_fit();
    mAnswerReceived = false;
}

// Every request repeats the whole query and differs only in the continuation at byte 0. The query
// must not exceed kMaxQuery: 1016 bytes behind the 8 of the header just fill the block of 1024.
void PathGet::preparePacket(NspPacket& packet) {
    PathBaseTask::preparePacket(packet);
    std::uint8_t block[kBlockSize] = {};
    NspData::put32(block, mContinuation);
    NspData::put16(block + 4, 1);
    NspData::put16(block + 6, static_cast<std::uint16_t>(mQuery.size()));
    if (!mQuery.empty()) std::memcpy(block + 8, mQuery.data(), mQuery.size());
    std::memcpy(packet.data, block, kBlockSize);
}

int PathGet::runTask() {
    // Refused before anything happens: the query would not fit the request.
    if (mQuery.size() > kMaxQuery) return TASK_RESULT_ERROR;
    reset();
    return runFrame([this] {
        mPacket = NspPacket();
        mPacket.id = static_cast<std::uint8_t>(mId);
        mPacket.subId = static_cast<std::uint8_t>(mSubId);
        // Set once, as the query does not change during the run: a query of 20 bytes makes a
        // request of 28.
        mPacket.dataSize = packetDataSize();
        bool sent = false;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            // The first request, and the one after each answer, is built anew with the latest
            // continuation. Otherwise the packet already in mPacket goes out again unchanged.
            const bool fresh = !sent || mAnswerReceived;
            if (fresh) {
                mPacket.flags = 0;
                preparePacket(mPacket);
            } else {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "NspTask::runTask: timeout of %s, %d retries remaining",
                             getName().c_str(), static_cast<int>(mRetriesLeft - 1));
                resetReceive();
            }
            // Paid before the send, so an exhausted budget ends the loop without another packet.
            if (!takeFromBudget()) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s: Too many retries",
                             getName().c_str());
                break;
            }
            mTimeout = configuredTimeout(kDefaultTimeout);
            if (!transmitPacket(mPacket, fresh)) break;
            sent = true;
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

// Returns true for ignored packets as well. Those leave the continuation and the collected data
// alone, so the loop keeps waiting and repeats its request when the time is up.
bool PathGet::processResponsePacket(NspPacket& packet) {
    logResponse(*this, elapsedMilliseconds(), mTimeout);
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    if (packet.dataSize == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: received packet (0x%02x) size is zero, ignoring", getName().c_str(),
                     packet.packetNumber);
        return true;
    }
    // One answer per request: a second copy would append its piece twice.
    if (mAnswerReceived) return true;
    if (!copyPacketData(packet)) return true;
    mAnswerReceived = true;
    // A nonzero word at byte 4 marks the last piece. Until it comes, the received answer makes the
    // loop ask for the next one.
    if (!mDone && NspData::get16(mLastAnswer + 4) != 0) setTaskDone(TASK_RESULT_OK);
    return true;
}

// An answer starts with 4 bytes of continuation and 2 bytes of final flag, so 106 bytes bring 100
// bytes of data. The size is first limited to kNspMaxDataSize, so a larger stated size is not
// believed.
bool PathGet::copyPacketData(NspPacket& packet) {
    const std::uint32_t size = std::min<std::uint32_t>(packet.dataSize, kNspMaxDataSize);
    if (size < 6) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: received invalid packet (0x%02x) size (%d), ignoring", getName().c_str(),
                     packet.packetNumber, static_cast<int>(packet.dataSize));
        return false;
    }
    // Without this piece the answer would have a gap, so the whole task fails instead of asking
    // on.
    if (!appendToChain(mData, packet.data + 6, size - 6, getName().c_str())) {
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    // Zeroed first so that a short answer does not keep bytes of a longer one before it.
    std::memset(mLastAnswer, 0, sizeof mLastAnswer);
    std::memcpy(mLastAnswer, packet.data, std::min(size, kBlockSize));
    // Goes back to the device in the next request, which is how it knows where to carry on.
    mContinuation = NspData::get32(packet.data);
    mTimeout = 0;
    mpTimer->restart();
    // A piece of nothing that does not end the chain buys no further sends.
    if (size > 6 || NspData::get16(packet.data + 4) != 0) mRetriesLeft = mMaxRetries;
    return true;
}

// A null value counts as length 0. The capacity is worked out once here and holds for the life of
// the task.
PathSet::PathSet(const std::uint8_t* value, std::uint32_t length, EndDevice* device)
    : PathBaseTask(kKflPathMsgId, 1, device),
      mValue(value),
      mLength(value ? length : 0),
      mCapacity(capacityFor(device, kSetOverhead)) {}

void PathSet::reset() {
    std::memset(mBlock, 0, sizeof mBlock);
    mAckOffset = 0;
    // A leading stream header moves into the fixed part of the block and travels in every packet.
    // The offset then starts at 8, or those bytes would be sent a second time as records.
    if (hasStreamHeader(mValue, mLength)) {
        std::memcpy(mBlock + 6, mValue, 8);
        mAckOffset = 8;
    }
    mSendNext = true;
    mFinal = false;
    mOutstanding = false;
    mChunkFailed = false;
    mRecordsLength = 0;
}

void PathSet::preparePacket(NspPacket& packet) {
    PathBaseTask::preparePacket(packet);
    // The method returns nothing, so a refused chunk is reported through mChunkFailed, which
    // runTask checks before it sends.
    mChunkFailed = !fillPathPacket(mBlock, kSetOverhead, mValue, mLength, mAckOffset, mCapacity,
                                   mRecordsLength, mFinal, packet);
    mSendNext = false;
}

int PathSet::runTask() {
    reset();
    return runFrame([this] {
        mPacket = NspPacket();
        mPacket.id = static_cast<std::uint8_t>(mId);
        mPacket.subId = static_cast<std::uint8_t>(mSubId);
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mSendNext) continue;
            // Without an acknowledgement the offset has not moved, so mPacket is sent again as it
            // is, without cutting the records anew.
            const bool repeat = !mSendNext;
            if (repeat) {
                logTimedOut(*this, elapsedMilliseconds(), mTimeout);
            } else {
                mPacket.flags = 0;
                preparePacket(mPacket);
                if (mChunkFailed) {
                    setTaskDone(TASK_RESULT_ERROR);
                    break;
                }
            }
            if (!takeFromBudget()) break;
            mTimeout = configuredTimeout(kDefaultTimeout);
            if (!transmitPacket(mPacket, !repeat)) break;
            // Set only after a successful transmission, so that an acknowledgement counts only
            // while a packet is waiting for one.
            mOutstanding = true;
            mpTimer->restart();
            mSendNext = false;
        }
    });
}

bool PathSet::processResponsePacket(NspPacket& packet) {
    logResponse(*this, elapsedMilliseconds(), mTimeout);
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    // A packet is acknowledged once; a second acknowledgement would skip records.
    if (!mOutstanding) return true;
    mOutstanding = false;
    mTimeout = 0;
    mpTimer->restart();
    mRetriesLeft = mMaxRetries;
    mSendNext = true;
    // Only now do the records count as delivered: from offset 8, a packet with 80 bytes of records
    // moves it to 88.
    mAckOffset += mRecordsLength;
    // mFinal was set when the acknowledged packet was built, so this confirms the end of the
    // value.
    if (mFinal) setTaskDone(TASK_RESULT_OK);
    return true;
}

// A null request is tolerated here with an id and sub-id of 0; runTask then ends with an error.
PathRequestAck::PathRequestAck(const NspPacket* request, const std::uint8_t* answer,
                               std::uint32_t length, EndDevice* device)
    : NspCommandTask(static_cast<NspMsgId>(request ? request->id : 0), request ? request->subId : 0,
                     device),
      mDeviceRequest(request),
      mAnswer(answer),
      mLength(answer ? length : 0),
      mCapacity(capacityFor(device, kAckOverhead)) {}

// Unlike PathSet, the offset starts at 0, as no part of the answer is lifted into the fixed part.
void PathRequestAck::reset() {
    std::memset(mBlock, 0, sizeof mBlock);
    mAckOffset = 0;
    mSendNext = true;
    mFinal = false;
    mOutstanding = false;
    mChunkFailed = false;
    mRecordsLength = 0;
}

void PathRequestAck::preparePacket(NspPacket& packet) {
    mChunkFailed = !fillPathPacket(mBlock, kAckOverhead, mAnswer, mLength, mAckOffset, mCapacity,
                                   mRecordsLength, mFinal, packet);
}

// Serves first sends and repeats alike. A repeat is rebuilt from the same offset, because only an
// acknowledgement moves it.
void PathRequestAck::handlePacketOut() {
    mPacket = NspPacket();
    mPacket.id = mDeviceRequest->id;
    mPacket.subId = mDeviceRequest->subId;
    // Keeps the high four flag bits of the request and replaces the low ones.
    mPacket.flags = static_cast<std::uint8_t>((mDeviceRequest->flags & 0xF0) | NSP_FLAG_ACK |
                                              NSP_FLAG_PC);
    mPacket.errorFlags = 0;
    mPacket.connectionId = mDeviceRequest->connectionId;
    mPacket.packetNumber = mDeviceRequest->packetNumber;
    preparePacket(mPacket);
    if (mChunkFailed) {
        setTaskDone(TASK_RESULT_ERROR);
        return;
    }
    mTimeout = configuredTimeout(kDefaultTimeout);
    // Cleared before sending, so that the loop waits for the acknowledgement or the timeout before
    // it comes back here.
    mSendNext = false;
    if (!transmitPacket(mPacket, false)) return;
    mOutstanding = true;
    mpTimer->restart();
}

int PathRequestAck::runTask() {
    reset();
    return runFrame([this] {
        // Must come before the loop, as handlePacketOut reads the request without a check.
        if (!mDeviceRequest) {
            setTaskDone(TASK_RESULT_ERROR);
            return;
        }
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mSendNext) continue;
            if (!mSendNext) logTimedOut(*this, elapsedMilliseconds(), mTimeout);
            if (!takeFromBudget()) break;
            handlePacketOut();
        }
    });
}

bool PathRequestAck::processResponsePacket(NspPacket& packet) {
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    // A repeated acknowledgement stops here; otherwise it would add mRecordsLength again and skip
    // records.
    if (!mOutstanding) return true;
    mOutstanding = false;
    mTimeout = 0;
    mpTimer->restart();
    mRetriesLeft = mMaxRetries;
    mSendNext = true;
    mAckOffset += mRecordsLength;
    if (mFinal) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace NSP
}  // namespace Task
