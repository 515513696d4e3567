#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/device/NspCommandTask.h"

namespace Task {
namespace NSP {

// KFL path queries and values travel in this message id, both ways.
constexpr Parley::NspMsgId kKflPathMsgId = static_cast<Parley::NspMsgId>(18);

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
    // Takes an answer's block and piece; false when it was refused.
    virtual bool copyPacketData(Parley::NspPacket& packet);
    virtual void reset();

private:
    std::vector<std::uint8_t> mQuery;
    std::uint8_t mLastAnswer[kBlockSize] = {};
    std::vector<std::uint8_t> mData;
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
    std::uint8_t mBlock[kBlockSize] = {};
    std::uint32_t mAckOffset = 0;
    const std::uint8_t* mValue;
    std::uint32_t mLength;
    std::uint32_t mCapacity;
    bool mSendNext = false;
    bool mFinal = false;
    bool mOutstanding = false;
    bool mChunkFailed = false;
    std::uint32_t mRecordsLength = 0;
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
    std::uint8_t mBlock[PathBaseTask::kBlockSize] = {};
    std::uint32_t mAckOffset = 0;
    const std::uint8_t* mAnswer;
    std::uint32_t mLength;
    std::uint32_t mCapacity;
    bool mSendNext = false;
    bool mFinal = false;
    bool mOutstanding = false;
    bool mChunkFailed = false;
    std::uint32_t mRecordsLength = 0;
    Parley::NspPacket mPacket;
};

}  // namespace NSP
}  // namespace Task
