#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// Reads a data set longer than one packet as a chain of answers: each request carries the
// continuation word of the answer before it, each answer a word, a final flag and a portion of
// the data.
class ContinuationRead : public NspCommandTask {
public:
    static constexpr std::uint32_t kAnswerBlockSize = 1024;

    ContinuationRead(Parley::NspMsgId id, std::uint8_t subId, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

    // The collected payload; complete after TASK_RESULT_OK.
    const std::uint8_t* getData() const { return mData.data(); }
    std::uint32_t getDataSize() const { return static_cast<std::uint32_t>(mData.size()); }

protected:
    // Takes an answer that passed the checks: keeps its block, appends its payload, and
    // prepares the next request.
    void takeAnswer(const Parley::NspPacket& packet, std::uint32_t size);
    void putContinuation(Parley::NspPacket& packet) const;
    std::uint32_t answerSize(const Parley::NspPacket& packet) const;

    std::vector<std::uint8_t> mData;
    std::size_t mAnswers = 0;  // the answers mData was taken from
    std::uint32_t mMaxDataSize;
    std::uint32_t mLastPayloadLength = 0;
    bool mAnswerReceived = false;
    std::uint8_t mLastAnswer[kAnswerBlockSize] = {};
    std::uint32_t mContinuation = 0;
};

class SettingsLoad : public ContinuationRead {
public:
    explicit SettingsLoad(EndDevice* device)
        : ContinuationRead(Parley::NSP_MSG_ID_SETTINGS, Parley::NSP_MSG_SUBID_SETTINGS_LOAD,
                           device) {}
    std::string getName() const override { return "NSP::SettingsLoad"; }
};

class PoisLoad : public ContinuationRead {
public:
    explicit PoisLoad(EndDevice* device)
        : ContinuationRead(Parley::NSP_MSG_ID_APP_CUSTOM, 36, device) {}
    std::string getName() const override { return "NSP::PoisLoad"; }
};

class GetBinaryAreas : public ContinuationRead {
public:
    explicit GetBinaryAreas(EndDevice* device)
        : ContinuationRead(Parley::NSP_MSG_ID_APP_CUSTOM, 33, device) {}
    std::string getName() const override { return "NSP::GetBinaryAreas"; }
};

// A continuation read of a descriptor blob. It keeps what it collected across runs until
// init(), and takes only answers of 6 to 1024 bytes.
class DescriptorLoad : public ContinuationRead {
public:
    explicit DescriptorLoad(EndDevice* device);
    DescriptorLoad(Parley::NspMsgId id, std::uint8_t subId, EndDevice* device);

    virtual void init();
    int runTask() override;
    bool processResponsePacket(Parley::NspPacket& packet) override;
    std::string getName() const override { return "NSP::DescriptorLoad"; }
};

// The descriptors of a KFL path device, asked for with the caller's id and sub-id.
class PathDescriptorGet : public DescriptorLoad {
public:
    PathDescriptorGet(Parley::NspMsgId id, std::uint8_t subId, EndDevice* device)
        : DescriptorLoad(id, subId, device) {}
    std::string getName() const override { return "NSP::PathDescriptorGet"; }
};

// The number of waypoints stored on the watch.
class GetWaypointAmount : public NspCommandTask {
public:
    explicit GetWaypointAmount(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_APP_CUSTOM, 2, device) {}
    std::string getName() const override { return "NSP::GetWaypointAmount"; }
    bool processResponsePacket(Parley::NspPacket& packet) override;
    std::uint16_t getAmount() const { return mAmount; }

private:
    std::uint16_t mAmount = 0;
};

}  // namespace NSP
}  // namespace Task
