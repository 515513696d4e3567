/*
 * Moves path data to and from a device in chained packets. PathGet collects an answer that comes
 * in portions, sending back the position word of the last one to get the next. PathSet and
 * PathRequestAck send data the other way through PathChunks, which keeps one chunk outstanding and
 * moves on only when it is acknowledged. In all three, the run loop sends and
 * processResponsePacket records progress and clears the way for the next send. The reset methods
 * must run before a loop starts, as runTask does here.
 */
#include "legacy/device/nsp/NspPathTasks.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspData.h"
#include "legacy/device/nsp/NspStreamFraming.h"

using namespace Parley;

namespace Task {
namespace NSP {

namespace {

// Bytes in front of the records: position word (4), end mark (2) and the 8-byte stream header that
// PathSet::reset places at byte 6.
constexpr std::uint32_t kSetOverhead = 14;
// The position word and the end mark alone; these answers keep no place for a stream header.
constexpr std::uint32_t kAckOverhead = 6;

// Record bytes per packet: what the device takes behind the overhead, never more than the
// block holds; 0 when the device leaves no room at all.
std::uint32_t capacityFor(const EndDevice* device, std::uint32_t overhead) {
    // A null device counts as one without room. With an overhead of 14, a device limit of 114
    // leaves 100 record bytes, provided the block holds that many.
    const std::uint32_t most = device ? device->getMaxDataSize() : 0;
    if (most <= overhead) return 0;
    return std::min(most - overhead, PathChunks::kBlockSize - overhead);
}

// Takes the acknowledgement of a chunk: the next goes out at once.
bool acknowledgeChunk(DeviceTask& task, PathChunks& chunks) {
    // A stray or second acknowledgement stops here and neither refills the budget nor ends the
    // task.
    if (!chunks.acknowledge()) return false;
    task.mTimeout = 0;
    task.mpTimer->restart();
    task.mRetriesLeft = task.mMaxRetries;
    // The end mark was set when the chunk just acknowledged was filled, so the task finishes only
    // after the device has taken the last one.
    if (chunks.final) task.setTaskDone(TASK_RESULT_OK);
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

void PathChunks::reset() {
    std::memset(block, 0, sizeof block);
    ackOffset = 0;
    recordsLength = 0;
    // Lets the first chunk go out without waiting for a timeout.
    sendNext = true;
    final = false;
    outstanding = false;
}

bool PathChunks::fill(NspPacket& packet) {
    // The position word stays as the packet before left it unless this one ends early.
    std::uint32_t position = NspData::get32(block);
    // On failure the block and the packet are left as they were, and the caller has to end the
    // task.
    if (!nextPathChunk(data, size, ackOffset, capacity, recordsLength, final, position))
        return false;
    NspData::put32(block, position);
    NspData::put16(block + 4, final ? 1 : 0);
    // Only the record area is cleared, so no bytes of a longer chunk before remain; whatever lies
    // between byte 6 and the overhead, such as PathSet's stream header, carries over to the next
    // chunk.
    std::memset(block + overhead, 0, kBlockSize - overhead);
    if (recordsLength) std::memcpy(block + overhead, data + ackOffset, recordsLength);
    std::memcpy(packet.data, block, kBlockSize);
    // The whole block is copied, but only the used part is declared: 100 record bytes behind an
    // overhead of 14 give 114.
    packet.dataSize = overhead + recordsLength;
    return true;
}

bool PathChunks::acknowledge() {
    // One send can be acknowledged once. Without this, a second acknowledgement of a 100-byte
    // chunk would move ackOffset by 200 and skip records.
    if (!outstanding) return false;
    outstanding = false;
    sendNext = true;
    ackOffset += recordsLength;
    return true;
}

void PathBaseTask::handlePacketOut() {
    mPacket = NspPacket();
    mPacket.id = static_cast<std::uint8_t>(mId);
    mPacket.subId = static_cast<std::uint8_t>(mSubId);
    mPacket.dataSize = packetDataSize();
    preparePacket(mPacket);
    mTimeout = configuredTimeout(kDefaultTimeout);
    // The timer restarts only if the packet went out.
    if (transmitPacket(mPacket, true)) mpTimer->restart();
}

PathGet::PathGet(const std::uint8_t* query, unsigned long length, EndDevice* device)
    : PathBaseTask(kKflPathMsgId, 0, device),
      mQuery(query ? std::vector<std::uint8_t>(query, query + length)
                   : std::vector<std::uint8_t>()) {}

PathGet::PathGet(const std::string& query, EndDevice* device)
    : PathGet(reinterpret_cast<const std::uint8_t*>(query.data()), query.size(), device) {}

void PathGet::reset() {
    mContinuation = 0;
    mData.clear();
    mData.shrink_to_fit();
    mAnswers = 0;
    mAnswerReceived = false;
}

// Writes the position to continue from at bytes 0-3, the query length at 6-7 and the query from
// byte 8. The query must fit behind those 8 bytes; runTask checks that against kMaxQuery, and so
// must anything else that calls this.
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
    // Comes after the refusal above, so a refused run leaves the data of the run before in place.
    reset();
    return runFrame([this] {
        mPacket = NspPacket();
        mPacket.id = static_cast<std::uint8_t>(mId);
        mPacket.subId = static_cast<std::uint8_t>(mSubId);
        mPacket.dataSize = packetDataSize();
        bool sent = false;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            // After an answer the request is rebuilt with the new mContinuation; after a timeout
            // the old packet is repeated, so the same portion is asked for again.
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
            if (!takeFromBudget()) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s: Too many retries",
                             getName().c_str());
                break;
            }
            // Needed before each send because copyPacketData sets the wait to 0 when it takes a
            // portion.
            mTimeout = configuredTimeout(kDefaultTimeout);
            if (!transmitPacket(mPacket, fresh)) break;
            sent = true;
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool PathGet::processResponsePacket(NspPacket& packet) {
    logResponse(*this, elapsedMilliseconds(), mTimeout);
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    if (packet.dataSize == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: received packet (0x%02x) size is zero, ignoring", getName().c_str(),
                     packet.packetNumber);
        return true;
    }
    // One answer per request: a second copy would append its portion twice.
    if (mAnswerReceived) return true;
    // A portion that could not be taken does not count as an answer, so the loop goes on waiting
    // and repeats the request after the timeout, unless the chain limit has ended the task.
    if (!copyPacketData(packet)) return true;
    mAnswerReceived = true;
    // A nonzero word at bytes 4-5 marks the last portion.
    if (!mDone && NspData::get16(mLastAnswer + 4) != 0) setTaskDone(TASK_RESULT_OK);
    return true;
}

bool PathGet::copyPacketData(NspPacket& packet) {
    const std::uint32_t size = std::min<std::uint32_t>(packet.dataSize, kNspMaxDataSize);
    if (size < 6) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: received invalid packet (0x%02x) size (%d), ignoring", getName().c_str(),
                     packet.packetNumber, static_cast<int>(packet.dataSize));
        return false;
    }
    // Only what follows the 6-byte head joins the data: an answer of 106 bytes adds 100. A chain
    // that grows past its limits ends the task with an error.
    if (!appendToChain(mData, mAnswers, packet.data + 6, size - 6, getName().c_str())) {
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    // Cleared first, so a short answer does not leave bytes of the one before behind it.
    std::memset(mLastAnswer, 0, sizeof mLastAnswer);
    std::memcpy(mLastAnswer, packet.data, std::min(size, kBlockSize));
    mContinuation = NspData::get32(packet.data);
    mTimeout = 0;
    mpTimer->restart();
    // A portion of nothing that does not end the chain buys no further sends.
    if (size > 6 || NspData::get16(packet.data + 4) != 0) mRetriesLeft = mMaxRetries;
    return true;
}

PathSet::PathSet(const std::uint8_t* value, std::uint32_t length, EndDevice* device)
    : PathBaseTask(kKflPathMsgId, 1, device),
      mChunks(value, length, kSetOverhead, capacityFor(device, kSetOverhead)) {}

void PathSet::reset() {
    mChunks.reset();
    // The stream header is lifted out of the data and kept at bytes 6-13 of the block, so it goes
    // out with every chunk, and the records are then read from byte 8. This must follow
    // mChunks.reset(), which zeroes both the block and ackOffset.
    if (hasStreamHeader(mChunks.data, mChunks.size)) {
        std::memcpy(mChunks.block + 6, mChunks.data, 8);
        mChunks.ackOffset = 8;
    }
    mChunkFailed = false;
}

void PathSet::preparePacket(NspPacket& packet) {
    PathBaseTask::preparePacket(packet);
    // This method returns nothing, so the flag carries a failed fill to runTask, which checks it
    // before sending.
    mChunkFailed = !mChunks.fill(packet);
    mChunks.sendNext = false;
}

int PathSet::runTask() {
    reset();
    return runFrame([this] {
        mPacket = NspPacket();
        mPacket.id = static_cast<std::uint8_t>(mId);
        mPacket.subId = static_cast<std::uint8_t>(mSubId);
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mChunks.sendNext) continue;
            // sendNext is set by reset and by an acknowledgement; if it is clear here, the wait
            // ran out and the unchanged packet is sent again.
            const bool repeat = !mChunks.sendNext;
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
            // Marked only after the packet went out, so an acknowledgement counts just for a chunk
            // that was really sent.
            mChunks.outstanding = true;
            mpTimer->restart();
            mChunks.sendNext = false;
        }
    });
}

bool PathSet::processResponsePacket(NspPacket& packet) {
    logResponse(*this, elapsedMilliseconds(), mTimeout);
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    acknowledgeChunk(*this, mChunks);
    return true;
}

// A null request gets id 0 here only so that the object can be built; runTask then ends with an
// error before anything reads through the pointer.
PathRequestAck::PathRequestAck(const NspPacket* request, const std::uint8_t* answer,
                               std::uint32_t length, EndDevice* device)
    : NspCommandTask(static_cast<NspMsgId>(request ? request->id : 0), request ? request->subId : 0,
                     device),
      mDeviceRequest(request),
      mChunks(answer, length, kAckOverhead, capacityFor(device, kAckOverhead)) {}

void PathRequestAck::reset() {
    mChunks.reset();
    mChunkFailed = false;
}

void PathRequestAck::preparePacket(NspPacket& packet) {
    // The base preparation is left out because handlePacketOut takes the head fields from the
    // device's request.
    mChunkFailed = !mChunks.fill(packet);
}

// Sends a chunk as the answer to the device's own request, so id, sub-id, connection and packet
// number are copied from it. A repeat fills the packet anew, but from the same records, since
// ackOffset moves only on an acknowledgement.
void PathRequestAck::handlePacketOut() {
    mPacket = NspPacket();
    mPacket.id = mDeviceRequest->id;
    mPacket.subId = mDeviceRequest->subId;
    // The upper four flag bits come from the request and the lower four are dropped before the two
    // marks are added: 0x35 contributes 0x30.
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
    // Cleared before sending, so the loop waits for an acknowledgement or a timeout before it
    // comes back here.
    mChunks.sendNext = false;
    if (!transmitPacket(mPacket, false)) return;
    mChunks.outstanding = true;
    mpTimer->restart();
}

int PathRequestAck::runTask() {
    reset();
    return runFrame([this] {
        // Checked inside the frame, so the error is reported through setTaskDone like other
        // failures of this task.
        if (!mDeviceRequest) {
            setTaskDone(TASK_RESULT_ERROR);
            return;
        }
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mChunks.sendNext) continue;
            if (!mChunks.sendNext) logTimedOut(*this, elapsedMilliseconds(), mTimeout);
            if (!takeFromBudget()) break;
            handlePacketOut();
        }
    });
}

bool PathRequestAck::processResponsePacket(NspPacket& packet) {
    if (packet.subId != mSubId || !(packet.flags & NSP_FLAG_ACK)) return true;
    // The result is not needed: a duplicate changes nothing, and a valid one has already set up
    // the next chunk or ended the task.
    acknowledgeChunk(*this, mChunks);
    return true;
}

}  // namespace NSP
}  // namespace Task
