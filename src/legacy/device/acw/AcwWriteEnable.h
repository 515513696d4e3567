#pragma once

#include "legacy/device/acw/AcwTask.h"

namespace Task {
namespace ACW {

// Unlocks the EEPROM for writing; any answer completes it.
class WriteEnable : public AcwTask {
public:
    explicit WriteEnable(EndDevice* device) : AcwTask(7, device) {}
    std::string getName() const override { return "ACW::WriteEnable"; }
    void preparePacket(Parley::AcwPacket& packet) override;
    bool processResponsePacket(Parley::AcwPacket& packet) override;
};

}  // namespace ACW
}  // namespace Task
