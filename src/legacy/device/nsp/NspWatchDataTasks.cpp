/*
 * Builds the requests of a set of watch commands and reads their answers into the tasks. A
 * WatchCommand carries a payload fixed at construction. The answer handlers pass each packet
 * through acknowledges() first, then fit their reads to its data size; a packet that fails that
 * first test leaves the task unfinished, so a later one can still complete it. One answer ends a
 * task, except in PMemDataNext, which collects parts until one comes without the continue flag.
 */
#include "legacy/device/nsp/NspWatchDataTasks.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/NspData.h"

using namespace Parley;

namespace Task {
namespace NSP {

namespace {
// The size bound lets the handlers read up to dataSize without checking it against the packet's
// own limit again.
bool acknowledges(const NspPacket& packet, std::uint32_t subId) {
    return packet.subId == subId && (packet.flags & NSP_FLAG_ACK) &&
           packet.dataSize <= kNspMaxDataSize;
}
}  // namespace

WatchCommand::WatchCommand(std::uint8_t subId, std::string name, EndDevice* device,
                           std::uint32_t replyTimeout, std::vector<std::uint8_t> payload)
    : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, subId, device),
      mName(std::move(name)),
      mReplyTimeout(replyTimeout),
      mPayload(std::move(payload)) {}

void WatchCommand::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    // Applied after the base call so that this value stands; zero leaves the timeout as that call
    // left it.
    if (mReplyTimeout) mTimeout = mReplyTimeout;
    if (!mPayload.empty()) {
        std::memcpy(packet.data, mPayload.data(), mPayload.size());
        packet.dataSize = static_cast<std::uint32_t>(mPayload.size());
    }
}

bool PMemCount::processResponsePacket(NspPacket& packet) {
    if (!acknowledges(packet, mSubId)) return true;
    if (packet.dataSize < 4) {
        setTaskDone(TASK_RESULT_ERROR);  // no count in it
        return true;
    }
    mCount = NspData::get16(packet.data + 2);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

bool PMemStep::processResponsePacket(NspPacket& packet) {
    if (!acknowledges(packet, mSubId)) return true;
    // An answer too short to hold the status byte counts as success.
    const std::uint8_t status = packet.dataSize >= 2 ? packet.data[1] : 0;
    setTaskDone(status & kFailMask ? TASK_RESULT_ERROR : TASK_RESULT_OK);
    return true;
}

bool PMemDataNext::processResponsePacket(NspPacket& packet) {
    if (!acknowledges(packet, mSubId)) return true;
    if (packet.dataSize >= 2 && (packet.data[1] & PMemStep::kFailMask)) {
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // This test must precede the subtraction from dataSize below, which would wrap on a shorter
    // answer.
    if (packet.dataSize < kBlockHeader) {
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    const std::uint32_t length = NspData::get32(packet.data + 4);
    if (length > kMaxBlockData) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemDataNextTask::processResponsePacket size of data (%d) exceeds max size "
                     "(%d)",
                     static_cast<int>(length), static_cast<int>(kMaxBlockData));
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    // A length beyond what the packet carries would copy bytes the device never sent.
    if (length > packet.dataSize - kBlockHeader) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemDataNextTask::processResponsePacket size of data (%d) exceeds the "
                     "packet's data (%d)",
                     static_cast<int>(length), static_cast<int>(packet.dataSize - kBlockHeader));
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    // The request went again since the last part came: the watch starts the block anew.
    if (!mChunks.empty() && mRetriesLeft != mRetriesAtLastChunk) {
        mChunks.clear();
        mTotal = 0;
    }
    // Noted with each part for the comparison above. Parts of 200 and 100 bytes under one retry
    // count give two entries and a total of 300; if the count changes between them, the first is
    // dropped, leaving one entry and 100.
    mRetriesAtLastChunk = mRetriesLeft;
    mChunks.emplace_back(packet.data + kBlockHeader, packet.data + kBlockHeader + length);
    mTotal += length;
    if (!(packet.flags & NSP_FLAG_DATA_CONTINUE)) setTaskDone(TASK_RESULT_OK);
    return true;
}

bool EphemerisAge::processResponsePacket(NspPacket& packet) {
    if (!acknowledges(packet, mSubId)) return true;
    // An answer shorter than kSize, even an empty one, still succeeds, and the bytes it lacks read
    // as zero.
    mAge.fill(0);
    std::memcpy(mAge.data(), packet.data, std::min<std::size_t>(packet.dataSize, kSize));
    setTaskDone(TASK_RESULT_OK);
    return true;
}

bool ReadRunTimeFlag::processResponsePacket(NspPacket& packet) {
    // A short answer is passed over here, not failed as in PMemCount, so the task stays open.
    if (!acknowledges(packet, mSubId) || packet.dataSize < 4) return true;
    mFlags = NspData::get32(packet.data);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

namespace {
// A free function, because the payload is needed before the base constructor runs. The address
// takes bytes 0-3 and bytes 4-7 stay zero.
std::vector<std::uint8_t> finalizePayload(std::uint32_t address) {
    std::vector<std::uint8_t> payload(8, 0);
    NspData::put32(payload.data(), address);
    return payload;
}
}  // namespace

WritePmemRawFinalize::WritePmemRawFinalize(std::uint32_t address, EndDevice* device)
    : WatchCommand(24, "NspTaskWritePmemRawFinalize", device, 0, finalizePayload(address)),
      mAddress(address) {}

void WritePmemRaw::preparePacket(NspPacket& packet) {
    WriteMemory::preparePacket(packet);
    // Must follow the base call, so that no timeout set there replaces it.
    mTimeout = mWriteTimeout;
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s: setting timeout %d", getName().c_str(),
                 static_cast<int>(mTimeout));
}

bool NumWaypoints::processResponsePacket(NspPacket& packet) {
    if (!acknowledges(packet, mSubId)) return true;
    if (packet.dataSize < 4) {
        setTaskDone(TASK_RESULT_ERROR);  // no count in it
        return true;
    }
    mCount = NspData::get32(packet.data);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

namespace {
// The index takes bytes 0-3 and the record starts at byte 4. A WaypointRecord has to be
// kPayloadSize - 4 bytes: a longer one would overrun this payload, and a shorter one would be
// overrun when GetWaypoint copies its answer out.
std::vector<std::uint8_t> waypointPayload(std::uint32_t index, const WaypointRecord* record) {
    std::vector<std::uint8_t> payload(GetWaypoint::kPayloadSize, 0);
    NspData::put32(payload.data(), index);
    if (record) std::copy(record->begin(), record->end(), payload.begin() + 4);
    return payload;
}
}  // namespace

GetWaypoint::GetWaypoint(std::uint32_t index, EndDevice* device)
    : WatchCommand(3, "NspTaskGetWaypoint", device, 0, waypointPayload(index, nullptr)),
      mIndex(index) {}

bool GetWaypoint::processResponsePacket(NspPacket& packet) {
    if (!acknowledges(packet, mSubId)) return true;
    if (packet.dataSize < kPayloadSize) {
        setTaskDone(TASK_RESULT_ERROR);  // no whole record in it
        return true;
    }
    // The answer is read in the request's layout, and anything past kPayloadSize is ignored.
    std::copy(packet.data + 4, packet.data + kPayloadSize, mRecord.begin());
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// The caller gives no index, so bytes 0-3 go out as 0.
SetWaypoint::SetWaypoint(const WaypointRecord& record, EndDevice* device)
    : WatchCommand(5, "NspTaskSetWaypoint", device, 0, waypointPayload(0, &record)) {}

}  // namespace NSP
}  // namespace Task
