#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// KFL path queries and values travel in this message id, both ways.
constexpr Parley::NspMsgId kKflPathMsgId = static_cast<Parley::NspMsgId>(18);

// A value going out in acknowledged packets of whole records: the block of the packet being
// sent, how far the device has acknowledged, and whether the packet is the last.
struct PathChunks {
    static constexpr std::uint32_t kBlockSize = 1024;

    PathChunks(const std::uint8_t* value, std::uint32_t length, std::uint32_t overhead,
               std::uint32_t capacity)
        : data(value), size(value ? length : 0), overhead(overhead), capacity(capacity) {}

    void reset();
    // Lays the next records from the acknowledged offset into the block and the packet;
    // false when they cannot travel.
    bool fill(Parley::NspPacket& packet);
    // Counts the acknowledgement of the packet sent and readies the next; false for a packet
    // already acknowledged, whose second acknowledgement would skip records.
    bool acknowledge();

    const std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t overhead;
    std::uint32_t capacity;
    std::uint8_t block[kBlockSize] = {};
    std::uint32_t ackOffset = 0;
    std::uint32_t recordsLength = 0;
    bool sendNext = false;
    bool final = false;
    bool outstanding = false;
};

class PathBaseTask : public NspCommandTask {
public:
    static constexpr std::uint32_t kBlockSize = 1024;

    PathBaseTask(Parley::NspMsgId id, std::uint8_t subId, EndDevice* device)
        : NspCommandTask(id, subId, device) {}

    // Sends one fresh request of packetDataSize() bytes.
    virtual void handlePacketOut();
    virtual std::uint32_t packetDataSize() const { return 0; }

protected:
    Parley::NspPacket mPacket;
};

// Asks the device for the value of an encoded query; the answer comes as a continuation chain.
class PathGet : public PathBaseTask {
public:
    static constexpr std::uint32_t kMaxQuery = kBlockSize - 8;

    PathGet(const std::uint8_t* query, unsigned long length, EndDevice* device);
    PathGet(const std::string& query, EndDevice* device);

    int runTask() override;
    std::string getName() const override { return "NSP::PathGet"; }
    void preparePacket(Parley::NspPacket& packet) override;
    bool processResponsePacket(Parley::NspPacket& packet) override;
    std::uint32_t packetDataSize() const override {
        return static_cast<std::uint32_t>(mQuery.size()) + 8;
    }

    // The collected answer; complete after TASK_RESULT_OK.
    virtual const std::uint8_t* getData() const { return mData.data(); }
    virtual std::uint32_t getDataSize() const { return static_cast<std::uint32_t>(mData.size()); }
    // Takes an answer's block and portion; false when it was refused.
    virtual bool copyPacketData(Parley::NspPacket& packet);
    virtual void reset();

private:
    std::vector<std::uint8_t> mQuery;
    std::uint8_t mLastAnswer[kBlockSize] = {};
    std::vector<std::uint8_t> mData;
    std::size_t mAnswers = 0;  // the answers mData was taken from
    std::uint32_t mContinuation = 0;
    bool mAnswerReceived = false;
};

// Writes an encoded value in packets of whole records. The value is not copied and must
// outlive the run.
class PathSet : public PathBaseTask {
public:
    PathSet(const std::uint8_t* value, std::uint32_t length, EndDevice* device);

    int runTask() override;
    std::string getName() const override { return "NSP::PathSet"; }
    void preparePacket(Parley::NspPacket& packet) override;
    bool processResponsePacket(Parley::NspPacket& packet) override;
    virtual void reset();

private:
    PathChunks mChunks;
    bool mChunkFailed = false;
};

// Answers a request the device made, in acknowledged packets of whole records that carry the
// request's number. The request and the answer data are not copied and must outlive the run.
class PathRequestAck : public NspCommandTask {
public:
    PathRequestAck(const Parley::NspPacket* request, const std::uint8_t* answer,
                   std::uint32_t length, EndDevice* device);

    int runTask() override;
    std::string getName() const override { return "NSP::PathRequestAck"; }
    void preparePacket(Parley::NspPacket& packet) override;
    bool processResponsePacket(Parley::NspPacket& packet) override;
    virtual void handlePacketOut();
    virtual void reset();

private:
    const Parley::NspPacket* mDeviceRequest;
    PathChunks mChunks;
    bool mChunkFailed = false;
    Parley::NspPacket mPacket;
};

}  // namespace NSP
}  // namespace Task
