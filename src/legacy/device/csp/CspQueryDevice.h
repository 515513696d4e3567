#pragma once

#include "legacy/device/csp/CspTask.h"
#include "legacy/device/base/NspExtendedDeviceInfo.h"

namespace Task {
namespace CSP {

// Asks a CSP dive computer for its model and fills the identity record from it: the model
// name the catalogue matches, the EEPROM offset of the serial number in the first serial byte,
// the versions and the chunk size of later memory transfers.
class QueryDevice : public CspTask {
public:
    explicit QueryDevice(EndDevice* device);

    std::string getName() const override { return "CSP::QueryDevice"; }
    void preparePacket(Parley::CspPacket& packet) override;
    bool processResponsePacket(Parley::CspPacket& packet) override;

    const NspExtendedDeviceInfo& getDeviceInfo() const { return mInfo; }

private:
    NspExtendedDeviceInfo mInfo;
};

}  // namespace CSP
}  // namespace Task
