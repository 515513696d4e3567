#pragma once

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// Erases an address range with one acknowledged request.
class EraseMemory : public NspCommandTask {
public:
    EraseMemory(Parley::NspMsgId id, std::uint32_t address, std::uint32_t length,
                EndDevice* device);

    std::string getName() const override;
    void preparePacket(Parley::NspPacket& packet) override;

protected:
    std::uint32_t mAddress;
    std::uint32_t mLength;
};

// Erasing external flash takes long: its request waits a minute unless the settings say
// otherwise.
class EraseExtFlash : public EraseMemory {
public:
    static constexpr std::uint32_t kEraseTimeout = 60000;

    EraseExtFlash(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : EraseMemory(Parley::NSP_MSG_ID_EXT_FLASH, address, length, device) {}
    std::string getName() const override { return "NSP::EraseExtFlash"; }
    void preparePacket(Parley::NspPacket& packet) override {
        EraseMemory::preparePacket(packet);
        mTimeout = configuredTimeout(kEraseTimeout);
    }
};

}  // namespace NSP
}  // namespace Task
