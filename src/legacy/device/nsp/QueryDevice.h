#pragma once

#include "legacy/device/base/NspExtendedDeviceInfo.h"
#include "legacy/device/base/NspTask.h"

namespace Task {
namespace NSP {

// The first exchange with every NSP device: its identity, versions and the largest data it
// takes per packet. The answer's connection id becomes the host's for all later requests.
class QueryDevice : public NspTask {
public:
    explicit QueryDevice(EndDevice* device);

    std::string getName() const override { return "NSP::QueryDevice"; }
    void preparePacket(Parley::NspPacket& packet) override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

    const NspExtendedDeviceInfo& getDeviceInfo() const { return mInfo; }

private:
    NspExtendedDeviceInfo mInfo;
};

}  // namespace NSP
}  // namespace Task
