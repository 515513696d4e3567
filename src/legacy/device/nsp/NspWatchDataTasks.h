#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "legacy/device/base/NspCommandTask.h"
#include "legacy/device/nsp/ReadMemory.h"
#include "legacy/device/nsp/WriteMemory.h"

namespace Task {
namespace NSP {

// The watch-data commands of message 11: a command with a name, an optional reply time-out
// of its own and an optional payload.
class WatchCommand : public NspCommandTask {
public:
    WatchCommand(std::uint8_t subId, std::string name, EndDevice* device,
                 std::uint32_t replyTimeout = 0, std::vector<std::uint8_t> payload = {});

    std::string getName() const override { return mName; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    std::string mName;
    std::uint32_t mReplyTimeout;
    std::vector<std::uint8_t> mPayload;
};

// Slice and data counts: the count is the u16 at data bytes 2-3.
class PMemCount : public WatchCommand {
public:
    static constexpr std::uint32_t kReplyTimeout = 10000;
    PMemCount(std::uint8_t subId, std::string name, EndDevice* device)
        : WatchCommand(subId, std::move(name), device, kReplyTimeout) {}
    bool processResponsePacket(Parley::NspPacket& packet) override;
    int getCount() const { return mCount; }

private:
    int mCount = 0;
};

// Moves the watch's slice cursor; data byte 1 with bit 0 or 3 set says it could not.
class PMemStep : public WatchCommand {
public:
    static constexpr std::uint8_t kFailMask = 0x09;
    using WatchCommand::WatchCommand;
    bool processResponsePacket(Parley::NspPacket& packet) override;
};

// The next block of the current slice, in one or more packets (DATA_CONTINUE on all but the
// last), each with its length at data bytes 4-7 and its bytes from data byte 8.
class PMemDataNext : public WatchCommand {
public:
    static constexpr std::uint32_t kMaxBlockData = 1024;
    static constexpr std::uint32_t kBlockHeader = 8;
    explicit PMemDataNext(EndDevice* device) : WatchCommand(11, "NSP::PMemDataNext", device) {}
    bool processResponsePacket(Parley::NspPacket& packet) override;
    const std::vector<std::vector<std::uint8_t>>& getChunks() const { return mChunks; }
    std::uint32_t getTotal() const { return mTotal; }

private:
    std::vector<std::vector<std::uint8_t>> mChunks;
    std::uint32_t mTotal = 0;
    std::int32_t mRetriesAtLastChunk = 0;
};

// The 9-byte ephemeris age: the first bytes of the reply, the rest zero.
class EphemerisAge : public WatchCommand {
public:
    static constexpr std::size_t kSize = 9;
    using WatchCommand::WatchCommand;
    bool processResponsePacket(Parley::NspPacket& packet) override;
    const std::array<std::uint8_t, kSize>& getAge() const { return mAge; }

private:
    std::array<std::uint8_t, kSize> mAge{};
};

// The run-time flags: a u32 at data bytes 0-3; an answer without them is not taken.
class ReadRunTimeFlag : public WatchCommand {
public:
    explicit ReadRunTimeFlag(EndDevice* device)
        : WatchCommand(25, "NspTaskReadRunTimeFlag", device) {}
    bool processResponsePacket(Parley::NspPacket& packet) override;
    std::uint32_t getFlags() const { return mFlags; }

private:
    std::uint32_t mFlags = 0;
};

// Closes a raw write: the watch takes the area that starts at `address` into use. The payload
// is the address and four reserved bytes, sent as zeros.
class WritePmemRawFinalize : public WatchCommand {
public:
    WritePmemRawFinalize(std::uint32_t address, EndDevice* device);
    std::uint32_t getAddress() const { return mAddress; }

private:
    std::uint32_t mAddress;
};

class ReadPmemRaw : public ReadMemory {
public:
    ReadPmemRaw(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(Parley::NSP_MSG_ID_APP_CUSTOM, 23, address, length, device) {}
    std::string getName() const override { return "NspTaskReadPmemRaw"; }
};

// A raw write of watch memory: the watch takes its time over each packet, 30 s unless the
// caller allows more (writing log memory takes up to 200 s a packet).
class WritePmemRaw : public WriteMemory {
public:
    static constexpr std::uint32_t kDefaultWriteTimeout = 30000;
    WritePmemRaw(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                 EndDevice* device)
        : WriteMemory(Parley::NSP_MSG_ID_APP_CUSTOM, address, data, length, device) {
        setSubId(22);
    }
    std::string getName() const override { return "NspTaskWritePmemRaw"; }
    void preparePacket(Parley::NspPacket& packet) override;
    void setTimeout(unsigned milliseconds) { mWriteTimeout = milliseconds; }

private:
    std::uint32_t mWriteTimeout = kDefaultWriteTimeout;
};

// The watch's waypoint list, one record at a time. The records are the drivers' own: the tasks
// carry their bytes only.
constexpr std::size_t kWaypointRecordSize = 51;
using WaypointRecord = std::array<std::uint8_t, kWaypointRecordSize>;

// The number of stored waypoints: a u32 at data bytes 0-3.
class NumWaypoints : public WatchCommand {
public:
    explicit NumWaypoints(EndDevice* device) : WatchCommand(2, "NspTaskNumWaypoints", device) {}
    bool processResponsePacket(Parley::NspPacket& packet) override;
    std::uint32_t getCount() const { return mCount; }

private:
    std::uint32_t mCount = 0;
};

// The waypoint at an index (from 0): the request carries the index and 51 unused bytes, the
// answer the index and the record.
class GetWaypoint : public WatchCommand {
public:
    static constexpr std::size_t kPayloadSize = 4 + kWaypointRecordSize;
    GetWaypoint(std::uint32_t index, EndDevice* device);
    bool processResponsePacket(Parley::NspPacket& packet) override;
    std::uint32_t getIndex() const { return mIndex; }
    const WaypointRecord& getRecord() const { return mRecord; }

private:
    std::uint32_t mIndex;
    WaypointRecord mRecord{};
};

// Empties the watch's waypoint list (points of interest and route waypoints alike).
class EraseWaypoints : public WatchCommand {
public:
    explicit EraseWaypoints(EndDevice* device) : WatchCommand(4, "NspTaskEraseWaypoints", device) {}
};

// Appends one waypoint to the list: index 0 and the record, so the list grows in the order
// of the writes.
class SetWaypoint : public WatchCommand {
public:
    SetWaypoint(const WaypointRecord& record, EndDevice* device);
};

}  // namespace NSP
}  // namespace Task
