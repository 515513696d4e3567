#pragma once

#include "legacy/device/base/NspTask.h"

namespace Task {

// An NSP task that sends one request with a sub-id and completes on its acknowledgement.
class NspCommandTask : public NspTask {
public:
    NspCommandTask(Parley::NspMsgId id, std::uint8_t subId, EndDevice* device);

    std::string getName() const override;
    void preparePacket(Parley::NspPacket& packet) override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

    std::uint32_t mSubId;
};

}  // namespace Task
